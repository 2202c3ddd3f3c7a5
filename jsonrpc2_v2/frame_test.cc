/*
 * Tests the header framer against an in-memory stream that can deliver its data in small pieces. A
 * table fixes the error text and byte count for good and malformed frames, and further tests cover
 * the header limit, end-of-stream errors, look-ahead across messages, the writer's exact output
 * and a cancelled context. Readers and writers are obtained through HeaderFramer, so its choice of
 * buffering is exercised too. Byte counts are spelled out by hand, so a change to a test input
 * means recounting them.
 */
#include "jsonrpc2_v2/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonrpc2_v2/wire.h"

// GCC 12 reports false out-of-bounds copies inside std::string's move for the
// case table below (a known fault of its -Warray-bounds with inlined string
// code); the table is ordinary.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace jsonrpc2 {
namespace {

// An in-memory stream that hands out at most chunk bytes per read and counts
// how often it was touched.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string data, size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Error Read(char* buf, size_t cap, size_t* n) override {
    // Counted before the outcome is known, so a read that only finds the end of the data counts as
    // well.
    ++touched;
    *n = std::min({cap, chunk_, data_.size() - pos_});
    // Running out of data is reported as EOF with no bytes, and a later read gives the same
    // answer.
    if (*n == 0) return ErrEOF();
    data_.copy(buf, *n, pos_);
    pos_ += *n;
    return base::Error();
  }
  base::Error Write(const char* d, size_t len, size_t* n) override {
    ++touched;
    written.append(d, len);
    *n = len;
    return base::Error();
  }
  base::Error Close() override { return base::Error(); }

  // Collects what was written; it is separate from data_, so reads do not see it.
  std::string written;
  int touched = 0;

 private:
  std::string data_;
  size_t chunk_;
  // Never passes data_.size(), which keeps the subtraction in Read from wrapping.
  size_t pos_ = 0;
};

std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A call without an id, 30 bytes long. The table relies on the length having two digits: the
// header is then 16 + 2 + 4 = 22 bytes.
const std::string kNote = R"({"jsonrpc":"2.0","method":"m"})";

struct ReadCase {
  std::string name;
  std::string input;
  std::string error;  // empty: a message is expected
  // Expected ReadResult::Bytes, checked for failing reads too.
  int64_t bytes;
};

TEST(HeaderReaderTest, Table) {
  const int64_t note = static_cast<int64_t>(kNote.size());
  // A rejected header line ends the count at that line: "Content-Length: 0" is 17 bytes plus CRLF,
  // so 19, without the empty line after it. A body that fails to decode is counted whole, as in 21
  // + 2 = 23. The plus sign case gets as far as a decoding error, which shows that the signed
  // length was accepted.
  const std::vector<ReadCase> cases = {
      {"decode failure reports full count", "Content-Length: 2\r\n\r\n{}",
       "invalid message version tag  expected 2.0", 23},
      {"content type before", "Content-Type: x\r\n" + Frame(kNote), "", 17 + 22 + note},
      {"content type after",
       "Content-Length: " + std::to_string(note) + "\r\nContent-Type: x\r\n\r\n" + kNote, "",
       22 + 17 + note},
      {"bare line feeds", "Content-Length: " + std::to_string(note) + "\n\n" + kNote, "",
       20 + note},
      {"lower-case name ignored", "content-length: 5\r\n\r\n", "missing Content-Length header", 21},
      {"blank before colon", "Content-Length : 5\r\n\r\n", "missing Content-Length header", 22},
      {"plus sign", "Content-Length: +17\r\n\r\n{\"jsonrpc\":\"2.0\"}", "JSON RPC invalid request",
       23 + 17},
      {"zero", "Content-Length: 0\r\n\r\n", "invalid Content-Length: 0", 19},
      {"negative", "Content-Length: -1\r\n\r\n", "invalid Content-Length: -1", 20},
      {"too big", "Content-Length: 2147483648\r\n\r\n", "failed parsing Content-Length: 2147483648",
       28},
      {"not a number", "Content-Length: abc\r\n\r\n", "failed parsing Content-Length: abc", 21},
      {"no colon", "garbage\r\n", "invalid header line \"garbage\"", 9},
      {"long line without colon", std::string(1000, 'g') + "\r\n",
       "invalid header line \"" + std::string(64, 'g') + "...\"", 1002},
      {"empty first line", "\r\n" + Frame(kNote), "missing Content-Length header", 2},
      {"clean end", "", "EOF", 0},
      {"end inside header", "Content-Len", "failed reading header line: unexpected EOF", 11},
      {"end before body", "Content-Length: 5\r\n\r\n", "EOF", 21},
      {"end inside body", "Content-Length: 5\r\n\r\n{}", "unexpected EOF", 23},
      {"length over the frame limit", "Content-Length: 268435457\r\n\r\n{}",
       "invalid Content-Length: 268435457 exceeds the frame limit of 268435456 bytes", 27},
      {"lying length at the limit", "Content-Length: 268435456\r\n\r\n{}", "unexpected EOF", 31},
  };
  // Single bytes split every CRLF, three bytes cut at uneven places, and the large chunk leaves
  // only the reader's buffer as a limit. The results must not depend on this.
  for (size_t chunk : {size_t(1), size_t(3), size_t(1 << 20)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
      auto reader = HeaderFramer()->Reader(std::make_shared<MemStream>(c.input, chunk));
      ReadResult r = reader->Read(base::Context::Background());
      EXPECT_EQ(r.Bytes, c.bytes);
      if (c.error.empty()) {
        // Must stop the test here, because Msg is unspecified after an error and the next line
        // looks inside it.
        ASSERT_FALSE(r.Err) << r.Err.Message();
        EXPECT_EQ(std::get<Request>(r.Msg).Method, "m");
      } else {
        ASSERT_TRUE(r.Err);
        EXPECT_EQ(r.Err.Message(), c.error);
      }
    }
  }
}

TEST(HeaderReaderTest, HeaderIsBounded) {
  // A line that never ends, and endless short lines: both stop soon after the
  // limit instead of growing or reading on.
  const std::string endless_line = "Content-Length: 5" + std::string(200000, ' ');
  std::string endless_lines;
  while (endless_lines.size() < 200000) endless_lines += "X-Header: value\r\n";
  for (const std::string& input : {endless_line, endless_lines}) {
    for (size_t chunk : {size_t(7), size_t(1 << 20)}) {
      auto reader = HeaderFramer()->Reader(std::make_shared<MemStream>(input, chunk));
      ReadResult r = reader->Read(base::Context::Background());
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.Message(), "header longer than 65536 bytes");
      EXPECT_GT(r.Bytes, static_cast<int64_t>(kMaxHeaderBytes));
      // The reader may overshoot by up to one buffer: 65536 + 4096 = 69632, far short of the
      // 200000 bytes on offer, so passing shows that it did not read to the end.
      EXPECT_LE(r.Bytes, static_cast<int64_t>(kMaxHeaderBytes + BufferedReader::kDefaultSize));
    }
  }
  // Just under the limit is fine.
  std::string lines;
  while (lines.size() < kMaxHeaderBytes - 100) lines += "X-Header: value\r\n";
  // Each filler line is 17 bytes, so the loop stops at 3850 lines or 65450 bytes. With the 22
  // header bytes of the frame that makes 65472, which is 64 below the limit; the body does not
  // count towards it.
  auto reader = HeaderFramer()->Reader(std::make_shared<MemStream>(lines + Frame(kNote)));
  ReadResult ok = reader->Read(base::Context::Background());
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
}

TEST(HeaderReaderTest, EndOfStreamErrorsAreTheSharedValues) {
  auto clean = HeaderFramer()->Reader(std::make_shared<MemStream>(""));
  EXPECT_EQ(clean->Read(base::Context::Background()).Err, ErrEOF());
  auto body = HeaderFramer()->Reader(std::make_shared<MemStream>("Content-Length: 5\r\n\r\n{"));
  EXPECT_EQ(body->Read(base::Context::Background()).Err, ErrUnexpectedEOF());
  auto header = HeaderFramer()->Reader(std::make_shared<MemStream>("Content-Length: 5\r\n"));
  // Is and not equality, because an end inside the header comes back wrapped in "failed reading
  // header line". The two errors above are returned as they are.
  EXPECT_TRUE(header->Read(base::Context::Background()).Err.Is(ErrUnexpectedEOF()));
}

TEST(HeaderReaderTest, KeepsLookAheadBetweenMessages) {
  // Several frames in one read, and a body that straddles the 4096-byte buffer.
  std::string big = R"({"jsonrpc":"2.0","id":2,"result":")" + std::string(9000, 'x') + "\"}";
  std::string input = Frame(kNote) + Frame(big) + Frame(kNote);
  for (size_t chunk : {size_t(1), size_t(100), size_t(4096), size_t(1 << 20)}) {
    SCOPED_TRACE(chunk);
    auto reader = HeaderFramer()->Reader(std::make_shared<MemStream>(input, chunk));
    auto ctx = base::Context::Background();
    ReadResult a = reader->Read(ctx);
    ASSERT_FALSE(a.Err) << a.Err.Message();
    ReadResult b = reader->Read(ctx);
    ASSERT_FALSE(b.Err) << b.Err.Message();
    // Counts this frame only, even when the buffer already holds bytes of the next one.
    EXPECT_EQ(b.Bytes, static_cast<int64_t>(Frame(big).size()));
    // Result keeps the raw JSON, so the two quotes count along with the 9000 characters.
    EXPECT_EQ(std::get<Response>(b.Msg).Result.size(), 9002u);
    ReadResult c = reader->Read(ctx);
    ASSERT_FALSE(c.Err) << c.Err.Message();
    // After the third frame nothing may be left over, so the end is a plain EOF.
    EXPECT_EQ(reader->Read(ctx).Err, ErrEOF());
  }
}

TEST(HeaderReaderTest, ReusesALargeEnoughBufferedReader) {
  auto mem = std::make_shared<MemStream>(Frame(kNote) + Frame(kNote));
  // 8192 is above the default size, so both readers share this object. If each wrapped it in a
  // buffer of its own, the first could swallow the second frame and the second reader would find
  // only the end.
  auto buffered = std::make_shared<BufferedReader>(mem, 8192);
  // One message through a first reader fills the buffer with both frames; a
  // second reader over the same buffered reader must still see the second.
  auto first = HeaderFramer()->Reader(buffered);
  ASSERT_FALSE(first->Read(base::Context::Background()).Err);
  auto second = HeaderFramer()->Reader(buffered);
  ReadResult r = second->Read(base::Context::Background());
  ASSERT_FALSE(r.Err) << r.Err.Message();
}

TEST(HeaderWriterTest, WritesHeaderThenBody) {
  auto mem = std::make_shared<MemStream>("");
  auto writer = HeaderFramer()->Writer(mem);
  // {"jsonrpc":"2.0","id":1,"method":"initialize","params":1} is 57 bytes.
  Request req{Int64ID(1), "initialize", "1"};
  auto [n, err] = writer->Write(base::Context::Background(), req);
  ASSERT_FALSE(err);
  // 22 header bytes plus the 57 of the body.
  EXPECT_EQ(n, 79);
  EXPECT_EQ(mem->written,
            "Content-Length: 57\r\n\r\n"
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":1})");

  // The params are not valid JSON, so encoding fails before anything reaches the stream and the
  // count stays 0.
  auto [n2, err2] = writer->Write(base::Context::Background(), Request{Int64ID(1), "m", "{bad"});
  EXPECT_EQ(n2, 0);
  // rfind from position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(err2.Message().rfind("marshaling message: marshaling jsonrpc message: ", 0), 0u);
}

TEST(FramerTest, CancelledContextTouchesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto mem = std::make_shared<MemStream>(Frame(kNote));
  ReadResult r = HeaderFramer()->Reader(mem)->Read(ctx);
  EXPECT_EQ(r.Err, base::Canceled());
  EXPECT_EQ(r.Bytes, 0);
  // The request itself can be encoded, so only the cancelled context can stop this write.
  auto [n, err] = HeaderFramer()->Writer(mem)->Write(ctx, Request{ID(), "m", ""});
  EXPECT_EQ(err, base::Canceled());
  EXPECT_EQ(n, 0);
  // Reader and writer share this stream, so zero covers both directions, and also shows that
  // creating them reads nothing ahead.
  EXPECT_EQ(mem->touched, 0);
}

}  // namespace
}  // namespace jsonrpc2
