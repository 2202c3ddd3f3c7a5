// Header framing: the reader over any byte stream, delivered in pieces whose
// size the input picks, reports byte counts that add up, ends cleanly, and
// every message it returns goes back through the writer and a fresh reader
// unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "fuzz/message_check.h"
#include "jsonrpc2_v2/frame.h"
#include "jsonrpc2_v2/stream.h"

namespace {

// An in-memory stream: reads hand out at most `piece` bytes at a time, writes
// are collected.
class MemoryStream : public jsonrpc2::Stream {
 public:
  MemoryStream(std::string_view in, size_t piece) : in_(in), piece_(piece) {}

  base::Error Read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    if (pos_ >= in_.size()) return jsonrpc2::ErrEOF();
    *n = std::min({cap, piece_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, *n, buf);
    pos_ += *n;
    return base::Error();
  }
  base::Error Write(const char* data, size_t len, size_t* n) override {
    out_.append(data, len);
    *n = len;
    return base::Error();
  }
  base::Error Close() override { return base::Error(); }

  size_t delivered() const { return pos_; }
  const std::string& written() const { return out_; }

 private:
  std::string_view in_;
  size_t piece_;
  size_t pos_ = 0;
  std::string out_;
};

// Writes msg with the header writer and reads it back with a new reader.
void CheckFramedRoundTrip(const jsonrpc2::Message& msg) {
  auto framer = jsonrpc2::HeaderFramer();
  auto sink = std::make_shared<MemoryStream>("", 1);
  auto [written, werr] = framer->Writer(sink)->Write(base::Context::Background(), msg);
  FUZZ_CHECK(!werr, "a decoded message cannot be written: " + werr.Message());
  FUZZ_CHECK(written == static_cast<int64_t>(sink->written().size()));
  std::string frame = sink->written();
  auto source = std::make_shared<MemoryStream>(frame, frame.size());
  auto reader = framer->Reader(source);
  auto first = reader->Read(base::Context::Background());
  FUZZ_CHECK(!first.Err, "a written frame does not read back: " + first.Err.Message());
  FUZZ_CHECK(first.Bytes == static_cast<int64_t>(frame.size()));
  fuzz::CheckSameMessage(msg, first.Msg);
  auto end = reader->Read(base::Context::Background());
  FUZZ_CHECK(end.Err == jsonrpc2::ErrEOF() && end.Bytes == 0, "more than one frame written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream hands out (0: all
  // at once), so look-ahead across buffer refills is exercised.
  size_t piece = data[0] == 0 ? size : data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto stream = std::make_shared<MemoryStream>(bytes, piece);
  auto reader = jsonrpc2::HeaderFramer()->Reader(stream);

  int64_t consumed = 0;
  // Every read that does not end the stream consumes at least one byte.
  for (size_t reads = 0; reads <= bytes.size() + 1; ++reads) {
    jsonrpc2::ReadResult r = reader->Read(base::Context::Background());
    FUZZ_CHECK(r.Bytes >= 0);
    consumed += r.Bytes;
    FUZZ_CHECK(consumed <= static_cast<int64_t>(stream->delivered()),
               "reported " + std::to_string(consumed) + " bytes, the stream delivered " +
                   std::to_string(stream->delivered()));
    if (r.Err == jsonrpc2::ErrEOF() && r.Bytes == 0) {
      // A clean end: every byte of the stream was accounted for.
      FUZZ_CHECK(consumed == static_cast<int64_t>(bytes.size()),
                 "consumed " + std::to_string(consumed) + " of " + std::to_string(bytes.size()));
      return 0;
    }
    if (r.Err) {
      FUZZ_CHECK(!r.Err.Message().empty());
      // The connection gives up on the stream here; reading on must still be safe.
      continue;
    }
    FUZZ_CHECK(r.Bytes > 0);
    CheckFramedRoundTrip(r.Msg);
  }
  FUZZ_CHECK(false, "the reader does not reach the end of the stream");
}
