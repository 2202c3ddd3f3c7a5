// The JavaScript/TypeScript text rules behind the Node.js symbol search: how a
// file URI becomes a path, how a rule pattern splits into package and symbol,
// and how the symbol names of a rule set are found in source text. The
// functions keep nothing between calls, and a compiled nodejsLineMatcher is
// immutable: all are safe to call from any thread.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "provider/provider.h"

namespace quillfern {

// The parts of one rule pattern "[package/scope]#symbol" or "symbol".
struct parsedQuery {
  std::optional<std::string> Scope;    // after the first "/" of the part before "#"
  std::optional<std::string> Package;  // before that "/"
  std::optional<std::string> Query;    // the symbol part
};

parsedQuery parseQuery(std::string_view pattern);

// True when value holds a regular-expression metacharacter: $()*+.?[\]^{|}
bool hasRegexMeta(std::string_view value);

// One match: its [start, end) byte offsets within the searched text.
using MatchRange = std::vector<int>;

// Every occurrence of query in content that is a whole identifier
// (isTokenBoundary), left to right, never overlapping.
std::vector<MatchRange> findWholeWordMatches(std::string_view content, std::string_view query);

// Whether content[start, end) is a whole identifier: no identifier byte on
// either side, and no "#" before it that starts a private name. "#" belongs
// to a name only at its start: count is not a word in this.#count or #count,
// but both Class and member are in the documentation link Class#member, and
// a, b and c in a#b#c.
bool isTokenBoundary(std::string_view content, size_t start, size_t end);

// The one rule for the bytes that continue a JavaScript/TypeScript name, used
// by every text scan of the Node.js layer: ASCII letters, digits, "_" and
// "$". Bytes of non-ASCII characters are not identifier bytes; "#" is one
// only at a name's start (isTokenBoundary).
bool isIdentifierChar(unsigned char b);

// The text search of a rule set, compiled once: for every "referenced"
// condition, the ranges in a line of its pattern's symbol part (a whole
// identifier, or a case-sensitive regular expression when it holds a
// metacharacter, whose empty matches are dropped: base::FindAllMatches), in
// condition order.
class nodejsLineMatcher : public base_service_client::LineMatcher {
 public:
  // Reads and compiles the conditions. A document that is not a referenced
  // condition, or whose expression doesn't compile, is logged to log here,
  // once, and left out.
  nodejsLineMatcher(const base::Logger& log, const std::vector<provider::ConditionsByCap>& conds);
  ~nodejsLineMatcher() override;

  // False only when text holds none of the literal names and there is no
  // expression among the queries.
  bool MayMatch(std::string_view text) const override;
  void Find(std::string_view text, std::vector<base_service_client::TextMatch>* out) const override;
  // When every query is a plain name, one pass over the whole text finds
  // every name at once, and only the lines holding a match are split off;
  // otherwise the lines are searched one by one.
  void FindLines(std::string_view text, size_t maxLineBytes, std::vector<LineMatch>* out,
                 std::vector<LongLine>* longLines) const override;

 private:
  struct query;
  class literalScanner;
  std::vector<query> queries_;     // the usable queries, in condition order
  std::unique_ptr<RE2> literals_;  // any literal name, byte for byte; null for fewer than two
  // All the names at once, over a whole text; null when there is an
  // expression or a name the fast scan does not take (see search_rules.cc).
  std::unique_ptr<literalScanner> scanner_;
  bool anyExpression_ = false;
  bool wholeText_ = false;  // FindLines searches the whole text for the names at once
};

// The file's path after %XX decoding, or nothing when it has no escapes or a
// malformed one.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace quillfern
