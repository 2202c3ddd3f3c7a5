// Soak test of the provider program: hours (or, in CI, a minute) of the load
// an engine puts on it, with faults and bad input, checked for what must hold.
//
// One provider process on loopback TCP serves, at the same time:
//   - real clients: the pinned language server on a fresh copy of a small
//     TypeScript project, in a loop of Init, progress stream, Prepare,
//     concurrent Evaluates, an edit told through NotifyFileChanges, Stop;
//   - fake clients: the same loop against an instant fake language server
//     (and, for one fault, a scripted one), half of their cycles with a fault:
//     the language server killed during Prepare or Evaluate, a request never
//     answered, Init, Prepare, Evaluate or NotifyFileChanges abandoned by a
//     deadline or cancelled at a moment drawn around the call's usual length;
//   - a stream of bad input: unknown client IDs, bad conditions, alias-heavy
//     YAML, requests above the size limit, random protobuf bytes and raw
//     garbage on the TCP port.
//
// Checked: every successful evaluation answers exactly what a healthy run
// answers (a smaller answer counts as a partial success, any other as wrong);
// every bad input gets its error and the provider stays up; once every client
// has stopped, and the provider's unclaimed-client timeout (short here) has
// passed, no client is left (no language server, no temporary directory, no
// client's threads above the count after warm-up), with no allowance for an
// Init whose answer crossed the soak's own cancel: the timeout stops those;
// the provider's resident memory at the end is within --rss-slack-mib of its
// value after warm-up. The exit status is 0 only when all of that held.
//
// Every cycle draws its fault and timings from its own seed, derived from
// --seed, the client and the cycle number, and printed with the fault; one
// cycle can be run again alone with --replay KIND:SEED.
#include <arpa/inet.h>
#include <dirent.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc.h"
#include "provider/internal/grpc/library.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = provider::pb;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- options ----

struct Options {
  std::string program;       // the provider program
  std::string fake_lsp;      // the instant fake language server
  std::string scripted_lsp;  // the scripted fake language server
  std::string real_lsp;      // the real language server; empty: no real clients
  std::string work = "/tmp/quillfern-soak";
  int seconds = 60;
  uint64_t seed = 1;
  int real_clients = 1;
  int fake_clients = 4;
  double rss_slack_mib = 30;
  // The provider's -unclaimed-client-timeout, in seconds: short, so that a
  // client of an Init whose answer crossed its cancel is stopped within the run.
  int unclaimed_client_timeout = 5;
  std::string replay;  // KIND:SEED
  bool verbose = false;
};

const char* kUsage =
    "usage: quillfern_soak --program PATH --fake-lsp PATH --scripted-lsp PATH\n"
    "         [--real-lsp PATH] [--seconds N] [--seed N] [--real-clients N]\n"
    "         [--fake-clients N] [--rss-slack-mib N] [--unclaimed-client-timeout N]\n"
    "         [--work DIR] [--replay KIND:SEED] [--verbose]\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (!value(&v)) return false;
    try {
      if (a == "--program") {
        o->program = v;
      } else if (a == "--fake-lsp") {
        o->fake_lsp = v;
      } else if (a == "--scripted-lsp") {
        o->scripted_lsp = v;
      } else if (a == "--real-lsp") {
        o->real_lsp = v;
      } else if (a == "--work") {
        o->work = v;
      } else if (a == "--seconds") {
        o->seconds = std::stoi(v);
      } else if (a == "--seed") {
        o->seed = std::stoull(v);
      } else if (a == "--real-clients") {
        o->real_clients = std::stoi(v);
      } else if (a == "--fake-clients") {
        o->fake_clients = std::stoi(v);
      } else if (a == "--rss-slack-mib") {
        o->rss_slack_mib = std::stod(v);
      } else if (a == "--unclaimed-client-timeout") {
        o->unclaimed_client_timeout = std::stoi(v);
      } else if (a == "--replay") {
        o->replay = v;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  if (o->real_lsp.empty()) o->real_clients = 0;
  if (o->unclaimed_client_timeout < 1) return false;  // the end of the run waits it out
  return !o->program.empty() && !o->fake_lsp.empty() && !o->scripted_lsp.empty();
}

// ---- small helpers ----

uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t x = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

std::string FileURI(const std::string& path) { return "file://" + path; }

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadCmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of the file at path that hold text.
long CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Processes whose parent is pid.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || p <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The private temporary directories pid made for its clients
// ("<prefix>-ls-<pid>-XXXXXX" and "<prefix>-ws-<pid>-XXXXXX" in $TMPDIR or
// /tmp); each client's go with its Stop.
int ClientTempDirs(pid_t pid) {
  const char* t = std::getenv("TMPDIR");
  std::string base = t && *t ? t : "/tmp";
  const std::string ls = "-ls-" + std::to_string(pid) + "-";
  const std::string ws = "-ws-" + std::to_string(pid) + "-";
  int n = 0;
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.find(ls) != std::string::npos || name.find(ws) != std::string::npos) ++n;
    }
    ::closedir(d);
  }
  return n;
}

struct Sample {
  double rss_mib = 0;
  int threads = 0;
  int fds = 0;
  int children = 0;
  int temp_dirs = 0;
};

Sample Take(pid_t pid) {
  Sample s;
  s.rss_mib = bench::ProcessUsage(pid).rss_mib;
  s.threads = CountEntries("/proc/" + std::to_string(pid) + "/task");
  s.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  s.children = static_cast<int>(Children(pid).size());
  s.temp_dirs = ClientTempDirs(pid);
  return s;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- the figures ----

struct Counters {
  std::atomic<long> calls{0}, cycles{0}, inits{0}, evaluates{0}, faults{0}, bad_inputs{0};
  std::atomic<long> bad_input_mishandled{0}, wrong_answers{0}, partial_successes{0};
  std::atomic<long> unexpected{0}, progress_events{0};
  // Init faults drawn for a moment after Init had already answered: the
  // client was built and used as in a healthy cycle (a client the fault did
  // cut short must leave nothing, which the clients-left figures check).
  std::atomic<long> init_faults_too_late{0};
  // Empty answers of clients whose abandoned Prepare never reached them.
  std::atomic<long> unprepared{0};
  // Prepares and evaluations that answered "preparation incomplete": a
  // request went unanswered within its limit (the machine was too loaded),
  // and the answer said so instead of leaving the file's uses out.
  std::atomic<long> told_incomplete{0};
  void Reset() {
    for (std::atomic<long>* c :
         {&calls, &cycles, &inits, &evaluates, &faults, &bad_inputs, &bad_input_mishandled,
          &wrong_answers, &partial_successes, &unexpected, &progress_events, &init_faults_too_late,
          &unprepared, &told_incomplete}) {
      *c = 0;
    }
  }
};

// What a Prepare or evaluation answers when a file's requests went unanswered.
bool ToldIncomplete(const std::string& error) {
  return error.rfind("preparation incomplete: ", 0) == 0;
}

std::mutex g_print_mu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- the projects ----

// The kinds of client. A real client's project is TypeScript the real server
// resolves; a fake client's project is matched by the instant fake server,
// which makes every text match a symbol defined where it stands.
enum class Kind { Real, Fake, Scripted };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Real:
      return "real";
    case Kind::Fake:
      return "fake";
    case Kind::Scripted:
      return "scripted";
  }
  return "?";
}

constexpr int kProjectFiles = 12;

void WriteProject(Kind kind, const std::string& dir) {
  if (kind == Kind::Real) {
    WriteFile(dir + "/tsconfig.json",
              "{\"compilerOptions\": {\"strict\": true, \"target\": \"es2020\"}}\n");
    WriteFile(dir + "/src/lib.ts",
              "export function makeWidget(n: number): number {\n  return n * 2;\n}\n");
    for (int i = 0; i < kProjectFiles; ++i) {
      std::string text = "import { makeWidget } from './lib';\n";
      for (int k = 0; k <= i % 3; ++k)
        text +=
            "export const v" + std::to_string(k) + " = makeWidget(" + std::to_string(k) + ");\n";
      WriteFile(dir + "/src/use" + std::to_string(i) + ".ts", text);
    }
    return;
  }
  for (int i = 0; i < kProjectFiles; ++i) {
    std::string text = "// file " + std::to_string(i) + "\n";
    for (int k = 0; k <= i % 3; ++k) text += "widget(" + std::to_string(k) + ");\n";
    text += "other(1);\n";
    WriteFile(dir + "/src/f" + std::to_string(i) + ".ts", text);
  }
}

// The edit of a cycle: one more use in the first file.
void EditProject(Kind kind, const std::string& dir, std::string* path) {
  if (kind == Kind::Real) {
    *path = dir + "/src/use0.ts";
    std::ofstream(*path, std::ios::app) << "export const edited = makeWidget(7);\n";
  } else {
    *path = dir + "/src/f0.ts";
    std::ofstream(*path, std::ios::app) << "widget(7);\n";
  }
}

std::string Condition(Kind kind) {
  return kind == Kind::Real ? "referenced:\n  pattern: makeWidget\n"
                            : "referenced:\n  pattern: widget\n";
}

// ---- faults ----

enum class Fault {
  None,
  AbandonInit,
  CancelInit,
  AbandonPrepare,
  CancelPrepare,
  AbandonEvaluate,
  AbandonNotify,
  KillDuringPrepare,
  KillDuringEvaluate,
  UnansweredRequest,
};

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::AbandonInit:
      return "init-deadline";
    case Fault::CancelInit:
      return "init-cancel";
    case Fault::AbandonPrepare:
      return "prepare-deadline";
    case Fault::CancelPrepare:
      return "prepare-cancel";
    case Fault::AbandonEvaluate:
      return "evaluate-deadline";
    case Fault::AbandonNotify:
      return "notify-deadline";
    case Fault::KillDuringPrepare:
      return "kill-during-prepare";
    case Fault::KillDuringEvaluate:
      return "kill-during-evaluate";
    case Fault::UnansweredRequest:
      return "unanswered-request";
  }
  return "?";
}

// Typical call lengths of a kind, measured by its calibration cycle; faults
// strike at a moment drawn from 0 to 1.5 times these.
struct Timing {
  double init_ms = 50, prepare_ms = 50, evaluate_ms = 10, notify_ms = 5;
};

// What a healthy cycle of a kind answers: incidents before and after the edit.
struct Golden {
  long before = -1, after = -1;
};

// ---- one provider connection ----

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)) {}
  int Run();

 private:
  struct CycleResult {
    bool completed = false;  // reached Stop with every call answered
    long before = -1, after = -1;
    Timing timing;
  };

  bool StartProvider();
  std::string ProviderConfig(Kind kind, const std::string& project, const std::string& tag,
                             bool unanswered) const;
  CycleResult Cycle(Kind kind, Fault fault, uint64_t seed, const std::string& tag);
  void ClientLoop(Kind kind, int index, bool faulty);
  void BadInputLoop();
  bool BadInput(std::mt19937_64& rng, int64_t live_id, uint64_t seed);
  void Sampler();
  bool Healthy();
  pid_t ServerOf(const std::string& tag);
  void CheckAnswer(Kind kind, bool after_edit, long incidents, bool fault_may_change,
                   bool maybe_unprepared, const std::string& what);
  int Replay();
  void Stop(int64_t id);

  Options opt_;
  bench::Child provider_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::ProviderService::Stub> stub_;
  Counters n_;
  std::atomic<bool> stop_{false};
  std::mutex golden_mu_;
  std::map<Kind, Golden> golden_;
  std::map<Kind, Timing> timing_;
  std::mutex sample_mu_;
  Sample peak_;
  // Cycles whose Init this soak abandoned or cancelled and saw fail, so that a
  // language server left at the end can be told apart in the report.
  std::mutex struck_mu_;
  std::set<std::string> init_struck_tags_;
};

bool Soak::StartProvider() {
  port_ = FreePort();
  fs::create_directories(opt_.work);
  // Log level 4 keeps the info records that count the clients the
  // unclaimed-client timeout stopped.
  std::vector<std::string> argv = {opt_.program,
                                   "-port",
                                   std::to_string(port_),
                                   "-address",
                                   "127.0.0.1",
                                   "-log-level",
                                   opt_.verbose ? "5" : "4",
                                   "-unclaimed-client-timeout",
                                   std::to_string(opt_.unclaimed_client_timeout)};
  if (!provider_.Start(argv, opt_.work + "/provider.log")) return false;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials(), args);
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60))) {
    return false;
  }
  stub_ = pb::ProviderService::NewStub(channel_);
  return true;
}

std::string Soak::ProviderConfig(Kind kind, const std::string& project, const std::string& tag,
                                 bool unanswered) const {
  std::string server, args;
  if (kind == Kind::Real) {
    // Every answer from the full project, never from the syntax-only helper,
    // whose early answers depend on timing.
    server = opt_.real_lsp;
    args =
        "[\"--stdio\"], \"lspServerInitializationOptions\": "
        "\"{\\\"tsserver\\\":{\\\"useSyntaxServer\\\":\\\"never\\\"}}\"";
  } else if (kind == Kind::Fake) {
    // The stats path is only a tag: it names this cycle's server among the
    // provider's children.
    server = opt_.fake_lsp;
    args = "[\"--definition=self\", \"--stats\", \"" + opt_.work + "/stats-" + tag + ".txt\"]";
  } else {
    // Every definition points at the first use in the first file; with a
    // fault the first definition request is never answered.
    std::string script = opt_.work + "/script-" + tag + ".json";
    std::string rules = unanswered ? "{\"method\": \"textDocument/definition\", \"noReply\": true, "
                                     "\"times\": 1}, "
                                   : "";
    rules += "{\"method\": \"textDocument/definition\", \"result\": [{\"uri\": \"" +
             FileURI(project + "/src/f0.ts") +
             "\", \"range\": {\"start\": {\"line\": 1, \"character\": 0}, \"end\": "
             "{\"line\": 1, \"character\": 6}}}]}";
    WriteFile(script, "{\"rules\": [" + rules + "]}\n");
    server = opt_.scripted_lsp;
    args = "[\"--script\", \"" + script + "\"]";
  }
  return "{\"lspServerName\": \"nodejs\", \"lspServerPath\": \"" + server +
         "\", \"lspServerArgs\": " + args +
         ", \"lspServerStartupDelay\": 0, \"lspServerRequestTimeout\": " +
         (kind == Kind::Real ? "60000" : "1000") + "}";
}

pid_t Soak::ServerOf(const std::string& tag) {
  for (pid_t p : Children(provider_.pid())) {
    if (ReadCmdline(p).find("-" + tag + ".") != std::string::npos) return p;
  }
  return -1;
}

void Soak::Stop(int64_t id) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pb::ServiceRequest req;
  req.set_id(id);
  google::protobuf::Empty empty;
  ++n_.calls;
  grpc::Status st = stub_->Stop(&ctx, req, &empty);
  if (!st.ok()) {
    ++n_.unexpected;
    Say("unexpected: Stop failed: " + st.error_message());
  }
}

void Soak::CheckAnswer(Kind kind, bool after_edit, long incidents, bool fault_may_change,
                       bool maybe_unprepared, const std::string& what) {
  long want;
  long other;
  {
    std::lock_guard<std::mutex> lock(golden_mu_);
    const Golden& g = golden_[kind];
    want = after_edit ? g.after : g.before;
    other = after_edit ? g.before : g.after;
  }
  if (want < 0 || incidents == want) return;
  // A Prepare abandoned before the server dispatched it never reached the
  // client: it knows no conditions and its cache is empty, which is not a
  // part of an answer but none. (Once Prepare has started, every file is
  // indexed however early the caller gives up.)
  if (maybe_unprepared && incidents == 0) {
    ++n_.unprepared;
    return;
  }
  // An abandoned NotifyFileChanges may or may not have reached the client.
  if (fault_may_change && incidents == other) return;
  if (incidents < want) {
    ++n_.partial_successes;
    Say("PARTIAL SUCCESS: " + what + ": " + std::to_string(incidents) + " of " +
        std::to_string(want) + " incidents");
  } else {
    ++n_.wrong_answers;
    Say("WRONG ANSWER: " + what + ": " + std::to_string(incidents) + " incidents, want " +
        std::to_string(want));
  }
}

// One client's life: Init, progress stream, Prepare, concurrent Evaluates,
// an edit, Evaluate, Stop, with at most one fault.
Soak::CycleResult Soak::Cycle(Kind kind, Fault fault, uint64_t seed, const std::string& tag) {
  CycleResult out;
  std::mt19937_64 rng(seed);
  Timing typical;
  {
    std::lock_guard<std::mutex> lock(golden_mu_);
    typical = timing_[kind];
  }
  auto moment = [&](double typical_ms) {
    std::uniform_real_distribution<double> d(0, 1.5 * typical_ms + 1);
    return milliseconds(static_cast<long>(d(rng)));
  };
  const std::string what = std::string(KindName(kind)) + " cycle " + tag + " (seed " +
                           std::to_string(seed) + ", fault " + FaultName(fault) + ")";
  if (fault != Fault::None) {
    ++n_.faults;
    if (opt_.verbose) Say("fault: " + what);
  }
  const std::string project = opt_.work + "/projects/" + tag;
  std::error_code ec;
  fs::remove_all(project, ec);
  WriteProject(kind, project);
  // Removed after Stop (declared first, so it runs last): the project and the
  // files that named this cycle's server.
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& p : paths) fs::remove_all(p, ec);
    }
  } cleanup{
      {project, opt_.work + "/stats-" + tag + ".txt", opt_.work + "/script-" + tag + ".json"}};

  // Init.
  pb::Config config;
  config.set_location(project);
  config.set_analysismode("full");
  auto st = google::protobuf::util::JsonStringToMessage(
      ProviderConfig(kind, project, tag, fault == Fault::UnansweredRequest),
      config.mutable_providerspecificconfig());
  if (!st.ok()) {
    ++n_.unexpected;
    Say("unexpected: bad provider config");
    return out;
  }
  pb::InitResponse init;
  {
    grpc::ClientContext ctx;
    std::thread canceller;
    milliseconds at = moment(typical.init_ms);
    if (fault == Fault::AbandonInit) {
      ctx.set_deadline(std::chrono::system_clock::now() + at);
    } else if (fault == Fault::CancelInit) {
      canceller = std::thread([&ctx, at] {
        std::this_thread::sleep_for(at);
        ctx.TryCancel();
      });
    } else {
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    }
    auto started = Clock::now();
    ++n_.calls;
    ++n_.inits;
    grpc::Status s = stub_->Init(&ctx, config, &init);
    out.timing.init_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (canceller.joinable()) canceller.join();
    if (!s.ok() || !init.successful()) {
      if (fault == Fault::AbandonInit || fault == Fault::CancelInit) {
        std::lock_guard<std::mutex> lock(struck_mu_);
        init_struck_tags_.insert(tag);
      }
      if (opt_.verbose && (fault == Fault::AbandonInit || fault == Fault::CancelInit)) {
        Say("init fault struck: " + what + ": " + (s.ok() ? init.error() : s.error_message()) +
            " after " + std::to_string(static_cast<long>(out.timing.init_ms)) + " ms");
      }
      if (fault != Fault::AbandonInit && fault != Fault::CancelInit) {
        ++n_.unexpected;
        Say("unexpected: Init failed in " + what + ": " +
            (s.ok() ? init.error() : s.error_message()));
      }
      return out;
    }
    if (fault == Fault::AbandonInit || fault == Fault::CancelInit) ++n_.init_faults_too_late;
  }
  const int64_t id = init.id();
  struct StopAtEnd {
    Soak* s;
    int64_t id;
    ~StopAtEnd() { s->Stop(id); }
  } stop_at_end{this, id};

  // The progress stream, open while Prepare runs. Events of every client
  // share it; each must be well-formed.
  grpc::ClientContext stream_ctx;
  std::thread stream([&] {
    pb::PrepareProgressRequest req;
    req.set_id(id);
    auto reader = stub_->StreamPrepareProgress(&stream_ctx, req);
    pb::ProgressEvent ev;
    while (reader->Read(&ev)) {
      ++n_.progress_events;
      if (ev.type() != pb::PREPARE || ev.filesprocessed() < 0 || ev.totalfiles() < 0 ||
          ev.providername() != "nodejs") {
        ++n_.unexpected;
        Say("unexpected: malformed progress event in " + what);
      }
    }
    reader->Finish();
  });
  struct EndStream {
    grpc::ClientContext* ctx;
    std::thread* t;
    ~EndStream() {
      ctx->TryCancel();
      t->join();
    }
  } end_stream{&stream_ctx, &stream};

  // Prepare.
  bool server_killed = false;
  {
    pb::PrepareRequest req;
    req.set_id(id);
    pb::ConditionsByCapability* c = req.add_conditions();
    c->set_cap("referenced");
    c->add_conditioninfo(Condition(kind));
    pb::PrepareResponse resp;
    grpc::ClientContext ctx;
    milliseconds at = moment(typical.prepare_ms);
    std::thread helper;
    if (fault == Fault::AbandonPrepare) {
      ctx.set_deadline(std::chrono::system_clock::now() + at);
    } else if (fault == Fault::CancelPrepare) {
      helper = std::thread([&ctx, at] {
        std::this_thread::sleep_for(at);
        ctx.TryCancel();
      });
    } else if (fault == Fault::KillDuringPrepare) {
      helper = std::thread([this, at, tag] {
        std::this_thread::sleep_for(at);
        if (pid_t p = ServerOf(tag); p > 0) ::kill(p, SIGKILL);
      });
      server_killed = true;
    }
    auto started = Clock::now();
    ++n_.calls;
    grpc::Status s = stub_->Prepare(&ctx, req, &resp);
    out.timing.prepare_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (helper.joinable()) helper.join();
    bool abandoned = fault == Fault::AbandonPrepare || fault == Fault::CancelPrepare;
    if (s.ok() && ToldIncomplete(resp.error())) {
      ++n_.told_incomplete;
      if (opt_.verbose) Say("told incomplete: Prepare in " + what + ": " + resp.error());
    } else if (!abandoned && !server_killed && (!s.ok() || !resp.error().empty())) {
      ++n_.unexpected;
      Say("unexpected: Prepare failed in " + what + ": " +
          (s.ok() ? resp.error() : s.error_message()));
      return out;
    }
  }

  const bool prepare_abandoned = fault == Fault::AbandonPrepare || fault == Fault::CancelPrepare;

  // Concurrent evaluations.
  // 1 successful, 0 unsuccessful, 2 told incomplete, -1 call failed.
  auto evaluate = [&](const std::string& condition, std::optional<milliseconds> deadline,
                      long* incidents) -> int {
    pb::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo(condition);
    pb::EvaluateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     deadline.value_or(std::chrono::seconds(120)));
    ++n_.calls;
    ++n_.evaluates;
    grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
    if (!s.ok()) return -1;
    if (!resp.successful() && ToldIncomplete(resp.error())) {
      ++n_.told_incomplete;
      if (opt_.verbose) Say("told incomplete: evaluation in " + what + ": " + resp.error());
      return 2;
    }
    if (!resp.successful()) return 0;
    *incidents = resp.response().incidentcontexts_size();
    return 1;
  };
  constexpr int kEvaluators = 3;
  std::vector<std::thread> evaluators;
  std::vector<long> counts(kEvaluators, -1);
  std::vector<int> verdicts(kEvaluators, -1);
  std::thread killer;
  if (fault == Fault::KillDuringEvaluate) {
    milliseconds at = moment(typical.evaluate_ms);
    killer = std::thread([this, at, tag] {
      std::this_thread::sleep_for(at);
      if (pid_t p = ServerOf(tag); p > 0) ::kill(p, SIGKILL);
    });
    server_killed = true;
  }
  const milliseconds eval_at = moment(typical.evaluate_ms);
  auto eval_started = Clock::now();
  for (int i = 0; i < kEvaluators; ++i) {
    std::optional<milliseconds> deadline;
    if (fault == Fault::AbandonEvaluate && i == 0) deadline = eval_at;
    evaluators.emplace_back(
        [&, i, deadline] { verdicts[i] = evaluate(Condition(kind), deadline, &counts[i]); });
  }
  for (auto& t : evaluators) t.join();
  if (killer.joinable()) killer.join();
  out.timing.evaluate_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - eval_started).count();
  for (int i = 0; i < kEvaluators; ++i) {
    if (verdicts[i] == 1) {
      CheckAnswer(kind, false, counts[i], false, prepare_abandoned, what);
      out.before = counts[i];
    } else if (verdicts[i] != 2 && !server_killed && !(fault == Fault::AbandonEvaluate && i == 0)) {
      ++n_.unexpected;
      Say("unexpected: evaluation failed in " + what);
    }
  }

  // The edit.
  std::string edited;
  EditProject(kind, project, &edited);
  {
    pb::NotifyFileChangesRequest req;
    req.set_id(id);
    pb::FileChange* change = req.add_changes();
    change->set_uri(FileURI(edited));
    change->set_saved(true);
    pb::NotifyFileChangesResponse resp;
    grpc::ClientContext ctx;
    if (fault == Fault::AbandonNotify) {
      ctx.set_deadline(std::chrono::system_clock::now() + moment(typical.notify_ms));
    }
    auto started = Clock::now();
    ++n_.calls;
    grpc::Status s = stub_->NotifyFileChanges(&ctx, req, &resp);
    out.timing.notify_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (fault != Fault::AbandonNotify && (!s.ok() || !resp.error().empty())) {
      ++n_.unexpected;
      Say("unexpected: NotifyFileChanges failed in " + what);
    }
  }
  long after = -1;
  int verdict = evaluate(Condition(kind), std::nullopt, &after);
  if (verdict == 1) {
    CheckAnswer(kind, true, after, fault == Fault::AbandonNotify, prepare_abandoned, what);
    out.after = after;
  } else if (verdict != 2 && !server_killed) {
    ++n_.unexpected;
    Say("unexpected: evaluation after the edit failed in " + what);
  }
  out.completed = !server_killed && fault == Fault::None;
  return out;
}

void Soak::ClientLoop(Kind kind, int index, bool faulty) {
  static const Fault kFakeFaults[] = {
      Fault::AbandonInit,       Fault::CancelInit,         Fault::AbandonPrepare,
      Fault::CancelPrepare,     Fault::AbandonEvaluate,    Fault::AbandonNotify,
      Fault::KillDuringPrepare, Fault::KillDuringEvaluate, Fault::UnansweredRequest,
  };
  for (uint64_t cycle = 0; !stop_; ++cycle) {
    uint64_t seed = Mix(Mix(opt_.seed, static_cast<uint64_t>(index) + 1), cycle);
    Fault fault = Fault::None;
    Kind k = kind;
    if (faulty) {
      std::mt19937_64 pick(seed ^ 0x5eed);
      if (pick() % 2 == 0) {
        fault = kFakeFaults[pick() % (sizeof kFakeFaults / sizeof kFakeFaults[0])];
      }
      if (fault == Fault::UnansweredRequest) k = Kind::Scripted;
    }
    std::string tag =
        std::string(KindName(k)) + "-" + std::to_string(index) + "-" + std::to_string(cycle);
    Cycle(k, fault, seed, tag);
    ++n_.cycles;
  }
}

// ---- bad input ----

std::string AliasBomb(int levels, int fanout) {
  std::string doc = "a0: &a0 [widget]\n";
  for (int i = 1; i <= levels; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < fanout; ++k)
      doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc + "referenced:\n  pattern: widget\n";
}

bool Soak::BadInput(std::mt19937_64& rng, int64_t live_id, uint64_t seed) {
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };
  std::uniform_int_distribution<int64_t> any_id(0, INT64_MAX);
  int64_t unknown = any_id(rng);
  switch (rng() % 7) {
    case 0: {  // an unknown client ID
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      pb::EvaluateRequest req;
      req.set_id(unknown == live_id ? unknown + 1 : unknown);
      req.set_cap("referenced");
      req.set_conditioninfo("referenced:\n  pattern: widget\n");
      pb::EvaluateResponse resp;
      grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
      return s.error_code() == grpc::StatusCode::NOT_FOUND;
    }
    case 1:    // a bad condition
    case 2: {  // alias-heavy YAML
      static const char* kBad[] = {"referenced: [", "referenced:\n  pattern: '('\n", "{]}",
                                   "referenced:\n  pattern: 12\n  location: 3\n"};
      std::string doc = rng() % 2 ? AliasBomb(9, 4) : kBad[rng() % 4];
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      pb::EvaluateRequest req;
      req.set_id(live_id);
      req.set_cap("referenced");
      req.set_conditioninfo(doc);
      pb::EvaluateResponse resp;
      grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
      // A pattern that reads as another kind may still be evaluated; what
      // must not happen is a failed call or a crash.
      if (!s.ok()) return false;
      if (doc.find("&a0") != std::string::npos) return !resp.successful();
      return true;
    }
    case 3: {  // above the size limit
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      pb::EvaluateRequest req;
      req.set_id(live_id);
      req.set_cap("referenced");
      req.set_conditioninfo(std::string(9 << 20, 'x'));
      pb::EvaluateResponse resp;
      grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
      return s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    }
    case 4: {  // random protobuf bytes
      static const char* kMethods[] = {
          "/provider.ProviderService/Evaluate", "/provider.ProviderService/Init",
          "/provider.ProviderService/Prepare", "/provider.ProviderService/NotifyFileChanges"};
      std::string bytes(rng() % 4096, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      grpc::Slice slice(bytes);
      grpc::ByteBuffer request(&slice, 1), response;
      grpc::GenericStub generic(channel_);
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      std::promise<grpc::Status> done;
      generic.UnaryCall(&ctx, kMethods[rng() % 4], grpc::StubOptions(), &request, &response,
                        [&done](grpc::Status s) { done.set_value(s); });
      grpc::Status s = done.get_future().get();
      // Bytes that happen to decode may even start a client (an Init with
      // no program fails); anything but a hang or a crash is an answer.
      (void)s;
      return true;
    }
    case 5: {  // raw garbage on the TCP port
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
      }
      std::string bytes(1 + rng() % 65536, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      if (rng() % 2) bytes.replace(0, 24, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      char buf[512];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
      return true;
    }
    default: {  // Prepare and Stop of unknown IDs
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline());
      pb::PrepareRequest req;
      req.set_id(unknown == live_id ? unknown + 1 : unknown);
      pb::PrepareResponse resp;
      grpc::Status s = stub_->Prepare(&ctx, req, &resp);
      (void)seed;
      return s.error_code() == grpc::StatusCode::NOT_FOUND;
    }
  }
}

bool Soak::Healthy() {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::CapabilitiesResponse resp;
  google::protobuf::Empty empty;
  grpc::Status s = stub_->Capabilities(&ctx, empty, &resp);
  return s.ok() && resp.capabilities_size() == 1 && resp.capabilities(0).name() == "referenced";
}

void Soak::BadInputLoop() {
  // A client that lives through the whole run receives the bad conditions.
  pb::Config config;
  const std::string project = opt_.work + "/projects/bad-input";
  WriteProject(Kind::Fake, project);
  config.set_location(project);
  (void)google::protobuf::util::JsonStringToMessage(
      ProviderConfig(Kind::Fake, project, "bad-input", false),
      config.mutable_providerspecificconfig());
  pb::InitResponse init;
  {
    grpc::ClientContext ctx;
    ++n_.calls;
    if (!stub_->Init(&ctx, config, &init).ok() || !init.successful()) {
      ++n_.unexpected;
      Say("unexpected: the bad-input client did not start");
      return;
    }
  }
  {
    // An engine's first call follows Init at once; here it is whichever bad
    // condition comes first. Claim the client now, so the provider's
    // unclaimed-client timeout never takes it.
    grpc::ClientContext ctx;
    pb::NotifyFileChangesRequest req;
    req.set_id(init.id());
    pb::NotifyFileChangesResponse resp;
    ++n_.calls;
    if (!stub_->NotifyFileChanges(&ctx, req, &resp).ok()) {
      ++n_.unexpected;
      Say("unexpected: the bad-input client did not answer an empty NotifyFileChanges");
    }
  }
  for (uint64_t i = 0; !stop_; ++i) {
    uint64_t seed = Mix(Mix(opt_.seed, 0xbad), i);
    std::mt19937_64 rng(seed);
    ++n_.bad_inputs;
    ++n_.calls;
    if (!BadInput(rng, init.id(), seed)) {
      ++n_.bad_input_mishandled;
      Say("bad input not answered as it should be (seed " + std::to_string(seed) + ")");
    }
    if (i % 10 == 9 && !Healthy()) {
      ++n_.unexpected;
      Say("unexpected: the provider stopped answering Capabilities");
    }
    std::this_thread::sleep_for(milliseconds(50 + rng() % 200));
  }
  Stop(init.id());
  std::error_code ec;
  fs::remove_all(project, ec);
}

void Soak::Sampler() {
  auto next = Clock::now();
  while (!stop_) {
    next += std::chrono::seconds(10);
    while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(milliseconds(100));
    Sample s = Take(provider_.pid());
    {
      std::lock_guard<std::mutex> lock(sample_mu_);
      peak_.rss_mib = std::max(peak_.rss_mib, s.rss_mib);
      peak_.threads = std::max(peak_.threads, s.threads);
      peak_.fds = std::max(peak_.fds, s.fds);
      peak_.children = std::max(peak_.children, s.children);
    }
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    char line[320];
    std::snprintf(line, sizeof line,
                  "sample: rss %.1f MiB, threads %d, fds %d, language servers %d, temp dirs %d; "
                  "calls %ld, cycles %ld, faults %ld, bad inputs %ld; partial %ld, wrong %ld; "
                  "load %.2f",
                  s.rss_mib, s.threads, s.fds, s.children, s.temp_dirs, n_.calls.load(),
                  n_.cycles.load(), n_.faults.load(), n_.bad_inputs.load(),
                  n_.partial_successes.load(), n_.wrong_answers.load(), load[0]);
    Say(line);
  }
}

int Soak::Replay() {
  size_t colon = opt_.replay.find(':');
  if (colon == std::string::npos) return 2;
  std::string kind = opt_.replay.substr(0, colon);
  uint64_t seed = std::stoull(opt_.replay.substr(colon + 1));
  Kind k = kind == "real" ? Kind::Real : kind == "scripted" ? Kind::Scripted : Kind::Fake;
  // The same draws as in ClientLoop for a faulty client.
  std::mt19937_64 pick(seed ^ 0x5eed);
  static const Fault kFakeFaults[] = {
      Fault::AbandonInit,       Fault::CancelInit,         Fault::AbandonPrepare,
      Fault::CancelPrepare,     Fault::AbandonEvaluate,    Fault::AbandonNotify,
      Fault::KillDuringPrepare, Fault::KillDuringEvaluate, Fault::UnansweredRequest,
  };
  Fault fault = Fault::None;
  if (pick() % 2 == 0) fault = kFakeFaults[pick() % (sizeof kFakeFaults / sizeof kFakeFaults[0])];
  if (fault == Fault::UnansweredRequest) k = Kind::Scripted;
  CycleResult healthy = Cycle(k, Fault::None, seed, "calibrate");
  {
    std::lock_guard<std::mutex> lock(golden_mu_);
    golden_[k] = {healthy.before, healthy.after};
    timing_[k] = healthy.timing;
  }
  Say(std::string("replay: ") + KindName(k) + " cycle with fault " + FaultName(fault));
  Cycle(k, fault, seed, "replay");
  return n_.wrong_answers + n_.partial_successes + n_.unexpected == 0 ? 0 : 1;
}

int Soak::Run() {
  std::error_code ec;
  fs::remove_all(opt_.work + "/projects", ec);
  if (!StartProvider()) {
    std::fprintf(stderr, "soak: the provider did not start (%s)\n", opt_.program.c_str());
    return 1;
  }
  if (!opt_.replay.empty()) return Replay();

  // Calibration: one healthy cycle of each kind sets the answers every later
  // cycle must give and the call lengths faults are drawn around; it also
  // warms the provider up.
  std::vector<Kind> kinds = {Kind::Fake, Kind::Scripted};
  if (opt_.real_clients > 0) kinds.push_back(Kind::Real);
  for (Kind k : kinds) {
    for (int round = 0; round < 2; ++round) {
      CycleResult r = Cycle(k, Fault::None, Mix(opt_.seed, 0xca1 + round),
                            std::string("calibrate-") + KindName(k) + "-" + std::to_string(round));
      std::lock_guard<std::mutex> lock(golden_mu_);
      if (round == 0) {
        // The scripted server gives every match one shared definition: its
        // counts are whatever a healthy run says; the others must see the
        // edit.
        bool counts_ok = k == Kind::Scripted ? r.before >= 0 && r.after >= 0
                                             : r.before > 0 && r.after > r.before;
        if (!r.completed || !counts_ok) {
          Say(std::string("soak: the calibration cycle of the ") + KindName(k) +
              " client failed (incidents " + std::to_string(r.before) + ", then " +
              std::to_string(r.after) + ")");
          return 1;
        }
        golden_[k] = {r.before, r.after};
      }
      timing_[k] = r.timing;
    }
    Say(std::string("calibrated ") + KindName(k) + ": " + std::to_string(golden_[k].before) +
        " incidents, " + std::to_string(golden_[k].after) + " after the edit; init " +
        std::to_string(static_cast<long>(timing_[k].init_ms)) + " ms, prepare " +
        std::to_string(static_cast<long>(timing_[k].prepare_ms)) + " ms");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the trim after the last Stop
  const Sample baseline = Take(provider_.pid());
  n_.Reset();  // counted from here

  auto started = Clock::now();
  // A list: GCC 12 reports a false array-bounds alarm for a vector of threads growing here.
  std::list<std::thread> threads;
  threads.emplace_back([this] { Sampler(); });
  threads.emplace_back([this] { BadInputLoop(); });
  int index = 0;
  for (int i = 0; i < opt_.real_clients; ++i) {
    threads.emplace_back([this, i = index++] { ClientLoop(Kind::Real, i, false); });
  }
  for (int i = 0; i < opt_.fake_clients; ++i) {
    threads.emplace_back(
        [this, i = index++, faulty = i % 2 == 1] { ClientLoop(Kind::Fake, i, faulty); });
  }
  while (Clock::now() - started < std::chrono::seconds(opt_.seconds)) {
    std::this_thread::sleep_for(milliseconds(200));
    if (::kill(provider_.pid(), 0) != 0) break;
  }
  stop_ = true;
  for (auto& t : threads) t.join();
  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;

  bool alive = ::kill(provider_.pid(), 0) == 0 && Healthy();
  // Every client has been stopped: nothing of a client may be left. Stop
  // reaps its language server, removes its temporary directories and joins
  // its threads. A client of an Init whose answer crossed the soak's cancel
  // (gRPC finished the call as delivered, the soak was told "cancelled" and
  // never learnt the ID) is stopped by the provider once its unclaimed-client
  // timeout passes: wait that out, then the trim after the last Stop. What is
  // left then belongs to a client nobody stopped. Threads are given a while
  // to end (gRPC's own idle threads too).
  std::this_thread::sleep_for(std::chrono::seconds(opt_.unclaimed_client_timeout + 3));
  Sample end = alive ? Take(provider_.pid()) : Sample{};
  for (int i = 0; alive && i < 100 && end.threads > baseline.threads; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    end = Take(provider_.pid());
  }
  // Which cycles the language servers still running belong to (their
  // arguments carry the cycle's tag), so a left client can be replayed.
  if (alive) {
    std::lock_guard<std::mutex> lock(struck_mu_);
    for (pid_t p : Children(provider_.pid())) {
      std::string cmd = ReadCmdline(p);
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      bool of_struck_init = false;
      for (const std::string& tag : init_struck_tags_) {
        if (cmd.find("-" + tag + ".") != std::string::npos) of_struck_init = true;
      }
      Say(std::string("soak: language server left") +
          (of_struck_init ? " by a cycle whose Init the soak abandoned: " : ": ") + cmd);
    }
  }
  const long struck = static_cast<long>(init_struck_tags_.size());
  const long reaped = CountLines(opt_.work + "/provider.log",
                                 "stopping an analysis client whose ID was never used");
  const int extra_threads = std::max(0, end.threads - baseline.threads);
  // A client runs at least its update workers; fewer extra threads than that
  // are the server's own pool, not a client. More say that at least one
  // client is left, also one without a language-server child (a provided
  // connection); how many is told by its child and its directories.
  constexpr int kThreadsPerClient = 5;
  const int clients_left =
      std::max({end.children, end.temp_dirs, extra_threads >= kThreadsPerClient ? 1 : 0, 0});
  double growth = end.rss_mib - baseline.rss_mib;
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);

  char summary[2048];
  std::snprintf(
      summary, sizeof summary,
      "soak: %.1f minutes, seed %llu, load average %.2f %.2f %.2f\n"
      "soak: calls %ld (inits %ld, evaluates %ld), cycles %ld, progress events %ld\n"
      "soak: faults %ld (Init faults that struck after Init had answered %ld), bad inputs %ld "
      "(mishandled %ld)\n"
      "soak: wrong answers %ld, partial successes %ld, unexpected failures %ld; told incomplete "
      "%ld (requests unanswered in time); empty answers of clients whose abandoned Prepare never "
      "reached them %ld\n"
      "soak: clients left %d (language servers %d, temp dirs %d, threads %d -> %d); stopped by "
      "the unclaimed-client timeout (%d s) %ld, Inits abandoned by the soak that failed %ld; "
      "provider %s\n"
      "soak: rss baseline %.1f MiB, end %.1f MiB (growth %.1f, slack %.1f), peak %.1f MiB; "
      "threads peak %d, fds %d -> %d",
      minutes, static_cast<unsigned long long>(opt_.seed), load[0], load[1], load[2],
      n_.calls.load(), n_.inits.load(), n_.evaluates.load(), n_.cycles.load(),
      n_.progress_events.load(), n_.faults.load(), n_.init_faults_too_late.load(),
      n_.bad_inputs.load(), n_.bad_input_mishandled.load(), n_.wrong_answers.load(),
      n_.partial_successes.load(), n_.unexpected.load(), n_.told_incomplete.load(),
      n_.unprepared.load(), clients_left, end.children, end.temp_dirs, baseline.threads,
      end.threads, opt_.unclaimed_client_timeout, reaped, struck, alive ? "up" : "DOWN",
      baseline.rss_mib, end.rss_mib, growth, opt_.rss_slack_mib, peak_.rss_mib, peak_.threads,
      baseline.fds, end.fds);
  Say(summary);
  bool ok = alive && n_.wrong_answers == 0 && n_.partial_successes == 0 && n_.unexpected == 0 &&
            n_.bad_input_mishandled == 0 && clients_left == 0 && growth <= opt_.rss_slack_mib;
  Say(ok ? "soak: PASS" : "soak: FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Soak soak(o);
  return soak.Run();
}
