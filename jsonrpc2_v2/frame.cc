/*
 * Frames JSON-RPC messages with a Content-Length header over a byte stream. HeaderFramer hands out
 * readers and writers. A reader collects header lines up to an empty one, checks the announced
 * length, reads that many body bytes and passes them to DecodeMessage. A writer encodes the
 * message first, then sends header and body in a single Write2 call. The buffered stream may hold
 * bytes beyond the current frame, so successive reads of one stream must share the same buffer.
 */
#include "jsonrpc2_v2/frame.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "jsonrpc2_v2/wire.h"

namespace jsonrpc2 {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// What a peer sent, cut short for an error text: a header line may be up to
// the header limit long.
std::string Sample(std::string_view s) {
  // The cut is by bytes and may split a multi-byte character. 65 bytes of input give 64 plus
  // "...", so 67.
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  std::string out;
  out.reserve(kMax + 3);
  out.append(s.data(), kMax).append("...");
  return out;
}

// A base-10 integer in the 32-bit signed range, with an optional sign.
std::optional<int64_t> ParseInt32(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this check "+-5" or "--5" would parse.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end pointer check rejects trailing text such as "5x"; ec covers non-digits and values
  // beyond 64 bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (negative) n = -n;
  // 2147483648 fits in int64_t but stops here, so the caller reports it as a parse failure and not
  // as an invalid length.
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return n;
}

class HeaderReader : public Reader {
 public:
  explicit HeaderReader(std::shared_ptr<BufferedReader> in) : in_(std::move(in)) {}

  ReadResult Read(const base::Context& ctx) override {
    ReadResult out;
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    int64_t total = 0;
    int64_t length = 0;
    std::string& line = line_;
    for (;;) {
      line.clear();
      size_t n = 0;
      // What is left of the header limit for this line: after 65000 bytes it is 536. The min keeps
      // the unsigned subtraction from wrapping.
      const size_t budget = kMaxHeaderBytes - static_cast<size_t>(std::min<int64_t>(
                                                  total, static_cast<int64_t>(kMaxHeaderBytes)));
      base::Error err = in_->ReadLine(&line, &n, budget);
      total += static_cast<int64_t>(n);
      if (err == ErrLineTooLong() || (!err && static_cast<size_t>(total) > kMaxHeaderBytes)) {
        out.Bytes = total;
        out.Err =
            base::Error::New("header longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
        return out;
      }
      if (err) {
        // The end of the stream before the first byte is a normal close, returned unwrapped so
        // callers can compare it with ErrEOF. Once part of a header has arrived it becomes an
        // unexpected EOF.
        if (err == ErrEOF()) {
          if (total == 0) {
            out.Err = err;
            return out;
          }
          err = ErrUnexpectedEOF();
        }
        out.Bytes = total;
        out.Err = base::Error::Wrap("failed reading header line", err);
        return out;
      }
      std::string_view trimmed = Trim(line);
      // The line is trimmed first, so one holding only blanks also ends the header.
      if (trimmed.empty()) break;
      size_t colon = trimmed.find(':');
      if (colon == std::string_view::npos) {
        out.Bytes = total;
        out.Err = base::Error::New("invalid header line " + Quote(Sample(trimmed)));
        return out;
      }
      std::string_view name = trimmed.substr(0, colon);
      std::string_view value = Trim(trimmed.substr(colon + 1));
      // The match is exact: other case, or a blank before the colon, makes it just another header
      // to skip.
      if (name != "Content-Length") continue;
      auto parsed = ParseInt32(value);
      if (!parsed) {
        out.Bytes = total;
        out.Err =
            base::Error::New("failed parsing Content-Length: " + base::ToValidUTF8(Sample(value)));
        return out;
      }
      // Zero must fail here because length == 0 below means that no Content-Length was seen.
      if (*parsed <= 0) {
        out.Bytes = total;
        out.Err = base::Error::New("invalid Content-Length: " + std::to_string(*parsed));
        return out;
      }
      if (*parsed > kMaxFrameBytes) {
        out.Bytes = total;
        out.Err = base::Error::New("invalid Content-Length: " + std::to_string(*parsed) +
                                   " exceeds the frame limit of " + std::to_string(kMaxFrameBytes) +
                                   " bytes");
        return out;
      }
      // A repeated header overrides the earlier one, but each has to pass the checks above.
      length = *parsed;
    }
    if (length == 0) {
      out.Bytes = total;
      out.Err = base::Error::New("missing Content-Length header");
      return out;
    }
    std::string& body = body_;
    size_t got = 0;
    if (base::Error err = in_->ReadFull(&body, static_cast<size_t>(length), &got)) {
      // Counts the part of the body that did arrive: a 21-byte header for 5 bytes followed by "{}"
      // gives 23.
      out.Bytes = total + static_cast<int64_t>(got);
      out.Err = err;
      return out;
    }
    auto msg = DecodeMessage(body);
    // A large answer's buffer is not kept for the small ones after it.
    if (body.capacity() > kKeptBodyBytes) std::string().swap(body);
    // Set before the decode result is looked at, since a body that fails to decode has still been
    // consumed in full.
    out.Bytes = total + length;
    if (!msg.ok()) {
      out.Err = msg.err;
      return out;
    }
    out.Msg = std::move(msg.value);
    return out;
  }

 private:
  std::shared_ptr<BufferedReader> in_;
  // The header line being read, kept so that its buffer is not allocated
  // again for every message.
  std::string line_;
  // The body being read, kept for the same reason; what a message keeps of
  // it is copied out by DecodeMessage.
  std::string body_;
  static constexpr size_t kKeptBodyBytes = 64 * 1024;
};

class HeaderWriter : public Writer {
 public:
  explicit HeaderWriter(std::shared_ptr<Stream> out) : out_(std::move(out)) {}

  std::pair<int64_t, base::Error> Write(const base::Context& ctx, const Message& msg) override {
    if (ctx.Done()) return {0, ctx.Err()};
    auto data = EncodeMessage(msg);
    if (!data.ok()) return {0, base::Error::New("marshaling message: " + data.err.Message())};
    // Built by hand: snprintf's locale lookup showed in the per-message profile.
    char header[48] = "Content-Length: ";
    constexpr size_t kPrefix = sizeof "Content-Length: " - 1;
    // The bound keeps 4 bytes for the closing line breaks. That leaves 48 - 16 - 4 = 28 places,
    // and a 64-bit size needs at most 20 digits, so the conversion cannot run out of room.
    char* end = std::to_chars(header + kPrefix, header + sizeof header - 4, data.value.size()).ptr;
    std::memcpy(end, "\r\n\r\n", 4);
    const size_t len = static_cast<size_t>(end + 4 - header);
    // Header and body leave in one write where the stream allows it.
    size_t n = 0;
    base::Error err = out_->Write2(std::string_view(header, len), data.value, &n);
    return {static_cast<int64_t>(n), err};
  }

 private:
  std::shared_ptr<Stream> out_;
};

class HeaderFramerImpl : public Framer {
 public:
  std::unique_ptr<jsonrpc2::Reader> Reader(std::shared_ptr<Stream> stream) override {
    auto buffered = std::dynamic_pointer_cast<BufferedReader>(stream);
    // Reusing a large enough buffer keeps bytes an earlier reader already pulled in; a smaller one
    // is wrapped like a plain stream.
    if (!buffered || buffered->Size() < BufferedReader::kDefaultSize) {
      buffered = std::make_shared<BufferedReader>(std::move(stream));
    }
    return std::make_unique<HeaderReader>(std::move(buffered));
  }
  std::unique_ptr<jsonrpc2::Writer> Writer(std::shared_ptr<Stream> stream) override {
    return std::make_unique<HeaderWriter>(std::move(stream));
  }
};

}  // namespace

// The framer holds no state, so one instance, created on the first call, serves all callers.
std::shared_ptr<Framer> HeaderFramer() {
  static const auto framer = std::make_shared<HeaderFramerImpl>();
  return framer;
}

}  // namespace jsonrpc2
