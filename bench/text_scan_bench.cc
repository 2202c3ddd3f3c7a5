// Micro benchmark of the text scan: the Node.js line matcher over the
// lines of generated source files, with 1 and with 20 referenced conditions
// whose names occur nowhere (the common case: most lines hold no use), and with
// one condition whose name occurs on about one line in ten.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/logger.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

namespace {

const char* const kWords[] = {"value",  "item",  "count", "result", "handle", "request",
                              "buffer", "node",  "list",  "index",  "state",  "config",
                              "event",  "token", "parse", "render", "update", "build"};

std::vector<std::string> Lines(size_t n, const std::string& planted = "") {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> w(0, sizeof(kWords) / sizeof(kWords[0]) - 1);
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    std::string l = "  const " + std::string(kWords[w(rng)]) + "Value = " + kWords[w(rng)] +
                    "Item(" + kWords[w(rng)] + "Count, 42); // " + kWords[w(rng)];
    if (!planted.empty() && i % 10 == 3) l += " " + planted + "(x);";
    lines.push_back(std::move(l));
  }
  return lines;
}

std::vector<provider::ConditionsByCap> Conditions(int count, const std::string& first = "") {
  provider::ConditionsByCap c;
  c.Cap = "referenced";
  for (int i = 0; i < count; ++i) {
    std::string name = (i == 0 && !first.empty())
                           ? first
                           : std::string(kWords[i % 18]) + "Pending" + std::to_string(i);
    c.Conditions.push_back("referenced:\n  pattern: " + name + "\n");
  }
  return {c};
}

void Scan(benchmark::State& state, const std::vector<std::string>& lines,
          const std::vector<provider::ConditionsByCap>& conds) {
  // Compiled once, as Prepare does; each line is searched as discovery does.
  const quillfern::nodejsLineMatcher matcher(base::Logger(), conds);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  std::vector<base_service_client::TextMatch> found;
  for (auto _ : state) {
    found.clear();
    for (const auto& l : lines) matcher.Find(l, &found);
    benchmark::DoNotOptimize(found.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}

void BM_TextScanNoMatch(benchmark::State& state) {
  static const auto lines = Lines(2000);
  Scan(state, lines, Conditions(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TextScanNoMatch)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_TextScanSomeMatches(benchmark::State& state) {
  static const auto lines = Lines(2000, "subscribeTo");
  Scan(state, lines, Conditions(static_cast<int>(state.range(0)), "subscribeTo"));
}
BENCHMARK(BM_TextScanSomeMatches)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
