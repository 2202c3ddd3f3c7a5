/*
 * Splits the byte stream of a descriptor into Content-Length framed bodies, and writes such
 * frames. Read parses from pos_ in buf_ and calls Fill whenever the header or body is incomplete;
 * bytes beyond the message stay buffered for the next Read. WriteFrame builds the whole frame
 * before handing it to WriteAll.
 */
#include "test_support/lsp_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

bool FrameReader::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1 << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool FrameReader::Read(std::string* body, std::string* header) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (!Fill()) return false;
  }
  std::string_view head(buf_.data() + pos_, end - pos_);
  size_t length = 0;
  bool have_length = false;
  size_t line_start = 0;
  while (line_start <= head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    constexpr std::string_view kKey = "content-length:";
    if (line.size() > kKey.size() && strncasecmp(line.data(), kKey.data(), kKey.size()) == 0) {
      length = std::strtoull(std::string(line.substr(kKey.size())).c_str(), nullptr, 10);
      have_length = true;
    }
    line_start = line_end + 2;
  }
  if (!have_length) return false;
  // Copied before the body loop because head points into buf_, whose storage Fill may change.
  if (header) header->assign(head);
  size_t body_start = end + 4;
  while (buf_.size() - body_start < length) {
    // Fill may drop the consumed prefix and reset pos_, so the body start is kept relative to
    // pos_: with pos_ 2000000 and body_start 2000030, offset 30 gives body_start 30 afterwards.
    size_t offset = body_start - pos_;
    if (!Fill()) return false;
    body_start = pos_ + offset;
  }
  body->assign(buf_, body_start, length);
  pos_ = body_start + length;
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the bytes; the loop continues with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteFrame(int fd, std::string_view body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return WriteAll(fd, frame);
}

}  // namespace test_support
