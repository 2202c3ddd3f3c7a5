// The real-project benchmark: a real library's own sources, the pinned
// typescript-language-server, and referenced conditions on names of that
// library. Three projects are known (--kind): rxjs 7 (TypeScript), zod 4 (a
// type-heavy TypeScript library: deep generic types) and lodash-es 4 (plain
// JavaScript, hundreds of ES-module files); scripts/bench fetches each with
// `npm pack` and lays it out as described at kProjects.
//
// For each run it starts the program, Inits a client whose language server is
// the real one behind a counting proxy (bench/lsp_proxy.cc), Prepares the
// conditions and Evaluates each; then it runs `tsc --noEmit` on the same
// sources. It prints Prepare's wall time next to tsc's (the ratio pair by pair),
// Init's time, the requests the program sent (definition, documentSymbol),
// their empty answers and repeats, the documents it opened and the diagnostics
// the server published, and the program's CPU time and resident memory next to
// the language-server process tree's. With --tsserver-log it also has the
// server write tsserver's verbose log and sums it up: program builds, the
// time of each kind of request, and the diagnostics events the server computed.
//
// Then, once, it asks the language server itself (class Reference): for each
// name, the union of textDocument/references of every symbol a whole-word
// occurrence of that name in the project resolves to, compared with the
// program's incidents for that name in byte offsets: recall and precision,
// the differences counted by kind and the first ones listed with their line.
//
// --server-arg (repeatable) replaces the server's default argument --stdio,
// --server-kind names its kind to the program ("lspServerKind": the proxy hides
// the program), --tsc-arg (repeatable) replaces the anchor's arguments before
// "-p TSCONFIG" (default: TypeScript 5's full check, --noEmit --incremental
// false): TypeScript 7's native server is measured with
//   --server .../@typescript/typescript-linux-x64/lib/tsc --server-arg --lsp
//   --server-arg --stdio --server-kind typescript-native --tsc .../typescript-7/bin/tsc
//   --tsc-arg --noEmit
//
// --incidents-out keeps run 1's incident set in a file (one "name uri:line:char"
// a line, sorted); --compare A B compares two such files line by line, for
// example of the same project before and after a change.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/columns.h"
#include "bench/lsp_frame.h"
#include "bench/proc.h"
#include "bench/provider_harness.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A project: the folder the program is pointed at (relative to the unpacked
// package), the tsconfig tsc checks (relative to that folder), the file the
// reference server opens first so that it loads the project, and the names
// of the conditions.
struct Project {
  std::string kind;
  std::string src;
  std::string tsconfig;
  std::string open_file;
  std::string language_id;
  std::vector<std::string> names;
};

const std::vector<Project> kProjects = {
    {"rxjs",
     "src",
     "tsconfig.base.json",
     "index.ts",
     "typescript",
     {"Observable",
      "Subject",
      "BehaviorSubject",
      "ReplaySubject",
      "Subscription",
      "Subscriber",
      "pipe",
      "subscribe",
      "map",
      "filter",
      "mergeMap",
      "switchMap",
      "concatMap",
      "tap",
      "take",
      "takeUntil",
      "debounceTime",
      "catchError",
      "distinctUntilChanged",
      "of",
      "from",
      "combineLatest",
      "operate"}},
    // zod 4's published `src` without its tests and benchmarks (they need a
    // test runner's types), with a strict tsconfig.json that scripts/bench
    // writes: 125 files, v3 and v4 side by side.
    {"zod",
     "src",
     "tsconfig.json",
     "index.ts",
     "typescript",
     {"ZodType",     "ZodObject", "ZodString",  "ZodNumber", "ZodArray",  "ZodUnion",
      "ZodOptional", "ZodError",  "ZodTypeAny", "object",    "string",    "number",
      "array",       "union",     "optional",   "parse",     "safeParse", "infer",
      "input",       "output",    "util",       "core"}},
    // lodash-es: 640 ES-module .js files in the package root, with a
    // tsconfig.json (allowJs) that scripts/bench writes.
    {"lodash",
     ".",
     "tsconfig.json",
     "lodash.js",
     "javascript",
     {"map",        "filter",      "reduce",   "forEach",     "isArray", "isObject",
      "isFunction", "isArrayLike", "identity", "keys",        "get",     "toString",
      "debounce",   "cloneDeep",   "merge",    "eq",          "baseGet", "castPath",
      "toKey",      "assignValue", "arrayMap", "baseIteratee"}},
};

struct Flags {
  std::string kind = "rxjs";
  std::string provider, proxy, server, tsc, project;
  std::string empty_log;  // --empty-log: the proxy lists the empty answers there
  std::string init_options = R"({"tsserver":{"useSyntaxServer":"never"}})";
  std::string tsserver_log;          // a directory: have the server write tsserver's verbose log
  std::vector<std::string> compare;  // two incident files
  const Project* p = nullptr;        // the project of --kind
  std::string data = "/tmp/quillfern-bench";
  int runs = 3;
  int startup_delay_ms = -1;  // -1: leave the program's default
  bool references = true;
  bool quick = false;
  std::string incidents_out;   // where run 1's incidents are written
  std::string incidents_from;  // skip the program runs; score these incidents
  // The language server's arguments (--server-arg; default --stdio) and its
  // kind ("lspServerKind"; the proxy in front of it hides what it is).
  std::vector<std::string> server_args;
  std::string server_kind = "typescript-language-server";
  // The anchor's arguments before "-p TSCONFIG" (--tsc-arg; default
  // --noEmit --incremental false, TypeScript 5's full check).
  std::vector<std::string> tsc_args;
};

bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--kind") {
      if (!value(&f->kind)) return false;
    } else if (a == "--init-options") {
      if (!value(&f->init_options)) return false;
    } else if (a == "--tsserver-log") {
      if (!value(&f->tsserver_log)) return false;
    } else if (a == "--compare") {
      std::string x, y;
      if (!value(&x) || !value(&y)) return false;
      f->compare = {x, y};
    } else if (a == "--provider") {
      if (!value(&f->provider)) return false;
    } else if (a == "--empty-log") {
      if (!value(&f->empty_log)) return false;
    } else if (a == "--proxy") {
      if (!value(&f->proxy)) return false;
    } else if (a == "--server") {
      if (!value(&f->server)) return false;
    } else if (a == "--tsc") {
      if (!value(&f->tsc)) return false;
    } else if (a == "--project") {
      if (!value(&f->project)) return false;
    } else if (a == "--data") {
      if (!value(&f->data)) return false;
    } else if (a == "--runs" && value(&v)) {
      f->runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--startup-delay-ms" && value(&v)) {
      f->startup_delay_ms = std::atoi(v.c_str());
    } else if (a == "--incidents-out") {
      if (!value(&f->incidents_out)) return false;
    } else if (a == "--incidents-from") {
      if (!value(&f->incidents_from)) return false;
    } else if (a == "--server-arg" && value(&v)) {
      f->server_args.push_back(v);
    } else if (a == "--server-kind") {
      if (!value(&f->server_kind)) return false;
    } else if (a == "--tsc-arg" && value(&v)) {
      f->tsc_args.push_back(v);
    } else if (a == "--no-references") {
      f->references = false;
    } else if (a == "--quick") {
      f->quick = true;
    } else {
      return false;
    }
  }
  if (f->server_args.empty()) f->server_args = {"--stdio"};
  if (f->tsc_args.empty()) f->tsc_args = {"--noEmit", "--incremental", "false"};
  if (!f->compare.empty()) return true;
  return !f->provider.empty() && !f->proxy.empty() && !f->server.empty() && !f->tsc.empty() &&
         !f->project.empty();
}

// The initialization options of the program's language server: --init-options,
// plus tsserver's verbose log into a fresh folder when --tsserver-log is given.
json InitOptions(const Flags& f) {
  json o = json::parse(f.init_options, nullptr, false);
  if (!o.is_object()) o = json::object();
  if (!f.tsserver_log.empty()) {
    o["tsserver"]["logVerbosity"] = "verbose";
    o["tsserver"]["logDirectory"] = fs::absolute(f.tsserver_log).string();
  }
  return o;
}

// What tsserver's verbose log says about one run: how often it built the
// program and how long that took, how many requests of each command it
// timed and their sum, and the diagnostics events it computed by itself.
struct TsserverLog {
  long program_builds = 0;
  double program_build_ms = 0;
  std::map<std::string, std::pair<long, double>> perf;  // command -> count, ms
  std::map<std::string, long> events;                   // event name -> count
  std::map<std::string, long> requests;                 // command -> count
};

TsserverLog ReadTsserverLogs(const std::string& dir) {
  TsserverLog out;
  if (dir.empty() || !fs::exists(dir)) return out;
  static const std::regex build(R"(Finishing updateGraphWorker.*Elapsed:+ ([0-9.]+)ms)");
  static const std::regex perf(
      R"(^Perf \d+\s+\[[^\]]*\] \d+::(\w+): (?:async )?elapsed time \(in milliseconds\) ([0-9.]+))");
  static const std::regex event(R"re("type":"event","event":"(\w+)")re");
  static const std::regex request(R"re(^\s+"command": "(\w+)",?$)re");
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() != "tsserver.log") continue;
    std::ifstream in(e.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, build)) {
        ++out.program_builds;
        out.program_build_ms += std::atof(m[1].str().c_str());
      } else if (line.rfind("Perf", 0) == 0 && std::regex_search(line, m, perf)) {
        auto& [n, ms] = out.perf[m[1].str()];
        ++n;
        ms += std::atof(m[2].str().c_str());
      } else if (line.find("\"type\":\"event\"") != std::string::npos &&
                 std::regex_search(line, m, event)) {
        ++out.events[m[1].str()];
      } else if (line.find("\"command\": ") != std::string::npos &&
                 std::regex_search(line, m, request)) {
        // Requests are logged pretty-printed, the command on a line of its
        // own; answers and events are logged on one line.
        ++out.requests[m[1].str()];
      }
    }
  }
  return out;
}

void PrintTsserverLog(const TsserverLog& t) {
  std::printf("  tsserver log: %ld program builds (%.0f ms)\n", t.program_builds,
              t.program_build_ms);
  std::printf("    requests:");
  for (const auto& [c, n] : t.requests) std::printf(" %s=%ld", c.c_str(), n);
  std::printf("\n    timed (count, ms):");
  for (const auto& [c, v] : t.perf) std::printf(" %s=%ld/%.0f", c.c_str(), v.first, v.second);
  std::printf("\n    events:");
  for (const auto& [e, n] : t.events) std::printf(" %s=%ld", e.c_str(), n);
  std::printf("\n");
}

// Compares two incident files line by line; prints every line found in only
// one of them. Returns 0 when they hold the same lines.
int Compare(const std::string& a, const std::string& b) {
  auto read = [](const std::string& path, std::set<std::string>* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out->insert(line);
    }
    return true;
  };
  std::set<std::string> x, y;
  if (!read(a, &x) || !read(b, &y)) {
    std::fprintf(stderr, "compare: cannot read %s or %s\n", a.c_str(), b.c_str());
    return 2;
  }
  long only_a = 0, only_b = 0;
  for (const auto& l : x) {
    if (!y.count(l)) std::printf("only in %s: %s\n", a.c_str(), l.c_str()), ++only_a;
  }
  for (const auto& l : y) {
    if (!x.count(l)) std::printf("only in %s: %s\n", b.c_str(), l.c_str()), ++only_b;
  }
  std::printf("RESULT compare lines_a=%zu lines_b=%zu only_a=%ld only_b=%ld %s\n", x.size(),
              y.size(), only_a, only_b, only_a + only_b == 0 ? "identical" : "different");
  return only_a + only_b == 0 ? 0 : 1;
}

std::map<std::string, long> ReadStats(const std::string& path) {
  std::map<std::string, long> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t sp = line.rfind(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = std::atol(line.c_str() + sp + 1);
  }
  return out;
}

std::string Key(const std::string& uri, int line, int ch) {
  return uri + ":" + std::to_string(line) + ":" + std::to_string(ch);
}

// ---- the provider runs ----

struct RunResult {
  double init_s = 0, prepare_s = 0, tsc_s = 0, tsc_cpu = 0;
  double provider_cpu = 0, provider_rss = 0, server_cpu = 0, server_rss = 0;
  int server_procs = 0;
  std::map<std::string, long> stats;
  std::map<std::string, std::set<std::string>> incidents;  // name -> uri:line:char (1-based line)
  long incident_total = 0;
};

bool ProviderRun(const Flags& f, const std::string& src, bool keep, RunResult* r) {
  std::string work = f.data + "/work/" + f.p->kind;
  fs::create_directories(work);
  std::string stats = work + "/proxy.stats";
  fs::remove(stats);
  std::vector<std::string> args = {"--stats", stats};
  if (!f.empty_log.empty()) {
    args.insert(args.end(), {"--empty-log", fs::absolute(f.empty_log).string()});
  }
  args.insert(args.end(), {"--", f.server});
  args.insert(args.end(), f.server_args.begin(), f.server_args.end());
  json cfg = {{"lspServerName", "nodejs"},
              {"lspServerPath", fs::absolute(f.proxy).string()},
              {"lspServerArgs", args},
              {"lspServerKind", f.server_kind},
              {"lspServerInitializationOptions", InitOptions(f).dump()}};
  if (f.startup_delay_ms >= 0) cfg["lspServerStartupDelay"] = f.startup_delay_ms;
  bench::ProviderHarness h;
  std::vector<std::string> conds;
  for (const auto& n : f.p->names) conds.push_back(bench::ReferencedCondition(n));
  if (!h.Start(f.provider, work) || !h.Init(src, cfg.dump(), &r->init_s) ||
      !h.Prepare(conds, &r->prepare_s)) {
    std::fprintf(stderr, "%s: %s\n", f.p->kind.c_str(), h.last_error().c_str());
    return false;
  }
  bench::Usage p = bench::ProcessUsage(h.pid());
  bench::Usage tree = bench::DescendantsUsage(h.pid());
  long proxy_pid = ReadStats(stats)["pid"];
  bench::Usage proxy =
      proxy_pid > 0 ? bench::ProcessUsage(static_cast<pid_t>(proxy_pid)) : bench::Usage{};
  r->provider_cpu = p.cpu_seconds;
  r->provider_rss = p.rss_mib;
  r->server_cpu = tree.cpu_seconds - proxy.cpu_seconds;
  r->server_rss = tree.rss_mib - proxy.rss_mib;
  r->server_procs = tree.processes - proxy.processes;
  for (const auto& n : f.p->names) {
    bench::EvaluateOutcome out = h.Evaluate(bench::ReferencedCondition(n), keep);
    if (!out.ok || (!out.successful && !out.error.empty())) {
      std::fprintf(stderr, "%s: Evaluate %s: %s\n", f.p->kind.c_str(), n.c_str(),
                   out.error.c_str());
      return false;
    }
    r->incident_total += out.incidents;
    for (const auto& i : out.list) r->incidents[n].insert(Key(i.uri, i.line, i.start));
  }
  h.StopClient();
  h.Shutdown();
  r->stats = ReadStats(stats);
  return true;
}

// ---- the reference answers, straight from the language server ----

class LspClient {
 public:
  bool Start(const std::string& server, const std::vector<std::string>& args,
             const std::string& log) {
    std::vector<char*> argv = {const_cast<char*>(server.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      close(in[1]);
      close(out[0]);
      execvp(server.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    reader_ = std::make_unique<bench::FrameReader>(out[0]);
    return pid_ > 0;
  }
  ~LspClient() {
    if (pid_ > 0) {
      Notify("exit", json::object());
      close(to_);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Notify(const std::string& method, const json& params) {
    bench::WriteFrame(to_, json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }
  // Sends a request and reads until its answer, answering the server's own
  // requests with null on the way.
  bool Call(const std::string& method, const json& params, json* result) {
    long id = ++next_id_;
    bench::WriteFrame(
        to_, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    std::string body;
    while (reader_->Read(&body)) {
      json msg = json::parse(body, nullptr, false);
      if (!msg.is_object()) continue;
      if (msg.contains("method")) {
        if (msg.contains("id")) {
          bench::WriteFrame(
              to_, json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", nullptr}}.dump());
        }
        continue;
      }
      if (msg.value("id", json()) != json(id)) continue;
      if (msg.contains("error")) return false;
      *result = msg.value("result", json());
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  long next_id_ = 0;
  std::unique_ptr<bench::FrameReader> reader_;
};

std::string FileURI(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (isalnum(c) || std::string("/-._~").find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string PathOf(const std::string& uri) {
  std::string p = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      out += static_cast<char>(std::strtol(p.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

const std::vector<std::string>& Lines(const std::string& path) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  std::vector<std::string> lines;
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) lines.push_back(l);
  return cache[path] = lines;
}

bool IsIdent(char c) { return quillfern::isIdentifierChar(static_cast<unsigned char>(c)); }

// The whole-word occurrences of name from (line, ch) on, within a few lines,
// leaving out comment lines: where a declaration's name may stand. A server
// may start a declaration's range at its documentation, so the caller tries
// them in order.
std::vector<std::pair<int, int>> NamePlaces(const std::string& path, const std::string& name,
                                            int line, int ch) {
  std::vector<std::pair<int, int>> out;
  auto lines = Lines(path);
  for (int l = line; l < static_cast<int>(lines.size()) && l < line + 60 && out.size() < 4; ++l) {
    const std::string& s = lines[l];
    size_t first = s.find_first_not_of(" \t");
    if (first != std::string::npos &&
        (s.compare(first, 1, "*") == 0 || s.compare(first, 2, "/*") == 0 ||
         s.compare(first, 2, "//") == 0)) {
      continue;
    }
    size_t from = l == line ? static_cast<size_t>(std::max(0, ch)) : 0;
    for (size_t p = s.find(name, from); p != std::string::npos; p = s.find(name, p + 1)) {
      bool left = p == 0 || !IsIdent(s[p - 1]);
      bool right = p + name.size() >= s.size() || !IsIdent(s[p + name.size()]);
      if (left && right) out.emplace_back(l, static_cast<int>(p));
    }
  }
  return out;
}

// What kind of place a position is, for the list of differences.
std::string Kind(const std::string& uri, int line1, int ch, const std::string& name) {
  auto lines = Lines(PathOf(uri));
  if (line1 < 1 || line1 > static_cast<int>(lines.size())) return "outside the file";
  const std::string& s = lines[line1 - 1];
  std::string before = s.substr(0, std::min<size_t>(ch, s.size()));
  size_t first = s.find_first_not_of(" \t");
  std::string trimmed = first == std::string::npos ? "" : s.substr(first);
  if (before.find("//") != std::string::npos) return "line comment";
  if (trimmed.rfind("*", 0) == 0 || trimmed.rfind("/*", 0) == 0) return "block or doc comment";
  int quotes = 0;
  for (char c : before) quotes += c == '\'' || c == '"' || c == '`';
  if (quotes % 2) return "string or template";
  if (s.find("function " + name) != std::string::npos) return "function declaration or overload";
  if (s.find("import ") != std::string::npos || s.find("export {") != std::string::npos) {
    return "import or export";
  }
  return "code";
}

struct Score {
  long refs = 0, incidents = 0, both = 0;
};

// The project's source files, as the program's candidate search sees them:
// JavaScript and TypeScript sources, without dependency or hidden folders.
std::vector<std::string> SourceFiles(const std::string& src) {
  static const std::vector<std::string> kExt = {".ts",  ".tsx", ".js",  ".jsx",
                                                ".mjs", ".cjs", ".mts", ".cts"};
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name.rfind('.', 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    for (const auto& e : kExt) {
      if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
        out.push_back(it->path().string());
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The reference side: asks the language server directly, without the program,
// where each name is used. typescript-language-server answers requests only
// about documents that are open, so every document asked about is opened
// first (a few at a time, the oldest closed again, which keeps the server's
// diagnostics passes short).
class Reference {
 public:
  Reference(LspClient* lsp, const Project& p, std::string src_uri)
      : lsp_(lsp), p_(p), src_uri_(std::move(src_uri)) {}

  // The union of textDocument/references of every symbol named `name` that a
  // place in the project resolves to, limited to places inside the project
  // whose text is that name (a default import under another name is the same
  // symbol but not a use of the name; those are counted apart). Keys in byte
  // offsets, as the program reports them. Returns the number of symbols (the
  // distinct definitions whose references were asked for).
  int Collect(const std::string& name, const std::vector<std::string>& files,
              std::set<std::string>* refs) {
    name_ = name;
    refs_ = refs;
    renamed_ = 0;
    renamed_seen_.clear();
    asked_.clear();
    // First the declarations the server lists by name, as a quick way to
    // cover most uses with a few requests.
    json result;
    if (lsp_->Call("workspace/symbol", {{"query", name}}, &result) && result.is_array()) {
      for (const auto& s : result) {
        if (s.value("name", "") != name) continue;
        std::string uri = s["location"].value("uri", "");
        if (uri.rfind(src_uri_, 0) != 0) continue;
        int line = s["location"]["range"]["start"].value("line", 0);
        for (const auto& [dl, dc] : NamePlaces(PathOf(uri), name, line, 0)) {
          if (refs->count(Key(uri, dl + 1, dc))) break;  // that symbol is in already
          if (Resolve(uri, dl, dc)) break;
        }
      }
    }
    // Then every whole-word occurrence of the name that no reference found so
    // far covers: one that resolves to a definition is a use of some symbol of
    // that name (another declaration, a library's member, a namespace import),
    // and the references of that symbol are added.
    for (const auto& path : files) {
      const std::string uri = FileURI(path);
      const auto& lines = Lines(path);
      for (int l = 0; l < static_cast<int>(lines.size()); ++l) {
        if (lines[l].find(name) == std::string::npos) continue;
        for (const auto& m : quillfern::findWholeWordMatches(lines[l], name)) {
          if (refs->count(Key(uri, l + 1, m[0]))) continue;
          ++definitions_;
          Resolve(uri, l, m[0]);
        }
      }
    }
    return static_cast<int>(asked_.size());
  }

  long renamed() const { return renamed_; }
  long definitions() const { return definitions_; }
  long at_use() const { return at_use_; }

  void CloseAll() {
    for (const auto& uri : open_)
      lsp_->Notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
    open_.clear();
  }

 private:
  // Whether the place (0-based line, byte offset) has a definition; if so, adds
  // the references asked at each definition, so that a place counts only if
  // the server lists it among the references of the symbol it resolves to.
  bool Resolve(const std::string& uri, int line, int byte) {
    Open(uri);
    json defs;
    if (!lsp_->Call(
            "textDocument/definition",
            {{"textDocument", {{"uri", uri}}}, {"position", ServerPosition(uri, line, byte)}},
            &defs) ||
        defs.is_null() || (defs.is_array() && defs.empty())) {
      return false;
    }
    if (defs.is_object()) defs = json::array({defs});
    bool any = false;
    for (const auto& d : defs) {
      // A Location, or a LocationLink from a server that sends them anyway.
      const std::string target =
          d.contains("targetUri") ? d.value("targetUri", "") : d.value("uri", "");
      const json& range =
          d.contains("targetSelectionRange") ? d["targetSelectionRange"] : d["range"];
      if (target.empty() || !range.is_object()) continue;
      const json at = range["start"];
      if (!asked_.insert(Key(target, at.value("line", 0), at.value("character", 0))).second) {
        any = true;  // that symbol's references are in already
        continue;
      }
      if (!fs::is_regular_file(PathOf(target))) continue;
      Open(target);
      json locs;
      if (!lsp_->Call("textDocument/references",
                      {{"textDocument", {{"uri", target}}},
                       {"position", at},
                       {"context", {{"includeDeclaration", true}}}},
                      &locs) ||
          !locs.is_array()) {
        continue;
      }
      any = true;
      Add(locs);
    }
    // A definition that is a whole module (a namespace re-export, `export *
    // as util`) has no references of the name at its start; the server's
    // references at the use itself say which symbol the use is of.
    if (!refs_->count(Key(uri, line + 1, byte))) {
      json locs;
      if (lsp_->Call("textDocument/references",
                     {{"textDocument", {{"uri", uri}}},
                      {"position", ServerPosition(uri, line, byte)},
                      {"context", {{"includeDeclaration", true}}}},
                     &locs) &&
          locs.is_array()) {
        ++at_use_;
        Add(locs);
      }
    }
    return any;
  }

  json ServerPosition(const std::string& uri, int line, int byte) {
    const auto& lines = Lines(PathOf(uri));
    const std::string& text = line < static_cast<int>(lines.size()) ? lines[line] : std::string();
    return {{"line", line},
            {"character", base::UnitsBeforeByte(text, byte, base::TextUnit::kUTF16)}};
  }

  // Adds the places inside the project whose text is the name, in bytes.
  void Add(const json& locs) {
    for (const auto& l : locs) {
      std::string u = l.value("uri", "");
      if (u.rfind(src_uri_, 0) != 0) continue;
      const int rl = l["range"]["start"].value("line", 0);
      const auto& rlines = Lines(PathOf(u));
      if (rl >= static_cast<int>(rlines.size())) continue;
      const std::string& rt = rlines[rl];
      const size_t b =
          base::ByteAtUnits(rt, l["range"]["start"].value("character", 0), base::TextUnit::kUTF16);
      const size_t e = l["range"]["end"].value("line", 0) == rl
                           ? base::ByteAtUnits(rt, l["range"]["end"].value("character", 0),
                                               base::TextUnit::kUTF16)
                           : rt.size();
      const std::string key = Key(u, rl + 1, static_cast<int>(b));
      if (b > rt.size() || e < b || rt.compare(b, e - b, name_) != 0) {
        renamed_ += renamed_seen_.insert(key).second;
        continue;
      }
      refs_->insert(key);
    }
  }

  void Open(const std::string& uri) {
    if (std::find(open_.begin(), open_.end(), uri) != open_.end()) return;
    if (open_.size() >= 8) {
      lsp_->Notify("textDocument/didClose", {{"textDocument", {{"uri", open_.front()}}}});
      open_.erase(open_.begin());
    }
    std::ifstream in(PathOf(uri));
    std::stringstream text;
    text << in.rdbuf();
    // A library's declarations (.d.ts) are TypeScript in any project.
    const bool ts = uri.size() > 4 && (uri.compare(uri.size() - 3, 3, ".ts") == 0 ||
                                       uri.compare(uri.size() - 4, 4, ".tsx") == 0);
    lsp_->Notify("textDocument/didOpen", {{"textDocument",
                                           {{"uri", uri},
                                            {"languageId", ts ? "typescript" : p_.language_id},
                                            {"version", 1},
                                            {"text", text.str()}}}});
    open_.push_back(uri);
  }

  LspClient* lsp_;
  const Project& p_;
  std::string src_uri_;
  std::string name_;
  std::set<std::string>* refs_ = nullptr;
  std::vector<std::string> open_;
  std::set<std::string> renamed_seen_;
  std::set<std::string> asked_;  // definitions whose references were asked for
  long renamed_ = 0;
  long definitions_ = 0;
  long at_use_ = 0;  // references asked at a use its definition's did not list
};

int References(const Flags& f, const std::string& src, const RunResult& run) {
  LspClient lsp;
  std::string log = f.data + "/work/" + f.p->kind + "/reference-server.log";
  if (!lsp.Start(f.server, f.server_args, log)) return 1;
  json result;
  json init = {{"processId", getpid()},
               {"rootUri", FileURI(src)},
               {"capabilities", json::object()},
               {"initializationOptions", json::parse(f.init_options, nullptr, false)},
               {"workspaceFolders", {{{"uri", FileURI(src)}, {"name", f.p->kind}}}}};
  if (!lsp.Call("initialize", init, &result)) {
    std::fprintf(stderr, "%s: reference server did not initialize\n", f.p->kind.c_str());
    return 1;
  }
  lsp.Notify("initialized", json::object());
  const std::string src_uri = FileURI(src) + "/";
  const std::vector<std::string> files = SourceFiles(src);
  Reference ref(&lsp, *f.p, src_uri);
  Score total;
  long renamed = 0;
  // Differences by direction and kind over all scored names, and by file
  // group (for example the locale files), to say where they are.
  std::map<std::string, long> kinds;
  std::map<std::string, Score> groups;
  // The groups a place belongs to: the locale files or the others, and
  // whether text outside ASCII stands before it on its line (where bytes and
  // the server's units differ).
  auto groups_of = [&](const std::string& key) {
    size_t c2 = key.rfind(':'), c1 = key.rfind(':', c2 - 1);
    const std::string uri = key.substr(0, c1);
    const int line = std::atoi(key.c_str() + c1 + 1);
    const size_t ch = static_cast<size_t>(std::atoi(key.c_str() + c2 + 1));
    std::vector<std::string> out = {uri.find("/locales/") != std::string::npos ? "locale files"
                                                                               : "other files"};
    const auto& lines = Lines(PathOf(uri));
    if (line >= 1 && line <= static_cast<int>(lines.size())) {
      const std::string& t = lines[line - 1];
      if (std::any_of(t.begin(), t.begin() + std::min(ch, t.size()),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        out.push_back("uses after non-ASCII text on their line");
      }
    }
    return out;
  };
  std::printf(
      "recall and precision against textDocument/references (line numbers 1-based, characters "
      "in bytes):\n");
  for (const auto& name : f.p->names) {
    std::set<std::string> refs;
    const int symbols = ref.Collect(name, files, &refs);
    ref.CloseAll();
    renamed += ref.renamed();
    if (symbols == 0) {
      std::printf("  %s: no symbol of that name in the project; not scored\n", name.c_str());
      continue;
    }
    auto it = run.incidents.find(name);
    const std::set<std::string> empty;
    const std::set<std::string>& inc = it == run.incidents.end() ? empty : it->second;
    Score s;
    s.refs = static_cast<long>(refs.size());
    s.incidents = static_cast<long>(inc.size());
    for (const auto& k : refs) {
      const bool hit = inc.count(k) > 0;
      s.both += hit;
      for (const auto& gname : groups_of(k)) {
        Score& g = groups[gname];
        ++g.refs;
        g.both += hit;
      }
    }
    for (const auto& k : inc) {
      for (const auto& gname : groups_of(k)) ++groups[gname].incidents;
    }
    total.refs += s.refs;
    total.incidents += s.incidents;
    total.both += s.both;
    std::printf(
        "  %s: %d symbol(s), %ld references, %ld incidents, recall %.1f %%, precision %.1f %%; "
        "%ld references under another name\n",
        name.c_str(), symbols, s.refs, s.incidents, s.refs ? 100.0 * s.both / s.refs : 100.0,
        s.incidents ? 100.0 * s.both / s.incidents : 100.0, ref.renamed());
    // Every difference is counted by kind; the first few of each direction
    // are shown with their line.
    auto show = [&](const char* what, const std::set<std::string>& a,
                    const std::set<std::string>& b) {
      int shown = 0;
      for (const auto& k : a) {
        if (b.count(k)) continue;
        size_t c2 = k.rfind(':'), c1 = k.rfind(':', c2 - 1);
        std::string uri = k.substr(0, c1);
        int line = std::atoi(k.c_str() + c1 + 1), ch = std::atoi(k.c_str() + c2 + 1);
        std::string rel = uri.rfind(src_uri, 0) == 0 ? uri.substr(src_uri.size()) : uri;
        const std::string kind = Kind(uri, line, ch, name);
        ++kinds[std::string(what) + ", " + kind];
        if (shown++ >= 8) continue;
        const auto& lines = Lines(PathOf(uri));
        std::string text =
            line >= 1 && line <= static_cast<int>(lines.size()) ? lines[line - 1] : "";
        size_t first = text.find_first_not_of(" \t");
        text = first == std::string::npos ? "" : text.substr(first, 100);
        std::printf("    %s %s:%d:%d (%s): %s\n", what, rel.c_str(), line, ch, kind.c_str(),
                    text.c_str());
      }
      if (shown > 8) std::printf("    ... and %d more %s\n", shown - 8, what);
    };
    show("missed", refs, inc);
    show("extra", inc, refs);
    std::fflush(stdout);
  }
  std::printf("  differences by kind:\n");
  for (const auto& [k, n] : kinds) std::printf("    %s: %ld\n", k.c_str(), n);
  for (const auto& [g, s] : groups) {
    std::printf("  %s: %ld references, %ld incidents, recall %.2f %%, precision %.2f %%\n",
                g.c_str(), s.refs, s.incidents, s.refs ? 100.0 * s.both / s.refs : 100.0,
                s.incidents ? 100.0 * s.both / s.incidents : 100.0);
  }
  std::printf(
      "RESULT %s-accuracy references=%ld incidents=%ld common=%ld recall_pct=%.2f "
      "precision_pct=%.2f definition_requests=%ld references_at_use=%ld renamed_references=%ld "
      "load=%s\n",
      f.p->kind.c_str(), total.refs, total.incidents, total.both,
      total.refs ? 100.0 * total.both / total.refs : 100.0,
      total.incidents ? 100.0 * total.both / total.incidents : 100.0, ref.definitions(),
      ref.at_use(), renamed, bench::LoadAverage().c_str());
  lsp.Call("shutdown", nullptr, &result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, &f)) {
    std::fprintf(stderr,
                 "usage: project_bench [--kind rxjs|zod|lodash] --provider PATH --proxy PATH\n"
                 "         --server PATH --tsc PATH --project DIR [--data DIR] [--runs N]\n"
                 "         [--startup-delay-ms N] [--init-options JSON] [--tsserver-log DIR]\n"
                 "         [--no-references] [--quick] [--incidents-out FILE]\n"
                 "         [--incidents-from FILE] [--empty-log FILE]\n"
                 "         [--server-arg ARG]... [--server-kind KIND] [--tsc-arg ARG]...\n"
                 "       project_bench --compare FILE_A FILE_B\n");
    return 2;
  }
  if (!f.compare.empty()) return Compare(f.compare[0], f.compare[1]);
  for (const auto& p : kProjects) {
    if (p.kind == f.kind) f.p = &p;
  }
  if (!f.p) {
    std::fprintf(stderr, "project_bench: unknown --kind %s\n", f.kind.c_str());
    return 2;
  }
  const std::string& kind = f.p->kind;
  if (f.quick) f.runs = 1;
  if (!f.incidents_from.empty()) {
    // Score saved incidents (for example of another build) without running the program.
    RunResult saved;
    std::ifstream in(f.incidents_from);
    std::string name, key;
    while (in >> name >> key) saved.incidents[name].insert(key);
    std::string src = (fs::absolute(f.project) / f.p->src).lexically_normal().string();
    if (src.size() > 1 && src.back() == '/') src.pop_back();
    return References(f, src, saved);
  }
  const std::string project = fs::absolute(f.project).lexically_normal().string();
  std::string src = (fs::path(project) / f.p->src).lexically_normal().string();
  if (src.size() > 1 && src.back() == '/') src.pop_back();
  std::printf("%s: %s, %zu conditions; load %s\n", kind.c_str(), src.c_str(), f.p->names.size(),
              bench::LoadAverage().c_str());
  std::vector<std::string> tsc = {f.tsc};
  tsc.insert(tsc.end(), f.tsc_args.begin(), f.tsc_args.end());
  tsc.insert(tsc.end(), {"-p", src + "/" + f.p->tsconfig});
  std::vector<double> init, prepare, tscs, ratio, pcpu, scpu, prss, srss, tcpu;
  std::vector<double> defs, empties, repeats, syms, sym_empty, sym_repeats, opens, diags;
  std::vector<double> pasts, errs;
  RunResult first;
  for (int run = 0; run < f.runs; ++run) {
    RunResult r;
    if (!f.tsserver_log.empty()) fs::remove_all(f.tsserver_log);
    if (!ProviderRun(f, src, run == 0, &r)) return 1;
    auto start = std::chrono::steady_clock::now();
    int rc = bench::RunCommand(tsc, f.data + "/work/" + kind + "/tsc.log", project, &r.tsc_cpu);
    r.tsc_s = bench::Seconds(std::chrono::steady_clock::now() - start);
    if (rc != 0) std::fprintf(stderr, "%s: tsc exited %d (see tsc.log)\n", kind.c_str(), rc);
    init.push_back(r.init_s);
    prepare.push_back(r.prepare_s);
    tscs.push_back(r.tsc_s);
    tcpu.push_back(r.tsc_cpu);
    ratio.push_back(r.prepare_s / r.tsc_s);
    pcpu.push_back(r.provider_cpu);
    scpu.push_back(r.server_cpu);
    prss.push_back(r.provider_rss);
    srss.push_back(r.server_rss);
    defs.push_back(r.stats["request textDocument/definition"]);
    empties.push_back(r.stats["empty textDocument/definition"]);
    repeats.push_back(r.stats["repeat textDocument/definition"]);
    syms.push_back(r.stats["request textDocument/documentSymbol"]);
    sym_empty.push_back(r.stats["empty textDocument/documentSymbol"]);
    sym_repeats.push_back(r.stats["repeat textDocument/documentSymbol"]);
    opens.push_back(r.stats["notify textDocument/didOpen"]);
    diags.push_back(r.stats["server-notify textDocument/publishDiagnostics"]);
    std::printf(
        "  run %d: Init %.2f s, Prepare %.2f s, tsc --noEmit %.2f s (CPU %.2f s), ratio %.2f; "
        "incidents %ld; "
        "definition %ld (empty %ld, repeated %ld), documentSymbol %ld (empty %ld, repeated %ld); "
        "CPU provider %.2f s / server tree %.2f s (%d processes); RSS provider %.0f MiB / "
        "server tree %.0f MiB\n",
        run + 1, r.init_s, r.prepare_s, r.tsc_s, r.tsc_cpu, r.prepare_s / r.tsc_s, r.incident_total,
        r.stats["request textDocument/definition"], r.stats["empty textDocument/definition"],
        r.stats["repeat textDocument/definition"], r.stats["request textDocument/documentSymbol"],
        r.stats["empty textDocument/documentSymbol"], r.stats["repeat textDocument/documentSymbol"],
        r.provider_cpu, r.server_cpu, r.server_procs, r.provider_rss, r.server_rss);
    std::printf(
        "    didOpen %ld, publishDiagnostics %ld; server tree CPU / tsc CPU %.2f; load %s\n",
        r.stats["notify textDocument/didOpen"],
        r.stats["server-notify textDocument/publishDiagnostics"],
        r.tsc_cpu > 0 ? r.server_cpu / r.tsc_cpu : 0.0, bench::LoadAverage().c_str());
    // Positions past the end of their line and what the server answered in
    // error, each kind by its text: a position the server cannot place fails
    // its request (an internal error with a stack trace) and loses the use.
    long past = 0, errors = 0, error_logs = 0;
    for (const auto& [k, n] : r.stats) {
      if (k.rfind("past-line-end ", 0) == 0) past += n;
      if (k.rfind("error ", 0) == 0) errors += n;
      if (k.rfind("server-error-log ", 0) == 0) error_logs += n;
    }
    std::printf(
        "    positions sent past the end of their line %ld; error answers %ld; server error log "
        "records %ld\n",
        past, errors, error_logs);
    for (const auto& [k, n] : r.stats) {
      if (k.rfind("past-line-end ", 0) == 0 || k.rfind("error-message ", 0) == 0 ||
          k.rfind("server-error-log ", 0) == 0) {
        std::printf("      %s: %ld\n", k.c_str(), n);
      }
    }
    pasts.push_back(static_cast<double>(past));
    errs.push_back(static_cast<double>(errors + error_logs));
    if (!f.tsserver_log.empty()) PrintTsserverLog(ReadTsserverLogs(f.tsserver_log));
    std::fflush(stdout);
    if (run == 0) first = r;
  }
  if (!f.incidents_out.empty()) {
    std::ofstream out(f.incidents_out);
    for (const auto& [name, keys] : first.incidents) {
      for (const auto& k : keys) out << name << " " << k << "\n";
    }
  }
  double cpu_share = 100 * bench::Median(pcpu) / bench::Median(scpu);
  double rss_share = 100 * bench::Median(prss) / bench::Median(srss);
  std::printf(
      "RESULT %s init_s=%.2f prepare_s=%.2f tsc_s=%.2f tsc_cpu_s=%.2f ratio=%.2f incidents=%ld "
      "definition_requests=%.0f definition_empty=%.0f definition_repeats=%.0f "
      "documentSymbol_requests=%.0f documentSymbol_empty=%.0f documentSymbol_repeats=%.0f "
      "didOpen=%.0f publishDiagnostics=%.0f "
      "provider_cpu_s=%.2f server_cpu_s=%.2f cpu_pct=%.1f server_cpu_per_tsc_cpu=%.2f "
      "provider_rss_mib=%.0f server_rss_mib=%.0f rss_pct=%.1f past_line_end=%.0f "
      "server_errors=%.0f runs=%d load=%s\n",
      kind.c_str(), bench::Median(init), bench::Median(prepare), bench::Median(tscs),
      bench::Median(tcpu), bench::Median(ratio), first.incident_total, bench::Median(defs),
      bench::Median(empties), bench::Median(repeats), bench::Median(syms), bench::Median(sym_empty),
      bench::Median(sym_repeats), bench::Median(opens), bench::Median(diags), bench::Median(pcpu),
      bench::Median(scpu), cpu_share, bench::Median(scpu) / std::max(1e-9, bench::Median(tcpu)),
      bench::Median(prss), bench::Median(srss), rss_share,
      *std::max_element(pasts.begin(), pasts.end()), *std::max_element(errs.begin(), errs.end()),
      f.runs, bench::LoadAverage().c_str());
  std::fflush(stdout);
  if (f.references) return References(f, src, first);
  return 0;
}
