// DocumentSync: which documents of one client are open on its language server,
// and the notifications that open and close them. A server answers requests
// only about documents it holds open, and keeps re-checking every open
// document whenever anything changes; so a document is opened once before the
// first request about it, files whose text may hold a match are opened in
// batches ahead of their discovery, and every open document is closed when a
// Prepare ends. The texts read to open files ahead are kept until discovery
// takes them, so that a file is read once per Prepare and discovery works on
// exactly the text the server was given.
//
// Owned by LSPServiceClientBase, built once the connection exists.
// Threads: every operation may run on any thread. Locks: a document's lock
// (one per URI ever opened, from documentLock) is held while one didOpen or
// didClose of that document is written (a notification, not a request) and,
// for a file change, while its cache generation moves on; under it
// openedFilesMutex_ and the symbol cache's locks may be taken, never the
// reverse. closeOpenedDocuments takes each document's lock inside a step of
// whenIdle (the update queue's idleMutex_ held). openedFilesMutex_ and
// aheadTextsMutex_ are each held alone, for one set or map operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "lsp/base_service_client/code_matches.h"
#include "lsp/base_service_client/symbol_cache.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "provider/provider.h"

namespace base_service_client {

// What didOpen returns for text read before the file's latest change.
const base::Error& ErrStaleDocument();

class DocumentSync {
 public:
  // ctx is the client's: the notifications of a batch opened ahead and of the
  // closing at a Prepare's end are sent under it. helper may be null (no
  // language ID is sent then).
  DocumentSync(base::Context ctx, base::Logger log, std::shared_ptr<provider::RPCClient> conn,
               std::shared_ptr<SymbolCache> cache, std::shared_ptr<SymbolSearchHelper> helper);
  DocumentSync(const DocumentSync&) = delete;
  DocumentSync& operator=(const DocumentSync&) = delete;

  // Announces uri with text once. Other threads asking to open the same URI
  // wait until the notification is written, so requests about a document
  // always follow its didOpen. With a generation, text read before the file's
  // latest change is not sent: ErrStaleDocument().
  base::Error didOpen(const base::Context& ctx, const std::string& uri, const std::string& text,
                      std::optional<uint64_t> generation = std::nullopt);
  base::Error didClose(const base::Context& ctx, const std::string& uri);
  // A file change: closes the document and moves its cache generation on,
  // as one step with respect to didOpen. Returns the new generation.
  uint64_t closeAndInvalidate(const base::Context& ctx, const std::string& uri);

  // Opens the files uris[from, to) whose text holds a match of matcher in
  // code (every readable one without a matcher), before discovery asks
  // anything about them, and keeps their texts and matches for
  // takeAheadText. Returns one
  // entry per file: the generation at which its text was read and found to
  // use none of the rule set's symbols (its discovery would find nothing, so it
  // needs only to be recorded, and its text is not kept), or nullopt when
  // discovery must run (a text that may match, a file not read, one cached
  // already, or one not reached before ctx ended). The files are read and
  // tested on two threads (the caller's and one made for the batch); the
  // notifications are then sent by the caller in the order of uris. The batch
  // ends early, after about maxOpen files to open (their texts are kept until
  // discovery takes them; files that need nothing cost nothing to hold): the
  // result then has fewer entries than [from, to), at least one, and the
  // caller starts the next batch where it ends.
  std::vector<std::optional<uint64_t>> openAhead(const base::Context& ctx,
                                                 const std::vector<std::string>& uris, size_t from,
                                                 size_t to,
                                                 const std::shared_ptr<const LineMatcher>& matcher,
                                                 size_t maxOpen = SIZE_MAX);
  // What openAhead read for one file: its text and, when it was searched
  // (there was a matcher), the matches found in it.
  struct AheadText {
    std::string text;
    std::optional<MatchesFound> found;
  };
  // What openAhead read for uri at generation gen, handed over once; nullopt
  // when there is none (or it was read before a later change).
  std::optional<AheadText> takeAheadText(const std::string& uri, uint64_t gen);
  // Forgets the texts read ahead and not taken.
  void clearAheadTexts();
  // Runs a step only while no update is running, and keeps any from starting
  // until the step returns; false when it did not run (UpdateQueue::whenIdle).
  using IdleStep = std::function<bool(const std::function<void()>& step)>;
  // Closes every open document (the end of a Prepare), each in a step of
  // whenIdle, stopping at the first that cannot run: an update running may be
  // asking about a document it found open, so the rest stay open for the next
  // complete Prepare to close.
  void closeOpenedDocuments(const IdleStep& whenIdle);

  size_t openedFilesCount() const;

 private:
  // The lock that orders the notifications about one document.
  std::shared_ptr<base::Mutex> documentLock(const std::string& uri);
  // didClose, with the URI's document lock held by the caller.
  base::Error closeLocked(const base::Context& ctx, const std::string& uri);

  const base::Context ctx_;
  const base::Logger log_;
  const std::shared_ptr<provider::RPCClient> conn_;
  const std::shared_ptr<SymbolCache> cache_;
  const std::shared_ptr<SymbolSearchHelper> helper_;

  mutable base::Mutex openedFilesMutex_;
  std::set<std::string> openedFiles_ GUARDED_BY(openedFilesMutex_);
  // One per URI ever opened, never removed (bounded by the project's files);
  // each orders its URI's didOpen/didClose and is held only while one
  // notification is written.
  std::map<std::string, std::shared_ptr<base::Mutex>> documentLocks_ GUARDED_BY(openedFilesMutex_);
  // Texts read by openAhead and not yet taken by discovery, with the
  // generation they were read at: at most a batch or two of files, as the
  // queue behind them is bounded; emptied at each Prepare's start and end.
  base::Mutex aheadTextsMutex_;
  std::map<std::string, std::pair<uint64_t, AheadText>> aheadTexts_ GUARDED_BY(aheadTextsMutex_);
};

}  // namespace base_service_client
