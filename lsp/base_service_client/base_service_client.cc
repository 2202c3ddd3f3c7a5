#include "lsp/base_service_client/base_service_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "lsp/base_service_client/base_handlers.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/protocol/contract.h"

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

}  // namespace

// ---------------------------------------------------------------------------
// Construction and Stop.

base::Result<std::shared_ptr<LSPServiceClientBase>> LSPServiceClientBase::NewLSPServiceClientBase(
    const base::Context& ctx, const base::Logger& log, const provider::InitConfig& c,
    std::shared_ptr<jsonrpc2::Handler> initializeHandler,
    protocol::InitializeParams initializeParams,
    std::shared_ptr<SymbolSearchHelper> symbolCacheHelper,
    std::shared_ptr<progress::Progress> progress, LSPServiceClientOptions options) {
  std::shared_ptr<LSPServiceClientBase> sc(new LSPServiceClientBase());

  auto cfg = ReadLSPServiceClientConfig(c.ProviderSpecificConfig);
  if (!cfg.ok()) return base::Error::Wrap("base config unmarshal error", cfg.err);
  sc->BaseConfig = std::move(cfg.value);

  if (sc->BaseConfig.LspServerPath.empty() && !c.RPC) {
    return base::Error::New("must provide lspServerPath when RPC connection is not provided");
  }
  if (sc->BaseConfig.LspServerName.empty()) sc->BaseConfig.LspServerName = "generic";

  if (initializeParams.RootURI.empty() && initializeParams.WorkspaceFolders.empty()) {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "tmpXXXXXX").string();
    if (ec) return base::Error::Wrap("tmp dir error", base::Error::New(ec.message()));
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Error::Wrap("tmp dir error",
                               base::Error::New("mkdtemp " + tmpl + ": " + strerror(errno)));
    }
    sc->TempDir = tmpl;
    initializeParams.RootURI = "file://" + sc->TempDir;
  }
  if (initializeParams.RootURI.rfind("file://", 0) != 0 &&
      initializeParams.WorkspaceFolders.empty()) {
    initializeParams.RootURI = "file://" + initializeParams.RootURI;
  }
  for (const auto& f : initializeParams.WorkspaceFolders) {
    sc->BaseConfig.WorkspaceFolders.push_back(f.URI);
  }
  if (initializeParams.WorkspaceFolders.empty() && !initializeParams.RootURI.empty()) {
    sc->BaseConfig.WorkspaceFolders.push_back(initializeParams.RootURI);
  }
  if (initializeParams.ProcessID == 0) initializeParams.ProcessID = static_cast<int32_t>(getpid());

  auto [cctx, cancel] = base::WithCancel(ctx);
  sc->Ctx = cctx;
  sc->CancelFunc = cancel;
  sc->Log = log.WithValues("provider", sc->BaseConfig.LspServerName);

  sc->throttledReporter_ =
      progress::NewThrottledCollector(progress::Stage(progress::StageProviderPrepare));
  sc->progress_ = progress;
  if (progress) progress->Subscribe(sc->throttledReporter_);
  sc->progressStreamActive_ = true;

  sc->handler_ = NewChainHandler({initializeHandler});

  // From here on a failure must end whatever was started.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<LSPServiceClientBase>> {
    sc->Stop();
    return err;
  };

  if (c.RPC) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", static_cast<void*>(c.RPC.get()));
    sc->Log.Info("using provided connection", "conn", std::string(buf));
    sc->Conn = c.RPC;
    sc->ServerCapabilities = protocol::ServerCapabilities{};
    sc->ServerCapabilities.AssumeWorks = true;
  } else {
    auto d = CmdDialer::NewCmdDialer(sc->Ctx, sc->BaseConfig.LspServerPath,
                                     sc->BaseConfig.LspServerArgs);
    if (!d.ok()) return fail(base::Error::Wrap("new cmd dialer error", d.err));
    sc->Dialer = d.value;
    jsonrpc2::ConnectionOptions opts;
    opts.Handler = std::make_shared<clientHandler>(sc);
    auto conn = jsonrpc2::Dial(sc->Ctx, *sc->Dialer, opts);
    if (!conn.ok()) return fail(base::Error::Wrap("jsonrpc2.Dial error", conn.err));
    sc->Conn = conn.value;
    base::SleepFor(sc->Ctx, options.StartupDelay);
  }

  sc->PublishDiagnosticsCache = NewAwaitCache<std::string, std::vector<protocol::Diagnostic>>();
  sc->symbolCache_ = NewDocumentSymbolCache();
  sc->symbolSearchHelper_ =
      symbolCacheHelper ? symbolCacheHelper : NewDefaultSymbolCacheHelper(sc->Log, c);

  sc->symbolCacheUpdateChan_ =
      std::make_unique<base::BoundedQueue<std::string>>(options.UpdateQueueCapacity);
  for (int i = 0; i < options.UpdateWorkers; ++i) {
    sc->Log.Info("starting handler", "worker", i);
    sc->workers_.emplace_back([raw = sc.get()] { raw->symbolCacheUpdateHandler(); });
  }

  if (!c.Initialized) {
    json params;
    std::string paramsText;
    try {
      params = initializeParams;
      paramsText = params.dump();
    } catch (const std::exception& e) {
      return fail(base::Error::New(std::string("initialize params encode error: ") + e.what()));
    }
    std::string raw;
    base::Error err =
        sc->Conn->Call(sc->Ctx, protocol::MethodInitialize, params)->Await(sc->Ctx, &raw);
    if (err) {
      std::string dialer = sc->Dialer ? sc->Dialer->String() : "<nil>";
      return fail(base::Error::WrapWithText(
          "initialize request error: " + err.Message() + ", result: " + raw +
              ", initializeParams: " + paramsText + ", Dialer: " + dialer,
          err));
    }
    sc->Log.V(7).Info(raw + "\n");
    auto result = protocol::Unmarshal<protocol::InitializeResult>(raw);
    if (!result.ok())
      return fail(base::Error::Wrap("initialize result unmarshal error", result.err));
    sc->ServerCapabilities = result.value.Capabilities;
    sc->ServerInfo = result.value.ServerInfo;
    json empty = protocol::InitializeParams{};
    if (base::Error nerr = sc->Conn->Notify(sc->Ctx, protocol::MethodInitialized, empty)) {
      return fail(base::Error::Wrap("initialized notification error", nerr));
    }
    sc->Log.Info("provider connection initialized\n");
  }
  sc->Log.V(2).Info("provider connection established\n");
  return sc;
}

LSPServiceClientBase::~LSPServiceClientBase() { Stop(); }

void LSPServiceClientBase::Stop() {
  std::call_once(stopOnce_, [this] {
    if (CancelFunc) CancelFunc();
    // After the close no producer can add a URI, so the drains below leave
    // the queue empty for good and the count can reach zero.
    if (symbolCacheUpdateChan_) symbolCacheUpdateChan_->Close();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    if (symbolCacheUpdateChan_) drainPendingSymbolCacheUpdates();
    symbolCacheUpdateWaitGroup_.Wait();
    if (Conn) Conn->Close();
    if (Dialer) Dialer->Close();  // reaps the child if the connection did not
    if (!TempDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(TempDir, ec);
    }
    if (progress_ && throttledReporter_) progress_->Unsubscribe(*throttledReporter_);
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
    if (PublishDiagnosticsCache) {
      PublishDiagnosticsCache->Set(params.value.URI, std::move(params.value.Diagnostics));
    }
    return {std::nullopt, base::Error()};
  }
  return {std::nullopt, jsonrpc2::ErrNotHandled()};
}

}  // namespace base_service_client
