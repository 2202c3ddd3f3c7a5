// Fault injection against the client's lifecycle, through the scripted fake
// language server: construction that is cancelled or never answered, a server
// that dies or stops answering, answers under IDs never asked, floods of
// diagnostics and broken framing. Each case is bounded in time and checks what
// the caller sees and that nothing (child, temporary directory, thread) is
// left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/test_util.h"
#include "process/temp_dirs.h"
#include "test_support/proc.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using std::chrono::seconds;

using test_support::ThreadCount;

// Waits (bounded) until the process runs at most want threads.
size_t ThreadsSettleAt(size_t want) {
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  size_t n;
  while ((n = ThreadCount()) > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return n;
}

bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// This process's private temporary directories.
std::set<std::string> OwnTempDirs() {
  std::set<std::string> out;
  std::string head = process::TempDirPrefix() + "-";
  std::string pid = "-" + std::to_string(getpid()) + "-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(process::TempBase(), ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(head, 0) == 0 && name.find(pid) != std::string::npos) out.insert(name);
  }
  return out;
}

json InitializeNeverAnswered() {
  return {{"rules", json::array({{{"method", "initialize"}, {"noReply", true}}})}};
}

// What the process holds before a case, once the threads made once per
// process (the spawner, the deadline timer) exist: its threads and its private
// temporary directories. A case that ends with Stop must leave exactly that.
struct Baseline {
  size_t threads;
  std::set<std::string> dirs;
};

Baseline TakeBaseline() {
  {
    FakeServer warm;
    auto w = warm.Start();
    if (w.ok()) w.value->Stop();
  }
  return {ThreadsSettleAt(ThreadCount()), OwnTempDirs()};
}

void ExpectNothingLeft(const Baseline& b) {
  EXPECT_EQ(OwnTempDirs(), b.dirs);
  EXPECT_LE(ThreadsSettleAt(b.threads), b.threads);
}

TEST(Construction, CancelledByItsContextLeavesNothing) {
  {
    // Threads made once per process (the spawner, the deadline timer) are
    // there before the count is taken.
    FakeServer warm;
    auto w = warm.Start();
    ASSERT_TRUE(w.ok()) << w.err.Message();
    w.value->Stop();
  }
  FakeServer fs(InitializeNeverAnswered());
  fs.useProjectRoot = false;  // a temporary root is made, and must go
  const size_t threadsBefore = ThreadsSettleAt(ThreadCount());
  const auto dirsBefore = OwnTempDirs();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&, cancel = cancel] {
    ServerPid(fs.dir.path() + "/server.log");  // the child runs: construction is under way
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, {}, ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.Is(base::Canceled())) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "client construction canceled: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  EXPECT_TRUE(ProcessGone(ServerPid(fs.logPath)));
  EXPECT_EQ(OwnTempDirs(), dirsBefore);
  EXPECT_LE(ThreadsSettleAt(threadsBefore), threadsBefore);

  // A context that has already ended starts nothing.
  FakeServer never;
  auto r2 = never.Start({}, FakeServer::NoDelay(), nullptr, {}, ctx);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.err.Is(base::Canceled()));
  EXPECT_FALSE(std::filesystem::exists(never.dir.path() + "/server.log"));
}

TEST(Construction, StartupDelayEndsWithTheContext) {
  FakeServer fs;
  LSPServiceClientOptions o;
  o.StartupDelay = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  auto r = fs.Start({}, o, nullptr, {}, ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.Is(base::DeadlineExceeded())) << r.err.Message();
  EXPECT_TRUE(ProcessGone(ServerPid(fs.logPath)));
  EXPECT_TRUE(fs.Received("initialize").empty());
}

TEST(Construction, InitializeHandshakeIsBounded) {
  FakeServer fs(InitializeNeverAnswered());
  provider::InitConfig c;
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerInitializeTimeout", 200}};
  auto started = std::chrono::steady_clock::now();
  auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, c);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  EXPECT_EQ(
      r.err.Message().rfind("initialize request error: no answer to initialize within 200 ms", 0),
      0u)
      << r.err.Message();
  EXPECT_TRUE(ProcessGone(ServerPid(fs.logPath)));
}

TEST(Construction, InitializeFollowsItsOwnTimeLimit) {
  // The handshake waits as long as "lspServerInitializeTimeout" says, whatever
  // the limit on ordinary requests.
  struct Case {
    std::string name;
    int requestTimeoutMs;
    int initializeTimeoutMs;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"short request limit, long initialize limit", 100, 20000, true},
      {"long request limit, short initialize limit", 20000, 100, false},
  };
  json slowInitialize = {
      {"rules",
       json::array({{{"method", "initialize"},
                     {"delayMs", 600},
                     {"result",
                      {{"capabilities",
                        {{"definitionProvider", true}, {"documentSymbolProvider", true}}}}}}})}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs(slowInitialize);
    provider::InitConfig c;
    c.ProviderSpecificConfig =
        provider::AnyMap{{"lspServerRequestTimeout", tc.requestTimeoutMs},
                         {"lspServerInitializeTimeout", tc.initializeTimeoutMs}};
    auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, c);
    ASSERT_EQ(r.ok(), tc.succeeds) << (r.ok() ? "" : r.err.Message());
    if (r.ok()) {
      r.value->Stop();
    } else {
      EXPECT_NE(r.err.Message().find("no answer to initialize within " +
                                     std::to_string(tc.initializeTimeoutMs) + " ms"),
                std::string::npos)
          << r.err.Message();
    }
  }
}

// A server that cannot start says why on its standard error and exits: what
// people see first is how it ended and its last words, in plain words; the
// transport's own wording comes after, and the parameters sent not at all.
TEST(Construction, FailedStartQuotesTheServerAndItsExitStatus) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> want;  // in the error, in order; the first one opens it
  } cases[] = {
      {"exit status and last words",
       "echo 'node: v18.19.0 is not supported' >&2; printf 'Error: Cannot find module "
       "\\047typescript\\047\\r\\n' >&2; exit 3",
       {"the language server exited with status 3 during start-up: node: v18.19.0 "
        "is not supported | Error: Cannot find module 'typescript' (initialize request error: "}},
      // Only the last lines, each bounded.
      {"long standard error",
       "i=0; while [ $i -lt 50 ]; do echo line$i >&2; i=$((i+1)); done; "
       "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1",
       {"the language server exited with status 1 during start-up: line31 | line32",
        "| line49 | xxxx", "xxx..."}},
      {"signal",
       "kill -SEGV $$",
       {"the language server was ended by a signal (Segmentation fault) during start-up; it "
        "wrote nothing on its standard error"}},
      // A program run directly that exits at once: its own status.
      {"exits at once",
       "/bin/true",
       {"the language server exited with status 0 during start-up; it wrote nothing"}},
      {"out of memory",
       "echo '<--- Last few GCs --->' >&2; echo 'FATAL ERROR: Reached heap limit Allocation "
       "failed - JavaScript heap out of memory' >&2; kill -ABRT $$",
       {"the language server ran out of memory during start-up (it was ended by a signal "
        "(Aborted)); raise the heap limit: typescript-language-server takes the initialization "
        "option maxTsServerMemory",
        ": <--- Last few GCs ---> | FATAL ERROR: Reached heap limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir project;
    provider::InitConfig config;
    config.Location = project.path();
    // A script, or a program run directly (its start is then quickest).
    config.ProviderSpecificConfig =
        c.script.front() == '/'
            ? provider::AnyMap{{"lspServerPath", c.script}, {"lspServerName", "scripted"}}
            : provider::AnyMap{{"lspServerPath", "/bin/sh"},
                               {"lspServerArgs", json::array({"-c", c.script})},
                               {"lspServerName", "scripted"}};
    auto sink = std::make_shared<RecordingSink>();
    protocol::InitializeParams params;
    params.RootURI = "file://" + project.path();
    params.InitializationOptions = {{"registryToken", "s3cr3t-t0ken"}, {"maxTsServerMemory", 64}};
    auto r = LSPServiceClientBase::NewLSPServiceClientBase(
        base::Context::Background(), base::Logger(sink), config, nullptr, params, nullptr, nullptr,
        FakeServer::NoDelay());
    ASSERT_FALSE(r.ok());
    const std::string msg = r.err.Message();
    EXPECT_EQ(msg.rfind(c.want[0], 0), 0u) << msg;
    size_t at = 0;
    for (const std::string& w : c.want) {
      at = msg.find(w, at);
      EXPECT_NE(at, std::string::npos) << "want: " << w << "\ngot: " << msg;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(msg.find("initializeParams"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_LT(msg.size(), 20u * 310 + 800) << "bounded";

    auto logged = sink->Find("language server failed during start-up");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields["server"].rfind(c.want[0].substr(0, 40), 0), 0u);
    // The parameters are still there for whoever debugs the traffic, above
    // the default level, and never with the options' values.
    auto debug = sink->Find("initialize failed");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_GT(debug[0].severity, 5u) << "written at the default level";
    EXPECT_NE(debug[0].fields["initializeParams"].find(project.path()), std::string::npos);
    EXPECT_NE(debug[0].fields["initializeParams"].find("registryToken"), std::string::npos);
    for (const auto& record : sink->Records()) {
      for (const auto& [key, value] : record.fields) {
        EXPECT_EQ(value.find("s3cr3t-t0ken"), std::string::npos) << record.msg << " " << key;
      }
    }
  }
}

TEST(Construction, ClientOutlivesTheConstructionContext) {
  // The context bounds construction only: the engine's Init call ends right
  // after, and the client must go on until Stop.
  FakeServer fs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, {}, ctx);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  cancel();
  EXPECT_FALSE(r.value->Ctx().Done());
  EXPECT_FALSE(r.value->Failed());
  pid_t pid = ServerPid(fs.logPath);
  EXPECT_FALSE(ProcessGone(pid));
  fs.project.Write("a.ts", "const x = 1;\n");
  EXPECT_FALSE(r.value->Prepare(base::Context::Background(), {Referenced({"x"})}));
  r.value->Stop();
  EXPECT_TRUE(ProcessGone(pid));
}

// ---- a server that dies or stops answering ----

TEST(DeadServer, MarksTheClientFailed) {
  struct Case {
    std::string name;
    json rules;
    bool constructionFails;
  };
  std::vector<Case> cases = {
      {"exits right after the handshake", json::array({{{"method", "initialized"}, {"exit", 0}}}),
       false},
      {"dies in the middle of Prepare",
       json::array({{{"method", "textDocument/documentSymbol"}, {"exit", 9}}}), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs(json{{"rules", tc.rules}});
    fs.useProjectRoot = false;  // a temporary root, which Stop must remove
    fs.project.Write("a.ts", "const widget = 1;\nwidget;\n");
    fs.project.Write("b.ts", "widget;\n");
    const Baseline before = TakeBaseline();
    auto r = fs.Start();
    ASSERT_TRUE(r.ok()) << r.err.Message();
    auto c = r.value;
    base::Error prep = c->Prepare(base::Context::Background(), {Referenced({"widget"})});
    ASSERT_TRUE(prep) << "Prepare succeeded although its language server died";
    EXPECT_EQ(prep.Message().rfind("language server connection lost: ", 0), 0u) << prep.Message();
    // Later calls tell the same failure.
    EXPECT_EQ(c->Failed().Message(), prep.Message());
    EXPECT_EQ(c->Prepare(base::Context::Background(), {Referenced({"widget"})}).Message(),
              prep.Message());
    auto ev = c->Evaluate(base::Context::Background(), "referenced", "{}");
    EXPECT_EQ(ev.err.Message(), prep.Message());
    c->Stop();
    EXPECT_TRUE(ProcessGone(ServerPid(fs.logPath)));
    ExpectNothingLeft(before);
  }
}

TEST(DeadServer, StopOfAHealthyClientIsNotAFailure) {
  FakeServer fs;
  auto r = fs.Start();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  r.value->Stop();
  EXPECT_FALSE(r.value->Failed());
}

TEST(RequestTimeLimit, UnansweredRequestEndsPrepareUnsuccessfullyNotPartly) {
  // a.ts has one use, b.ts none. The rule that would answer a request is
  // preceded by one that makes its first answers never come or come too late;
  // after its uses are spent the server answers.
  auto definitionOfWidget = [](const std::string& uri) {
    return json{{"method", "textDocument/definition"},
                {"result",
                 {{"uri", uri},
                  {"range",
                   {{"start", {{"line", 0}, {"character", 6}}},
                    {"end", {{"line", 0}, {"character", 12}}}}}}}};
  };
  struct Case {
    std::string name;
    json fault;            // the rule in front; its "times" are the attempts it spoils
    bool incomplete;       // whether the first Prepare must fail
    bool recoverByChange;  // recover by a change of a.ts instead of another Prepare
  };
  const std::vector<Case> cases = {
      {"definition answered under an ID never asked, either time",
       {{"method", "textDocument/definition"}, {"replyId", 987654}, {"times", 2}},
       true,
       false},
      {"document symbols answered after the limit, either time",
       {{"method", "textDocument/documentSymbol"}, {"delayMs", 600}, {"times", 2}},
       true,
       true},
      {"a request whose second attempt is answered costs nothing",
       {{"method", "textDocument/definition"}, {"noReply", true}, {"times", 1}},
       false,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs;
    fs.useProjectRoot = false;
    fs.project.Write("a.ts", "const widget = 1;\n");
    fs.project.Write("b.ts", "const other = 1;\n");
    const std::string a = fs.project.URI("a.ts");
    fs.SetScript(json{{"rules", json::array({tc.fault, definitionOfWidget(a)})}});
    provider::InitConfig cfg;
    cfg.ProviderSpecificConfig = provider::AnyMap{{"lspServerRequestTimeout", 200}};
    const Baseline before = TakeBaseline();
    auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, cfg);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    auto c = r.value;
    auto bg = base::Context::Background();
    const std::vector<provider::ConditionsByCap> conditions = {Referenced({"widget"})};

    base::Error prep = c->Prepare(bg, conditions);
    auto evaluated = c->Evaluate(bg, "referenced", conditions[0].Conditions[0]);
    if (!tc.incomplete) {
      EXPECT_FALSE(prep) << prep.Message();
      EXPECT_FALSE(evaluated.err.Is(ErrPreparationIncomplete())) << evaluated.err.Message();
      EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(a).first->size(), 1u);
      c->Stop();
      ExpectNothingLeft(before);
      continue;
    }
    ASSERT_TRUE(prep) << "Prepare answered success without a file's answers";
    EXPECT_TRUE(prep.Is(ErrPreparationIncomplete()));
    EXPECT_EQ(prep.Message().rfind("preparation incomplete: 1 of 2 files could not be indexed (1 "
                                   "language-server request unanswered; first " +
                                       a + ": no answer to textDocument/",
                                   0),
              0u)
        << prep.Message();
    // An evaluation says so too, rather than answering without a.ts.
    EXPECT_TRUE(evaluated.err.Is(ErrPreparationIncomplete())) << evaluated.err.Message();
    EXPECT_FALSE(c->symbolCache()->GetWorkspaceSymbols(a).second);
    EXPECT_TRUE(c->symbolCache()->GetWorkspaceSymbols(fs.project.URI("b.ts")).second);
    EXPECT_FALSE(c->Failed());

    // The server answers now: the missing file is indexed again, and only it.
    if (tc.recoverByChange) {
      EXPECT_FALSE(c->NotifyFileChanges(bg, {{fs.project.path() + "/a.ts", "", true}}));
      c->WaitForSymbolCacheUpdates();
    } else {
      EXPECT_FALSE(c->Prepare(bg, conditions));
    }
    EXPECT_FALSE(c->Incomplete()) << c->Incomplete().Message();
    evaluated = c->Evaluate(bg, "referenced", conditions[0].Conditions[0]);
    EXPECT_FALSE(evaluated.err.Is(ErrPreparationIncomplete())) << evaluated.err.Message();
    ASSERT_TRUE(c->symbolCache()->GetWorkspaceSymbols(a).second);
    EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(a).first->size(), 1u);
    c->Stop();
    ExpectNothingLeft(before);
  }
}

// ---- a caller that gives up on Prepare ----

TEST(AbandonedPrepare, FilesNotYetQueuedAreStillIndexed) {
  struct Case {
    std::string name;
    bool stopAfter;  // Stop right after the caller gave up, instead of waiting
  };
  const std::vector<Case> cases = {
      {"the updates that follow cover every file", false},
      {"Stop ends the rest at once", true},
  };
  constexpr int kFiles = 40;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Slow answers keep the queue full, so most files are still unqueued
    // when the caller gives up.
    FakeServer fs(json{
        {"rules", json::array({{{"method", "textDocument/documentSymbol"}, {"delayMs", 30}}})}});
    fs.useProjectRoot = false;
    for (int i = 0; i < kFiles; ++i) {
      fs.project.Write("f" + std::to_string(i) + ".ts", "const widget = 1;\n");
    }
    const Baseline before = TakeBaseline();
    auto r = fs.Start();
    ASSERT_TRUE(r.ok()) << r.err.Message();
    auto c = r.value;
    auto [ctx, giveUp] = base::WithCancel(base::Context::Background());
    std::thread caller([giveUp = giveUp] {
      std::this_thread::sleep_for(milliseconds(60));
      giveUp();
    });
    base::Error prep = c->Prepare(ctx, {Referenced({"widget"})});
    caller.join();
    EXPECT_TRUE(prep) << "Prepare answered success to a caller that had gone";
    if (tc.stopAfter) {
      auto started = std::chrono::steady_clock::now();
      c->Stop();
      EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
      EXPECT_LT(fs.Received("textDocument/documentSymbol").size(), static_cast<size_t>(kFiles));
      ExpectNothingLeft(before);
      continue;
    }
    // What an evaluation waits for before it reads the cache.
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), seconds(60));
    EXPECT_TRUE(c->WaitForSymbolCacheUpdates(wctx));
    wcancel();
    std::set<std::string> asked;
    for (const auto& m : fs.Received("textDocument/documentSymbol")) {
      asked.insert(m["params"]["textDocument"]["uri"].get<std::string>());
    }
    EXPECT_EQ(asked.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(c->filesProcessed(), kFiles);
    c->Stop();
    ExpectNothingLeft(before);
  }
}

// A call whose deadline passed while it waited for a thread reaches Prepare
// already ended, possibly after an evaluation the engine sent once it had
// given up: that evaluation must not find a cache being filled under it.
TEST(AbandonedPrepare, GivenUpBeforeItBeganStartsNothing) {
  FakeServer fs;
  fs.useProjectRoot = false;
  fs.project.Write("a.ts", "const widget = 1;\n");
  const Baseline before = TakeBaseline();
  auto r = fs.Start();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto c = r.value;
  auto [ctx, giveUp] = base::WithCancel(base::Context::Background());
  giveUp();
  EXPECT_TRUE(c->Prepare(ctx, {Referenced({"widget"})}));
  EXPECT_EQ(c->updates().outstanding(), 0);
  EXPECT_TRUE(c->WaitForSymbolCacheUpdates(base::Context::Background()));
  EXPECT_TRUE(fs.Received("textDocument/documentSymbol").empty());
  EXPECT_TRUE(c->symbolCache()->snapshotWorkspaceSymbols().empty());
  c->Stop();
  ExpectNothingLeft(before);
}

// ---- server messages ----

TEST(Diagnostics, PublishedBeforeConstructionEndsAreKept) {
  // The server publishes before the client has finished construction (during
  // the start-up delay): the cache exists from the start, nothing is lost.
  json diag = {
      {"range",
       {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
      {"message", "early"}};
  FakeServer fs(json{
      {"atStart",
       json::array(
           {{{"method", "textDocument/publishDiagnostics"},
             {"params", {{"uri", "file:///early.ts"}, {"diagnostics", json::array({diag})}}}}})}});
  LSPServiceClientOptions o;
  o.StartupDelay = milliseconds(300);
  auto r = fs.Start({}, o);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto entry = r.value->PublishDiagnosticsCache()->Get("file:///early.ts");
  ASSERT_TRUE(entry->IsReady());
  EXPECT_EQ(entry->Await().size(), 1u);
  r.value->Stop();
}

TEST(Diagnostics, FloodIsBoundedAndReleasedByStop) {
  const int kFlood = 3000;
  FakeServer fs(json{{"floodDiagnostics", kFlood}});
  LSPServiceClientOptions o = FakeServer::NoDelay();
  o.DiagnosticsCapacity = 100;
  fs.useProjectRoot = false;
  const Baseline before = TakeBaseline();
  auto r = fs.Start({}, o);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto cache = r.value->PublishDiagnosticsCache();
  // The last publication lands after all the others.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!cache->Get("file:///flood/done.ts")->IsReady() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(cache->Get("file:///flood/done.ts")->IsReady());
  EXPECT_LE(cache->Size(), 100u);
  r.value->Stop();
  EXPECT_EQ(cache->Size(), 0u);
  ExpectNothingLeft(before);
}

}  // namespace
}  // namespace base_service_client
