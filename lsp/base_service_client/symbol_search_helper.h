// The language hooks of the generic language-server client, and the record it
// stores what discovery finds in.
//
// A language layer implements SymbolSearchHelper to tell the client which
// files to index, how to spot candidate symbols in a line, how to match symbol
// names against rule patterns and which language identifier a file has. The
// client is given one at construction; without one it uses
// NewDefaultSymbolCacheHelper (default_symbol_search_helper.h).
//
// Threads: implementations keep no state beyond their configuration (a cache
// of compiled patterns is fine) and must accept calls from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace base_service_client {

struct WorkspaceSymbolDefinitionsPair {
  protocol::WorkspaceSymbol WorkspaceSymbol;           // a symbol found in a project file
  std::vector<protocol::WorkspaceSymbol> Definitions;  // the declarations it resolves to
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
  // Which files' symbols Prepare indexes (file URIs).
  virtual std::vector<std::string> GetDocumentUris(
      const std::vector<provider::ConditionsByCap>& conditions) = 0;
  // The languageId sent with didOpen; "" when the file has none.
  virtual std::string GetLanguageID(const std::string& uri) = 0;
  // Candidate symbols in one line of a file (without its terminator): each
  // match is at least {start, end} byte offsets with 0 <= start <= end <=
  // text.size(). Matches that break this are ignored by the client.
  virtual std::vector<std::vector<int>> MatchFileContentByConditions(
      const std::string& text, const std::vector<provider::ConditionsByCap>& conditions) = 0;
  // Not called by the client; offered to language layers.
  virtual bool MatchSymbolByConditions(
      const WorkspaceSymbolDefinitionsPair& pair,
      const std::vector<provider::ConditionsByCap>& conditions) = 0;
  // Whether the pair's symbol is one the patterns name.
  virtual bool MatchSymbolByPatterns(const WorkspaceSymbolDefinitionsPair& pair,
                                     const std::vector<std::string>& patterns) = 0;

  // Where in a file's text a symbol can be used, in ascending order: text
  // matches that do not lie inside one of these ranges (comments, plain
  // strings) are dropped before anything is asked of the language server.
  // Called once per file under discovery. Nothing (the default) means every
  // byte may hold a use.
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

}  // namespace base_service_client
