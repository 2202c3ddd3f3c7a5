// Where a text may use one of the rule set's symbols. The one test that
// decides whether a file is asked about at all: discovery asks the language
// server about exactly these matches, and a file with none of them is neither
// opened on the server nor queried.
//
// Threads: a pure function of its arguments; the matcher and the helper are
// shared by discovery's workers and the threads that read ahead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/base_service_client/symbol_search_helper.h"

namespace base_service_client {

// Lines this long or longer (their terminator counted) are not searched:
// minified or generated lines hold no use anybody wrote, and searching them
// costs more than every other line of the file.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct CodeMatches {
  // The matches a use can lie at, in line order: not empty, within their
  // line and, when the helper knows the file's language, in code (not in a
  // comment or a plain string).
  std::vector<LineMatcher::LineMatch> inCode;
  // Left out, for the logs: lines too long to search, matches that reach
  // past their line, matches outside code.
  std::vector<LineMatcher::LongLine> longLines;
  std::vector<LineMatcher::LineMatch> outsideLine;
  std::vector<LineMatcher::LineMatch> outsideCode;
};

// The matches of one text and the matcher that found them: whoever holds
// the text and finds the same matcher current need not search it again.
struct MatchesFound {
  std::shared_ptr<const LineMatcher> matcher;
  CodeMatches matches;
};

// The matches of matcher over the whole of text, sorted as above. The
// helper (may be null: every byte is code) is asked for the file's code
// ranges once, and only when a line has a match.
CodeMatches FindCodeMatches(const LineMatcher& matcher, SymbolSearchHelper* helper,
                            const std::string& uri, std::string_view text);

}  // namespace base_service_client
