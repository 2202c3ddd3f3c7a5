// The "referenced" condition document, read from a rule set that comes from
// outside: any bytes give a condition or an error, in bounded time and memory,
// never a crash. What a condition yields (its path scope and its pattern's
// parts) is usable without further checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  quillfern::parsedQuery q = quillfern::parseQuery(cond.value.Referenced.Pattern);
  if (q.Query) FUZZ_CHECK(!q.Query->empty());
  return 0;
}
