// LSPServiceClientBase: the generic half of every analysis client. It owns one
// language server (a child process it starts, or a connection it is given), the
// JSON-RPC connection to it, the symbol cache with its five update workers, the
// declaration and reference queries, Prepare and file changes, and the handling
// of messages the server sends.
//
// How a language layer builds a client (the Node.js layer does exactly this):
//
//   1. Build protocol::InitializeParams (client capabilities, workspace
//      folders, root URI, initialization options). Leave ProcessID 0: it is
//      replaced by this process's ID. With neither root URI nor workspace
//      folders a temporary directory becomes the root (removed by Stop).
//   2. Build the server-message handler, e.g. LogHandler(log) (base_handlers.h);
//      a ChainHandler may be passed and is flattened. It is offered every
//      server message first; returning jsonrpc2::ErrNotHandled() falls through
//      to this client's own handling (published diagnostics).
//   3. Build the language's SymbolSearchHelper (or pass nullptr for
//      NewDefaultSymbolCacheHelper(log, config)).
//   4. auto base = LSPServiceClientBase::NewLSPServiceClientBase(
//          ctx, log, config, handler, params, helper, hub);
//      config.ProviderSpecificConfig carries the keys of LSPServiceClientConfig
//      ("lspServerPath", "lspServerArgs", ...); config.RPC, when set, is used
//      instead of starting a program (config.Initialized skips the handshake).
//      The hub must not be null. Construction blocks for
//      LSPServiceClientOptions::StartupDelay (5 s) after starting the program.
//   5. Wrap it: the language client implements provider::ServiceClient, keeps
//      the shared_ptr<LSPServiceClientBase>, offers
//        LSPServiceClientBase* GetLSPServiceClientBase();
//      and holds an LSPServiceClientEvaluator<LanguageClient> (evaluator.h) built
//      with NewLspServiceClientEvaluator(this, capabilities), each capability's
//      Fn an LSPServiceClientFunc<LanguageClient>.
//      Evaluate forwards to the evaluator; Prepare, NotifyFileChanges and Stop
//      forward to the base (GetDependencies* may be the base's or its own).
//      The evaluation functions call base->GetAllDeclarations(ctx, query, false)
//      and read base->BaseConfig.
//   The base is itself a complete provider::ServiceClient whose Evaluate waits
//   for outstanding updates and then answers "capability '%s' not supported".
//
// Where the members live: construction, Stop and Handle in
// base_service_client.cc; didOpen/didClose and the documentSymbol and
// definition requests in documents.cc; the text search and discovery in
// discovery.cc; the update workers in update_workers.cc; Prepare, file changes
// and progress in prepare.cc; the declaration and reference queries and
// Evaluate in queries.cc; the dependency queries in dependencies.cc.
//
// Threads: every public operation may run on any thread while the client runs;
// Stop runs once. Locks (each held only for one set/list operation, never
// across a server request, never two at once except inside SymbolCache and
// as said below): openedFilesMutex_ guards openedFiles_ and documentLocks_;
// allConditionsMutex_ guards allConditions_ and lineMatcher_;
// backlogMutex_ guards backlog_ and backlogClosed_; incompleteMutex_ guards
// incomplete_; the symbol cache's own
// two locks
// (symbol_cache.h). A document's lock (documentLocks_) is held while one
// didOpen or didClose of that document is written (a notification, not a
// request) and, for a file change, while its cache generation moves on; under
// it openedFilesMutex_ and the symbol cache's locks may be taken, never the
// reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/await_cache.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/queue.h"
#include "base/wait_group.h"
#include "jsonrpc2_v2/conn.h"
#include "jsonrpc2_v2/serve.h"
#include "lsp/base_service_client/config.h"
#include "lsp/base_service_client/discovery.h"
#include "lsp/base_service_client/documents.h"
#include "lsp/base_service_client/symbol_cache.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "lsp/base_service_client/update_queue.h"
#include "lsp/protocol/positions.h"
#include "lsp/protocol/tsprotocol.h"
#include "output/v1/tarnwick/violations.h"
#include "process/cmd_dialer.h"
#include "progress/collector/throttled_collector.h"
#include "progress/progress.h"
#include "provider/provider.h"

namespace base_service_client {

// Construction settings. The three times can also be set per client through
// the provider-specific keys named beside them (whole milliseconds), which win
// over what is given here; 0 turns a time limit off.
struct LSPServiceClientOptions {
  // Wait between starting the language-server program and the first message
  // sent to it, for servers that read their input late and lose what came
  // before ("lspServerStartupDelay"). Input written to a pipe is not lost, so a
  // server known to read its standard input at once needs none.
  std::chrono::milliseconds StartupDelay{5000};
  // Longest wait for the answer to "initialize" ("lspServerInitializeTimeout").
  std::chrono::milliseconds InitializeTimeout{60000};
  // Longest wait for the answer to any later request; an item whose request
  // is not answered in time is logged and skipped ("lspServerRequestTimeout").
  std::chrono::milliseconds RequestTimeout{60000};
  // Update workers and queue capacity of the symbol cache.
  int UpdateWorkers = 5;
  size_t UpdateQueueCapacity = 10;
  // Files whose published diagnostics are kept (the most recently published).
  size_t DiagnosticsCapacity = 1024;
};

class LSPServiceClientBase : public provider::ServiceClient,
                             public jsonrpc2::Handler,
                             public std::enable_shared_from_this<LSPServiceClientBase> {
 public:
  // Starts (or attaches to) the language server, runs the initialize
  // handshake and starts the update workers. ctx bounds construction only:
  // when it ends first, construction stops and returns "client construction
  // canceled: <ctx's error>"; a client once built lives until Stop. On any
  // failure everything started is ended before the error is returned (the
  // child is killed and reaped, the workers joined, the temporary directory
  // removed).
  static base::Result<std::shared_ptr<LSPServiceClientBase>> NewLSPServiceClientBase(
      const base::Context& ctx, const base::Logger& log, const provider::InitConfig& c,
      std::shared_ptr<jsonrpc2::Handler> initializeHandler,
      protocol::InitializeParams initializeParams,
      std::shared_ptr<SymbolSearchHelper> symbolCacheHelper,
      std::shared_ptr<progress::Progress> progress, LSPServiceClientOptions options = {});

  ~LSPServiceClientBase() override;

  LSPServiceClientBase* GetLSPServiceClientBase() { return this; }

  // ---- provider::ServiceClient ----
  base::Result<provider::ProviderEvaluateResponse> Evaluate(
      const base::Context& ctx, const std::string& cap, const std::string& condition_info) override;
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> GetDependencies(
      const base::Context& ctx) override;
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context& ctx) override;
  // Drops the conditions' changed files from the cache and queues them again.
  base::Error NotifyFileChanges(const base::Context& ctx,
                                const std::vector<provider::FileChange>& changes) override;
  // Stores the conditions, compiles them once into the line matcher every
  // later discovery uses (Prepare's files and changed files alike), queues
  // every candidate file and returns once every outstanding update has ended.
  // The files whose text may hold a match are opened on the server in
  // batches before the workers ask about them, and every open document is
  // closed once the updates have ended.
  // Fails when the language layer can't list the project's files. Cut short
  // by the caller (ctx ends): ctx's error at once, but the preparation goes
  // on: the files not yet queued are indexed by the workers all the same, and
  // evaluations wait for them as for any outstanding update. Cut short by Stop
  // before any file was queued: the client's cancellation error; once queuing
  // began: success, since nothing is left to report on and the cache ends
  // with the client.
  base::Error Prepare(const base::Context& ctx,
                      const std::vector<provider::ConditionsByCap>& conditions) override;
  // Cancels, waits for outstanding updates, closes the connection (killing and
  // reaping the child), removes the temporary directory and unsubscribes the
  // progress collector. Idempotent.
  void Stop() override;

  // ---- server messages (jsonrpc2::Handler) ----
  jsonrpc2::HandlerResult Handle(const base::Context& ctx, const jsonrpc2::Request& req) override;

  // ---- queries ----
  // Symbols matching query: from "workspace/symbol" when asked and supported,
  // else from the symbol cache through the helper's SymbolFilter for query,
  // compiled once per call. From the cache, a symbol whose location is in a
  // file considerFile refuses (called with the location's URI) is passed over
  // without being matched. Once ctx has ended the answer is empty.
  // Positions here, as everywhere outside the requests, are byte offsets
  // within their line: the server's are converted on the text of their file
  // as read (a file that can't be read keeps the server's positions).
  std::vector<protocol::WorkspaceSymbol> GetAllDeclarations(
      const base::Context& ctx, const std::string& query, bool useWorkspaceSymbol,
      const std::function<bool(const std::string& uri)>& considerFile = nullptr);
  std::vector<protocol::Location> GetAllReferences(const base::Context& ctx,
                                                   const protocol::Location& location);

  // Nil while the connection to the language server stands; once it has
  // ended other than by Stop (the server died, closed its output or broke the
  // framing), "language server connection lost: <cause>" for good. Prepare and
  // evaluations return it.
  base::Error Failed() const;

  // Nil while every file discovery has run on since the latest Prepare began
  // was indexed in full. Otherwise an error matching
  // ErrPreparationIncomplete(): "preparation incomplete: N files could not be
  // indexed (R language-server requests unanswered; first <uri>: <error>)".
  // A file stops counting once it is indexed in full (a later Prepare or a
  // change of it runs discovery on it again) or changes again. Prepare
  // (with "of <total>") and evaluations return it: a cache without a file's
  // uses must not answer as if it had them.
  base::Error Incomplete() const;

  // Blocks until no symbol-cache update is queued or running.
  void WaitForSymbolCacheUpdates() { updates_->Wait(); }
  // The same, or until ctx ends (the caller gave up); true when no update is
  // outstanding.
  bool WaitForSymbolCacheUpdates(const base::Context& ctx) { return updates_->Wait(ctx); }

  // ---- record fields (read-only after construction) ----
  base::Context Ctx;  // ends with Stop (or a failed construction)
  base::CancelFunc CancelFunc;
  base::Logger Log;
  LSPServiceClientConfig BaseConfig;
  std::shared_ptr<process::CmdDialer> Dialer;  // null with a provided connection
  std::shared_ptr<provider::RPCClient> Conn;
  std::shared_ptr<base::AwaitCache<std::string, std::vector<protocol::Diagnostic>>>
      PublishDiagnosticsCache;
  protocol::ServerCapabilities ServerCapabilities;
  // The unit of the character positions the server sends and expects, as
  // settled by the initialize handshake: UTF-16 code units unless the server
  // chose another encoding we offered (also with a connection handed over
  // already initialised). Everything else in the client counts bytes;
  // serverPositions converts at the requests.
  base::TextUnit ServerPositionUnit = base::TextUnit::kUTF16;
  std::optional<protocol::PServerInfoMsg_initialize> ServerInfo;
  std::string TempDir;

  // ---- internal operations, public for the language layer and tests ----
  std::shared_ptr<SymbolCache> symbolCache() const { return symbolCache_; }
  std::shared_ptr<SymbolSearchHelper> symbolSearchHelper() const { return symbolSearchHelper_; }
  void reportProgress();
  int32_t totalFilesToProcess() const { return totalFilesToProcess_.load(); }
  int32_t filesProcessed() const { return filesProcessed_.load(); }
  std::shared_ptr<progress::ThrottledCollector> throttledReporter() const {
    return throttledReporter_;
  }
  // The per-file discovery and its requests (for tests).
  Discovery& discovery() { return *discovery_; }
  // The documents open on the server (for tests).
  DocumentSync& documents() { return *documents_; }
  // The update queue and its workers (for tests).
  UpdateQueue& updates() { return *updates_; }

 private:
  LSPServiceClientBase() = default;

  std::shared_ptr<SymbolCache> symbolCache_;
  std::shared_ptr<SymbolSearchHelper> symbolSearchHelper_;
  // Built once the handshake has settled the server's capabilities, in this
  // order (each may use the ones before it); the queue's workers run
  // discovery.
  std::unique_ptr<DocumentSync> documents_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<UpdateQueue> updates_;

  std::shared_ptr<jsonrpc2::Handler> handler_;
  std::shared_ptr<progress::Progress> progress_;
  std::shared_ptr<progress::ThrottledCollector> throttledReporter_;
  std::atomic<int32_t> totalFilesToProcess_{0};
  std::atomic<int32_t> filesProcessed_{0};
  std::atomic<bool> progressStreamActive_{false};

  // Whether the connection ended, shared with the connection's reader.
  struct connectionState {
    void Lost(const base::Error& cause);
    void Stopping();
    base::Error Err() const;

   private:
    mutable std::mutex mu;
    bool stopping = false;  // guarded by mu
    base::Error err;        // guarded by mu
  };
  std::shared_ptr<connectionState> conn_;

  std::once_flag stopOnce_;
};

}  // namespace base_service_client
