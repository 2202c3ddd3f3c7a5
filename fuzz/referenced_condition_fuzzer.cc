// The "referenced" condition document, read from a rule set that comes from
// outside: any bytes give a condition or an error, in bounded time and memory,
// never a crash. A condition read survives being written back and read again
// unchanged, and its pattern splits into parts at the right separators.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto cond = quillfern::ReadReferencedCondition(doc);
  if (!cond.ok()) {
    FUZZ_CHECK(!cond.err.Message().empty());
    return 0;
  }
  auto [included, excluded] = cond.value.GetScopedFilepaths();
  (void)included;
  (void)excluded;

  // What was read is what a rule set means: written back as a document (JSON
  // is YAML) and read again, the pattern and file paths are the same strings,
  // whatever they look like ("true", "~", "0x1F", "#x", leading spaces, ...).
  // Texts with invalid UTF-8 or control characters have no one JSON form and
  // are left out.
  const std::string& pattern = cond.value.Referenced.Pattern;
  auto plain = [](const std::string& t) {
    return base::ToValidUTF8(t) == t && std::none_of(t.begin(), t.end(), [](char c) {
             return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
           });
  };
  if (plain(pattern) &&
      std::all_of(cond.value.Filepaths.begin(), cond.value.Filepaths.end(), plain)) {
    nlohmann::json again = {{"referenced", {{"pattern", pattern}}},
                            {"filepaths", cond.value.Filepaths}};
    // Every non-ASCII character escaped: a YAML reader folds raw U+2028 and
    // friends in a quoted scalar, but reads \uXXXX back exactly.
    std::string text = again.dump(-1, ' ', /*ensure_ascii=*/true);
    auto reread = quillfern::ReadReferencedCondition(text);
    FUZZ_CHECK(reread.ok(), text + " -> " + reread.err.Message());
    FUZZ_CHECK(reread.value.Referenced.Pattern == pattern, text);
    FUZZ_CHECK(reread.value.Filepaths == cond.value.Filepaths, text);
  }

  // The pattern's parts are cut at the first "#" and, before it, the first "/":
  // the symbol comes from after that "#", package and scope from before it.
  quillfern::parsedQuery q = quillfern::parseQuery(pattern);
  const size_t hash = pattern.find('#');
  const std::string head = pattern.substr(0, hash);
  if (q.Package) {
    FUZZ_CHECK(q.Package->find_first_of("#/") == std::string::npos, *q.Package);
    FUZZ_CHECK(head.find(*q.Package) != std::string::npos, pattern);
  }
  if (q.Scope) FUZZ_CHECK(head.find(*q.Scope) != std::string::npos, pattern);
  if (q.Query && hash != std::string::npos) {
    FUZZ_CHECK(pattern.find(*q.Query, hash + 1) != std::string::npos, pattern);
  }
  if (hash == std::string::npos) FUZZ_CHECK(!q.Package && !q.Scope, pattern);
  return 0;
}
