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
//      and read base->BaseConfig().
//   The base is itself a complete provider::ServiceClient whose Evaluate waits
//   for outstanding updates and then answers "capability '%s' not supported".
//
// The client is a small facade over three parts it owns, each with private
// state and its own header:
//   - DocumentSync (documents.h): which documents are open on the server,
//     didOpen/didClose, opening ahead and closing at a Prepare's end;
//   - Discovery (discovery.h): the line matcher of the latest Prepare, the
//     discovery of one file with its documentSymbol and definition requests,
//     and the files that could not be indexed in full;
//   - UpdateQueue (update_queue.h): the bounded queue, its workers, the count
//     of outstanding updates and the backlog of an abandoned Prepare; its
//     workers run Discovery::processSymbolCacheUpdate.
// The facade keeps the connection, the symbol cache, progress and the server
// messages. Where its members live: construction, Stop and Handle in
// base_service_client.cc; Prepare, file changes and progress in prepare.cc;
// the declaration and reference queries and Evaluate in queries.cc; the
// dependency queries in dependencies.cc. Discovery's requests to the server
// are in discovery_requests.cc.
//
// Threads: every public operation may run on any thread while the client runs;
// Stop runs once. The facade's one lock is its connection state's (held alone,
// for one read or write). Each part documents its own locks; none is held
// across a server request, and across the parts they nest only this way: a
// document's lock (DocumentSync) may be held while DocumentSync's
// openedFilesMutex_ or the symbol cache's locks (symbol_cache.h) are taken,
// and the update queue's idleMutex_ while a document's lock is taken (the
// closing at a Prepare's end), never the reverse. Every other lock (the update queue's
// backlogMutex_, Discovery's conditionsMutex_ and incompleteMutex_, DocumentSync's
// aheadTextsMutex_) is held alone.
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
  // The same for a language layer that has read c's provider-specific keys
  // already (config): the map is not read again.
  static base::Result<std::shared_ptr<LSPServiceClientBase>> NewLSPServiceClientBase(
      const base::Context& ctx, const base::Logger& log, const provider::InitConfig& c,
      LSPServiceClientConfig config, std::shared_ptr<jsonrpc2::Handler> initializeHandler,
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
  // later discovery uses (Prepare's files and changed files alike), reads
  // every candidate file ahead in batches and returns once every outstanding
  // update has ended. A file whose text names none of the conditions'
  // symbols is recorded (empty) at once; the others are opened on the server
  // and queued for the workers, and every open document is closed once the
  // updates have ended.
  // Fails when the language layer can't list the project's files. Cut short
  // by the caller (ctx ends): ctx's error at once, but the preparation goes
  // on: the files not yet queued are indexed by the workers all the same, and
  // evaluations wait for them as for any outstanding update. Given up before
  // it began (ctx already ended): ctx's error and nothing started, the client
  // as the previous Prepare left it. Cut short by Stop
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
  // file considerFile refuses (called with the location's URI) is left out:
  // the symbols cached under a refused file are passed over unmatched, a
  // matching symbol cached under a kept file is checked for its own file.
  // Once ctx has ended the answer is empty.
  // Positions here, as everywhere outside the requests, are byte offsets
  // within their line: the server's are converted on the text of their file
  // as read (a file that can't be read keeps the server's positions).
  std::vector<protocol::WorkspaceSymbol> GetAllDeclarations(
      const base::Context& ctx, const std::string& query, bool useWorkspaceSymbol,
      const std::function<bool(const std::string& uri)>& considerFile = nullptr);
  // The cached symbols GetAllDeclarations(ctx, query, false, considerFile)
  // answers, in its order, without copying them: the pointers stay valid as
  // long as the answer lives (it keeps the lists they point into). For
  // evaluations that only read the symbols.
  struct CachedDeclarations {
    std::vector<const protocol::WorkspaceSymbol*> symbols;
    SymbolCache::Snapshot lists;  // what symbols point into
  };
  CachedDeclarations FindCachedDeclarations(
      const base::Context& ctx, const std::string& query,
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

  // What every evaluation passes first: it waits until no symbol-cache update
  // is outstanding (ctx's error when ctx ends first), then answers Failed(),
  // then Incomplete(); nil when the cache can answer.
  base::Error ReadyToEvaluate(const base::Context& ctx) const;

  // ---- what the language layer and tests read (fixed after construction) ----
  // Ends with Stop (or a failed construction).
  const base::Context& Ctx() const { return ctx_; }
  const base::Logger& Log() const { return log_; }
  // As read from the provider-specific keys, with the settled workspace
  // folders and server name.
  const LSPServiceClientConfig& BaseConfig() const { return config_; }
  // The connection to the server, with the per-request time limit.
  const std::shared_ptr<provider::RPCClient>& Conn() const { return conn_; }
  // The program's dialer; null with a provided connection.
  const std::shared_ptr<process::CmdDialer>& Dialer() const { return dialer_; }
  // The diagnostics the server published, by document URI.
  const std::shared_ptr<base::AwaitCache<std::string, std::vector<protocol::Diagnostic>>>&
  PublishDiagnosticsCache() const {
    return diagnostics_;
  }
  const protocol::ServerCapabilities& ServerCapabilities() const { return capabilities_; }
  // What the server said of itself in its initialize answer; nothing when it
  // said nothing or the connection came initialised.
  const std::optional<protocol::PServerInfoMsg_initialize>& ServerInfo() const {
    return serverInfo_;
  }
  // The temporary workspace root made for a client given none (removed by
  // Stop); empty otherwise.
  const std::string& TempDir() const { return tempDir_; }
  std::shared_ptr<SymbolCache> symbolCache() const { return symbolCache_; }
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
  // One file's update has ended: the progress event.
  void reportProgress();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Logger log_;
  LSPServiceClientConfig config_;
  std::shared_ptr<process::CmdDialer> dialer_;
  std::shared_ptr<provider::RPCClient> conn_;
  std::shared_ptr<base::AwaitCache<std::string, std::vector<protocol::Diagnostic>>> diagnostics_;
  protocol::ServerCapabilities capabilities_;
  // The unit of the character positions the server sends and expects, as
  // settled by the initialize handshake: UTF-16 code units unless the server
  // chose another encoding we offered (also with a connection handed over
  // already initialised). Everything else in the client counts bytes;
  // positions are converted at the requests.
  base::TextUnit positionUnit_ = base::TextUnit::kUTF16;
  std::optional<protocol::PServerInfoMsg_initialize> serverInfo_;
  std::string tempDir_;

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
    mutable base::Mutex mu;
    bool stopping GUARDED_BY(mu) = false;
    base::Error err GUARDED_BY(mu);
  };
  std::shared_ptr<connectionState> connection_;

  std::once_flag stopOnce_;
};

}  // namespace base_service_client
