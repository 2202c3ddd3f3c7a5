// Rule patterns and the text search they drive. The input is a pattern, a line
// feed, and a line of source text. Any pattern parses; its parts put together
// give the pattern back; the ranges the text search reports lie inside the
// line, in order, without overlap; and the search run through a condition
// document finds exactly what the pattern's symbol part finds.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Show(const std::vector<quillfern::MatchRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    out += "[";
    for (int v : r) out += std::to_string(v) + " ";
    out += "]";
  }
  return out;
}

// Ranges are [start, end) pairs inside the line, left to right, not overlapping.
void CheckRanges(const std::vector<quillfern::MatchRange>& ranges, std::string_view line) {
  int prev_end = 0;
  for (const auto& r : ranges) {
    FUZZ_CHECK(r.size() == 2, Show(ranges));
    FUZZ_CHECK(r[0] >= prev_end && r[0] <= r[1] && r[1] <= static_cast<int>(line.size()),
               Show(ranges) + " in a line of " + std::to_string(line.size()) + " bytes");
    prev_end = r[1];
  }
}

// The pattern as a condition document, or "" when it cannot be written as
// YAML text that reads back to the same pattern (bytes that are not UTF-8).
std::string ConditionDocument(std::string_view pattern) {
  try {
    nlohmann::json doc = {{"referenced", {{"pattern", std::string(pattern)}}}};
    return doc.dump(-1, ' ', /*ensure_ascii=*/true);  // JSON is YAML
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view line = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  quillfern::parsedQuery q = quillfern::parseQuery(pattern);
  std::string_view trimmed = Trim(pattern);
  size_t hash = trimmed.find('#');
  if (trimmed.empty()) {
    FUZZ_CHECK(!q.Query && !q.Package && !q.Scope);
  } else if (hash == std::string_view::npos) {
    FUZZ_CHECK(q.Query && *q.Query == trimmed && !q.Package && !q.Scope);
  } else {
    // The symbol part is all after the first "#", kept as written when not blank.
    std::string_view symbol = trimmed.substr(hash + 1);
    FUZZ_CHECK(Trim(symbol).empty() ? !q.Query : (q.Query && *q.Query == symbol));
    if (q.Package) FUZZ_CHECK(!q.Package->empty() && q.Package->find('/') == std::string::npos);
    if (q.Package && q.Scope) {
      FUZZ_CHECK(*q.Package + "/" + *q.Scope == trimmed.substr(0, hash));
    }
  }

  if (!q.Query) return 0;
  const std::string& query = *q.Query;
  std::vector<quillfern::MatchRange> direct;
  if (quillfern::hasRegexMeta(query)) {
    auto m = quillfern::findRegexMatches(line, query);
    if (!m.ok()) return 0;
    direct = m.value;
  } else {
    direct = quillfern::findWholeWordMatches(line, query);
    for (const auto& r : direct) {
      FUZZ_CHECK(r.size() == 2 && line.substr(r[0], r[1] - r[0]) == query, Show(direct));
      FUZZ_CHECK(quillfern::isTokenBoundary(line, r[0], r[1]), Show(direct));
    }
  }
  CheckRanges(direct, line);

  std::string doc = ConditionDocument(pattern);
  if (doc.empty()) return 0;
  auto cond = quillfern::ReadReferencedCondition(doc);
  FUZZ_CHECK(cond.ok(), "a written condition does not read: " + doc);
  FUZZ_CHECK(cond.value.Referenced.Pattern == pattern, "the pattern changed on the way: " + doc);
  std::vector<provider::ConditionsByCap> conds = {{"referenced", {doc}}};
  auto via = quillfern::matchContentByConditions(base::Logger(), line, conds);
  FUZZ_CHECK(via == direct, Show(via) + " vs " + Show(direct));
  return 0;
}
