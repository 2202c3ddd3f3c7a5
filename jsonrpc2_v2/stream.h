// Byte streams the connection runs over, and the buffered reader the framer
// reads through.
//
// A Stream is read by one thread and written by one thread at a time (the
// connection guarantees both); Close may be called from any thread, at any
// time, and makes a blocked Read or Write return promptly with an error whose
// text ends in "file already closed". A peer that has stopped reading gives a
// Write error ending in "broken pipe" (never a SIGPIPE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jsonrpc2 {

// The end of a stream at a message boundary: "EOF".
const base::Error& ErrEOF();
// The end of a stream in the middle of something: "unexpected EOF".
const base::Error& ErrUnexpectedEOF();
// BufferedReader::ReadLine's answer to a line over its limit: "line too long".
const base::Error& ErrLineTooLong();

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to cap bytes into buf. Returns nil with *n > 0, or an error with
  // *n == 0 (ErrEOF() at the end of the stream).
  virtual base::Error Read(char* buf, size_t cap, size_t* n) = 0;
  // Writes all len bytes, or fails; *n is the number written either way.
  virtual base::Error Write(const char* data, size_t len, size_t* n) = 0;
  // Writes a then b, as one write where the stream can (a frame's header and
  // body); *n counts the bytes of both written. The default writes twice.
  virtual base::Error Write2(std::string_view a, std::string_view b, size_t* n);
  // Closes the stream; the peer sees the end of its input. A second Close
  // returns an error ("... file already closed").
  virtual base::Error Close() = 0;
};

// A stream over file descriptors, which it owns: the two ends of a child's
// standard streams (read_fd = its stdout, write_fd = its stdin), or one
// connected socket (read_fd == write_fd). name appears in error texts
// ("read <name>: ..."). Fails only when the descriptors are unusable. The one
// stream over descriptors in the project: a socket is switched to blocking
// mode, pipes to non-blocking. Making a pipe stream sets SIGPIPE to ignored
// for the process when it is at its default, so that a write to a reader that
// has gone fails with "broken pipe" instead of ending the process.
base::Result<std::shared_ptr<Stream>> NewFdStream(int read_fd, int write_fd,
                                                  std::string name = "fd");

// A buffering reader over another stream. The framer reads whole header lines
// and bodies through it; look-ahead stays in its buffer between messages.
// Not thread-safe: one reader at a time. Write and Close pass through.
class BufferedReader : public Stream {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(std::shared_ptr<Stream> in, size_t size = kDefaultSize);

  size_t Size() const { return buf_.size(); }
  // Appends bytes up to and including the next '\n' to *line; *n counts them.
  // At the end of the stream returns the stream's error after appending what
  // was there. Once the line holds more than max bytes without its end,
  // returns ErrLineTooLong() (the bytes read so far are consumed).
  base::Error ReadLine(std::string* line, size_t* n, size_t max = SIZE_MAX);
  // Fills exactly len bytes; *n counts what was read. The end of the stream
  // before the first byte gives ErrEOF(), after some bytes ErrUnexpectedEOF().
  base::Error ReadFull(std::string* out, size_t len, size_t* n);

  base::Error Read(char* buf, size_t cap, size_t* n) override;
  base::Error Write(const char* data, size_t len, size_t* n) override {
    return in_->Write(data, len, n);
  }
  base::Error Write2(std::string_view a, std::string_view b, size_t* n) override {
    return in_->Write2(a, b, n);
  }
  base::Error Close() override { return in_->Close(); }

 private:
  base::Error Fill();

  std::shared_ptr<Stream> in_;
  std::string buf_;
  size_t r_ = 0;     // next unread byte
  size_t w_ = 0;     // end of buffered bytes
  base::Error err_;  // sticky error of the underlying stream
};

}  // namespace jsonrpc2
