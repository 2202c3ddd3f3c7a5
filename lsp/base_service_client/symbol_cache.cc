#include "lsp/base_service_client/symbol_cache.h"

#include <mutex>

namespace base_service_client {
namespace {
const PairList& EmptyPairs() {
  static const PairList empty = std::make_shared<std::vector<WorkspaceSymbolDefinitionsPair>>();
  return empty;
}
const DocumentSymbolList& EmptySymbols() {
  static const DocumentSymbolList empty = std::make_shared<std::vector<protocol::DocumentSymbol>>();
  return empty;
}
}  // namespace

std::shared_ptr<SymbolCache> NewDocumentSymbolCache() { return std::make_shared<SymbolCache>(); }

std::pair<PairList, bool> SymbolCache::GetWorkspaceSymbols(const std::string& u) const {
  std::shared_lock<std::shared_mutex> lock(wsMutex_);
  auto it = ws_.find(u);
  if (it == ws_.end()) return {EmptyPairs(), false};
  return {it->second, true};
}

void SymbolCache::SetWorkspaceSymbols(const std::string& u,
                                      std::vector<WorkspaceSymbolDefinitionsPair> list) {
  auto p = std::make_shared<const std::vector<WorkspaceSymbolDefinitionsPair>>(std::move(list));
  std::unique_lock<std::shared_mutex> lock(wsMutex_);
  ws_[u] = std::move(p);
}

std::pair<DocumentSymbolList, bool> SymbolCache::GetDocumentSymbols(const std::string& u) const {
  std::shared_lock<std::shared_mutex> lock(dsMutex_);
  auto it = ds_.find(u);
  if (it == ds_.end()) return {EmptySymbols(), false};
  return {it->second, true};
}

void SymbolCache::SetDocumentSymbols(const std::string& u,
                                     std::vector<protocol::DocumentSymbol> list) {
  auto p = std::make_shared<const std::vector<protocol::DocumentSymbol>>(std::move(list));
  std::unique_lock<std::shared_mutex> lock(dsMutex_);
  ds_[u] = std::move(p);
}

void SymbolCache::Invalidate(const std::string& u) {
  std::unique_lock<std::shared_mutex> ws_lock(wsMutex_);
  std::unique_lock<std::shared_mutex> ds_lock(dsMutex_);
  ws_.erase(u);
  ds_.erase(u);
  ds_lock.unlock();
}

void SymbolCache::InvalidateAll() {
  std::unique_lock<std::shared_mutex> ws_lock(wsMutex_);
  std::unique_lock<std::shared_mutex> ds_lock(dsMutex_);
  ws_.clear();
  ds_.clear();
  ds_lock.unlock();
}

std::map<std::string, PairList> SymbolCache::snapshotWorkspaceSymbols() const {
  std::shared_lock<std::shared_mutex> lock(wsMutex_);
  return ws_;
}

std::vector<WorkspaceSymbolDefinitionsPair> SymbolCache::GetAllWorkspaceSymbols() const {
  std::vector<WorkspaceSymbolDefinitionsPair> out;
  for (const auto& [u, list] : snapshotWorkspaceSymbols()) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace base_service_client
