// SymbolCache: what discovery found per file.
//
// ws maps a file URI to its symbol/definition pairs; ds maps a URI to the
// server's document symbols. Keys are URI texts as given, never normalised
// here: callers bring URIs to one canonical form first. Lists are immutable
// once stored and shared by pointer, so readers may keep using a list after
// the lock is released; storing again replaces the pointer.
//
// Generations. Every URI has a generation that Invalidate moves on. Discovery
// reads the generation before it reads a file and stores with it; a store made
// for an older generation is refused, so when a file changes while an update
// of its old text is still running, the later text wins whatever order the
// updates finish in. Invalidate drops the document symbols at once but keeps
// the file's pairs, marked stale, until the new ones replace them (or Remove
// drops them): an evaluation during a change sees the old or the new uses of
// a file, never none. A stale list counts as not processed, so discovery
// rebuilds it.
//
// Locks: wsMutex_ guards ws_ and the generations, dsMutex_ guards ds_.
// Whoever holds both takes wsMutex_ first. snapshotMutex_ (the shared
// snapshot) is taken last and alone for a pointer copy. Every operation may run on any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

using PairList = std::shared_ptr<const std::vector<WorkspaceSymbolDefinitionsPair>>;
using DocumentSymbolList = std::shared_ptr<const std::vector<protocol::DocumentSymbol>>;

class SymbolCache {
 public:
  // The current generation of u.
  uint64_t Generation(const std::string& u) const;

  // The list for u and whether u is processed at its current generation (an
  // absent or stale key gives an empty list and false).
  std::pair<PairList, bool> GetWorkspaceSymbols(const std::string& u) const;
  // Stores the list for u at its current generation.
  void SetWorkspaceSymbols(const std::string& u, std::vector<WorkspaceSymbolDefinitionsPair> list);
  // Stores the list for u if generation is still u's current one; false (and
  // nothing stored) when u was invalidated since.
  bool SetWorkspaceSymbolsAt(const std::string& u, uint64_t generation,
                             std::vector<WorkspaceSymbolDefinitionsPair> list);

  std::pair<DocumentSymbolList, bool> GetDocumentSymbols(const std::string& u) const;
  void SetDocumentSymbols(const std::string& u, std::vector<protocol::DocumentSymbol> list);
  bool SetDocumentSymbolsAt(const std::string& u, uint64_t generation,
                            std::vector<protocol::DocumentSymbol> list);

  // Moves u to a new generation: its document symbols are dropped, its pairs
  // stay visible but stale until replaced. Returns the new generation.
  uint64_t Invalidate(const std::string& u);
  // Drops u's pairs and document symbols if generation is still current (a
  // file that is gone or no longer indexed); false otherwise.
  bool RemoveAt(const std::string& u, uint64_t generation);
  // Drops everything; every store begun before is refused.
  void InvalidateAll();

  // The same keys and the same (shared) lists, stale ones included, taken
  // under the read lock.
  std::map<std::string, PairList> snapshotWorkspaceSymbols() const;
  using Snapshot = std::shared_ptr<const std::map<std::string, PairList>>;
  // The same, shared: made once after a change to the lists and handed to
  // every reader until the next change, so a query over a cache that has
  // not changed copies nothing.
  Snapshot SharedSnapshot() const;
  // Every pair of every file, file after file (order unspecified).
  std::vector<WorkspaceSymbolDefinitionsPair> GetAllWorkspaceSymbols() const;

 private:
  struct entry {
    PairList list;
    uint64_t generation = 0;
  };
  uint64_t generationLocked(const std::string& u) const REQUIRES_SHARED(wsMutex_);
  // Forgets the shared snapshot; called with wsMutex_ held for writing.
  void dropSnapshot() REQUIRES(wsMutex_);

  mutable base::SharedMutex wsMutex_ ACQUIRED_BEFORE(dsMutex_);
  mutable base::SharedMutex dsMutex_;
  std::map<std::string, entry> ws_ GUARDED_BY(wsMutex_);
  // A URI absent from generations_ is at floor_.
  std::map<std::string, uint64_t> generations_ GUARDED_BY(wsMutex_);
  uint64_t floor_ GUARDED_BY(wsMutex_) = 0;
  uint64_t lastGeneration_ GUARDED_BY(wsMutex_) = 0;
  std::map<std::string, DocumentSymbolList> ds_ GUARDED_BY(dsMutex_);
  // What SharedSnapshot hands out; null once ws_ has changed since. Set
  // under wsMutex_ held for reading (several readers may make it at once),
  // so snapshotMutex_ guards the pointer itself; taken after wsMutex_.
  mutable base::Mutex snapshotMutex_ ACQUIRED_AFTER(wsMutex_);
  mutable Snapshot snapshot_ GUARDED_BY(snapshotMutex_);
};

std::shared_ptr<SymbolCache> NewDocumentSymbolCache();

}  // namespace base_service_client
