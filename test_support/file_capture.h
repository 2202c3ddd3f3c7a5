// A stream for code under test that writes to a std::FILE* (a report, a
// progress line, a usage text), read back as text: an unnamed temporary file,
// gone when the capture is.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

class FileCapture {
 public:
  FileCapture();
  ~FileCapture();
  FileCapture(const FileCapture&) = delete;
  FileCapture& operator=(const FileCapture&) = delete;

  // The stream to hand to the code under test.
  std::FILE* get() const { return f_; }
  // Everything written so far; later writes go on after it.
  std::string Text();

 private:
  std::FILE* f_;
};

}  // namespace test_support
