// Construction, cancellation and shutdown of analysis clients through a real
// gRPC channel: Init tied to the call and to the server's life, abandoned
// Prepare and Evaluate calls, Init during shutdown, and the program allow-list.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "output/v1/tarnwick/violations.h"
#include "provider/server/test_server.h"

namespace provider::server {
namespace {

using test_support::CaptureSink;
using testing::ServerOptions;
using testing::TestServer;

// Threads of this process, as the kernel counts them.
int ThreadCount() {
  int n = 0;
  // The directory has one entry per thread, besides "." and "..", which the test on the first
  // character skips. If it cannot be opened the count is 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits (bounded, generously for a loaded machine) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // pred is tested before the clock, so it runs at least once even with a zero limit. It runs on
  // the calling thread while others change what it reads, hence the atomics in the classes below.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An analysis client whose Prepare and Evaluate block until their context
// ends, and which remembers the context it was built under.
class BlockingClient : public provider::ServiceClient {
 public:
  explicit BlockingClient(base::Context root) : root(std::move(root)) {}
  // Kept so that tests can ask, through Done(), whether the context the client was built under has
  // ended.
  base::Context root;
  std::atomic<int> running{0};  // Prepare/Evaluate calls in progress
  std::atomic<int> stops{0};

  // The capability name picks the behaviour: "incidents" answers at once, anything else blocks
  // until ctx ends.
  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& info) override {
    if (cap == "incidents") {  // answers at once with as many incidents as info says
      provider::ProviderEvaluateResponse r;
      r.Matched = true;
      // info must be a number, since std::stoi throws otherwise. "100" gives 100 incidents and "0"
      // gives a matched answer with none.
      for (int i = 0, n = std::stoi(info); i < n; ++i) {
        provider::IncidentContext incident;
        incident.FileURI = "file:///src/a-rather-long-file-name-" + std::to_string(i) + ".ts";
        r.Incidents.push_back(std::move(incident));
      }
      return r;
    }
    // Raised before the wait and lowered after it, so running falls back to 0 only when the server
    // has ended the context of each blocked call.
    ++running;
    ctx.Wait();
    --running;
    return ctx.Err();
  }
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> GetDependencies(
      const base::Context&) override {
    return std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>{};
  }
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context&) override {
    return std::map<std::string, std::vector<tarnwick::DepDAGItem>>{};
  }
  base::Error NotifyFileChanges(const base::Context&,
                                const std::vector<provider::FileChange>&) override {
    return {};
  }
  base::Error Prepare(const base::Context& ctx,
                      const std::vector<provider::ConditionsByCap>&) override {
    ++running;
    ctx.Wait();
    --running;
    return ctx.Err();
  }
  void Stop() override {
    // Counted before the wait, so a test can see that Stop has begun while the gate still holds
    // it.
    ++stops;
    stop_gate.Wait();
  }
  base::Signal stop_gate;  // Stop returns once fired
};

// Init with location "block" waits for its context like a language server that
// never answers, with a thread of its own standing in for the client's
// workers; any other location builds a BlockingClient at once.
class ScriptedProvider : public provider::BaseClient {
 public:
  std::atomic<int> inits{0};
  std::atomic<int> constructing{0};  // Inits blocked in construction
  std::atomic<int> helpers{0};       // their helper threads still running
  // Guards clients and configs, which are appended to by whichever threads run Init. The counters
  // above are atomic and need no lock.
  std::mutex mu;
  std::vector<std::shared_ptr<BlockingClient>> clients;
  std::vector<provider::InitConfig> configs;
  // Read by Init without a lock, so a test that wants Stop to hang must clear it before its Init
  // call.
  bool open_stop_gate = true;

  std::vector<provider::Capability> Capabilities() override { return {{"referenced", {}, {}}}; }
  base::Result<provider::InitResult> Init(const base::Context& ctx, const base::Logger&,
                                          const provider::InitConfig& config) override {
    ++inits;
    {
      // The lock ends with this block. Held across the wait below, it would make one blocked Init
      // stall the others.
      std::lock_guard<std::mutex> lock(mu);
      configs.push_back(config);
    }
    if (config.Location == "block") {
      ++constructing;
      ++helpers;
      // The helper takes its own copy of ctx and waits on it independently, so it ends only if
      // cancellation reaches the copies too.
      std::thread helper([this, ctx] {
        ctx.Wait();
        --helpers;
      });
      ctx.Wait();
      // Joined before constructing is lowered, so a constructing count of 0 means that the helper
      // threads have finished as well.
      helper.join();
      --constructing;
      // The cause stays in the wrapped message, where a test looks for "context canceled".
      return base::Error::Wrap("initialize", ctx.Err());
    }
    auto c = std::make_shared<BlockingClient>(ctx);
    // The gate is opened before the client is published or returned, so no Stop can find it shut
    // unless the test asked for that.
    if (open_stop_gate) c->stop_gate.Fire();
    std::lock_guard<std::mutex> lock(mu);
    clients.push_back(c);
    return provider::InitResult{c, config};
  }
};

// Sets nothing but the location, which is what ScriptedProvider::Init branches on.
pb::Config Location(const std::string& location) {
  pb::Config c;
  c.set_location(location);
  return c;
}

// Gives each test its own provider, server and stub. The test keeps a share of the provider so
// that it can look at the clients behind the IDs it gets over the wire.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<ScriptedProvider>();
    ts_ = std::make_unique<TestServer>(provider_);
    stub_ = ts_->Stub();
  }

  grpc::Status Init(const pb::Config& config, pb::InitResponse* resp,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(0)) {
    grpc::ClientContext ctx;
    // A deadline of zero, the default, means none is set, and the call then lasts until the server
    // answers.
    if (deadline.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return stub_->Init(&ctx, config, resp);
  }

  // Members are destroyed in reverse order, so the stub goes before the server and the server
  // before this share of the provider.
  std::shared_ptr<ScriptedProvider> provider_;
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<pb::ProviderService::Stub> stub_;
};

TEST_F(LifecycleTest, BuiltClientOutlivesItsInitAndItsContextEndsAtStop) {
  pb::InitResponse resp;
  ASSERT_TRUE(Init(Location("/src"), &resp, std::chrono::seconds(30)).ok());
  ASSERT_TRUE(resp.successful()) << resp.error();
  std::shared_ptr<BlockingClient> client = provider_->clients.at(0);
  // The Init call (and its deadline) are over; the client must live on.
  EXPECT_FALSE(client->root.Done());

  // A ClientContext serves a single call, so Stop needs a fresh one.
  grpc::ClientContext ctx;
  pb::ServiceRequest req;
  req.set_id(resp.id());
  google::protobuf::Empty empty;
  ASSERT_TRUE(stub_->Stop(&ctx, req, &empty).ok());
  EXPECT_EQ(client->stops, 1);
  EXPECT_TRUE(client->root.Done()) << "Stop ends the context the client was built under";
}

TEST_F(LifecycleTest, AbandonedInitsStopTheirConstructionAndLeaveNoThreads) {
  // Warm up the server's own threads first.
  pb::InitResponse warm;
  ASSERT_TRUE(Init(Location("/src"), &warm).ok());
  // Taken after a complete Init, so threads that gRPC starts on first use are already in the
  // baseline.
  int before = ThreadCount();

  // If all ten constructions were left behind they would hold twenty threads, far beyond the slack
  // of four allowed below.
  constexpr int kCalls = 10;
  std::vector<std::thread> callers;
  std::vector<grpc::Status> results(kCalls);
  std::vector<pb::InitResponse> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // Only the end of its context releases a "block" construction, so this deadline must reach
      // the provider for the call to finish there. Each thread writes its own elements of results
      // and answers, which needs no lock.
      results[i] = Init(Location("block"), &answers[i], std::chrono::milliseconds(300));
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    // Both ends see the deadline at about the same time: the caller's own
    // deadline, or the failed construction's answer, whichever arrives first.
    if (results[i].ok()) {
      // An answer that won the race must still report failure: the call went through, but no
      // client was built.
      EXPECT_FALSE(answers[i].successful());
      EXPECT_NE(answers[i].error().find("context canceled"), std::string::npos)
          << answers[i].error();
    } else {
      EXPECT_EQ(results[i].error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
          << results[i].error_message();
    }
  }
  EXPECT_TRUE(Eventually([&] { return provider_->constructing == 0 && provider_->helpers == 0; }))
      << provider_->constructing << " constructions still waiting";
  // A few threads of slack for the gRPC pool; an abandoned construction
  // would hold two each (its handler and its helper).
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + 4; }))
      << ThreadCount() << " threads, " << before << " before";

  // The server is free for new work.
  pb::InitResponse resp;
  // Uses an ordinary location, so it succeeds only if the abandoned calls have not used up or
  // blocked the server.
  EXPECT_TRUE(Init(Location("/src"), &resp).ok());
  EXPECT_TRUE(resp.successful());
}

// A client that holds what a real one holds: a child process, a private
// directory and a thread of its own, all released by Stop.
class SpawnedClient : public BlockingClient {
 public:
  // Acquires the directory, the child and the thread in turn, and raises live last, once there is
  // something for Stop to release.
  SpawnedClient(base::Context root, std::atomic<int>* live)
      : BlockingClient(std::move(root)), live_(live) {
    char tmpl[] = "/tmp/qf-spawned-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array. The result is
    // copied into dir because the array ends with the constructor.
    dir = ::mkdtemp(tmpl);
    // argv takes pointers to non-const char, so the arguments are arrays rather than literals.
    // Five minutes of sleep is long enough for a child nobody stopped to be still there when a
    // test looks.
    char sleep_arg[] = "sleep";
    char seconds_arg[] = "300";
    char* argv[] = {sleep_arg, seconds_arg, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    worker_ = std::thread([this] { done_.Wait(); });
    stop_gate.Fire();
    ++*live_;
  }
  // Releases everything even if nobody called Stop, and a std::thread destroyed while joinable
  // would terminate the program. SpawningProvider keeps a share of each client, so this does not
  // run during a test and hide a missing Stop.
  ~SpawnedClient() override { Stop(); }
  void Stop() override {
    // Stop may come from the server and again from the destructor. The release runs once, and a
    // caller arriving meanwhile waits for it, so everything is gone whenever Stop returns.
    std::call_once(once_, [this] {
      ++stops;
      // pid is -1 when the spawn failed, and kill(-1, ...) would signal every process this user
      // may signal. The wait afterwards reaps the child, since a zombie would still count as
      // existing for the kill(pid, 0) checks in the tests.
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      // With an error code remove_all does not report file errors by throwing. An exception here
      // would leave the once-flag unset and the thread unjoined.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      // Must precede the join, because the worker waits for nothing else.
      done_.Fire();
      worker_.join();
      // Lowered last, so a live count of 0 means that each client has let go of its child,
      // directory and thread.
      --*live_;
    });
  }
  pid_t pid = -1;
  std::string dir;

 private:
  // Points into the provider, which must therefore outlive the client.
  std::atomic<int>* live_;
  base::Signal done_;
  std::thread worker_;
  std::once_flag once_;
};

// Init takes build_ms and, like a construction caught in its last step, does
// not look at its context meanwhile.
class SpawningProvider : public ScriptedProvider {
 public:
  // Declared before spawned and so destroyed after it, because a client's destructor may still
  // lower this count.
  std::atomic<int> live{0};
  std::vector<std::shared_ptr<SpawnedClient>> spawned;
  // A plain int read by Init on server threads, so it must be set before the first call.
  int build_ms = 40;

  base::Result<provider::InitResult> Init(const base::Context& ctx, const base::Logger&,
                                          const provider::InitConfig& config) override {
    // The context is not consulted, so a client is built even when the caller has long gone.
    // Disposing of it is then up to the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(build_ms));
    auto c = std::make_shared<SpawnedClient>(ctx, &live);
    std::lock_guard<std::mutex> lock(mu);
    // The server and the test hold the same client, which lets the test inspect its child and
    // directory after the server has dropped it.
    spawned.push_back(c);
    return provider::InitResult{c, config};
  }
};

// Abandons Init calls at many moments and compares the clients still running with the answers that
// arrived. A client built for a caller who never learned its ID would make the first number
// larger.
TEST(AbandonedInit, KeepsOnlyClientsWhoseAnswerWasDelivered) {
  auto provider = std::make_shared<SpawningProvider>();
  TestServer ts(provider);
  auto stub = ts.Stub();
  auto stop = [&](int64_t id) {
    grpc::ClientContext ctx;
    pb::ServiceRequest req;
    req.set_id(id);
    google::protobuf::Empty empty;
    return stub->Stop(&ctx, req, &empty);
  };
  {
    grpc::ClientContext ctx;
    pb::InitResponse warm;
    ASSERT_TRUE(stub->Init(&ctx, Location("/src"), &warm).ok());
    // Stopped again before the baseline is taken, since a running SpawnedClient has a thread that
    // would be counted.
    ASSERT_TRUE(stop(warm.id()).ok());
  }
  const int before = ThreadCount();

  // Given up on while the client is being built (by deadline or by
  // cancellation, at every millisecond up to shortly before it is done, so
  // that the news reaches the server before the answer), and once well after
  // the answer.
  std::vector<int> abandon_at_ms;
  // With build_ms at 40 this gives the delays 0 to 29, and the next line adds 80. Both ways of
  // giving up use all 31 delays, which makes 62 Inits.
  for (int ms = 0; ms < provider->build_ms - 10; ++ms) abandon_at_ms.push_back(ms);
  abandon_at_ms.push_back(provider->build_ms + 40);
  std::vector<int64_t> delivered;
  int abandoned = 0;
  for (bool by_deadline : {true, false}) {
    for (int ms : abandon_at_ms) {
      grpc::ClientContext ctx;
      std::thread canceller;
      if (by_deadline) {
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
      } else {
        // The thread refers to ctx, so it has to be joined before ctx goes out of scope at the end
        // of the round.
        canceller = std::thread([&ctx, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          ctx.TryCancel();
        });
      }
      pb::InitResponse resp;
      grpc::Status st = stub->Init(&ctx, Location("/src"), &resp);
      if (canceller.joinable()) canceller.join();
      // Both conditions are needed: a call can complete and still carry a failed construction, and
      // then there is no client to stop.
      if (st.ok() && resp.successful()) {
        delivered.push_back(resp.id());
      } else {
        ++abandoned;
      }
    }
  }
  // Without at least one call of each kind the comparison of counts below would prove little.
  EXPECT_GT(abandoned, 0);
  EXPECT_FALSE(delivered.empty());
  // Every client still running is one the caller knows about.
  EXPECT_TRUE(Eventually([&] { return provider->live == static_cast<int>(delivered.size()); }))
      << provider->live << " clients running, " << delivered.size() << " answers delivered";
  for (int64_t id : delivered) EXPECT_TRUE(stop(id).ok());

  EXPECT_TRUE(Eventually([&] { return provider->live == 0; }))
      << provider->live << " clients nobody can stop";
  // Goes through every client ever built, delivered or not, the first one included.
  std::lock_guard<std::mutex> lock(provider->mu);
  for (const auto& c : provider->spawned) {
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH rules out both a
    // running child and one that was killed but not waited for.
    EXPECT_TRUE(::kill(c->pid, 0) != 0 && errno == ESRCH) << "child " << c->pid << " left";
    EXPECT_FALSE(std::filesystem::exists(c->dir)) << c->dir << " left";
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + 4; }))
      << ThreadCount() << " threads, " << before << " before";
}

TEST_F(LifecycleTest, AbandonedPrepareAndEvaluateEndOnTheServer) {
  pb::InitResponse init;
  ASSERT_TRUE(Init(Location("/src"), &init).ok());
  std::shared_ptr<BlockingClient> client = provider_->clients.at(0);
  // Taken while the client exists, which adds nothing to the count because a BlockingClient has no
  // thread of its own.
  int before = ThreadCount();

  // Wraps both calls in one signature, so the same rounds of deadlines and cancellations run
  // against each.
  struct Call {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> run;
  } calls[] = {
      {"Prepare",
       [&](grpc::ClientContext* ctx) {
         pb::PrepareRequest req;
         req.set_id(init.id());
         pb::PrepareResponse resp;
         return stub_->Prepare(ctx, req, &resp);
       }},
      {"Evaluate",
       [&](grpc::ClientContext* ctx) {
         // No capability is set, so the client takes the blocking branch instead of answering with
         // incidents.
         pb::EvaluateRequest req;
         req.set_id(init.id());
         pb::EvaluateResponse resp;
         return stub_->Evaluate(ctx, req, &resp);
       }},
  };
  for (const Call& call : calls) {
    // Once by deadline, once by the caller cancelling while the call runs.
    std::vector<std::thread> callers;
    // Ten calls are under way together on the same client, five for each way of giving up.
    for (int i = 0; i < 5; ++i) {
      callers.emplace_back([&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
        call.run(&ctx);
      });
      callers.emplace_back([&] {
        grpc::ClientContext ctx;
        std::thread canceller([&] {
          // Waits until some call has reached the client, so that the cancellation does not simply
          // precede all the work. The result is ignored: after the time limit the call is
          // cancelled anyway and the test can end.
          Eventually([&] { return client->running > 0; });
          ctx.TryCancel();
        });
        grpc::Status st = call.run(&ctx);
        // The canceller uses ctx and must finish before ctx is destroyed.
        canceller.join();
        EXPECT_FALSE(st.ok()) << call.name;
      });
    }
    for (auto& t : callers) t.join();
    // The callers have returned by now, so this looks at the server's side: a blocked call leaves
    // the client only when its own context ends.
    EXPECT_TRUE(Eventually([&] { return client->running == 0; }))
        << call.name << ": " << client->running << " calls still running on the server";
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + 4; }))
      << ThreadCount() << " threads, " << before << " before";
}

TEST_F(LifecycleTest, ShutdownCancelsConstructionAndRefusesNewInits) {
  // One running client whose Stop is held, so shutdown stays in progress.
  provider_->open_stop_gate = false;
  pb::InitResponse first;
  ASSERT_TRUE(Init(Location("/src"), &first).ok());
  std::shared_ptr<BlockingClient> held = provider_->clients.at(0);

  grpc::Status blocked_status;
  std::thread blocked([&] {
    pb::InitResponse resp;
    blocked_status = Init(Location("block"), &resp);
  });
  // Shutdown must find this construction in progress, otherwise its cancellation would not be
  // tested.
  ASSERT_TRUE(Eventually([&] { return provider_->constructing == 1; }));

  // Needs its own thread because it cannot finish while the held client's Stop waits for the gate.
  std::thread shutdown([&] { (void)ts_->Shutdown(); });  // the test watches what it stops
  // The count rises as Stop begins, so from here the shutdown is known to be under way and stuck
  // at this client.
  ASSERT_TRUE(Eventually([&] { return held->stops == 1; }));
  // The construction in progress is cancelled...
  EXPECT_TRUE(Eventually([&] { return provider_->constructing == 0; }));
  // ...and an Init arriving now is refused at once, without reaching the provider.
  int inits = provider_->inits;
  pb::InitResponse late;
  // The deadline only keeps a server that fails to refuse from hanging the test. Running into it
  // would give DEADLINE_EXCEEDED and fail the next check.
  grpc::Status st = Init(Location("/src"), &late, std::chrono::seconds(10));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(provider_->inits, inits);

  // Has to come before the joins, since shutdown ends only after this Stop returns.
  held->stop_gate.Fire();
  shutdown.join();
  blocked.join();
  // The cancelled construction may still deliver its failed answer, or the closing server may end
  // the call first. blocked_status is read only after the join, so the thread has finished writing
  // it.
  EXPECT_TRUE(blocked_status.ok() || blocked_status.error_code() == grpc::StatusCode::UNAVAILABLE)
      << blocked_status.error_message();
  EXPECT_TRUE(held->root.Done());
}

TEST(MessageSize, AnswersAboveTheLimitFailAndTheClientStaysUsable) {
  auto provider = std::make_shared<ScriptedProvider>();
  ServerOptions opts;
  // Far below the size of the answers built here, so a few thousand incidents are enough to exceed
  // it.
  opts.server.MaxMessageSize = 64 * 1024;
  TestServer ts(provider, opts);
  auto stub = ts.Stub();
  grpc::ClientContext ictx;
  pb::InitResponse init;
  ASSERT_TRUE(stub->Init(&ictx, Location("/src"), &init).ok());

  // With padding the request itself is large, and without it the answer is. Returns the status and
  // the number of incidents received.
  auto evaluate = [&](int incidents, const std::string& padding = "") {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::EvaluateRequest req;
    req.set_id(init.id());
    // The client blocks on "padded", so a large request that got through would end at the
    // 30-second deadline with another status. RESOURCE_EXHAUSTED therefore shows that it never
    // reached the client.
    req.set_cap(padding.empty() ? "incidents" : "padded");
    req.set_conditioninfo(padding.empty() ? std::to_string(incidents) : padding);
    pb::EvaluateResponse resp;
    grpc::Status st = stub->Evaluate(&ctx, req, &resp);
    return std::make_pair(st, resp.response().incidentcontexts_size());
  };
  // About 100 * 50 = 5,000 bytes, well within the limit of 65,536.
  auto [small, n] = evaluate(100);
  EXPECT_TRUE(small.ok()) << small.error_message();
  EXPECT_EQ(n, 100);
  // About 50 bytes per incident: 2,000 of them are well above 64 KiB.
  auto [large, none] = evaluate(2000);
  EXPECT_EQ(large.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << large.error_message();
  // The padding alone is 65 * 1024 = 66,560 bytes, 1,024 more than the limit.
  EXPECT_EQ(evaluate(0, std::string(65 * 1024, 'x')).first.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED)
      << "the limit applies to what is received too";
  EXPECT_TRUE(evaluate(100).first.ok()) << "the analysis client is still usable";
}

// ---- the program allow-list ----

class AllowListTest : public ::testing::Test {
 protected:
  // Builds a small tree with one directory to be listed and one outside it. Two links cross
  // between them in opposite directions, so a check on the path as written and a check on the
  // resolved path give different results.
  void SetUp() override {
    char tmpl[] = "/tmp/qf-allow-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/bin/sub");
    std::filesystem::create_directories(dir_ + "/other");
    // Made executable, so that a refusal is due to the location and not to the file mode.
    for (const char* p : {"/bin/ls-server", "/bin/sub/deeper", "/other/listed", "/other/evil"}) {
      std::ofstream(dir_ + p) << "#!/bin/sh\n";
      ::chmod((dir_ + p).c_str(), 0755);
    }
    // Lies in the listed directory but leads out of it, so it must be refused, while link-in lies
    // outside and must be accepted.
    std::filesystem::create_symlink(dir_ + "/other/evil", dir_ + "/bin/link-out");
    std::filesystem::create_symlink(dir_ + "/bin/ls-server", dir_ + "/other/link-in");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The list is a server option, so each test starts its own server, all of them in front of the
  // same provider_.
  std::unique_ptr<TestServer> Serve(std::vector<std::string> allow) {
    ServerOptions opts;
    opts.server.AllowPrograms = std::move(allow);
    return std::make_unique<TestServer>(provider_, opts);
  }

  // Stores the value under the key as given and with any type, so a case can also send a number
  // where a string is expected.
  static pb::Config WithProgram(const std::string& key, const google::protobuf::Value& v) {
    pb::Config c = Location("/src");
    (*c.mutable_providerspecificconfig()->mutable_fields())[key] = v;
    return c;
  }
  static google::protobuf::Value Text(const std::string& s) {
    google::protobuf::Value v;
    v.set_string_value(s);
    return v;
  }

  std::string dir_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_F(AllowListTest, RefusesProgramsOutsideTheListAndStartsNothing) {
  // One entry is a directory and allows the programs directly inside it, the other is a single
  // file and allows just itself.
  auto ts = Serve({dir_ + "/bin", dir_ + "/other/listed"});
  auto stub = ts->Stub();
  google::protobuf::Value number;
  number.set_number_value(3);
  struct Case {
    const char* name;
    std::string key;
    google::protobuf::Value value;
    std::string want_program;  // what the provider receives; empty: refused
    std::string refused_text;  // part of the refusal message
  } cases[] = {
      {"inside a listed directory", "lspServerPath", Text(dir_ + "/bin/ls-server"),
       dir_ + "/bin/ls-server", ""},
      {"a listed program", "lspServerPath", Text(dir_ + "/other/listed"), dir_ + "/other/listed",
       ""},
      {"a link to an allowed program runs the program", "lspServerPath",
       Text(dir_ + "/other/link-in"), dir_ + "/bin/ls-server", ""},
      {"dot-dot out of a listed directory", "lspServerPath", Text(dir_ + "/bin/../other/evil"), "",
       dir_ + "/bin/../other/evil"},
      {"a link that points outside", "lspServerPath", Text(dir_ + "/bin/link-out"), "",
       dir_ + "/other/evil"},
      {"below a listed directory, not directly inside", "lspServerPath",
       Text(dir_ + "/bin/sub/deeper"), "", dir_ + "/bin/sub/deeper"},
      {"a bare name found on PATH", "lspServerPath", Text("sh"), "", "\"sh\""},
      {"a shell", "lspServerPath", Text("/bin/sh"), "", "/bin/sh"},
      {"the dependency program too", "dependencyProviderPath", Text("/bin/sh"), "", "/bin/sh"},
      {"a missing program", "lspServerPath", Text(dir_ + "/bin/missing"), "",
       dir_ + "/bin/missing"},
      {"not a string", "lspServerPath", number, "", "lspServerPath"},
  };
  for (const Case& c : cases) {
    // Remembered for each case because accepted cases raise the count. A refused one must leave it
    // unchanged.
    int inits = provider_->inits;
    grpc::ClientContext ctx;
    pb::InitResponse resp;
    grpc::Status st = stub->Init(&ctx, WithProgram(c.key, c.value), &resp);
    if (!c.want_program.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
      EXPECT_TRUE(resp.successful()) << c.name;
      std::lock_guard<std::mutex> lock(provider_->mu);
      // The path through link-in arrives as the bin/ls-server it resolves to. Starting the
      // resolved path means that changing the link after the check has no effect on what runs.
      EXPECT_EQ(provider_->configs.back().ProviderSpecificConfig->at(c.key), c.want_program)
          << c.name << ": the provider starts the checked, resolved path";
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << c.name;
      // The message names the path that helps the caller: for the dot-dot case the text as sent,
      // for link-out the target it leads to.
      EXPECT_NE(st.error_message().find(c.refused_text), std::string::npos)
          << c.name << ": " << st.error_message();
      EXPECT_EQ(provider_->inits, inits) << c.name << ": nothing may start";
    }
  }
}

// An empty list turns the check off, so the bare name "sh" reaches the provider as sent, neither
// looked up nor resolved.
TEST_F(AllowListTest, WithoutTheFlagEveryProgramPassesUnchanged) {
  auto ts = Serve({});
  grpc::ClientContext ctx;
  pb::InitResponse resp;
  ASSERT_TRUE(ts->Stub()->Init(&ctx, WithProgram("lspServerPath", Text("sh")), &resp).ok());
  EXPECT_TRUE(resp.successful());
  std::lock_guard<std::mutex> lock(provider_->mu);
  EXPECT_EQ(provider_->configs.back().ProviderSpecificConfig->at("lspServerPath"), "sh");
}

TEST_F(AllowListTest, AnEntryThatDoesNotExistStopsStartUp) {
  // Built directly, so that the error from Start can be examined.
  auto server = NewServer(provider_, 0, "", "", "", dir_ + "/s.sock", base::Logger(),
                          Options{"", {dir_ + "/nope"}, 0});
  // A list entry that cannot be found is reported at start-up, before the server could take any
  // call under a list that differs from the intended one.
  base::Error err = server->Start(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "allow-program " + dir_ + "/nope: " + dir_ + "/nope: no such file or directory");
}

// ---- the lease on clients nobody has used ----

// A server whose clients are SpawnedClients built at once, with the given
// unclaimed-client timeout.
struct LeaseFixture {
  explicit LeaseFixture(std::chrono::milliseconds timeout)
      : provider(std::make_shared<SpawningProvider>()) {
    // Set before the server exists, so no Init can read it too early.
    provider->build_ms = 0;
    ServerOptions opts;
    opts.server.UnclaimedClientTimeout = timeout;
    ts = std::make_unique<TestServer>(provider, opts);
    stub = ts->Stub();
  }
  // Inits one client; returns its ID and the client behind it.
  std::pair<int64_t, std::shared_ptr<SpawnedClient>> Init() {
    grpc::ClientContext ctx;
    pb::InitResponse resp;
    grpc::Status st = stub->Init(&ctx, Location("/src"), &resp);
    EXPECT_TRUE(st.ok() && resp.successful()) << st.error_message() << resp.error();
    std::lock_guard<std::mutex> lock(provider->mu);
    // The newest entry belongs to this call only because the tests run their Inits one after
    // another on a fixture.
    return {resp.id(), provider->spawned.back()};
  }
  // Asks for a single incident, which the client answers at once, so this is a quick way to use an
  // ID.
  grpc::Status Evaluate(int64_t id) {
    grpc::ClientContext ctx;
    pb::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("incidents");
    req.set_conditioninfo("1");
    pb::EvaluateResponse resp;
    return stub->Evaluate(&ctx, req, &resp);
  }
  grpc::Status Stop(int64_t id) {
    grpc::ClientContext ctx;
    pb::ServiceRequest req;
    req.set_id(id);
    google::protobuf::Empty empty;
    return stub->Stop(&ctx, req, &empty);
  }
  static bool Running(const SpawnedClient& c) {
    // Checks all three resources that can be seen from outside, so a client that is partly
    // released does not count as running.
    return c.stops == 0 && ::kill(c.pid, 0) == 0 && std::filesystem::exists(c.dir);
  }
  static bool Gone(const SpawnedClient& c) {
    // errno is read only after kill has failed, which the order of the && terms ensures. stops
    // rises at the start of Stop, so this can be false for a moment, and callers that did not wait
    // for the Stop poll it.
    return c.stops == 1 && ::kill(c.pid, 0) != 0 && errno == ESRCH &&
           !std::filesystem::exists(c.dir);
  }

  std::shared_ptr<SpawningProvider> provider;
  std::unique_ptr<TestServer> ts;
  std::unique_ptr<pb::ProviderService::Stub> stub;
};

// Ends a call that would wait for more (Prepare, the progress stream) soon.
void ShortDeadline(grpc::ClientContext* ctx) {
  // Shorter than the lease used below, so waiting for such a call does not use up the client's
  // time.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
}

TEST(UnclaimedClient, IsStoppedAfterTheLimitUnlessACallNamedIt) {
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  LeaseFixture f(kLimit);
  using Stub = pb::ProviderService::Stub;
  struct Case {
    const char* name;
    std::function<grpc::Status(Stub&, int64_t)> use;  // null: the ID is never used
  } cases[] = {
      {"Evaluate", [&](Stub&, int64_t id) { return f.Evaluate(id); }},
      {"Prepare",
       [](Stub& stub, int64_t id) {
         grpc::ClientContext ctx;
         ShortDeadline(&ctx);  // the client's Prepare waits for its call to end
         pb::PrepareRequest req;
         req.set_id(id);
         pb::PrepareResponse resp;
         return stub.Prepare(&ctx, req, &resp);
       }},
      {"NotifyFileChanges",
       [](Stub& stub, int64_t id) {
         grpc::ClientContext ctx;
         pb::NotifyFileChangesRequest req;
         req.set_id(id);
         pb::NotifyFileChangesResponse resp;
         return stub.NotifyFileChanges(&ctx, req, &resp);
       }},
      {"GetDependencies",
       [](Stub& stub, int64_t id) {
         grpc::ClientContext ctx;
         pb::ServiceRequest req;
         req.set_id(id);
         pb::DependencyResponse resp;
         return stub.GetDependencies(&ctx, req, &resp);
       }},
      {"GetDependenciesDAG",
       [](Stub& stub, int64_t id) {
         grpc::ClientContext ctx;
         pb::ServiceRequest req;
         req.set_id(id);
         pb::DependencyDAGResponse resp;
         return stub.GetDependenciesDAG(&ctx, req, &resp);
       }},
      {"the progress stream",
       [](Stub& stub, int64_t id) {
         grpc::ClientContext ctx;
         ShortDeadline(&ctx);  // no progress comes: the stream waits
         pb::PrepareProgressRequest req;
         req.set_id(id);
         // A stream that is refused shows it only in the status from Finish, after Read has
         // returned false. Here the deadline ends the loop.
         auto reader = stub.StreamPrepareProgress(&ctx, req);
         pb::ProgressEvent ev;
         while (reader->Read(&ev)) {
         }
         return reader->Finish();
       }},
      // Last, so that its time is up after the others': a reaper that took
      // claimed clients too would take them all here.
      {"never used", nullptr},
  };
  std::vector<std::pair<int64_t, std::shared_ptr<SpawnedClient>>> clients;
  for (const Case& c : cases) {
    // The first use follows its Init at once, well inside the limit, while earlier clients keep
    // ageing as later ones are made.
    clients.push_back(f.Init());
    if (c.use) {
      grpc::Status st = c.use(*f.stub, clients.back().first);
      // Prepare and the stream are expected to run into their deadlines, so success is not
      // required. NOT_FOUND is the one status that would mean the ID was not recognised.
      EXPECT_NE(st.error_code(), grpc::StatusCode::NOT_FOUND)
          << c.name << ": " << st.error_message();
    }
  }
  // 1000 ms * 5 / 2 = 2.5 seconds, so even the client made last is well past its limit.
  std::this_thread::sleep_for(kLimit * 5 / 2);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto& [id, client] = clients[i];
    if (c.use) {
      EXPECT_TRUE(LeaseFixture::Running(*client)) << c.name << ": a used client is kept";
      // Shows that the server still knows the ID, beyond the client's resources merely being
      // there.
      EXPECT_TRUE(f.Evaluate(id).ok()) << c.name;
      EXPECT_TRUE(f.Stop(id).ok()) << c.name;
      EXPECT_TRUE(LeaseFixture::Gone(*client)) << c.name;
      continue;
    }
    // Polled, because nothing here waits for the server's own Stop to complete.
    EXPECT_TRUE(Eventually([&] { return LeaseFixture::Gone(*client); }))
        << c.name << ": no child, no directory, stopped once (stops " << client->stops << ")";
    std::vector<CaptureSink::Record> reaped =
        f.ts->Sink().Find("stopping an analysis client whose ID was never used");
    // Exactly one record for the whole server, so none of the six used clients was reaped either.
    ASSERT_EQ(reaped.size(), 1u) << f.ts->Logs();
    EXPECT_EQ(reaped[0].Field("client"), std::to_string(id));
    EXPECT_EQ(reaped[0].severity, 4u) << "info";
    // Its ID is now as unknown as one never issued.
    grpc::Status st = f.Evaluate(id);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "no analysis client with id " + std::to_string(id));
    // Stopping an ID that is already gone succeeds, unlike Evaluate, and must not stop the client
    // a second time.
    EXPECT_TRUE(f.Stop(id).ok());
    EXPECT_EQ(client->stops, 1);
  }
  EXPECT_EQ(f.provider->live, 0);
}

// Covers both ways for an unused client to stay: no limit at all, and one that does not run out
// during the test. In both, shutdown has to stop the client itself.
TEST(UnclaimedClient, IsKeptWithoutALimitAndShutdownDoesNotWaitForTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"no limit (0)", std::chrono::milliseconds(0)},
      {"a limit far away", std::chrono::minutes(10)},
  };
  for (const Case& c : cases) {
    LeaseFixture f(c.limit);
    auto [id, client] = f.Init();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(LeaseFixture::Running(*client)) << c.name;
    EXPECT_FALSE(f.ts->Sink().Has("stopping an analysis client whose ID was never used")) << c.name;

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.ts->Shutdown()) << c.name;
    // Against a limit of ten minutes, ten seconds shows that shutdown does not sit out the
    // remaining lease.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    EXPECT_TRUE(LeaseFixture::Gone(*client)) << c.name << ": stopped by the shutdown";
  }
}

TEST(UnclaimedClient, ACallRacingTheReaperClaimsTheClientOrFindsNone) {
  constexpr auto kLimit = std::chrono::milliseconds(150);
  LeaseFixture f(kLimit);
  // First calls from well before to well after the limit, densest around it.
  std::vector<int> first_call_at_ms = {0, 450};
  // Adds 21 delays in steps of 2 ms around the 150 ms limit to the two fixed ones. 0 ms should be
  // a claim and 450 ms, three times the limit, a reaping, so both outcomes are expected whatever
  // happens in between.
  for (int ms = 130; ms <= 170; ms += 2) first_call_at_ms.push_back(ms);

  int claimed = 0, reaped = 0;
  std::vector<std::pair<int64_t, std::shared_ptr<SpawnedClient>>> kept;
  for (int ms : first_call_at_ms) {
    auto [id, client] = f.Init();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    grpc::Status st = f.Evaluate(id);
    // Near the limit either outcome is right. What must not happen is a mixture: an answer from a
    // client already being stopped, or an error while the client lives on.
    if (st.ok()) {
      ++claimed;
      EXPECT_EQ(client->stops, 0) << "answered by a client being stopped (at " << ms << " ms)";
      kept.emplace_back(id, client);
    } else {
      ++reaped;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();
      // The ID may already be unknown while the client is still being stopped, so its end is
      // polled for.
      EXPECT_TRUE(Eventually([&] { return LeaseFixture::Gone(*client); })) << "at " << ms << " ms";
    }
  }
  EXPECT_GT(claimed, 0);
  EXPECT_GT(reaped, 0);
  // Another 450 ms, three times the limit, so a lease that was merely extended by the call and not
  // ended would run out here.
  std::this_thread::sleep_for(kLimit * 3);
  for (auto& [id, client] : kept) {
    EXPECT_TRUE(LeaseFixture::Running(*client)) << "a claimed client is kept for good";
    EXPECT_TRUE(f.Evaluate(id).ok());
    EXPECT_TRUE(f.Stop(id).ok());
  }
  // The claimed clients were stopped just above and the others by the reaper, so nothing may be
  // left.
  EXPECT_EQ(f.provider->live, 0);
}

}  // namespace
}  // namespace provider::server
