#include "external-providers/quillfern/check/check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/logger.h"
#include "base/look_path.h"
#include "base/termination_signals.h"
#include "base/uri.h"
#include "external-providers/quillfern/check/backend.h"
#include "external-providers/quillfern/check/conditions.h"
#include "external-providers/quillfern/check/options.h"
#include "external-providers/quillfern/check/progress_view.h"
#include "external-providers/quillfern/check/report.h"
#include "external-providers/quillfern/check/watcher.h"
#include "external-providers/quillfern/pkg/quillfern/language_server.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/code_matches.h"

namespace quillfern::check {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerName = "typescript-language-server";
// Every answer from the full project, never from the syntax-only helper,
// whose early answers resolve an imported name to the import itself.
constexpr const char* kInitializationOptions = R"({"tsserver":{"useSyntaxServer":"never"}})";
constexpr const char* kCapability = "referenced";

// ---- helpers ----

bool Executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> OnPath(const std::string& name) {
  base::Result<std::string> found = base::LookPath(name);
  if (!found.ok()) return std::nullopt;
  return base::AbsolutePath(found.value);
}

int TerminalWidth(std::FILE* f) {
  struct winsize ws {};
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Colour and redrawn progress lines only on a terminal, and never when the
// user asked for none (NO_COLOR) or the terminal can't show them.
bool Terminal(std::FILE* f) {
  if (!isatty(fileno(f))) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string(term) == "dumb");
}

bool Colour(std::FILE* f) {
  const char* no = std::getenv("NO_COLOR");
  return Terminal(f) && !(no && *no);
}

void Say(std::FILE* err, const std::string& text) {
  std::fprintf(err, "quillfern check: %s\n", text.c_str());
  std::fflush(err);
}

// Absolute form of a directory option, relative ones taken within root.
std::string WithinProject(const std::string& root, const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return base::AbsolutePath(dir);
  return base::AbsolutePath(root + "/" + dir);
}

provider::InitConfig MakeInitConfig(const Options& o, const std::string& root,
                                    const std::string& lsp) {
  provider::AnyMap m;
  m["lspServerName"] = "nodejs";
  m["lspServerPath"] = lsp;
  // TypeScript 7's tsc is a language server with --lsp; it has no tsserver to
  // give the default options to, so it gets only what the user passes.
  const bool native = ServerKindOfProgram(lsp) == ServerKind::native;
  std::vector<std::string> args{"--stdio"};
  if (native) args.insert(args.begin(), "--lsp");
  m["lspServerArgs"] = o.lspArgs.empty() ? args : o.lspArgs;
  if (!native) {
    // Checked when the options were parsed.
    base::Result<std::string> init = InitializationOptions(o.lspInitOptions);
    m["lspServerInitializationOptions"] = init.ok() ? init.value : kInitializationOptions;
  } else if (!o.lspInitOptions.empty()) {
    m["lspServerInitializationOptions"] = o.lspInitOptions;
  }
  std::vector<std::string> deps = o.dependencyFolders;
  if (deps.empty()) deps.push_back("node_modules");
  m["dependencyFolders"] = deps;
  if (!o.includes.empty()) {
    std::vector<std::string> inc;
    for (const std::string& d : o.includes) inc.push_back(WithinProject(root, d));
    m["includedPaths"] = inc;
  }
  if (o.server.empty()) {
    // Input written to a pipe is not lost, so the bundled server needs no
    // wait between its start and the first message.
    m["lspServerStartupDelay"] = 0;
  } else {
    // A name of our own keeps this client's progress apart from other
    // clients of the same server.
    m["lspServerName"] = "nodejs-check-" + std::to_string(getpid());
  }
  provider::InitConfig c;
  c.Location = root;
  c.AnalysisMode = std::string(provider::FullAnalysisMode);
  c.ProviderSpecificConfig = std::move(m);
  return c;
}

// One run: the backend, the conditions and what the last evaluation found.
class Run {
 public:
  Run(const Options& o, const MainIO& io, std::vector<Condition> conditions, std::string root,
      std::vector<std::string> arguments)
      : o_(o), io_(io), root_(std::move(root)) {
    result_.projectRoot = root_;
    result_.conditions = std::move(conditions);
    result_.arguments = std::move(arguments);
    // One category per rule set, so a dashboard keeps the results of
    // different rule files apart.
    std::string set = o.rulesFile.empty() ? "patterns" : fs::path(o.rulesFile).stem().string();
    result_.automationID = "quillfern-check/" + set + "/";
  }

  int Execute(const base::Context& ctx, std::FILE* out);

 private:
  struct Listing {
    int64_t files = 0;
    bool classified = false;        // needsServer holds every file
    std::vector<bool> needsServer;  // per file, in the provider's order
  };
  // The provider's candidate files and which of them name a rule's symbol,
  // by the provider's own search rules and text test. Fails when the project
  // root cannot be read; a file that cannot be read counts as needing the
  // server (discovery will say why).
  base::Result<Listing> listProject(const base::Context& ctx, const provider::InitConfig& config,
                                    const std::vector<provider::ConditionsByCap>& conditions);
  int emptyProject();
  // Warns, once per pattern, about package parts that make a pattern find
  // nothing: one that names no folder under the dependency folders, or one
  // under which none of the symbol's definitions seen during Prepare lies.
  void warnAboutQualifiers(const std::vector<provider::ConditionsByCap>& conditions);
  base::Error evaluateAll(const base::Context& ctx, CheckResult& into);
  void writeResult(std::FILE* out);
  int watch(const base::Context& ctx, std::FILE* out);
  int failed(const base::Context& ctx, const base::Error& err, const std::string& what);
  int statusOf(const CheckResult& r) const {
    bool fail = o_.failOn ? r.AnyAtLeast(*o_.failOn) : !r.incidents.empty();
    return fail ? kExitIncidents : kExitClean;
  }

  const Options& o_;
  const MainIO& io_;
  const std::string root_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<ProgressView> view_;
  CheckResult result_;
  SourceLines lines_;
  Clock::time_point begin_ = Clock::now();
};

int Run::failed(const base::Context& ctx, const base::Error& err, const std::string& what) {
  if (view_) view_->Finish();
  if (ctx.Done()) {
    Say(io_.err, "interrupted");
    return kExitInterrupted;
  }
  Say(io_.err, "analysis failed: " + what + ": " + err.Message());
  return kExitFailed;
}

base::Result<Run::Listing> Run::listProject(
    const base::Context& ctx, const provider::InitConfig& config,
    const std::vector<provider::ConditionsByCap>& conditions) {
  std::shared_ptr<nodejsSymbolSearchHelper> search =
      NewNodejsSymbolCacheHelper(base::Logger(), config);
  base::Result<std::vector<std::string>> uris = search->GetDocumentUris(ctx, conditions);
  if (!uris.ok()) return uris.err;
  Listing out;
  out.files = static_cast<int64_t>(uris.value.size());
  std::shared_ptr<const base_service_client::LineMatcher> matcher =
      search->CompileLineMatcher(conditions);
  if (!matcher) return out;
  out.needsServer.reserve(uris.value.size());
  for (const std::string& uri : uris.value) {
    if (ctx.Done()) return ctx.Err();
    base::Result<std::string> text = base_service_client::ReadURI(uri);
    out.needsServer.push_back(!text.ok() || (matcher->MayMatch(text.value) &&
                                             !base_service_client::FindCodeMatches(
                                                  *matcher, search.get(), uri, text.value)
                                                  .inCode.empty()));
  }
  out.classified = true;
  return out;
}

void Run::warnAboutQualifiers(const std::vector<provider::ConditionsByCap>& conditions) {
  std::vector<std::string> deps = o_.dependencyFolders;
  if (deps.empty()) deps.push_back("node_modules");
  std::map<std::string, QualifierNote> notes;
  for (QualifierNote& n : backend_->UnmatchedQualifiers(conditions)) {
    std::string pattern = n.pattern;
    notes.emplace(std::move(pattern), std::move(n));
  }
  std::set<std::string> warned;
  for (const Condition& c : result_.conditions) {
    parsedQuery q = parseQuery(c.pattern);
    if (!q.Package || !q.Scope || !q.Query || !warned.insert(c.pattern).second) continue;
    const std::string package = *q.Package + "/" + *q.Scope;
    // The package part is found within a definition's path, so a folder of
    // that name below a dependency folder (or the dependency folder itself
    // named in it) is what it must name.
    bool folder = false;
    std::string depList;
    for (const std::string& d : deps) {
      std::string dir = WithinProject(root_, d);
      depList += (depList.empty() ? "" : ", ") + d;
      struct stat st;
      if (stat((dir + "/" + package).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder = true;
      std::string depName = fs::path(dir).filename().string();
      if (package.rfind(depName + "/", 0) == 0 &&
          stat((fs::path(dir).parent_path() / package).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folder = true;
      }
    }
    auto it = notes.find(c.pattern);
    std::string where;
    if (it != notes.end()) {
      for (const std::string& d : it->second.definedIn) {
        std::string shown = d.rfind(root_ + "/", 0) == 0 ? d.substr(root_.size() + 1) : d;
        where += (where.empty() ? "" : ", ") + shown;
      }
    }
    std::string text;
    if (!folder) {
      text = "pattern \"" + c.pattern + "\": its package part names no folder under " + depList;
    } else if (it != notes.end()) {
      text = "pattern \"" + c.pattern + "\": none of the definitions of " + *q.Query +
             " seen in the project lies under " + package;
    } else {
      continue;
    }
    text += where.empty() ? "; it may find nothing"
                          : "; its definitions lie in " + where +
                                ": name that folder's package in the pattern";
    Say(io_.err, "warning: " + text);
  }
}

int Run::emptyProject() {
  if (view_) view_->Finish();
  // A check of nothing would pass for a clean project.
  Say(io_.err, "no file analysed in " + root_ +
                   ": it has no .ts, .tsx, .js or .jsx file outside dependency folders" +
                   (o_.includes.empty() ? "" : " within --include") +
                   "; give --allow-empty to accept that");
  return kExitUsage;
}

base::Error Run::evaluateAll(const base::Context& ctx, CheckResult& into) {
  into.incidents.clear();
  for (const Condition& c : into.conditions) {
    base::Result<provider::ProviderEvaluateResponse> r =
        backend_->Evaluate(ctx, kCapability, c.document);
    if (!r.ok()) return base::Error::Wrap("condition \"" + c.id + "\"", r.err);
    std::vector<Incident> found = MakeIncidents(root_, c.id, r.value, lines_);
    into.incidents.insert(into.incidents.end(), found.begin(), found.end());
  }
  std::sort(into.incidents.begin(), into.incidents.end());
  return {};
}

void Run::writeResult(std::FILE* out) {
  switch (o_.format) {
    case Format::kText:
      WriteText(out, result_, TextStyle{Colour(out)});
      break;
    case Format::kJSON:
      std::fprintf(out, "%s\n", JSONDocument(result_, o_.watch).c_str());
      break;
    case Format::kSARIF:
      std::fprintf(out, "%s\n", SARIFDocument(result_).c_str());
      break;
  }
  std::fflush(out);
}

int Run::Execute(const base::Context& ctx, std::FILE* out) {
  base::Logger log;
  if (o_.logLevel >= 0) {
    log = base::Logger(std::make_shared<base::TextSink>(io_.err, uint32_t(o_.logLevel)))
              .WithName("quillfern");
  }
  std::string lsp;
  if (o_.server.empty() || !o_.lsp.empty()) {
    base::Result<std::string> found = FindLanguageServer(o_.lsp);
    if (!found.ok()) {
      Say(io_.err, found.err.Message());
      return kExitUsage;
    }
    lsp = found.value;
  } else {
    // The server starts the program; offer it this checkout's when there is one.
    base::Result<std::string> found = FindLanguageServer("");
    lsp = found.ok() ? found.value : kServerName;
  }

  if (o_.server.empty()) {
    backend_ = NewInProcessBackend(log);
  } else {
    base::Result<std::unique_ptr<Backend>> b = NewGRPCBackend({o_.server, o_.cert, o_.token});
    if (!b.ok()) {
      Say(io_.err, b.err.Message());
      return kExitUsage;
    }
    backend_ = std::move(b.value);
  }
  ProgressView::Settings ps;
  ps.terminal = Terminal(io_.err);
  ps.quiet = o_.quiet;
  ps.width = TerminalWidth(io_.err);
  ps.lineInterval = io_.progressInterval;
  view_ = std::make_unique<ProgressView>(io_.err, ps);
  view_->StartHeartbeat();

  std::vector<provider::ConditionsByCap> conditions{{kCapability, {}}};
  for (const Condition& c : result_.conditions) conditions[0].Conditions.push_back(c.document);

  // The project is read here first, whichever road the analysis takes: an
  // empty project is refused before a language server starts, and the
  // progress of Prepare can tell the files that need the server (they name a
  // rule's symbol) from those that cost nothing.
  view_->Status("Listing the project's files");
  base::Result<Listing> listing = listProject(ctx, MakeInitConfig(o_, root_, lsp), conditions);
  if (ctx.Done()) return failed(ctx, ctx.Err(), "listing the project's files");
  if (listing.ok()) {
    if (listing.value.files == 0 && !o_.allowEmpty) return emptyProject();
    if (listing.value.classified) view_->Plan(PrepareModel(listing.value.needsServer));
  }

  view_->Status(o_.server.empty() ? "Starting the language server"
                                  : "Starting an analysis client at " + o_.server);
  if (base::Error err = backend_->Init(ctx, MakeInitConfig(o_, root_, lsp))) {
    return failed(ctx, err, "starting the analysis");
  }
  view_->Begin();
  base::Result<int64_t> files = backend_->Prepare(
      ctx, conditions,
      [this](int64_t processed, int64_t total) { view_->Update(processed, total); });
  if (!files.ok()) return failed(ctx, files.err, "preparing");
  view_->Finish();
  // The count comes from the progress events, and an empty project sends
  // none (and a server may drop events): the listing above is the same
  // search the provider makes.
  result_.filesAnalysed = files.value;
  if (files.value < 0 && listing.ok()) result_.filesAnalysed = listing.value.files;
  if (result_.filesAnalysed == 0 && !o_.allowEmpty) return emptyProject();
  warnAboutQualifiers(conditions);
  if (base::Error err = evaluateAll(ctx, result_)) return failed(ctx, err, "evaluating");
  result_.seconds = std::chrono::duration<double>(Clock::now() - begin_).count();
  writeResult(out);
  if (!o_.watch) return statusOf(result_);
  return watch(ctx, out);
}

int Run::watch(const base::Context& ctx, std::FILE* out) {
  std::vector<std::string> skip;
  for (const std::string& d : o_.dependencyFolders) skip.push_back(WithinProject(root_, d));
  base::Result<std::unique_ptr<ProjectWatcher>> w = ProjectWatcher::New(root_, skip, {});
  if (!w.ok()) return failed(ctx, w.err, "watching the project");
  if (!o_.quiet) {
    Say(io_.err, "watching " + std::to_string(w.value->WatchedDirectories()) +
                     " directories for changes; press Ctrl-C to stop");
  }
  for (;;) {
    // Ctrl-C is the normal end of a watch: whatever was running when it came
    // is abandoned and the latest result stands.
    base::Result<std::vector<std::string>> changed = w.value->Next(ctx);
    if (ctx.Done()) break;
    if (!changed.ok()) return failed(ctx, changed.err, "watching the project");
    Clock::time_point start = Clock::now();
    std::vector<provider::FileChange> changes;
    for (const std::string& path : changed.value) {
      lines_.Forget(path);
      // The provider reads a changed file itself (and only a regular one of a
      // sane size), so no text is sent: reading here could block for good
      // on a FIFO named like a source file.
      changes.push_back({base::PathToFileURI(path), "", true});
    }
    if (base::Error err = backend_->NotifyFileChanges(ctx, changes)) {
      if (ctx.Done()) break;
      return failed(ctx, err, "sending file changes");
    }
    CheckResult next = result_;
    if (base::Error err = evaluateAll(ctx, next)) {
      if (ctx.Done()) break;
      return failed(ctx, err, "evaluating");
    }
    next.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<Incident> added = Missing(next.incidents, result_.incidents);
    std::vector<Incident> removed = Missing(result_.incidents, next.incidents);
    result_ = std::move(next);
    if (added.empty() && removed.empty()) {
      if (!o_.quiet) {
        Say(io_.err, std::to_string(changes.size()) + " changed file" +
                         (changes.size() == 1 ? "" : "s") + ", no change in incidents");
      }
      continue;
    }
    if (o_.format == Format::kJSON) {
      std::fprintf(out, "%s\n", JSONChanges(added, removed, result_).c_str());
    } else {
      WriteTextChanges(out, added, removed, result_, TextStyle{Colour(out)});
    }
    std::fflush(out);
  }
  return statusOf(result_);
}

}  // namespace

base::Result<std::string> FindLanguageServer(const std::string& given) {
  if (!given.empty()) {
    if (given.find('/') != std::string::npos) {
      if (Executable(given)) return base::AbsolutePath(given);
      return base::Error::New("--lsp " + given + ": not an executable file");
    }
    if (std::optional<std::string> p = OnPath(given)) return *p;
    return base::Error::New("--lsp " + given + ": not found on PATH");
  }
  const std::string rel = std::string("node_modules/.bin/") + kServerName;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An installed package puts the language server beside the program.
  if (!ec && Executable((exe.parent_path() / kServerName).string())) {
    return (exe.parent_path() / kServerName).string();
  }
#ifdef QF_CHECK_SOURCE_ROOT
  if (Executable(std::string(QF_CHECK_SOURCE_ROOT) + "/" + rel)) {
    return std::string(QF_CHECK_SOURCE_ROOT) + "/" + rel;
  }
#endif
  // A checkout that moved since the build: look up from the program itself.
  if (!ec) {
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (Executable((dir / rel).string())) return (dir / rel).string();
      if (dir == dir.root_path()) break;
    }
  }
  if (std::optional<std::string> p = OnPath(kServerName)) return *p;
  return base::Error::New(
      "no language server found: run scripts/setup in the quillfern checkout (it installs "
      "typescript-language-server into node_modules), or give --lsp PATH");
}

base::Result<std::string> InitializationOptions(const std::string& extra) {
  nlohmann::json options = nlohmann::json::parse(kInitializationOptions);
  if (extra.empty()) return options.dump();
  nlohmann::json patch = nlohmann::json::parse(extra, nullptr, false);
  if (patch.is_discarded() || !patch.is_object()) {
    return base::Error::New("--lsp-init-options: not a JSON object: " + extra);
  }
  options.merge_patch(patch);
  return options.dump();
}

int Main(const std::vector<std::string>& args, const MainIO& io) {
  ParseOutcome parsed = ParseOptions(args, io.out, io.err);
  if (!parsed.options) return parsed.exitStatus;
  const Options& o = *parsed.options;

  if (o.watch && o.format == Format::kSARIF) {
    Say(io.err, "--watch prints changes as text or JSON; SARIF is a whole log");
    return kExitUsage;
  }
  std::string root = base::AbsolutePath(o.project);
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Say(io.err, "PROJECT " + o.project + ": not a directory");
    return kExitUsage;
  }
  // A mistyped --include would otherwise search nothing there and pass.
  for (const std::string& dir : o.includes) {
    std::string path = WithinProject(root, dir);
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Say(io.err, "--include " + dir + ": no such directory in " + root);
      return kExitUsage;
    }
  }
  if (!o.rulesFile.empty() && (stat(o.rulesFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    Say(io.err, o.rulesFile + ": not a readable file");
    return kExitUsage;
  }
  base::Result<std::vector<Condition>> conditions = CollectConditions(o.patterns, o.rulesFile);
  if (!conditions.ok()) {
    Say(io.err, conditions.err.Message());
    return kExitUsage;
  }
  if (conditions.value.empty()) {
    Say(io.err, o.rulesFile + ": no conditions");
    return kExitUsage;
  }
  std::set<std::string> warned;
  for (const Condition& c : conditions.value) {
    std::string warning = IgnoredQualifierWarning(c.pattern);
    if (!warning.empty() && warned.insert(c.pattern).second) Say(io.err, "warning: " + warning);
  }

  std::FILE* out = io.out;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (!o.output.empty()) {
    file.reset(std::fopen(o.output.c_str(), "w"));
    if (!file) {
      Say(io.err, "--output " + o.output + ": " + base::ErrnoText(errno));
      return kExitUsage;
    }
    out = file.get();
  }

  auto [ctx, cancel] = base::WithCancel(io.stop);
  // The first Ctrl-C (or SIGTERM) stops the check; a second ends the process.
  std::unique_ptr<base::TerminationSignals> signals;
  if (io.handleSignals) {
    signals = std::make_unique<base::TerminationSignals>([err = io.err, cancel = cancel](int) {
      std::fputs("\nquillfern check: stopping (press Ctrl-C again to quit at once)\n", err);
      std::fflush(err);
      cancel();
    });
  }

  int status;
  {
    std::vector<std::string> arguments{"quillfern", "check"};
    arguments.insert(arguments.end(), args.begin(), args.end());
    Run run(o, io, std::move(conditions.value), root, std::move(arguments));
    status = run.Execute(ctx, out);
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    Say(io.err, "writing the result failed");
    if (status == kExitClean || status == kExitIncidents) status = kExitFailed;
  }
  // An output file that received no result would pass for an empty one.
  if (file && std::ftell(file.get()) == 0) {
    file.reset();
    std::remove(o.output.c_str());
  }
  return status;
}

}  // namespace quillfern::check
