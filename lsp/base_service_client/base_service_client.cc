#include "lsp/base_service_client/base_service_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/uri.h"
#include "jsonrpc2_v2/wire.h"
#include "lsp/base_service_client/base_handlers.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/protocol/contract.h"

namespace base_service_client {
namespace {

using nlohmann::json;

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int kDefinitionTasksPerFile = 10;
constexpr auto kRetryWait = std::chrono::milliseconds(100);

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

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("open " + path + ": " + strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::New("read " + path + ": " + strerror(errno));
  return ss.str();
}

// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri) {
  auto path = base::FileURIToPath(uri);
  if (!path.ok()) return path.err;
  return ReadFile(path.value);
}

std::string Key(const std::string& uri, uint32_t line, uint32_t character) {
  return uri + ":" + std::to_string(line) + ":" + std::to_string(character);
}

const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s) {
  return std::get_if<protocol::Location>(&s.Location.Value);
}

std::string SymbolText(const protocol::WorkspaceSymbol& s) {
  json j;
  try {
    j = s;
  } catch (const std::exception&) {
    return s.Name;
  }
  return j.dump();
}

std::string SymbolsText(const std::vector<protocol::WorkspaceSymbol>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + SymbolText(list[i]);
  return out + "]";
}

// Runs a program to completion; its standard output is returned. The child is
// killed when ctx ends.
base::Result<std::string> RunProgram(const base::Context& ctx, const std::string& program,
                                     const std::string& dir,
                                     const std::vector<std::string>& extraEnv) {
  std::string exe = program;
  if (program.find('/') == std::string::npos) {
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    bool found = false;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string cand = (end > start ? path.substr(start, end - start) : ".") + "/" + program;
      if (access(cand.c_str(), X_OK) == 0) {
        exe = cand;
        found = true;
        break;
      }
      start = end + 1;
    }
    if (!found) {
      return base::Error::New("exec: \"" + program + "\": executable file not found in $PATH");
    }
  }
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  int out[2], status[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error::New(std::string("pipe: ") + strerror(errno));
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::Error::New(std::string("pipe: ") + strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    close(status[0]);
    close(status[1]);
    return base::Error::New(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    int e = 0;
    if (dup2(out[1], 1) < 0 || (devnull >= 0 && (dup2(devnull, 0) < 0 || dup2(devnull, 2) < 0))) {
      e = errno;
    } else if (!dir.empty() && chdir(dir.c_str()) != 0) {
      e = errno;
      ssize_t r = write(status[1], "c", 1);
      (void)r;
    } else {
      execve(exe.c_str(), argv, envp.data());
      e = errno;
      ssize_t r = write(status[1], "e", 1);
      (void)r;
    }
    ssize_t r = write(status[1], &e, sizeof e);
    (void)r;
    _exit(127);
  }
  close(out[1]);
  close(status[1]);
  base::Subscription sub = ctx.OnDone([pid] { kill(pid, SIGKILL); });
  std::string output;
  char buf[65536];
  for (;;) {
    ssize_t r = read(out[0], buf, sizeof buf);
    if (r > 0) {
      output.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  char what = 0;
  int child_errno = 0;
  ssize_t r1 = read(status[0], &what, 1);
  ssize_t r2 = r1 > 0 ? read(status[0], &child_errno, sizeof child_errno) : 0;
  (void)r2;
  close(status[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  sub.Reset();
  if (r1 > 0) {
    if (what == 'c') return base::Error::New("chdir " + dir + ": " + strerror(child_errno));
    return base::Error::New("fork/exec " + exe + ": " + strerror(child_errno));
  }
  if (WIFSIGNALED(st)) {
    return base::Error::New(std::string("signal: ") +
                            (WTERMSIG(st) == SIGKILL ? "killed" : strsignal(WTERMSIG(st))));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  return output;
}

base::Error DecodeDep(const json& j, tarnwick::Dep* d) {
  if (!j.is_object())
    return base::Error::New("cannot unmarshal " + std::string(j.type_name()) +
                            " into a dependency");
  auto text = [&](const char* key, std::string* out) -> base::Error {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) {
      return base::Error::New(std::string("cannot unmarshal ") + j[key].type_name() +
                              " into dependency field \"" + key + "\" of type string");
    }
    *out = j[key].get<std::string>();
    return {};
  };
  base::Error err;
  if ((err = text("name", &d->Name)) || (err = text("version", &d->Version)) ||
      (err = text("classifier", &d->Classifier)) || (err = text("type", &d->Type)) ||
      (err = text("resolvedIdentifier", &d->ResolvedIdentifier)) ||
      (err = text("prefix", &d->FileURIPrefix))) {
    return err;
  }
  if (j.contains("indirect") && !j["indirect"].is_null()) {
    if (!j["indirect"].is_boolean()) {
      return base::Error::New("cannot unmarshal " + std::string(j["indirect"].type_name()) +
                              " into dependency field \"indirect\" of type bool");
    }
    d->Indirect = j["indirect"].get<bool>();
  }
  if (j.contains("extras") && !j["extras"].is_null()) {
    if (!j["extras"].is_object()) return base::Error::New("cannot unmarshal dependency extras");
    for (const auto& [k, v] : j["extras"].items()) d->Extras[k] = v;
  }
  if (j.contains("labels") && !j["labels"].is_null()) {
    if (!j["labels"].is_array()) return base::Error::New("cannot unmarshal dependency labels");
    for (const auto& l : j["labels"]) {
      if (!l.is_string()) return base::Error::New("cannot unmarshal a dependency label");
      d->Labels.push_back(l.get<std::string>());
    }
  }
  return {};
}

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

// ---------------------------------------------------------------------------
// Documents and queries to the server.

base::Result<std::string> LSPServiceClientBase::toURI(const std::string& path) const {
  if (path.rfind("file://", 0) == 0) {
    auto decoded = base::PercentDecode(path.substr(7));
    if (!decoded.ok())
      return base::Error::WrapWithText("parse \"" + path + "\": " + decoded.err.Message(),
                                       decoded.err);
    return path;
  }
  return base::PathToFileURI(base::AbsolutePath(path));
}

base::Error LSPServiceClientBase::didOpen(const base::Context& ctx, const std::string& uri,
                                          const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    if (!openedFiles_.insert(uri).second) return {};
  }
  protocol::DidOpenTextDocumentParams p;
  p.TextDocument.URI = uri;
  p.TextDocument.LanguageID = symbolSearchHelper_ ? symbolSearchHelper_->GetLanguageID(uri) : "";
  p.TextDocument.Version = 0;
  p.TextDocument.Text = text;
  json params;
  try {
    params = p;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return Conn->Notify(ctx, protocol::MethodTextDocumentDidOpen, params);
}

base::Error LSPServiceClientBase::didClose(const base::Context& ctx, const std::string& uri) {
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    if (openedFiles_.erase(uri) == 0) return {};
  }
  protocol::DidCloseTextDocumentParams p;
  p.TextDocument.URI = uri;
  json params = p;
  return Conn->Notify(ctx, protocol::MethodTextDocumentDidClose, params);
}

size_t LSPServiceClientBase::openedFilesCount() const {
  std::lock_guard<std::mutex> lock(openedFilesMutex_);
  return openedFiles_.size();
}

base::Result<std::vector<protocol::DocumentSymbol>> LSPServiceClientBase::queryDocumentSymbol(
    const base::Context& ctx, const std::string& uri, const std::string& content) {
  if (auto [list, ok] = symbolCache_->GetDocumentSymbols(uri); ok) return *list;
  if (base::Error err = didOpen(ctx, uri, content))
    Log.Error(err, "didOpen request failed", "uri", uri);

  protocol::DocumentSymbolParams p;
  p.TextDocument.URI = uri;
  json params = p;
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) base::SleepFor(ctx, kRetryWait);
    std::string raw;
    base::Error err =
        Conn->Call(ctx, protocol::MethodTextDocumentDocumentSymbol, params)->Await(ctx, &raw);
    std::vector<protocol::DocumentSymbol> symbols;
    if (err) {
      lastErr = err;
    } else {
      // Each item is a DocumentSymbol, or flat symbol information whose
      // location range stands in for the symbol's range.
      json items;
      try {
        items = raw.empty() ? json() : json::parse(raw);
      } catch (const std::exception& e) {
        lastErr = base::Error::New(e.what());
        items = json();
      }
      if (!items.is_null() && !items.is_array()) {
        lastErr = base::Error::New("cannot unmarshal " + std::string(items.type_name()) +
                                   " into a list of document symbols");
      } else if (items.is_array()) {
        for (const auto& item : items) {
          auto ds = protocol::FromJSON<protocol::DocumentSymbol>(item);
          if (!ds.ok()) {
            lastErr = ds.err;
            symbols.clear();
            break;
          }
          if (item.is_object() && item.contains("location") && !item["location"].is_null()) {
            auto loc = protocol::FromJSON<protocol::Location>(item["location"]);
            if (!loc.ok()) {
              lastErr = loc.err;
              symbols.clear();
              break;
            }
            ds.value.Range = loc.value.Range;
          }
          symbols.push_back(std::move(ds.value));
        }
        if (symbols.empty() && !items.empty() && lastErr) {
          // decode failure recorded above
        } else if (symbols.empty()) {
          lastErr = base::Error::New("textDocument/documentSymbol returned zero symbols");
        }
      } else {
        lastErr = base::Error::New("textDocument/documentSymbol returned zero symbols");
      }
    }
    if (!symbols.empty()) {
      symbolCache_->SetDocumentSymbols(uri, symbols);
      Log.V(11).Info("Returning document symbols", "uri", uri, "totalDocumentSymbols",
                     symbols.size());
      return symbols;
    }
    if (ctx.Done()) return ctx.Err();
  }
  Log.V(7).Info("textDocument/documentSymbol failed", "uri", uri, "error", lastErr);
  return std::vector<protocol::DocumentSymbol>{};
}

namespace {
// The three reply shapes of textDocument/definition, tried in order.
std::vector<protocol::Location> ReadDefinitionResult(const std::string& raw) {
  json j;
  try {
    j = json::parse(raw);
  } catch (const std::exception&) {
    return {};
  }
  auto links = protocol::FromJSON<std::vector<protocol::LocationLink>>(j);
  if (links.ok()) {
    if (links.value.empty()) return {};
    if (!links.value[0].TargetURI.empty()) {
      std::vector<protocol::Location> out;
      for (const auto& l : links.value)
        out.push_back(protocol::Location{l.TargetURI, l.TargetRange});
      return out;
    }
  }
  auto one = protocol::FromJSON<protocol::Location>(j);
  if (one.ok() && !one.value.URI.empty()) return {one.value};
  auto list = protocol::FromJSON<std::vector<protocol::Location>>(j);
  if (list.ok()) return list.value;
  return {};
}
}  // namespace

std::vector<protocol::Location> LSPServiceClientBase::getDefinitionForPosition(
    const base::Context& ctx, const std::string& uri, const protocol::Location& location,
    const std::string* content) {
  if (!ServerCapabilities.Supports(protocol::MethodTextDocumentDefinition)) return {};
  std::string text;
  if (!content) {
    auto read = ReadURI(uri);
    if (!read.ok()) {
      Log.Error(read.err, "unable to read file for getting definitions", "uri", uri);
      return {};
    }
    text = std::move(read.value);
    content = &text;
  }
  if (base::Error err = didOpen(ctx, uri, *content))
    Log.Error(err, "didOpen request failed", "uri", uri);

  protocol::TextDocumentPositionParams p;
  p.TextDocument.URI = uri;
  p.Position = location.Range.End;
  json params = p;
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) base::SleepFor(ctx, kRetryWait);
    std::string raw;
    base::Error err =
        Conn->Call(ctx, protocol::MethodTextDocumentDefinition, params)->Await(ctx, &raw);
    if (err) {
      lastErr = err;
    } else if (raw.empty()) {
      lastErr = base::Error::New("textDocument/definition returned zero locations");
    } else {
      auto locs = ReadDefinitionResult(raw);
      if (!locs.empty()) return locs;
    }
    if (ctx.Done()) return {};
  }
  if (lastErr) Log.Error(lastErr, "textDocument/definition request failed", "uri", uri);
  return {};
}

bool LSPServiceClientBase::rangeOverlaps(const protocol::Range& r1, const protocol::Range& r2) {
  auto atOrBefore = [](const protocol::Position& p, const protocol::Position& q) {
    return p.Line < q.Line || (p.Line == q.Line && p.Character <= q.Character);
  };
  return atOrBefore(r1.Start, r2.End) && atOrBefore(r2.Start, r1.End);
}

std::pair<protocol::WorkspaceSymbol, bool> LSPServiceClientBase::findDocumentSymbolAtLocation(
    const std::string& docURI, const std::vector<protocol::DocumentSymbol>& symbols,
    const protocol::WorkspaceSymbol& defSymbol) {
  const protocol::Location* defLoc = LocationOf(defSymbol);
  if (!defLoc) return {{}, false};
  protocol::WorkspaceSymbol best;
  bool found = false;
  uint64_t bestLen = 0;
  const std::vector<std::string> patterns{defSymbol.Name};

  // Depth first, each symbol before its children, in list order.
  std::function<void(const std::vector<protocol::DocumentSymbol>&, const std::string&)> walk =
      [&](const std::vector<protocol::DocumentSymbol>& list, const std::string& container) {
        for (const auto& s : list) {
          const protocol::Range zero{};
          const protocol::Range& r = s.SelectionRange == zero ? s.Range : s.SelectionRange;
          WorkspaceSymbolDefinitionsPair cand;
          cand.WorkspaceSymbol.Name = s.Name;
          cand.WorkspaceSymbol.Kind = s.Kind;
          cand.WorkspaceSymbol.Tags = s.Tags;
          cand.WorkspaceSymbol.ContainerName = container;
          cand.WorkspaceSymbol.Location.Value = protocol::Location{docURI, r};
          if (rangeOverlaps(r, defLoc->Range) && symbolSearchHelper_ &&
              symbolSearchHelper_->MatchSymbolByPatterns(cand, patterns)) {
            uint64_t lines = r.End.Line > r.Start.Line ? r.End.Line - r.Start.Line : 0;
            uint64_t chars =
                r.End.Character > r.Start.Character ? r.End.Character - r.Start.Character : 0;
            uint64_t len = (lines << 32) + chars;
            if (!found || len < bestLen) {
              best = std::move(cand.WorkspaceSymbol);
              bestLen = len;
              found = true;
            }
          }
          walk(s.Children, s.Name);
        }
      };
  walk(symbols, "");
  return {best, found};
}

std::vector<provider::ConditionsByCap> LSPServiceClientBase::conditionsSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(allConditionsMutex_);
  return allConditions_;
}

std::vector<protocol::WorkspaceSymbol> LSPServiceClientBase::searchContentForWorkspaceSymbols(
    const base::Context& ctx, const std::string& content, const std::string& fileURI) {
  std::vector<protocol::WorkspaceSymbol> out;
  if (!symbolSearchHelper_) return out;
  // One snapshot per file: matching a line is cheap, so the lines are scanned
  // in one pass here rather than on a task per line.
  const std::vector<provider::ConditionsByCap> conditions = conditionsSnapshot();

  bool queried = false;
  std::vector<protocol::DocumentSymbol> docSymbols;
  std::set<std::string> seen;
  std::optional<base::Result<std::string>> absURI;  // computed on the first match

  size_t pos = 0;
  uint32_t lineNo = 0;
  for (; pos < content.size(); ++lineNo) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    size_t withTerminator = (nl == std::string::npos ? end : end + 1) - pos;
    size_t lineStart = pos;
    pos = nl == std::string::npos ? content.size() : nl + 1;
    if (withTerminator >= kMaxLineBytes) {
      // Minified or generated lines are common; skipping one must not hide
      // every symbol after it.
      Log.V(9).Info("skipping long line in symbol search", "uri", fileURI, "line", lineNo, "bytes",
                    withTerminator);
      continue;
    }
    size_t len = end - lineStart;
    if (len > 0 && content[lineStart + len - 1] == '\r') --len;
    const std::string line = content.substr(lineStart, len);
    std::vector<std::vector<int>> matches =
        symbolSearchHelper_->MatchFileContentByConditions(line, conditions);
    if (matches.empty()) continue;
    if (!queried) {
      queried = true;
      auto ds = queryDocumentSymbol(ctx, fileURI, content);
      if (!ds.ok()) {
        Log.Error(ds.err, "queryDocumentSymbol request failed", "uri", fileURI);
      } else {
        docSymbols = std::move(ds.value);
      }
    }
    for (const auto& m : matches) {
      if (m.size() < 2 || m[0] < 0 || m[0] > m[1] || static_cast<size_t>(m[1]) > line.size()) {
        Log.V(7).Info("ignoring match outside its line", "uri", fileURI, "line", lineNo);
        continue;
      }
      const uint32_t s = static_cast<uint32_t>(m[0]), e = static_cast<uint32_t>(m[1]);
      if (!seen.insert(std::to_string(lineNo) + ":" + std::to_string(s) + ":" + std::to_string(e))
               .second) {
        continue;
      }
      if (!absURI) {
        auto path = base::FileURIToPath(fileURI);
        absURI =
            path.ok()
                ? base::Result<std::string>(base::PathToFileURI(base::AbsolutePath(path.value)))
                : base::Result<std::string>(path.err);
      }
      if (!absURI->ok()) {
        Log.Error(absURI->err, "unable to get absolute path for file", "uri", fileURI);
        continue;
      }
      protocol::WorkspaceSymbol cand;
      cand.Name = line.substr(s, e - s);
      cand.Location.Value = protocol::Location{absURI->value, {{lineNo, s}, {lineNo, e}}};
      auto [sym, found] = findDocumentSymbolAtLocation(fileURI, docSymbols, cand);
      out.push_back(found ? std::move(sym) : std::move(cand));
    }
  }
  return out;
}

void LSPServiceClientBase::populateDocumentSymbolCache(const base::Context& ctx,
                                                       const std::vector<std::string>& uris) {
  for (const std::string& uri : uris) {
    if (ctx.Done()) return;
    if (symbolCache_->GetWorkspaceSymbols(uri).second) {
      Log.V(9).Info("Skipping symbol cache update; symbols already exist for file", "uri", uri);
      continue;
    }
    auto content = ReadURI(uri);
    if (!content.ok()) {
      Log.Error(content.err, "unable to read file", "uri", uri);
      continue;
    }
    std::vector<protocol::WorkspaceSymbol> candidates =
        searchContentForWorkspaceSymbols(ctx, content.value, uri);
    Log.V(9).Info("Found matched symbol by text search", "totalMatchedSymbols", candidates.size(),
                  "uri", uri);

    // Definition lookups: a small pool per file, each thread taking the next
    // candidate; at most kDefinitionTasksPerFile requests of this file in flight.
    std::vector<std::vector<protocol::Location>> defs(candidates.size());
    std::atomic<size_t> next{0};
    auto lookUp = [&] {
      for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        const protocol::Location* loc = LocationOf(candidates[i]);
        if (!loc) {
          Log.V(7).Info("unable to get location from workspace symbol", "workspace symbol",
                        SymbolText(candidates[i]));
          continue;
        }
        defs[i] = getDefinitionForPosition(ctx, uri, *loc, &content.value);
      }
    };
    size_t poolSize = std::min<size_t>(kDefinitionTasksPerFile, candidates.size());
    if (poolSize <= 1) {
      lookUp();
    } else {
      std::vector<std::thread> pool;
      for (size_t t = 0; t + 1 < poolSize; ++t) pool.emplace_back(lookUp);
      lookUp();
      for (auto& t : pool) t.join();
    }

    std::map<std::string, WorkspaceSymbolDefinitionsPair> pairs;
    std::map<std::string, base::Result<std::string>> files;  // each file read once per discovery
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (defs[i].empty()) continue;
      const protocol::WorkspaceSymbol& cand = candidates[i];
      Log.V(11).Info("Found definitions for matched symbol", "totalDefinitions", defs[i].size(),
                     "uri", uri, "matchedSymbol", SymbolText(cand));
      std::map<std::string, protocol::WorkspaceSymbol> definitions;
      for (const protocol::Location& d : defs[i]) {
        auto defURI = toURI(d.URI);
        base::Result<std::string> defPath =
            defURI.ok() ? base::FileURIToPath(defURI.value) : base::Result<std::string>(defURI.err);
        if (!defPath.ok() || defPath.value.empty()) {
          Log.Error(defPath.err, "unable to parse definition URI", "uri", d.URI);
          continue;
        }
        auto it = files.find(defURI.value);
        if (it == files.end()) it = files.emplace(defURI.value, ReadFile(defPath.value)).first;
        if (!it->second.ok()) {
          Log.Error(it->second.err, "unable to read file", "uri", defURI.value);
          continue;
        }
        auto ds = queryDocumentSymbol(ctx, defURI.value, it->second.value);
        if (!ds.ok()) {
          Log.Error(ds.err, "documentSymbol request failed", "uri", defURI.value);
          continue;
        }
        protocol::WorkspaceSymbol fallback;
        fallback.Name = cand.Name;
        fallback.Location.Value = protocol::Location{d.URI, d.Range};
        auto [sym, found] = findDocumentSymbolAtLocation(defURI.value, ds.value, fallback);
        protocol::WorkspaceSymbol chosen = found ? std::move(sym) : std::move(fallback);
        const protocol::Location* cl = LocationOf(chosen);
        definitions[Key(cl->URI, cl->Range.Start.Line, cl->Range.Start.Character)] =
            std::move(chosen);
      }
      WorkspaceSymbolDefinitionsPair pair;
      pair.WorkspaceSymbol.Name = cand.Name;
      pair.WorkspaceSymbol.Kind = cand.Kind;
      pair.WorkspaceSymbol.Tags = cand.Tags;
      pair.WorkspaceSymbol.ContainerName = cand.ContainerName;
      const protocol::Location* candLoc = LocationOf(cand);
      pair.WorkspaceSymbol.Location.Value = protocol::Location{uri, candLoc->Range};
      for (auto& [k, v] : definitions) pair.Definitions.push_back(std::move(v));
      Log.V(11).Info("Preparing workspace symbol pair", "workspaceSymbol",
                     SymbolText(pair.WorkspaceSymbol), "uri", uri, "definitions",
                     SymbolsText(pair.Definitions));
      std::string key = Key(uri, candLoc->Range.Start.Line, candLoc->Range.Start.Character);
      pairs[key] = std::move(pair);
    }
    std::vector<WorkspaceSymbolDefinitionsPair> list;
    list.reserve(pairs.size());
    for (auto& [k, v] : pairs) list.push_back(std::move(v));
    symbolCache_->SetWorkspaceSymbols(uri, std::move(list));
  }
}

// ---------------------------------------------------------------------------
// Update workers.

bool LSPServiceClientBase::queueSymbolCacheUpdate(const std::string& uri) {
  symbolCacheUpdateWaitGroup_.Add(1);
  if (Ctx.Done() || !symbolCacheUpdateChan_ || symbolCacheUpdateChan_->Put(Ctx, uri)) {
    symbolCacheUpdateWaitGroup_.Done();
    return false;
  }
  return true;
}

void LSPServiceClientBase::symbolCacheUpdateHandler() {
  if (!symbolCacheUpdateChan_) return;
  while (!Ctx.Done()) {
    auto uri = symbolCacheUpdateChan_->Take(Ctx);
    if (!uri.ok()) break;
    if (Ctx.Done()) {
      // Taken in the same instant as the cancellation: dropped, not processed.
      symbolCacheUpdateWaitGroup_.Done();
      Log.V(6).Info("dropping pending symbol cache update", "uri", uri.value);
      break;
    }
    processSymbolCacheUpdate(uri.value);
  }
  drainPendingSymbolCacheUpdates();
}

void LSPServiceClientBase::drainPendingSymbolCacheUpdates() {
  while (auto uri = symbolCacheUpdateChan_->TryTake()) {
    symbolCacheUpdateWaitGroup_.Done();
    Log.V(6).Info("dropping pending symbol cache update", "uri", *uri);
  }
}

void LSPServiceClientBase::processSymbolCacheUpdate(const std::string& fileURI) {
  struct Finish {
    LSPServiceClientBase* c;
    ~Finish() {
      c->reportProgress();
      c->symbolCacheUpdateWaitGroup_.Done();
    }
  } finish{this};
  if (!symbolCache_ || fileURI.empty()) return;
  auto path = base::FileURIToPath(fileURI);
  if (!path.ok() || path.value.empty()) return;
  struct stat st;
  if (stat(path.value.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Log.V(5).Info("skipping symbol cache update; file does not exist", "uri", fileURI);
    } else {
      Log.Error(base::Error::New("stat " + path.value + ": " + strerror(errno)),
                "unable to stat file for symbol cache update", "uri", fileURI);
    }
    return;
  }
  populateDocumentSymbolCache(Ctx, {fileURI});
}

// ---------------------------------------------------------------------------
// Prepare, file changes, progress, dependencies.

void LSPServiceClientBase::reportProgress() {
  int32_t current = filesProcessed_.fetch_add(1) + 1;
  int32_t total = totalFilesToProcess_.load();
  if (!throttledReporter_) return;
  progress::Event ev;
  ev.Stage = progress::Stage(progress::StageProviderPrepare);
  ev.Message = "Preparing " + BaseConfig.LspServerName + " provider";
  ev.Current = current;
  ev.Total = total;
  ev.Percent = 0;
  ev.Metadata["providerName"] = BaseConfig.LspServerName;
  throttledReporter_->Report(std::move(ev));
}

base::Error LSPServiceClientBase::Prepare(
    const base::Context&, const std::vector<provider::ConditionsByCap>& conditions) {
  {
    std::unique_lock<std::shared_mutex> lock(allConditionsMutex_);
    allConditions_ = conditions;
  }
  std::vector<std::string> uris = symbolSearchHelper_
                                      ? symbolSearchHelper_->GetDocumentUris(conditions)
                                      : std::vector<std::string>{};
  if (Ctx.Done()) return Ctx.Err();
  totalFilesToProcess_ = static_cast<int32_t>(uris.size());
  symbolCacheUpdateWaitGroup_.Add(static_cast<int64_t>(uris.size()));
  for (size_t i = 0; i < uris.size(); ++i) {
    if (Ctx.Done() || symbolCacheUpdateChan_->Put(Ctx, uris[i])) {
      symbolCacheUpdateWaitGroup_.Add(-static_cast<int64_t>(uris.size() - i));
      return {};
    }
  }
  symbolCacheUpdateWaitGroup_.Wait();
  if (progressStreamActive_) Log.V(5).Info("progress stream closed after Prepare completed");
  return {};
}

base::Error LSPServiceClientBase::NotifyFileChanges(
    const base::Context& ctx, const std::vector<provider::FileChange>& changes) {
  if (!symbolCache_) return {};
  for (const auto& change : changes) {
    if (change.Path.empty()) continue;
    auto uri = toURI(change.Path);
    if (!uri.ok()) {
      Log.Error(uri.err, "unable to parse file change path", "path", change.Path);
      continue;
    }
    if (base::Error err = didClose(ctx, uri.value)) {
      Log.Error(err, "didClose request failed", "uri", uri.value);
    }
    symbolCache_->Invalidate(uri.value);
    queueSymbolCacheUpdate(uri.value);
  }
  return {};
}

base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>>
LSPServiceClientBase::GetDependencies(const base::Context& ctx) {
  using Deps = std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>;
  if (BaseConfig.DependencyProviderPath.empty()) {
    return base::Error::New("dependency provider path not set");
  }
  if (BaseConfig.WorkspaceFolders.empty()) {
    return base::Error::New("no workspace folders configured");
  }
  std::vector<std::string> env;
  if (!BaseConfig.DependencyProviderModuleDir.empty()) {
    env.push_back("DEPENDENCY_PROVIDER_MODULE_DIR=" + BaseConfig.DependencyProviderModuleDir);
  }
  std::string dir = BaseConfig.WorkspaceFolders[0];
  if (dir.rfind("file://", 0) == 0) dir = dir.substr(7);
  auto [runCtx, cancel] = base::WithCancel(ctx);
  base::Subscription stopOnClient = Ctx.OnDone(cancel);
  auto out = RunProgram(runCtx, BaseConfig.DependencyProviderPath, dir, env);
  stopOnClient.Reset();
  cancel();
  if (!out.ok()) return out.err;
  Deps deps;
  if (out.value.empty()) return deps;
  json j;
  try {
    j = json::parse(out.value);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!j.is_object()) {
    return base::Error::New("cannot unmarshal " + std::string(j.type_name()) +
                            " into a map of dependencies");
  }
  for (const auto& [uri, list] : j.items()) {
    auto& entry = deps[uri];
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return base::Error::New("cannot unmarshal " + std::string(list.type_name()) +
                              " into a list of dependencies");
    }
    for (const auto& item : list) {
      auto d = std::make_shared<tarnwick::Dep>();
      if (base::Error err = DecodeDep(item, d.get())) return err;
      entry.push_back(std::move(d));
    }
  }
  return deps;
}

base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>>
LSPServiceClientBase::GetDependenciesDAG(const base::Context&) {
  return std::map<std::string, std::vector<tarnwick::DepDAGItem>>{};
}

base::Result<provider::ProviderEvaluateResponse> LSPServiceClientBase::Evaluate(
    const base::Context&, const std::string& cap, const std::string&) {
  symbolCacheUpdateWaitGroup_.Wait();
  return base::Error::New("capability '" + cap + "' not supported");
}

// ---------------------------------------------------------------------------
// Declarations and references.

std::vector<protocol::WorkspaceSymbol> LSPServiceClientBase::GetAllDeclarations(
    const base::Context& ctx, const std::string& query, bool useWorkspaceSymbol) {
  if (useWorkspaceSymbol && ServerCapabilities.Supports(protocol::MethodWorkspaceSymbol)) {
    protocol::WorkspaceSymbolParams p;
    p.Query = query;
    json params = p;
    std::string raw;
    base::Error err = Conn->Call(ctx, protocol::MethodWorkspaceSymbol, params)->Await(ctx, &raw);
    base::Result<std::vector<protocol::WorkspaceSymbol>> symbols;
    if (!err) {
      symbols =
          protocol::Unmarshal<std::vector<protocol::WorkspaceSymbol>>(raw.empty() ? "null" : raw);
      err = symbols.err;
    }
    if (err) {
      Log.Error(err, "workspace/symbol request failed", "query", query);
    } else if (!symbols.value.empty()) {
      Log.V(7).Info("workspace/symbol request returned symbols", "totalSymbols",
                    symbols.value.size(), "query", query);
      return symbols.value;
    }
  }
  std::vector<protocol::WorkspaceSymbol> out;
  if (symbolCache_ && symbolSearchHelper_) {
    const std::vector<std::string> patterns{query};
    // The snapshot shares the stored lists, so matching holds no lock.
    for (const auto& [uri, list] : symbolCache_->snapshotWorkspaceSymbols()) {
      for (const auto& pair : *list) {
        if (symbolSearchHelper_->MatchSymbolByPatterns(pair, patterns)) {
          out.push_back(pair.WorkspaceSymbol);
        }
      }
    }
  }
  Log.V(7).Info("Returning symbols from symbol cache", "totalSymbols", out.size(), "query", query);
  return out;
}

std::vector<protocol::Location> LSPServiceClientBase::GetAllReferences(
    const base::Context& ctx, const protocol::Location& location) {
  protocol::ReferenceParams p;
  p.TextDocument.URI = location.URI;
  p.Position = location.Range.Start;
  p.Context.IncludeDeclaration = false;
  json params = p;
  std::string raw;
  base::Error err =
      Conn->Call(ctx, protocol::MethodTextDocumentReferences, params)->Await(ctx, &raw);
  base::Result<std::vector<protocol::Location>> locs;
  if (!err) {
    locs = protocol::Unmarshal<std::vector<protocol::Location>>(raw.empty() ? "null" : raw);
    err = locs.err;
  }
  if (err) {
    Log.Error(err, "textDocument/references request failed", "uri", location.URI);
    return {};
  }
  Log.V(7).Info("textDocument/references request returned locations", "totalLocations",
                locs.value.size(), "uri", location.URI);
  return locs.value;
}

}  // namespace base_service_client
