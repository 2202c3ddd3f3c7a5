// Content-Length framing for the fake language server and the benchmark's own
// language-server tools (the counting proxy, the reference client). These are
// test and measuring instruments, kept apart from the product's transport on
// purpose: a test or benchmark of that transport must not share its code with
// the tools that drive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

// Reads framed messages from a file descriptor with a private buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // Reads one message body into *body, keeping the header text in *header when
  // given. Returns false at end of input or on a malformed frame.
  bool Read(std::string* body, std::string* header = nullptr);

 private:
  bool Fill();

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Writes one framed message with a single write loop; false when the peer is gone.
bool WriteFrame(int fd, std::string_view body);

// Writes raw bytes completely; false when the peer is gone.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace test_support
