// File-URI conversion, both ways: URIs come from the language server and from
// the engine, paths from the project. Any text converts or fails cleanly, and
// a path survives the trip to a URI and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/uri.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Arbitrary text as a URI.
  (void)base::FileURIToPath(text);
  (void)base::LocationToPath(text);
  auto decoded = base::PercentDecode(text);
  if (decoded.ok()) FUZZ_CHECK(decoded.value.size() <= text.size());

  // Arbitrary text as a path.
  std::string encoded = base::PercentEncodePath(text);
  auto back = base::PercentDecode(encoded);
  FUZZ_CHECK(back.ok() && back.value == text, "percent-encoding does not decode back: " + encoded);

  if (!text.empty() && text[0] == '/') {
    std::string uri = "file://" + encoded;
    auto path = base::FileURIToPath(uri);
    FUZZ_CHECK(path.ok() && path.value == text, "the URI of a path does not give it back: " + uri);
    FUZZ_CHECK(base::LocationToPath(uri) == text,
               "the URI of a path does not give it back: " + uri);
  }
  // A path made absolute and turned into a URI converts back to that absolute
  // path. (The current directory is only read, lexically.)
  if (text.find('\0') == std::string_view::npos) {
    std::string uri = base::PathToFileURI(text);
    auto path = base::FileURIToPath(uri);
    FUZZ_CHECK(path.ok() && path.value == base::AbsolutePath(text),
               "PathToFileURI does not convert back: " + uri);
  }
  return 0;
}
