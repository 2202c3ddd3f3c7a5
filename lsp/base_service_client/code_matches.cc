#include "lsp/base_service_client/code_matches.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace base_service_client {

CodeMatches FindCodeMatches(const LineMatcher& matcher, SymbolSearchHelper* helper,
                            const std::string& uri, std::string_view text) {
  CodeMatches out;
  std::vector<LineMatcher::LineMatch> found;
  matcher.FindLines(text, kMaxLineBytes, &found, &out.longLines);
  if (found.empty()) return out;
  // Where uses can be at all, worked out once for the file and only when a
  // match needs it.
  bool codeKnown = false;
  std::optional<ByteRanges> code;
  auto inCode = [&](size_t begin, size_t end) {
    if (!codeKnown) {
      if (helper) code = helper->CodeRanges(uri, text);
      codeKnown = true;
    }
    if (!code) return true;
    const ByteRanges& r = *code;
    // The last range that begins at or before the match.
    auto it =
        std::upper_bound(r.begin(), r.end(), begin,
                         [](size_t b, const std::pair<size_t, size_t>& x) { return b < x.first; });
    return it != r.begin() && std::prev(it)->second >= end;
  };
  for (LineMatcher::LineMatch& m : found) {
    if (m.match.start > m.match.end || m.match.end > m.lineLength) {
      out.outsideLine.push_back(m);
      continue;
    }
    // Nothing can be defined at an empty match.
    if (m.match.start == m.match.end) continue;
    if (!inCode(m.lineStart + m.match.start, m.lineStart + m.match.end)) {
      out.outsideCode.push_back(m);
      continue;
    }
    out.inCode.push_back(m);
  }
  return out;
}

}  // namespace base_service_client
