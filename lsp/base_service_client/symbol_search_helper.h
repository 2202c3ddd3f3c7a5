// The language hooks of the generic language-server client, the compiled
// forms of a rule set they hand back, and the record the client stores what
// discovery finds in.
//
// A language layer implements SymbolSearchHelper to tell the client which
// files to index, how to spot candidate symbols in source text, how to match
// symbol names against rule patterns and which language identifier a file has.
// The client is given one at construction; without one it uses
// NewDefaultSymbolCacheHelper (default_symbol_search_helper.h).
//
// Rules are compiled once and then only used: Prepare compiles the conditions
// into a LineMatcher that discovery drives over every line of every file
// (Prepare's files and later changed files alike), and each declaration query
// compiles its pattern into a SymbolFilter that it applies to every cached
// pair. Bad condition documents are reported when the line matcher is
// compiled; how a pattern that doesn't compile is reported is the helper's
// (the default logs it each time it is tried).
//
// Threads: helpers keep no state beyond their configuration and accept calls
// from many threads at once; compiled objects are immutable once built and
// may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace base_service_client {

struct WorkspaceSymbolDefinitionsPair {
  protocol::WorkspaceSymbol WorkspaceSymbol;           // a symbol found in a project file
  std::vector<protocol::WorkspaceSymbol> Definitions;  // the declarations it resolves to
};

// [start, end) byte offsets of one match within the text searched.
struct TextMatch {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const TextMatch&) const = default;
};

// The text search of one rule set: where source text may name a symbol the
// conditions look for.
class LineMatcher {
 public:
  virtual ~LineMatcher() = default;
  // False when no part of text can hold a match: a cheap test over any span
  // of text (a whole file as well as one line), so that text which names none
  // of the rule set's symbols is passed over without a line-by-line search.
  // True is always a safe answer.
  virtual bool MayMatch(std::string_view text) const = 0;
  // Appends the matches in one line of text (without its terminator), each
  // with start <= end <= text.size(), in the order of the conditions: ranges
  // of different conditions may repeat or overlap. Offsets are relative to
  // text, and nothing is kept between calls.
  virtual void Find(std::string_view text, std::vector<TextMatch>* out) const = 0;

  // One match of FindLines: the line it lies in and its offsets within that
  // line, as Find gives them for the line alone.
  struct LineMatch {
    uint32_t line = 0;      // 0-based, lines as base::FindLineEnd counts them
    size_t lineStart = 0;   // byte offset of the line in the text searched
    size_t lineLength = 0;  // without its terminator
    TextMatch match;        // relative to the line
    bool operator==(const LineMatch&) const = default;
  };
  // A line left out of FindLines for its length.
  struct LongLine {
    uint32_t line = 0;
    size_t bytes = 0;  // its terminator counted
  };
  // The matches of every line of a whole text, exactly what Find gives line
  // by line, in line order: a line of maxLineBytes or more (its terminator
  // counted) is not searched and, when longLines is given, noted there.
  // Nothing at all is appended (not even long lines) when MayMatch says the
  // text holds no match. Matchers that can search a whole buffer at once
  // override this; the default runs Find over each line.
  virtual void FindLines(std::string_view text, size_t maxLineBytes, std::vector<LineMatch>* out,
                         std::vector<LongLine>* longLines = nullptr) const {
    if (!MayMatch(text)) return;
    FindEachLine(text, maxLineBytes, out, longLines);
  }

 protected:
  // FindLines by running Find over each line; for overrides that fall back.
  void FindEachLine(std::string_view text, size_t maxLineBytes, std::vector<LineMatch>* out,
                    std::vector<LongLine>* longLines) const {
    std::vector<TextMatch> found;
    uint32_t lineNo = 0;
    for (size_t pos = 0; pos < text.size(); ++lineNo) {
      const base::LineSpan span = base::FindLineEnd(text, pos);
      const size_t start = pos;
      pos = span.next;
      if (span.next - start >= maxLineBytes) {
        if (longLines) longLines->push_back({lineNo, span.next - start});
        continue;
      }
      found.clear();
      Find(text.substr(start, span.end - start), &found);
      for (const TextMatch& m : found) out->push_back({lineNo, start, span.end - start, m});
    }
  }
};

// The symbol selection of one query: its patterns, compiled.
class SymbolFilter {
 public:
  virtual ~SymbolFilter() = default;
  // Whether the pair's symbol is one the patterns name (its definitions may
  // take part, as the language decides).
  virtual bool Matches(const WorkspaceSymbolDefinitionsPair& pair) const = 0;
  // The same for a symbol taken alone, without definitions.
  virtual bool MatchesSymbol(const protocol::WorkspaceSymbol& symbol) const {
    return Matches(WorkspaceSymbolDefinitionsPair{symbol, {}});
  }
};

// How NotifyFileChanges treats a changed file.
enum class ChangedFileKind {
  Candidate,       // a file Prepare would index: dropped from the cache and indexed again
  NotCandidate,    // inside the project but not indexed (build output, dependencies): only dropped
  OutsideProject,  // not part of the project: ignored (logged)
};

// Byte ranges [first, second) of a file's text.
using ByteRanges = std::vector<std::pair<size_t, size_t>>;

class SymbolSearchHelper {
 public:
  virtual ~SymbolSearchHelper() = default;
  // Which files' symbols Prepare indexes (file URIs). An error (the project
  // can't be read at all) fails the Prepare: an empty index would answer
  // every evaluation with "no uses". The listing of a large tree ends with
  // ctx, and then answers ctx's error, never a part of the list.
  virtual base::Result<std::vector<std::string>> GetDocumentUris(
      const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) = 0;
  // The languageId sent with didOpen; "" when the file has none.
  virtual std::string GetLanguageID(const std::string& uri) = 0;
  // The text search of the conditions, compiled once; never null.
  virtual std::shared_ptr<const LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>& conditions) = 0;
  // The selection of the symbols the patterns name, compiled once; never null.
  virtual std::shared_ptr<const SymbolFilter> CompileSymbolFilter(
      const std::vector<std::string>& patterns) = 0;
  // Not called by the client; offered to language layers.
  virtual bool MatchSymbolByConditions(
      const WorkspaceSymbolDefinitionsPair& pair,
      const std::vector<provider::ConditionsByCap>& conditions) = 0;

  // One-off forms of the compiled objects, for a single text or pair. Each
  // call compiles anew: code that searches many texts or pairs compiles once.
  std::vector<std::vector<int>> MatchFileContentByConditions(
      const std::string& text, const std::vector<provider::ConditionsByCap>& conditions);
  bool MatchSymbolByPatterns(const WorkspaceSymbolDefinitionsPair& pair,
                             const std::vector<std::string>& patterns) {
    return CompileSymbolFilter(patterns)->Matches(pair);
  }

  // Where in a file's text a symbol can be used, in ascending order: text
  // matches that do not lie inside one of these ranges (comments, plain
  // strings) are dropped before anything is asked of the language server.
  // Asked once per reading of a file, and only when its text holds a match.
  // Nothing (the default) means every byte may hold a use.
  virtual std::optional<ByteRanges> CodeRanges(const std::string& uri, std::string_view content) {
    return std::nullopt;
  }
  // Whether a changed file (its canonical file URI: PathToFileURI of the
  // clean absolute path) is one Prepare would index. The default treats every
  // change as a candidate.
  virtual ChangedFileKind ClassifyChangedFile(const std::string& uri) {
    return ChangedFileKind::Candidate;
  }
};

inline std::vector<std::vector<int>> SymbolSearchHelper::MatchFileContentByConditions(
    const std::string& text, const std::vector<provider::ConditionsByCap>& conditions) {
  std::vector<TextMatch> found;
  CompileLineMatcher(conditions)->Find(text, &found);
  std::vector<std::vector<int>> out;
  out.reserve(found.size());
  for (const TextMatch& m : found) {
    out.push_back({static_cast<int>(m.start), static_cast<int>(m.end)});
  }
  return out;
}

}  // namespace base_service_client
