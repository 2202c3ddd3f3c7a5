// The JavaScript/TypeScript text rules behind the Node.js symbol search: how a
// file URI becomes a path, how a rule pattern splits into package and symbol,
// and how a symbol name is found in a line of source text. All functions are
// pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace quillfern {

// The native path of a file URI (or of a plain path). A leading "file://" and
// then a leading "file:" are removed; when a scheme was removed, %XX escapes are
// decoded (a malformed escape leaves the text undecoded). A plain path is never
// decoded: "%20" is a legal part of a file name.
std::string fileURIToPath(std::string_view raw_path);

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

// The text-search hook: for every "referenced" condition, the ranges in line of
// its pattern's symbol part (a whole identifier, or a case-sensitive regular
// expression when it holds a metacharacter, whose empty matches are dropped:
// base::FindAllMatches), in condition order. The conditions are read and
// compiled once per distinct set (not per line), and an unreadable document or
// bad expression is logged once for the set and skipped.
std::vector<MatchRange> matchContentByConditions(
    const base::Logger& log, std::string_view line,
    const std::vector<provider::ConditionsByCap>& conds);

// The file's path after %XX decoding, or nothing when it has no escapes or a
// malformed one.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace quillfern
