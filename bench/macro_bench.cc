// Macro benchmarks of the provider program, driven over gRPC as an engine
// drives it, each next to the best single tool for the same step, measured in
// the same run:
//
//   scan      Prepare over 20,000 generated files with conditions that match
//             nothing (an instant fake language server), against
//             `rg -j2 -w` with the same names over the same files.
//   evaluate  Evaluate over 194,450 cached pairs (a regex matching 42, one
//             matching all, that one limited to one file), against one pass of
//             a precompiled RE2 over the cached names; the program's resident
//             memory before and after the large Evaluate. The one matching
//             all is also set against the least any gRPC program pays for
//             that answer: one protobuf serialization of it, plus the same
//             bytes sent by a bare gRPC server that holds them serialized
//             already (this program, started with -socket).
//
// Runs alternate provider and anchor, the ratio is taken pair by pair, and the
// medians are printed. Nothing here judges a figure: it prints them.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc.h"
#include "bench/provider_harness.h"
#include "bench/trees.h"

namespace {

namespace fs = std::filesystem;

struct Flags {
  std::string mode;
  std::string provider;
  std::string fake;
  std::string data = "/tmp/quillfern-bench";
  int runs = 5;
  int conditions = 20;
  int startup_delay_ms = 0;
  bool quick = false;
  std::vector<std::string> provider_flags;
  std::string cases;  // evaluate: comma-separated subset of rare,all,one-file; empty: all
};

void Usage() {
  std::fprintf(stderr,
               "usage: macro_bench scan|evaluate --provider PATH --fake PATH [--data DIR]\n"
               "         [--runs N] [--conditions N] [--startup-delay-ms N] [--quick]\n"
               "         [--provider-flag FLAG]... [--cases rare,all,one-file]\n");
}

bool ParseFlags(int argc, char** argv, Flags* f) {
  if (argc < 2) return false;
  f->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--provider") {
      if (!value(&f->provider)) return false;
    } else if (a == "--fake") {
      if (!value(&f->fake)) return false;
    } else if (a == "--data") {
      if (!value(&f->data)) return false;
    } else if (a == "--runs" && value(&v)) {
      f->runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--conditions" && value(&v)) {
      f->conditions = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--startup-delay-ms" && value(&v)) {
      f->startup_delay_ms = std::atoi(v.c_str());
    } else if (a == "--provider-flag" && value(&v)) {
      f->provider_flags.push_back(v);
    } else if (a == "--cases" && value(&v)) {
      f->cases = "," + v + ",";
    } else if (a == "--quick") {
      f->quick = true;
    } else {
      return false;
    }
  }
  return !f->provider.empty() && !f->fake.empty();
}

std::string ProviderConfig(const Flags& f, const std::string& definition_mode) {
  return std::string("{\"lspServerName\":\"nodejs\",\"lspServerPath\":\"") +
         fs::absolute(f.fake).string() + "\",\"lspServerArgs\":[\"--definition=" + definition_mode +
         "\"],\"lspServerStartupDelay\":" + std::to_string(f.startup_delay_ms) + "}";
}

// A private directory for one provider process (socket and log).
std::string WorkDir(const Flags& f, const std::string& name) {
  std::string dir = f.data + "/work/" + name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// The anchor server: answers every Evaluate with the bytes of one answer,
// serialized before the first call, and does nothing else.
class BareEvaluate : public provider::pb::ProviderService::WithRawCallbackMethod_Evaluate<
                         provider::pb::ProviderService::Service> {
 public:
  explicit BareEvaluate(const std::string& bytes) : slice_(bytes) {}
  grpc::ServerUnaryReactor* Evaluate(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                     grpc::ByteBuffer* response) override {
    *response = grpc::ByteBuffer(&slice_, 1);  // shares the slice, copies nothing
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

 private:
  grpc::Slice slice_;
};

// macro_bench -socket PATH --answer FILE: serves FILE's bytes as the answer
// to every Evaluate until it is terminated.
int ServeBare(int argc, char** argv) {
  if (argc != 5 || std::string(argv[3]) != "--answer") {
    Usage();
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "bare server: cannot read %s\n", argv[4]);
    return 1;
  }
  BareEvaluate service(bytes.str());
  grpc::ServerBuilder builder;
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.AddListeningPort(std::string("unix:") + argv[2], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bare server: cannot serve on %s\n", argv[2]);
    return 1;
  }
  server->Wait();  // ends with the process (SIGTERM)
  return 0;
}

// The "all" answer served by a bare server plus one serialization of it:
// prints one line per run and returns the medians (wall, CPU) through out
// parameters; false when the anchor could not run.
bool BareAnchor(const Flags& f, const provider::pb::EvaluateResponse& answer,
                const std::string& condition, std::vector<double>* wall, std::vector<double>* cpu) {
  const std::string dir = WorkDir(f, "bare");
  const std::string file = dir + "/answer.bin";
  std::string bytes;
  if (!answer.SerializeToString(&bytes)) return false;
  std::ofstream(file, std::ios::binary) << bytes;
  std::string self(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return false;
  self.resize(static_cast<size_t>(n));
  bench::ProviderHarness bare;
  if (!bare.Start(self, dir, {"--answer", file})) {
    std::fprintf(stderr, "evaluate: bare server: %s\n", bare.last_error().c_str());
    return false;
  }
  for (int run = 0; run < f.runs; ++run) {
    // One native serialization, as any server must do once for this answer.
    std::string again;
    const double ser_cpu0 = bench::ThreadCPUSeconds();
    const auto ser_start = std::chrono::steady_clock::now();
    answer.SerializeToString(&again);
    const double ser_s = bench::Seconds(std::chrono::steady_clock::now() - ser_start);
    const double ser_cpu = bench::ThreadCPUSeconds() - ser_cpu0;
    const double cpu0 = bench::ProcessUsage(bare.pid()).cpu_seconds;
    bench::EvaluateOutcome out = bare.Evaluate(condition);
    const double send_cpu = bench::ProcessUsage(bare.pid()).cpu_seconds - cpu0;
    if (!out.ok || out.incidents != answer.response().incidentcontexts_size()) {
      std::fprintf(stderr, "evaluate: bare server answered %ld incidents (%s)\n", out.incidents,
                   out.error.c_str());
      return false;
    }
    wall->push_back(out.seconds + ser_s);
    cpu->push_back(send_cpu + ser_cpu);
    std::printf(
        "  all, bare server run %d: %.3f s (server CPU %.3f s) + one serialization %.3f s (CPU "
        "%.3f s) of %zu bytes\n",
        run + 1, out.seconds, send_cpu, ser_s, ser_cpu, again.size());
    std::fflush(stdout);
  }
  return true;
}

int Scan(const Flags& f) {
  const std::string tree = f.data + "/scan-tree";
  if (!bench::EnsureScanTree(tree)) {
    std::fprintf(stderr, "scan: cannot write %s\n", tree.c_str());
    return 1;
  }
  const std::string root = fs::absolute(tree).lexically_normal().string();
  std::vector<std::string> names = bench::ScanNames(f.conditions);
  std::vector<std::string> conditions;
  std::vector<std::string> rg = {"rg", "-j2", "-w", "-q"};
  for (const auto& n : names) {
    conditions.push_back(bench::ReferencedCondition(n));
    rg.push_back("-e");
    rg.push_back(n);
  }
  rg.push_back(root);
  std::printf("scan: %d files, %d condition(s) matching nothing; load %s\n", bench::kScanFiles,
              f.conditions, bench::LoadAverage().c_str());
  std::vector<double> prepare, anchor, ratio, cpu, rg_cpu, cpu_ratio;
  for (int run = 0; run < f.runs; ++run) {
    bench::ProviderHarness h;
    double init_s = 0, prep_s = 0;
    if (!h.Start(f.provider, WorkDir(f, "scan"), f.provider_flags) ||
        !h.Init(root, ProviderConfig(f, "none"), &init_s)) {
      std::fprintf(stderr, "scan: %s\n", h.last_error().c_str());
      return 1;
    }
    double cpu0 = bench::ProcessUsage(h.pid()).cpu_seconds;
    if (!h.Prepare(conditions, &prep_s)) {
      std::fprintf(stderr, "scan: %s\n", h.last_error().c_str());
      return 1;
    }
    double prep_cpu = bench::ProcessUsage(h.pid()).cpu_seconds - cpu0;
    h.Shutdown();
    double rg_cpu_s = 0;
    auto start = std::chrono::steady_clock::now();
    int rc = bench::RunCommand(rg, "/dev/null", "", &rg_cpu_s);
    double rg_s = bench::Seconds(std::chrono::steady_clock::now() - start);
    if (rc != 1) {
      // rg answers 1 when nothing matched; anything else means the anchor is off.
      std::fprintf(stderr, "scan: rg exited %d (expected 1: no match)\n", rc);
      return 1;
    }
    prepare.push_back(prep_s);
    anchor.push_back(rg_s);
    ratio.push_back(prep_s / rg_s);
    cpu.push_back(prep_cpu);
    rg_cpu.push_back(rg_cpu_s);
    cpu_ratio.push_back(prep_cpu / std::max(rg_cpu_s, 1e-3));
    std::printf(
        "  run %d: Prepare %.3f s (CPU %.2f s; Init %.2f s), rg %.3f s (CPU %.2f s), ratio %.2f "
        "(CPU %.2f)\n",
        run + 1, prep_s, prep_cpu, init_s, rg_s, rg_cpu_s, prep_s / rg_s, cpu_ratio.back());
    std::fflush(stdout);
  }
  std::printf(
      "RESULT scan conditions=%d prepare_s=%.3f rg_s=%.3f ratio=%.2f prepare_cpu_s=%.2f "
      "rg_cpu_s=%.2f cpu_ratio=%.2f runs=%d load=%s\n",
      f.conditions, bench::Median(prepare), bench::Median(anchor), bench::Median(ratio),
      bench::Median(cpu), bench::Median(rg_cpu), bench::Median(cpu_ratio), f.runs,
      bench::LoadAverage().c_str());
  return 0;
}

// One pass of a precompiled expression over every cached name; returns the
// seconds and the number of names matched.
double RE2Pass(const RE2& re, const std::vector<std::string>& names, long* matched) {
  auto start = std::chrono::steady_clock::now();
  long n = 0;
  for (const auto& name : names) n += RE2::PartialMatch(name, re);
  *matched = n;
  return bench::Seconds(std::chrono::steady_clock::now() - start);
}

int Evaluate(const Flags& f) {
  const std::string tree = f.data + "/eval-tree";
  if (!bench::EnsureEvalTree(tree)) {
    std::fprintf(stderr, "evaluate: cannot write %s\n", tree.c_str());
    return 1;
  }
  const std::string root = fs::absolute(tree).lexically_normal().string();
  const std::vector<std::string> names = bench::EvalNames();
  std::printf("evaluate: %ld cached pairs expected; load %s\n", bench::kEvalPairs,
              bench::LoadAverage().c_str());

  bench::ProviderHarness h;
  double init_s = 0, prep_s = 0;
  if (!h.Start(f.provider, WorkDir(f, "evaluate"), f.provider_flags) ||
      !h.Init(root, ProviderConfig(f, "self"), &init_s) ||
      !h.Prepare({bench::ReferencedCondition("sym[A-Z][A-Za-z0-9]*")}, &prep_s)) {
    std::fprintf(stderr, "evaluate: %s\n", h.last_error().c_str());
    return 1;
  }
  bench::Usage before = bench::ProcessUsage(h.pid());
  std::printf("  Prepare filling the cache: %.2f s; provider RSS %.0f MiB\n", prep_s,
              before.rss_mib);

  struct Case {
    const char* name;
    std::string condition;
    std::string pattern;
    long expected;
  };
  const std::vector<Case> cases = {
      {"rare", bench::ReferencedCondition("symRareTarget.*"), "symRareTarget.*",
       bench::kEvalRarePairs},
      {"all", bench::ReferencedCondition("sym.*"), "sym.*", bench::kEvalPairs},
      {"one-file", bench::ReferencedCondition("sym.*", {bench::EvalFirstFile(tree)}), "sym.*",
       bench::kEvalFirstFilePairs},
  };
  double rss_after_all = -1;
  int status = 0;
  const bool want_all = f.cases.empty() || f.cases.find(",all,") != std::string::npos;
  provider::pb::EvaluateResponse allAnswer;
  std::vector<double> allEval, allCpu;
  for (const auto& c : cases) {
    // A subset (for a profile of one case) skips the others.
    if (!f.cases.empty() && f.cases.find("," + std::string(c.name) + ",") == std::string::npos) {
      continue;
    }
    RE2 re("(?i:" + c.pattern + ")");
    std::vector<double> eval, anchor, ratio, cpu, cpu_ratio;
    std::string note;
    long incidents = -1;
    for (int run = 0; run < f.runs; ++run) {
      double cpu0 = bench::ProcessUsage(h.pid()).cpu_seconds;
      const bool all = std::string(c.name) == "all";
      bench::EvaluateOutcome out =
          h.Evaluate(c.condition, false, all && run == 0 ? &allAnswer : nullptr);
      double eval_cpu = bench::ProcessUsage(h.pid()).cpu_seconds - cpu0;
      if (!out.ok || !out.successful) note = out.error;
      incidents = out.incidents;
      if (std::string(c.name) == "all" && rss_after_all < 0) {
        // The footprint an engine's next call finds: a program may hand the
        // memory of a sent answer back a moment after the call has ended.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_after_all = bench::ProcessUsage(h.pid()).rss_mib;
      }
      long matched = 0;
      double re_cpu0 = bench::ThreadCPUSeconds();
      double re_s = RE2Pass(re, names, &matched);
      double re_cpu = bench::ThreadCPUSeconds() - re_cpu0;
      if (matched != c.expected && std::string(c.name) != "one-file") {
        std::fprintf(stderr, "evaluate: RE2 pass matched %ld names, expected %ld\n", matched,
                     c.expected);
        status = 1;
      }
      if (all) {
        allEval.push_back(out.seconds);
        allCpu.push_back(eval_cpu);
      }
      eval.push_back(out.seconds);
      anchor.push_back(re_s);
      ratio.push_back(out.seconds / re_s);
      cpu.push_back(eval_cpu);
      cpu_ratio.push_back(eval_cpu / std::max(re_cpu, 1e-4));
      std::printf(
          "  %s run %d: Evaluate %.3f s (provider CPU %.3f s; %ld incidents%s%s), RE2 pass %.4f s "
          "(CPU %.4f s), ratio %.1f (CPU %.1f)\n",
          c.name, run + 1, out.seconds, eval_cpu, out.incidents, note.empty() ? "" : "; ",
          note.substr(0, 120).c_str(), re_s, re_cpu, out.seconds / re_s, cpu_ratio.back());
      std::fflush(stdout);
    }
    if (note.empty() && incidents != c.expected) {
      std::fprintf(stderr, "evaluate: %s gave %ld incidents, expected %ld\n", c.name, incidents,
                   c.expected);
      status = 1;
    }
    std::printf(
        "RESULT evaluate case=%s incidents=%ld expected=%ld evaluate_s=%.4f re2_s=%.5f "
        "ratio=%.1f evaluate_cpu_s=%.3f cpu_ratio=%.1f runs=%d%s%s\n",
        c.name, incidents, c.expected, bench::Median(eval), bench::Median(anchor),
        bench::Median(ratio), bench::Median(cpu), bench::Median(cpu_ratio), f.runs,
        note.empty() ? "" : " error=", note.empty() ? "" : note.substr(0, 80).c_str());
  }
  bench::Usage end = bench::ProcessUsage(h.pid());
  // Taken after the provider's own figures, so its memory reads are not
  // disturbed; the provider sits idle meanwhile.
  std::vector<double> bareWall, bareCpu;
  if (!want_all) {
    h.Shutdown();
    return status;
  }
  if (allAnswer.response().incidentcontexts_size() > 0 &&
      BareAnchor(f, allAnswer, cases[1].condition, &bareWall, &bareCpu)) {
    const double w = bench::Median(bareWall), c = bench::Median(bareCpu);
    std::printf(
        "RESULT evaluate case=all-vs-bare-grpc evaluate_s=%.3f bare_plus_serialize_s=%.3f "
        "ratio=%.2f evaluate_cpu_s=%.3f bare_plus_serialize_cpu_s=%.3f cpu_ratio=%.2f runs=%d "
        "load=%s\n",
        bench::Median(allEval), w, bench::Median(allEval) / w, bench::Median(allCpu), c,
        bench::Median(allCpu) / std::max(c, 1e-4), f.runs, bench::LoadAverage().c_str());
  } else {
    std::fprintf(stderr, "evaluate: no bare-server anchor for the large answer\n");
    status = 1;
  }
  std::printf(
      "RESULT memory rss_before_mib=%.0f rss_after_large_evaluate_mib=%.0f ratio=%.2f "
      "rss_end_mib=%.0f peak_mib=%.0f\n",
      before.rss_mib, rss_after_all, rss_after_all / before.rss_mib, end.rss_mib, end.hwm_mib);
  h.Shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-socket") return ServeBare(argc, argv);
  Flags f;
  if (!ParseFlags(argc, argv, &f)) {
    Usage();
    return 2;
  }
  if (f.quick) f.runs = 1;
  if (f.mode == "scan") return Scan(f);
  if (f.mode == "evaluate") return Evaluate(f);
  Usage();
  return 2;
}
