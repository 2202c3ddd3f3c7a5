/*
 * Keeps workspace symbols and document symbols per URI as shared immutable lists, so a reader can
 * go on using a list after the lock is released. Generation numbers guard against late results: a
 * caller takes Generation before it gathers symbols and hands the number to one of the At methods,
 * which refuse it if the URI was invalidated meanwhile. wsMutex_ covers the workspace lists and
 * the generations, dsMutex_ the document lists; where both are needed, wsMutex_ is taken first.
 */
#include "lsp/base_service_client/symbol_cache.h"

#include <mutex>

#include "base/mutex.h"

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

// The caller holds wsMutex_. A URI without a number of its own has the generation set by the last
// InvalidateAll.
uint64_t SymbolCache::generationLocked(const std::string& u) const {
  auto it = generations_.find(u);
  return it == generations_.end() ? floor_ : it->second;
}

uint64_t SymbolCache::Generation(const std::string& u) const {
  base::ReaderLock lock(wsMutex_);
  return generationLocked(u);
}

std::pair<PairList, bool> SymbolCache::GetWorkspaceSymbols(const std::string& u) const {
  base::ReaderLock lock(wsMutex_);
  auto it = ws_.find(u);
  // An invalidated entry stays in ws_ until it is replaced or removed; its older generation makes
  // it count as absent here.
  if (it == ws_.end() || it->second.generation != generationLocked(u)) return {EmptyPairs(), false};
  return {it->second.list, true};
}

void SymbolCache::SetWorkspaceSymbols(const std::string& u,
                                      std::vector<WorkspaceSymbolDefinitionsPair> list) {
  auto p = std::make_shared<const std::vector<WorkspaceSymbolDefinitionsPair>>(std::move(list));
  base::WriterLock lock(wsMutex_);
  ws_[u] = entry{std::move(p), generationLocked(u)};
  dropSnapshot();
}

bool SymbolCache::SetWorkspaceSymbolsAt(const std::string& u, uint64_t generation,
                                        std::vector<WorkspaceSymbolDefinitionsPair> list) {
  auto p = std::make_shared<const std::vector<WorkspaceSymbolDefinitionsPair>>(std::move(list));
  base::WriterLock lock(wsMutex_);
  // If the caller took generation 4 and Invalidate has since moved the URI to 5, the list is
  // dropped and the newer state stands.
  if (generation != generationLocked(u)) return false;
  ws_[u] = entry{std::move(p), generation};
  dropSnapshot();
  return true;
}

std::pair<DocumentSymbolList, bool> SymbolCache::GetDocumentSymbols(const std::string& u) const {
  base::ReaderLock lock(dsMutex_);
  auto it = ds_.find(u);
  if (it == ds_.end()) return {EmptySymbols(), false};
  return {it->second, true};
}

void SymbolCache::SetDocumentSymbols(const std::string& u,
                                     std::vector<protocol::DocumentSymbol> list) {
  auto p = std::make_shared<const std::vector<protocol::DocumentSymbol>>(std::move(list));
  base::WriterLock lock(dsMutex_);
  ds_[u] = std::move(p);
}

bool SymbolCache::SetDocumentSymbolsAt(const std::string& u, uint64_t generation,
                                       std::vector<protocol::DocumentSymbol> list) {
  auto p = std::make_shared<const std::vector<protocol::DocumentSymbol>>(std::move(list));
  // The generation is read under wsMutex_ and the store made before it is
  // released, so an Invalidate cannot slip in between.
  base::ReaderLock ws_lock(wsMutex_);
  if (generation != generationLocked(u)) return false;
  base::WriterLock ds_lock(dsMutex_);
  ds_[u] = std::move(p);
  return true;
}

uint64_t SymbolCache::Invalidate(const std::string& u) {
  base::WriterLock ws_lock(wsMutex_);
  base::WriterLock ds_lock(dsMutex_);
  // The counter is shared by all URIs and only grows, so a number given out once never becomes
  // current again.
  uint64_t g = generations_[u] = ++lastGeneration_;
  ds_.erase(u);
  ds_lock.unlock();
  return g;
}

bool SymbolCache::RemoveAt(const std::string& u, uint64_t generation) {
  base::WriterLock ws_lock(wsMutex_);
  if (generation != generationLocked(u)) return false;
  base::WriterLock ds_lock(dsMutex_);
  ws_.erase(u);
  ds_.erase(u);
  ds_lock.unlock();
  dropSnapshot();
  return true;
}

void SymbolCache::InvalidateAll() {
  base::WriterLock ws_lock(wsMutex_);
  base::WriterLock ds_lock(dsMutex_);
  ws_.clear();
  ds_.clear();
  generations_.clear();
  // The floor rises above each number given out before: with lastGeneration_ at 5 it becomes 6, so
  // a store still carrying 3 is refused even though the URI's own number is gone.
  floor_ = ++lastGeneration_;
  ds_lock.unlock();
  dropSnapshot();
}

std::map<std::string, PairList> SymbolCache::snapshotWorkspaceSymbols() const {
  std::map<std::string, PairList> out;
  base::ReaderLock lock(wsMutex_);
  // ws_ is walked in key order, so the end is the right hint for each insert. Entries are copied
  // without comparing generations, so invalidated lists are included.
  for (const auto& [u, e] : ws_) out.emplace_hint(out.end(), u, e.list);
  return out;
}

SymbolCache::Snapshot SymbolCache::SharedSnapshot() const {
  base::ReaderLock lock(wsMutex_);
  {
    base::MutexLock l(snapshotMutex_);
    // Later callers share the same map until a store or removal drops it.
    if (snapshot_) return snapshot_;
  }
  // Made outside snapshotMutex_: ws_ can't change while the read lock is
  // held, so readers that race here make equal maps and one of them is kept.
  auto made = std::make_shared<std::map<std::string, PairList>>();
  for (const auto& [u, e] : ws_) made->emplace_hint(made->end(), u, e.list);
  base::MutexLock l(snapshotMutex_);
  // Another reader may have stored its map since the first look; that one is kept, so these
  // callers share one snapshot.
  if (!snapshot_) snapshot_ = std::move(made);
  return snapshot_;
}

// Callers hold wsMutex_ for writing, so no reader can rebuild the snapshot from the old contents
// between the change and the drop. Readers that already hold the old map keep it alive.
void SymbolCache::dropSnapshot() {
  Snapshot old;
  {
    base::MutexLock l(snapshotMutex_);
    old.swap(snapshot_);
  }
  // old (and the lists only it kept) goes here, outside snapshotMutex_.
}

std::vector<WorkspaceSymbolDefinitionsPair> SymbolCache::GetAllWorkspaceSymbols() const {
  std::vector<WorkspaceSymbolDefinitionsPair> out;
  // The pairs are copied after the lock is released; the snapshot's shared pointers keep the lists
  // alive meanwhile.
  for (const auto& [u, list] : snapshotWorkspaceSymbols()) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace base_service_client
