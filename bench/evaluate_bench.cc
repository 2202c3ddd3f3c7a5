// Micro benchmark of the "referenced" evaluation over a synthetic cache: a
// Node.js client with no language server behind it, its cache filled with
// 100 pairs in each of 200 files of a temporary project, evaluated with a
// pattern that matches a few pairs, one that matches all, and that one limited
// to one file. Each case also runs one pass of a precompiled RE2 over the same
// names, the floor any evaluation has to pay, reported as a counter.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/service_client.h"
#include "progress/progress.h"
#include "test_support/rpc/no_server.h"

namespace {

namespace bsc = base_service_client;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFiles = 200;
constexpr int kPairsPerFile = 100;

using test_support::NoServer;

protocol::WorkspaceSymbol Sym(const std::string& name, const std::string& uri, uint32_t line,
                              uint32_t start) {
  protocol::WorkspaceSymbol s;
  s.Name = name;
  protocol::Location loc;
  loc.URI = uri;
  loc.Range = {{line, start}, {line, start + static_cast<uint32_t>(name.size())}};
  s.Location.Value = loc;
  return s;
}

// One project, one client and one filled cache for the whole process.
struct Fixture {
  Fixture() {
    root = fs::temp_directory_path() / ("qf-evaluate-bench-" + std::to_string(::getpid()));
    for (int f = 0; f < kFiles; ++f) {
      fs::path p = root / "src" / ("file_" + std::to_string(f) + ".ts");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x\n";
    }
    hub = progress::New().value;
    provider::InitConfig c;
    c.Location = root.string();
    c.RPC = std::make_shared<NoServer>();
    c.Initialized = true;
    c.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "nodejs"}};
    quillfern::NodeServiceClientBuilder b;
    b.Progress = hub;
    auto r = b.Init(base::Context::Background(), base::Logger(), c);
    if (!r.ok()) {
      std::fprintf(stderr, "evaluate_bench: %s\n", r.err.Message().c_str());
      std::exit(1);
    }
    client = std::dynamic_pointer_cast<quillfern::NodeServiceClient>(r.value);
    std::string def = base::PathToFileURI((root / "src" / "file_0.ts").string());
    long n = 0;
    for (int f = 0; f < kFiles; ++f) {
      std::string uri =
          base::PathToFileURI((root / "src" / ("file_" + std::to_string(f) + ".ts")).string());
      if (f == 0) first_file = (root / "src" / "file_0.ts").string();
      std::vector<bsc::WorkspaceSymbolDefinitionsPair> pairs;
      for (int k = 0; k < kPairsPerFile; ++k, ++n) {
        std::string name = n % 1000 == 7 ? "symRareTarget" : "symName" + std::to_string(n % 997);
        names.push_back(name);
        pairs.push_back({Sym(name, uri, static_cast<uint32_t>(k), 2), {Sym(name, def, 0, 16)}});
      }
      client->GetLSPServiceClientBase()->symbolCache()->SetWorkspaceSymbols(uri, std::move(pairs));
    }
  }
  ~Fixture() {
    client->Stop();
    hub->Stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string first_file;
  std::shared_ptr<progress::Progress> hub;
  std::shared_ptr<quillfern::NodeServiceClient> client;
  std::vector<std::string> names;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::string& pattern, bool one_file) {
  Fixture& f = F();
  std::string doc = "referenced:\n  pattern: \"" + pattern + "\"\n";
  if (one_file) doc += "filepaths:\n  - \"" + f.first_file + "\"\n";
  size_t incidents = 0;
  for (auto _ : state) {
    auto r = f.client->Evaluate(base::Context::Background(), "referenced", doc);
    if (!r.ok()) {
      state.SkipWithError(r.err.Message().c_str());
      return;
    }
    incidents = r.value.Incidents.size();
  }
  // The floor: one pass of a precompiled expression over the cached names.
  RE2 re("(?i:" + pattern + ")");
  auto start = std::chrono::steady_clock::now();
  size_t matched = 0;
  for (const auto& n : f.names) matched += RE2::PartialMatch(n, re);
  double re2_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["incidents"] = static_cast<double>(incidents);
  state.counters["re2_pass_ms"] = re2_s * 1000;
  state.counters["pairs"] = static_cast<double>(f.names.size());
  benchmark::DoNotOptimize(matched);
}

void BM_EvaluateRare(benchmark::State& state) { Run(state, "symRareTarget.*", false); }
void BM_EvaluateAll(benchmark::State& state) { Run(state, "sym.*", false); }
void BM_EvaluateAllOneFile(benchmark::State& state) { Run(state, "sym.*", true); }
BENCHMARK(BM_EvaluateRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateAllOneFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
