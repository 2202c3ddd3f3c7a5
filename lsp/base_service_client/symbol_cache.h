// SymbolCache: what discovery found per file.
//
// ws maps a file URI to its symbol/definition pairs (presence of a key, even
// with an empty list, means "processed"); ds maps a URI to the server's
// document symbols. Keys are URI texts as given, never normalised. Lists are
// immutable once stored and shared by pointer, so readers may keep using a
// list after the lock is released; storing again replaces the pointer.
//
// Locks: wsMutex_ guards ws_, dsMutex_ guards ds_. Whoever holds both takes
// wsMutex_ first. Every operation may run on any thread.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lsp/base_service_client/symbol_search_helper.h"
#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

using PairList = std::shared_ptr<const std::vector<WorkspaceSymbolDefinitionsPair>>;
using DocumentSymbolList = std::shared_ptr<const std::vector<protocol::DocumentSymbol>>;

class SymbolCache {
 public:
  // The list for u and whether u is present (an absent key gives an empty list).
  std::pair<PairList, bool> GetWorkspaceSymbols(const std::string& u) const;
  void SetWorkspaceSymbols(const std::string& u, std::vector<WorkspaceSymbolDefinitionsPair> list);
  std::pair<DocumentSymbolList, bool> GetDocumentSymbols(const std::string& u) const;
  void SetDocumentSymbols(const std::string& u, std::vector<protocol::DocumentSymbol> list);
  // Removes u from both dictionaries.
  void Invalidate(const std::string& u);
  void InvalidateAll();
  // The same keys and the same (shared) lists, taken under the read lock.
  std::map<std::string, PairList> snapshotWorkspaceSymbols() const;
  // Every pair of every file, file after file (order unspecified).
  std::vector<WorkspaceSymbolDefinitionsPair> GetAllWorkspaceSymbols() const;

 private:
  mutable std::shared_mutex wsMutex_;
  mutable std::shared_mutex dsMutex_;
  std::map<std::string, PairList> ws_;
  std::map<std::string, DocumentSymbolList> ds_;
};

std::shared_ptr<SymbolCache> NewDocumentSymbolCache();

}  // namespace base_service_client
