// Framing: turns a byte stream into a source and a sink of whole messages.
//
// The header framer writes "Content-Length: N\r\n\r\n" then the body, and reads
// header lines (LF or CRLF ended) up to an empty line, then exactly N body
// bytes. Readers and writers are not thread-safe; the connection calls Read
// from its reader thread only and serialises Write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "jsonrpc2_v2/messages.h"
#include "jsonrpc2_v2/stream.h"

namespace jsonrpc2 {

struct ReadResult {
  Message Msg;
  int64_t Bytes = 0;  // consumed from the stream by this read
  base::Error Err;    // when set, Msg is unspecified
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads one message. A done ctx returns its error without reading; ctx is
  // not watched while blocked in the stream (close the stream to unblock).
  virtual ReadResult Read(const base::Context& ctx) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one message; returns the bytes written and the error.
  virtual std::pair<int64_t, base::Error> Write(const base::Context& ctx, const Message& msg) = 0;
};

class Framer {
 public:
  virtual ~Framer() = default;
  virtual std::unique_ptr<jsonrpc2::Reader> Reader(std::shared_ptr<Stream> stream) = 0;
  virtual std::unique_ptr<jsonrpc2::Writer> Writer(std::shared_ptr<Stream> stream) = 0;
};

// Limits of what a peer may send. Past either, Read fails ("header longer
// than 65536 bytes", "invalid Content-Length: N exceeds the frame limit of
// 268435456 bytes") and the connection ends cleanly. The header block of a
// frame is a few dozen bytes in practice; the frame limit is far above any
// real answer of a language server (the body grows as bytes arrive, so a
// claimed length costs nothing up front).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr int64_t kMaxFrameBytes = 256 * 1024 * 1024;

// The "Content-Length" header framer (the only framing the system uses). Its
// reader wraps the stream in a 4096-byte BufferedReader unless the stream
// already is one with a buffer at least that big.
std::shared_ptr<Framer> HeaderFramer();

}  // namespace jsonrpc2
