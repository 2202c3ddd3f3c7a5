// The failure report of the fuzz targets: a broken property prints what was
// expected and aborts, which libFuzzer (and the replay driver's test) reports
// as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* cond, const char* file, int line,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, cond);
  if (!detail.empty()) {
    // Long values are cut: the input file is the full record.
    std::string shown(detail.substr(0, 2000));
    std::fprintf(stderr, "  %s%s\n", shown.c_str(), detail.size() > 2000 ? " ..." : "");
  }
  std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, detail-string).
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__, std::string(__VA_ARGS__)); \
  } while (0)
