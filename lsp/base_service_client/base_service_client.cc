#include "lsp/base_service_client/base_service_client.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lsp/base_service_client/base_handlers.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/base_service_client/rpc_time_limit.h"
#include "lsp/protocol/contract.h"
#include "process/temp_dirs.h"

namespace base_service_client {
namespace {

using nlohmann::json;

// Forwards server messages to the client without owning it: the connection
// holds its handler, and the client holds the connection.
class clientHandler : public jsonrpc2::Handler {
 public:
  explicit clientHandler(std::weak_ptr<LSPServiceClientBase> c) : c_(std::move(c)) {}
  jsonrpc2::HandlerResult Handle(const base::Context& ctx, const jsonrpc2::Request& req) override {
    if (auto c = c_.lock()) return c->Handle(ctx, req);
    return {std::nullopt, jsonrpc2::ErrNotHandled()};
  }

 private:
  std::weak_ptr<LSPServiceClientBase> c_;
};

// The header framer, with the end of the stream reported to the client's
// connection state before the connection retires the calls in flight: the
// reader's end (the server closed its output or broke the framing) and a
// failed write (the server no longer reads). A caller whose request failed
// because the server went away then always finds the client marked failed.
class watchedFramer : public jsonrpc2::Framer {
 public:
  explicit watchedFramer(std::function<void(const base::Error&)> onEnd)
      : inner_(jsonrpc2::HeaderFramer()), onEnd_(std::move(onEnd)) {}

  std::unique_ptr<jsonrpc2::Reader> Reader(std::shared_ptr<jsonrpc2::Stream> stream) override {
    return std::make_unique<watchedReader>(inner_->Reader(std::move(stream)), onEnd_);
  }
  std::unique_ptr<jsonrpc2::Writer> Writer(std::shared_ptr<jsonrpc2::Stream> stream) override {
    return inner_->Writer(std::make_shared<watchedStream>(std::move(stream), onEnd_));
  }

 private:
  class watchedStream : public jsonrpc2::Stream {
   public:
    watchedStream(std::shared_ptr<jsonrpc2::Stream> s,
                  std::function<void(const base::Error&)> onEnd)
        : s_(std::move(s)), onEnd_(std::move(onEnd)) {}
    base::Error Read(char* buf, size_t cap, size_t* n) override { return s_->Read(buf, cap, n); }
    base::Error Write(const char* data, size_t len, size_t* n) override {
      base::Error err = s_->Write(data, len, n);
      if (err) onEnd_(err);
      return err;
    }
    base::Error Close() override { return s_->Close(); }

   private:
    std::shared_ptr<jsonrpc2::Stream> s_;
    std::function<void(const base::Error&)> onEnd_;
  };

  class watchedReader : public jsonrpc2::Reader {
   public:
    watchedReader(std::unique_ptr<jsonrpc2::Reader> r,
                  std::function<void(const base::Error&)> onEnd)
        : r_(std::move(r)), onEnd_(std::move(onEnd)) {}
    jsonrpc2::ReadResult Read(const base::Context& ctx) override {
      jsonrpc2::ReadResult rr = r_->Read(ctx);
      if (rr.Err) onEnd_(rr.Err);
      return rr;
    }

   private:
    std::unique_ptr<jsonrpc2::Reader> r_;
    std::function<void(const base::Error&)> onEnd_;
  };

  std::shared_ptr<jsonrpc2::Framer> inner_;
  std::function<void(const base::Error&)> onEnd_;
};

// The initialize parameters as text for a log record, every string in the
// initialization options replaced: they come from the operator's settings and
// may carry tokens or paths to credentials.
std::string WithoutInitializationOptionValues(json params) {
  std::function<void(json&)> blank = [&](json& j) {
    if (j.is_string()) {
      j = "<not logged>";
    } else if (j.is_structured()) {
      for (auto& v : j) blank(v);
    }
  };
  if (params.is_object() && params.contains("initializationOptions")) {
    blank(params["initializationOptions"]);
  }
  return params.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::chrono::milliseconds Millis(const std::optional<int64_t>& key,
                                 std::chrono::milliseconds fallback) {
  return key ? std::chrono::milliseconds(*key) : fallback;
}

}  // namespace

void LSPServiceClientBase::connectionState::Lost(const base::Error& cause) {
  base::MutexLock lock(mu);
  if (stopping || err) return;
  err = base::Error::Wrap("language server connection lost", cause);
}

void LSPServiceClientBase::connectionState::Stopping() {
  base::MutexLock lock(mu);
  stopping = true;
}

base::Error LSPServiceClientBase::connectionState::Err() const {
  base::MutexLock lock(mu);
  return err;
}

base::Error LSPServiceClientBase::Failed() const {
  return connection_ ? connection_->Err() : base::Error();
}

// ---------------------------------------------------------------------------
// Construction and Stop.

base::Result<std::shared_ptr<LSPServiceClientBase>> LSPServiceClientBase::NewLSPServiceClientBase(
    const base::Context& ctx, const base::Logger& log, const provider::InitConfig& c,
    std::shared_ptr<jsonrpc2::Handler> initializeHandler,
    protocol::InitializeParams initializeParams,
    std::shared_ptr<SymbolSearchHelper> symbolCacheHelper,
    std::shared_ptr<progress::Progress> progress, LSPServiceClientOptions options) {
  auto cfg = ReadLSPServiceClientConfig(c.ProviderSpecificConfig);
  // A construction already cancelled says so rather than what is wrong with
  // the keys.
  if (!cfg.ok() && !ctx.Done()) return base::Error::Wrap("base config unmarshal error", cfg.err);
  return NewLSPServiceClientBase(ctx, log, c, std::move(cfg.value), std::move(initializeHandler),
                                 std::move(initializeParams), std::move(symbolCacheHelper),
                                 std::move(progress), options);
}

base::Result<std::shared_ptr<LSPServiceClientBase>> LSPServiceClientBase::NewLSPServiceClientBase(
    const base::Context& ctx, const base::Logger& log, const provider::InitConfig& c,
    LSPServiceClientConfig config, std::shared_ptr<jsonrpc2::Handler> initializeHandler,
    protocol::InitializeParams initializeParams,
    std::shared_ptr<SymbolSearchHelper> symbolCacheHelper,
    std::shared_ptr<progress::Progress> progress, LSPServiceClientOptions options) {
  auto canceled = [&ctx] { return base::Error::Wrap("client construction canceled", ctx.Err()); };
  if (ctx.Done()) return canceled();
  std::shared_ptr<LSPServiceClientBase> sc(new LSPServiceClientBase());

  sc->config_ = std::move(config);
  options.StartupDelay = Millis(sc->config_.LspServerStartupDelay, options.StartupDelay);
  options.InitializeTimeout =
      Millis(sc->config_.LspServerInitializeTimeout, options.InitializeTimeout);
  options.RequestTimeout = Millis(sc->config_.LspServerRequestTimeout, options.RequestTimeout);

  if (sc->config_.LspServerPath.empty() && !c.RPC) {
    return base::Error::New("must provide lspServerPath when RPC connection is not provided");
  }
  if (sc->config_.LspServerName.empty()) sc->config_.LspServerName = "generic";

  if (initializeParams.RootURI.empty() && initializeParams.WorkspaceFolders.empty()) {
    auto dir = process::MakeOwnedTempDir("ws");
    if (!dir.ok()) return base::Error::Wrap("tmp dir error", dir.err);
    sc->tempDir_ = dir.value;
    initializeParams.RootURI = "file://" + sc->tempDir_;
  }
  if (initializeParams.RootURI.rfind("file://", 0) != 0 &&
      initializeParams.WorkspaceFolders.empty()) {
    initializeParams.RootURI = "file://" + initializeParams.RootURI;
  }
  for (const auto& f : initializeParams.WorkspaceFolders) {
    sc->config_.WorkspaceFolders.push_back(f.URI);
  }
  if (initializeParams.WorkspaceFolders.empty() && !initializeParams.RootURI.empty()) {
    sc->config_.WorkspaceFolders.push_back(initializeParams.RootURI);
  }
  if (initializeParams.ProcessID == 0) initializeParams.ProcessID = static_cast<int32_t>(getpid());

  // The client lives until Stop; ctx bounds construction only (the engine's
  // Init call ends as soon as the client is built). Until construction
  // returns, ctx ending ends the client too.
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  sc->ctx_ = cctx;
  sc->cancel_ = cancel;
  base::Subscription constructing = ctx.OnDone(cancel);
  sc->log_ = log.WithValues("provider", sc->config_.LspServerName);

  sc->throttledReporter_ =
      progress::NewThrottledCollector(progress::Stage(progress::StageProviderPrepare));
  sc->progress_ = progress;
  if (progress) progress->Subscribe(sc->throttledReporter_);
  sc->progressStreamActive_ = true;

  sc->handler_ = NewChainHandler({initializeHandler});

  // Everything the server's messages reach exists before the connection does.
  sc->diagnostics_ = base::NewAwaitCache<std::string, std::vector<protocol::Diagnostic>>(
      options.DiagnosticsCapacity);
  sc->symbolCache_ = NewDocumentSymbolCache();
  sc->symbolSearchHelper_ =
      symbolCacheHelper ? symbolCacheHelper : NewDefaultSymbolCacheHelper(sc->log_, c);
  sc->connection_ = std::make_shared<connectionState>();

  // From here on a failure must end whatever was started.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<LSPServiceClientBase>> {
    constructing.Reset();
    sc->Stop();
    if (ctx.Done()) return canceled();
    return err;
  };

  // The connection without the per-request time limit: the handshake has a
  // limit of its own ("lspServerInitializeTimeout"), usually far longer than
  // that of an ordinary request, since a server may index the project first.
  std::shared_ptr<provider::RPCClient> rawConn;
  if (c.RPC) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", static_cast<void*>(c.RPC.get()));
    sc->log_.Info("using provided connection", "conn", std::string(buf));
    rawConn = c.RPC;
    sc->conn_ = WithRequestTimeLimit(c.RPC, options.RequestTimeout);
    sc->capabilities_ = protocol::ServerCapabilities{};
    sc->capabilities_.AssumeWorks = true;
  } else {
    auto d = process::CmdDialer::NewCmdDialer(sc->ctx_, sc->config_.LspServerPath,
                                              sc->config_.LspServerArgs);
    if (!d.ok()) return fail(base::Error::Wrap("new cmd dialer error", d.err));
    sc->dialer_ = d.value;
    jsonrpc2::ConnectionOptions opts;
    opts.Handler = std::make_shared<clientHandler>(sc);
    opts.Framer = std::make_shared<watchedFramer>(
        [state = sc->connection_](const base::Error& err) { state->Lost(err); });
    auto conn = jsonrpc2::Dial(sc->ctx_, *sc->dialer_, opts);
    if (!conn.ok()) return fail(base::Error::Wrap("jsonrpc2.Dial error", conn.err));
    rawConn = conn.value;
    sc->conn_ = WithRequestTimeLimit(conn.value, options.RequestTimeout);
    if (base::SleepFor(sc->ctx_, options.StartupDelay)) return fail(canceled());
  }

  if (!c.Initialized) {
    // Offer every position encoding we convert, unless the language layer
    // made its own offer.
    json& general = initializeParams.Capabilities.General;
    if (general.is_null()) general = json::object();
    if (general.is_object() && !general.contains("positionEncodings")) {
      general["positionEncodings"] = protocol::OfferedPositionEncodings();
    }
    json params;
    try {
      params = initializeParams;
      (void)params.dump();  // fails here, not in the middle of sending, on bad text
    } catch (const std::exception& e) {
      return fail(base::Error::New(std::string("initialize params encode error: ") + e.what()));
    }
    std::string raw;
    base::Error err;
    {
      auto [ictx, icancel] = options.InitializeTimeout.count() > 0
                                 ? base::WithTimeout(sc->ctx_, options.InitializeTimeout)
                                 : base::WithCancel(sc->ctx_);
      err = rawConn->Call(ictx, protocol::MethodInitialize, params)->Await(ictx, &raw);
      if (err && ictx.Done() && !sc->ctx_.Done()) {
        err = base::Error::Wrap("no answer to initialize within " +
                                    std::to_string(options.InitializeTimeout.count()) + " ms",
                                err);
      }
      icancel();
    }
    if (err) {
      // The parameters help whoever debugs the client, not the person whose
      // server failed: they go to the traffic log, without the values of the
      // initialization options, which may hold credentials. The server's own
      // last words and exit status say what went wrong, and come first.
      std::string dialer = sc->dialer_ ? sc->dialer_->String() : "<nil>";
      sc->log_.V(base::Verbosity::kQuery)
          .Info("initialize failed", "result", raw, "initializeParams",
                WithoutInitializationOptionValues(params), "dialer", dialer);
      std::string message = "initialize request error: " + err.Message();
      if (sc->dialer_ && !sc->ctx_.Done()) {
        bool ended = false;
        std::string server =
            sc->dialer_->DescribeEnd(std::chrono::milliseconds(500), "during start-up", &ended);
        // A server that ended by itself says best what went wrong; one still
        // running answered, or failed to answer, and that comes first.
        message = ended ? server + " (" + message + ")" : message + "; " + server;
        sc->log_.Error(err, "language server failed during start-up", "server", server);
      }
      return fail(base::Error::WrapWithText(message, err));
    }
    sc->log_.V(base::Verbosity::kQuery).Info("initialize result", "result", raw);
    auto result = protocol::Unmarshal<protocol::InitializeResult>(raw);
    if (!result.ok())
      return fail(base::Error::Wrap("initialize result unmarshal error", result.err));
    sc->capabilities_ = result.value.Capabilities;
    sc->serverInfo_ = result.value.ServerInfo;
    const std::string& encoding = sc->capabilities_.PositionEncoding;
    if (auto unit = protocol::PositionUnit(encoding)) {
      sc->positionUnit_ = *unit;
    } else {
      // Not one we offered; UTF-16 is the protocol's default and the one
      // every server must support.
      sc->log_.Error(base::Error::New("unknown position encoding " + base::Quote(encoding)),
                     "counting the language server's positions in UTF-16 code units");
    }
    json empty = protocol::InitializeParams{};
    if (base::Error nerr = sc->conn_->Notify(sc->ctx_, protocol::MethodInitialized, empty)) {
      return fail(base::Error::Wrap("initialized notification error", nerr));
    }
    sc->log_.V(base::Verbosity::kConnection).Info("provider connection initialized");
  }
  // The parts that talk to the server, once its capabilities are known; the
  // workers start last, with everything they use in place.
  sc->documents_ = std::make_unique<DocumentSync>(sc->ctx_, sc->log_, sc->conn_, sc->symbolCache_,
                                                  sc->symbolSearchHelper_);
  sc->discovery_ = std::make_unique<Discovery>(sc->ctx_, sc->log_, sc->conn_, sc->capabilities_,
                                               sc->positionUnit_, sc->symbolCache_,
                                               sc->symbolSearchHelper_, *sc->documents_);
  sc->updates_ = std::make_unique<UpdateQueue>(sc->ctx_, sc->log_, options.UpdateQueueCapacity);
  sc->updates_->Start(options.UpdateWorkers, [raw = sc.get()](const std::string& uri) {
    raw->discovery_->processSymbolCacheUpdate(uri);
    raw->reportProgress();
  });
  constructing.Reset();
  if (ctx.Done()) return fail(canceled());  // ended in the very last instant
  sc->log_.V(base::Verbosity::kConnection).Info("provider connection established");
  return sc;
}

LSPServiceClientBase::~LSPServiceClientBase() { Stop(); }

void LSPServiceClientBase::Stop() {
  std::call_once(stopOnce_, [this] {
    if (connection_) connection_->Stopping();  // the connection ends now by our own hand
    if (cancel_) cancel_();
    if (updates_) updates_->Stop();
    // The server is being ended on purpose: how its connection and process
    // ended (closed pipe, killed by a signal) is expected and not reported.
    if (conn_) (void)conn_->Close();
    if (dialer_) (void)dialer_->Close();  // reaps the child if the connection did not
    if (!tempDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir_, ec);
    }
    if (progress_ && throttledReporter_) progress_->Unsubscribe(*throttledReporter_);
    // What the server published is of no use any more; waiters are released.
    if (diagnostics_) diagnostics_->Clear();
  });
}

// ---------------------------------------------------------------------------
// Server messages.

jsonrpc2::HandlerResult LSPServiceClientBase::Handle(const base::Context& ctx,
                                                     const jsonrpc2::Request& req) {
  if (handler_) {
    jsonrpc2::HandlerResult r = handler_->Handle(ctx, req);
    if (!r.Err) return r;
  }
  if (req.Method == protocol::MethodTextDocumentPublishDiagnostics) {
    auto params = protocol::Unmarshal<protocol::PublishDiagnosticsParams>(req.Params);
    if (!params.ok()) return {std::nullopt, params.err};
    if (diagnostics_) {
      diagnostics_->Set(params.value.URI, std::move(params.value.Diagnostics));
    }
    return {std::nullopt, base::Error()};
  }
  return {std::nullopt, jsonrpc2::ErrNotHandled()};
}

}  // namespace base_service_client
