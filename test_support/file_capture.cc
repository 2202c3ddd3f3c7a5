#include "test_support/file_capture.h"

#include <cstdlib>

namespace test_support {

FileCapture::FileCapture() : f_(std::tmpfile()) {
  // Without it every test that uses the capture would fail further on, and
  // less clearly.
  if (f_ == nullptr) {
    std::perror("tmpfile");
    std::abort();
  }
}

FileCapture::~FileCapture() { std::fclose(f_); }

std::string FileCapture::Text() {
  std::fflush(f_);
  std::rewind(f_);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
  // A read may not be followed by a write without a seek in between.
  std::fseek(f_, 0, SEEK_END);
  return s;
}

}  // namespace test_support
