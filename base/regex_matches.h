// Regular-expression helpers shared by every text search over source lines:
// compiling a rule's expression and the one routine that lists all matches of
// an expression in a text.
//
// Patterns come from rule documents written outside this program, so they are
// RE2 expressions (linear-time matching). Nothing is kept between calls: a
// caller that matches one expression many times compiles it once and keeps
// it. Every function is safe from any thread.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The compiled form of expr, case-sensitive, unanchored as written. A text
// that does not compile fails with "error parsing regexp: <RE2's reason>".
Result<std::shared_ptr<const RE2>> CompileRegex(const std::string& expr);

// Every non-overlapping non-empty match of re in text, leftmost first, as byte
// offsets {start, end}. A match of no bytes names nothing (a symbol name is
// never empty), so it is dropped and the search goes on one character later:
// "Widget|" finds what "Widget" finds.
std::vector<std::vector<int>> FindAllMatches(const RE2& re, std::string_view text);

// Whether re matches a non-empty part of text, by the same rule: a symbol name
// is selected by what a pattern matches in it, never by an empty match alone
// (otherwise "Widget|" would select every name).
bool MatchesNonEmpty(const RE2& re, std::string_view text);

}  // namespace base
