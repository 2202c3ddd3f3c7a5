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

#include <cstdint>
#include <string>
#include <vector>

#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace base_service_client {

struct WorkspaceSymbolDefinitionsPair {
  protocol::WorkspaceSymbol WorkspaceSymbol;           // a symbol found in a project file
  std::vector<protocol::WorkspaceSymbol> Definitions;  // the declarations it resolves to
};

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
};

}  // namespace base_service_client
