// Rule patterns and the text search they drive. The input is a pattern, a line
// feed, and a line of source text. Any pattern parses; its parts put together
// give the pattern back; the ranges the text search reports lie inside the
// line, in order, without overlap; and the search run through a condition
// document finds exactly what the pattern's symbol part finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/regex_matches.h"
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
    FUZZ_CHECK(r[0] >= prev_end && r[0] < r[1] && r[1] <= static_cast<int>(line.size()),
               Show(ranges) + " in a line of " + std::to_string(line.size()) + " bytes");
    prev_end = r[1];
  }
}

// The pattern as a condition document, or "" when it is not UTF-8 (such a
// pattern cannot be written as YAML text). Everything but printable ASCII is
// escaped: \uXXXX, or \UXXXXXXXX beyond the basic plane (YAML has no
// surrogate pairs).
std::string ConditionDocument(std::string_view pattern) {
  try {
    (void)nlohmann::json(std::string(pattern)).dump();  // throws unless UTF-8
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  std::string out = "referenced:\n  pattern: \"";
  for (size_t i = 0; i < pattern.size();) {
    auto b = static_cast<unsigned char>(pattern[i]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(pattern[i + k]) & 0x3f);
    i += len;
    char buf[16];
    std::snprintf(buf, sizeof buf, cp > 0xffff ? "\\U%08X" : "\\u%04X", cp);
    out += buf;
  }
  return out + "\"\n";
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
    auto re = base::CompileRegex(query);
    if (!re.ok()) return 0;
    direct = base::FindAllMatches(*re.value, line);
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
  const quillfern::nodejsLineMatcher matcher(base::Logger(), conds);
  std::vector<base_service_client::TextMatch> found;
  matcher.Find(line, &found);
  std::vector<quillfern::MatchRange> via;
  for (const auto& m : found) via.push_back({int(m.start), int(m.end)});
  FUZZ_CHECK(via == direct, Show(via) + " vs " + Show(direct));
  // The prefilter never hides a line that has a match.
  FUZZ_CHECK(via.empty() || matcher.MayMatch(line), Show(via));
  return 0;
}
