// Discovery: what one client learns about each file of its project. For one
// file it scans the text with the line matcher of the latest Prepare, asks the
// language server for the document symbols and for the definitions of each
// match, and stores the symbol/definition pairs in the symbol cache. It also
// keeps the books of the files it could not index in full because the server
// left requests unanswered (Incomplete, ErrPreparationIncomplete).
//
// Owned by LSPServiceClientBase, built once the initialize handshake has
// settled the server's capabilities and position unit; its update queue runs
// processSymbolCacheUpdate on the workers, and Prepare stores the conditions.
// Threads: every operation may run on any thread. Locks: conditionsMutex_
// guards the conditions and the line matcher, incompleteMutex_ guards
// incomplete_; each is held alone, for one read or write, never across a
// request. Documents are opened through DocumentSync (documents.h) with its
// locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/columns.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "lsp/base_service_client/code_matches.h"
#include "lsp/base_service_client/documents.h"
#include "lsp/base_service_client/symbol_cache.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "lsp/protocol/positions.h"
#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace base_service_client {

// Matched (Is) by the answer of Prepare and Evaluate while a file could not be
// indexed because the language server left some of its requests unanswered.
const base::Error& ErrPreparationIncomplete();

// The requests of one file's discovery that the server did not answer within
// the request time limit. Without their answers the file's entry could lack
// uses, so it is not stored. Safe from any thread.
class UnansweredRequests {
 public:
  void Note(const base::Error& err);
  int Count() const;
  base::Error First() const;

 private:
  mutable base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
  base::Error first_ GUARDED_BY(mu_);
};

class Discovery {
 public:
  // ctx is the client's: the updates of the queue run under it. caps and
  // unit are the server's as the handshake settled them. helper may be null:
  // nothing is then ever found.
  Discovery(base::Context ctx, base::Logger log, std::shared_ptr<provider::RPCClient> conn,
            protocol::ServerCapabilities caps, base::TextUnit unit,
            std::shared_ptr<SymbolCache> cache, std::shared_ptr<SymbolSearchHelper> helper,
            DocumentSync& documents);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // ---- the rule set ----
  // Stores the conditions of a Prepare and compiles them once into the line
  // matcher every later discovery uses (Prepare's files and changed files
  // alike).
  void storeConditions(const std::vector<provider::ConditionsByCap>& conditions);
  // The line matcher of the latest Prepare (null before the first).
  std::shared_ptr<const LineMatcher> lineMatcher() const;

  // ---- discovery ----
  // The update of one file: a file gone, not regular or too large drops
  // what was cached for it; any other is discovered.
  void processSymbolCacheUpdate(const std::string& fileURI);
  void populateDocumentSymbolCache(const base::Context& ctx, const std::vector<std::string>& uris);
  // Records a file whose text, read at generation gen, names none of the
  // rule set's symbols: what its discovery would store (an empty entry),
  // without searching the text again. Refused (and logged) when the file has
  // changed since; nothing is stored once the client's context has ended.
  void recordUnmatched(const std::string& uri, uint64_t gen);
  // A document-symbol query left unanswered is noted in unanswered when given.
  // found, when given, holds the matches of content found ahead: used as they
  // are while their matcher is still the current one.
  std::vector<protocol::WorkspaceSymbol> searchContentForWorkspaceSymbols(
      const base::Context& ctx, const std::string& content, const std::string& fileURI,
      std::optional<uint64_t> generation = std::nullopt, UnansweredRequests* unanswered = nullptr,
      const MatchesFound* found = nullptr);
  std::pair<protocol::WorkspaceSymbol, bool> findDocumentSymbolAtLocation(
      const std::string& docURI, const std::vector<protocol::DocumentSymbol>& symbols,
      const protocol::WorkspaceSymbol& defSymbol);
  static bool rangeOverlaps(const protocol::Range& r1, const protocol::Range& r2);

  // ---- requests to the server ----
  // generation: of uri when content was read (the current one when absent).
  // The symbols' ranges are converted to bytes of content before they are
  // cached or returned. The list is the cached one, shared, never null: a
  // definition asks for its file's symbols once per match.
  // A query the server left unanswered (twice) fails with that error
  // (ErrNoAnswerInTime); other failures give an empty list, as an answer
  // without symbols does.
  base::Result<DocumentSymbolList> queryDocumentSymbol(
      const base::Context& ctx, const std::string& uri, const std::string& content,
      std::optional<uint64_t> generation = std::nullopt);
  // content, when given, is the file's text (read once by the caller);
  // otherwise the file of uri is read. As getDefinitionsForLocations.
  std::vector<protocol::Location> getDefinitionForPosition(const base::Context& ctx,
                                                           const std::string& uri,
                                                           const protocol::Location& location,
                                                           const std::string* content = nullptr);
  // The definitions at each location of one document, asked as concurrent
  // calls from this thread (at most 10 in flight); one list per location. A
  // failed request is asked once more; an empty answer is final. The
  // locations asked about are in bytes; the definitions come back as the
  // server gave them, in its unit (their files are not read here): the
  // caller converts each with serverPositions of the definition's file.
  // A request left unanswered (twice) gives an empty list and is noted in
  // unanswered when given.
  std::vector<std::vector<protocol::Location>> getDefinitionsForLocations(
      const base::Context& ctx, const std::string& uri,
      const std::vector<protocol::Location>& locations, const std::string* content,
      std::optional<uint64_t> generation, UnansweredRequests* unanswered = nullptr);
  // The converter between byte offsets and the server's unit for a document
  // whose text (as read) is content; content must outlive it.
  protocol::DocumentPositions serverPositions(std::string_view content) const {
    return protocol::DocumentPositions(content, unit_);
  }

  // ---- files not indexed in full ----
  // Forgets them (a Prepare starts afresh: its own runs say again which
  // files could not be indexed).
  void clearIncomplete();
  // Nil while every file noted has since been indexed in full or changed;
  // otherwise the error of LSPServiceClientBase::Incomplete, with its count
  // of files out of total when total >= 0.
  base::Error incompleteError(int64_t total) const;

 private:
  // Discovery of each of uris in turn. update: the files are the update
  // queue's, whose unusable ones (gone, not regular, too large) are logged as
  // the updates' skips.
  void discover(const base::Context& ctx, const std::vector<std::string>& uris, bool update);
  // The log of an update whose file could not be read; err is the reader's.
  void logUnusable(const std::string& uri, const base::Error& err);
  void noteIncomplete(const std::string& uri, uint64_t generation,
                      const UnansweredRequests& unanswered);

  const base::Context ctx_;
  const base::Logger log_;
  const std::shared_ptr<provider::RPCClient> conn_;
  const protocol::ServerCapabilities caps_;
  const base::TextUnit unit_;
  const std::shared_ptr<SymbolCache> cache_;
  const std::shared_ptr<SymbolSearchHelper> helper_;
  DocumentSync& documents_;

  mutable base::SharedMutex conditionsMutex_;
  std::vector<provider::ConditionsByCap> allConditions_ GUARDED_BY(conditionsMutex_);
  std::shared_ptr<const LineMatcher> lineMatcher_ GUARDED_BY(conditionsMutex_);

  // Files whose discovery ended with requests unanswered, at the generation
  // it read; an entry stops counting once the file is indexed or changes
  // again.
  struct incompleteFile {
    uint64_t generation = 0;
    int unanswered = 0;
    base::Error first;
  };
  mutable base::Mutex incompleteMutex_;
  mutable std::map<std::string, incompleteFile> incomplete_ GUARDED_BY(incompleteMutex_);
};

}  // namespace base_service_client
