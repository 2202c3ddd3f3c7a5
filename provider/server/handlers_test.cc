// The RPC handlers through a real gRPC channel, with a scripted provider and
// scripted analysis clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "base/signal.h"
#include "output/v1/tarnwick/violations.h"
#include "progress/collector/throttled_collector.h"
#include "progress/progress.h"
#include "provider/internal/grpc/convert.h"
#include "provider/server/test_server.h"
#include "provider/server/test_util.h"

namespace provider::server {
namespace {

using testing::TestServer;

// Analysis client whose answers a test sets beforehand and whose inputs it records for later
// checks. Calls arrive on server threads, so mu guards eval_result, the recorded changes and
// conditions, and the collector. deps, dag, prepare_err, prepare_files and hold are read without
// the lock, so a test changes them only while no call that reads them is running.
class FakeClient : public provider::ServiceClient {
 public:
  // Scripted results.
  std::mutex mu;
  base::Result<provider::ProviderEvaluateResponse> eval_result;
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> deps;
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> dag;
  base::Error notify_err;
  base::Error prepare_err;
  int prepare_files = 0;  // files reported through a throttled collector
  // Copied from the provider during Init. Used only once Prepare has files to report.
  std::shared_ptr<progress::Progress> hub;
  // When set, Evaluate waits for release (or its context) before answering.
  base::Signal* hold = nullptr;

  // Observations.
  std::atomic<int> stops{0};
  // Written on the handler's thread and polled by the test, hence atomic. It is assigned only when
  // hold is set, and tells a wait that ended with its context from one that was released.
  std::atomic<bool> eval_ctx_ended{false};
  // Fires on entry to Evaluate, before the wait on hold, so a test can tell that a call is inside
  // the client.
  base::Signal evaluating;
  std::vector<provider::FileChange> changes;
  int notify_calls = 0;
  std::vector<provider::ConditionsByCap> prepared;

  // Signals its entry, waits if the test asked for that, then answers. The cap "echo" builds its
  // answer from the condition alone and needs no scripted result; other caps get eval_result.
  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& cond) override {
    // Must come before the wait: a test that releases hold only after seeing this signal would
    // otherwise block forever.
    evaluating.Fire();
    if (hold != nullptr) {
      hold->Wait(ctx);
      // Wait returns for a fired signal as well as for an ended context, so the context is asked
      // which of the two it was.
      eval_ctx_ended = ctx.Done();
      // A real client gives up with its context's reason, never a result.
      if (ctx.Done()) return ctx.Err();
    }
    if (cap == "echo") {
      provider::ProviderEvaluateResponse r;
      r.Matched = true;
      r.TemplateContext["condition"] = cond;
      return r;
    }
    // Lets a test swap eval_result between calls from its own thread. The caller gets a copy made
    // under the lock.
    std::lock_guard<std::mutex> lock(mu);
    return eval_result;
  }
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> GetDependencies(
      const base::Context&) override {
    return deps;
  }
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context&) override {
    return dag;
  }
  // Records the list and the call count before returning notify_err, so a call that reports an
  // error still leaves its input to be checked. Each call replaces the previous list.
  base::Error NotifyFileChanges(const base::Context&,
                                const std::vector<provider::FileChange>& c) override {
    std::lock_guard<std::mutex> lock(mu);
    ++notify_calls;
    changes = c;
    return notify_err;
  }
  // Stores the conditions, then reports one event per scripted file, then returns prepare_err. An
  // error therefore does not suppress the recording or the progress events.
  base::Error Prepare(const base::Context&,
                      const std::vector<provider::ConditionsByCap>& conditions) override {
    {
      // Held only for the copy. mu is not recursive and is taken again below, so this scope has to
      // end first.
      std::lock_guard<std::mutex> lock(mu);
      prepared = conditions;
    }
    if (prepare_files > 0) {
      // Like a real client: one collector, subscribed until the client stops.
      std::shared_ptr<progress::ThrottledCollector> c;
      {
        std::lock_guard<std::mutex> lock(mu);
        // The first Prepare with files creates and subscribes the collector; later calls reuse it,
        // so one client is never subscribed twice.
        if (!collector) {
          collector = progress::NewThrottledCollector(std::string(progress::StageProviderPrepare));
          hub->Subscribe(collector);
        }
        // The local reference lets the loop report without holding mu, so Stop or Evaluate can
        // take the lock in the meantime.
        c = collector;
      }
      // Counting from 1 makes the last event complete: with prepare_files = 40 the events run from
      // 1 of 40 to 40 of 40. The stage is not set here, since the collector was created for the
      // prepare stage.
      for (int i = 1; i <= prepare_files; ++i) {
        progress::Event e;
        e.Current = i;
        e.Total = prepare_files;
        e.Metadata["providerName"] = "fake-ls";
        c->Report(e);
      }
    }
    return prepare_err;
  }
  // Counts calls instead of setting a flag, so a test can tell one stop from two. The collector
  // exists only if Prepare had files to report, hence the check before unsubscribing.
  void Stop() override {
    ++stops;
    std::lock_guard<std::mutex> lock(mu);
    if (collector) hub->Unsubscribe(*collector);
  }

  std::shared_ptr<progress::ThrottledCollector> collector;  // guarded by mu
};

// Provider that hands out a new FakeClient for each successful Init and keeps a reference to it
// for the test. mu guards configs and clients. Being a ProgressSetter as well, it receives the
// server's hub, which must happen before Init for the new clients to get it.
class FakeProvider : public provider::BaseClient, public provider::ProgressSetter {
 public:
  std::mutex mu;
  // One entry for each Init that reaches the provider, failed ones included. Tests compare its
  // size before and after a call to prove that the provider was not asked.
  std::vector<provider::InitConfig> configs;
  // These references keep clients alive after the server has dropped them, so a test about
  // lifetimes has to clear the list first.
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::string resolved_location;  // what Init reports back
  std::shared_ptr<progress::Progress> hub;
  // Runs on each new client before the server gets it. Init calls it with mu held, so a script
  // must not lock the provider's mu.
  std::function<void(FakeClient&)> script;

  std::vector<provider::Capability> Capabilities() override {
    return {{"referenced", {}, {}}, {"dependency", {}, {}}};
  }
  // Records the configuration, fails if told to, and otherwise creates, scripts and publishes a
  // client. The returned configuration differs from the received one, which lets tests tell the
  // resolved values from the requested ones.
  base::Result<provider::InitResult> Init(const base::Context&, const base::Logger&,
                                          const provider::InitConfig& config) override {
    std::lock_guard<std::mutex> lock(mu);
    configs.push_back(config);
    // Comes after the recording and before the client is made, so a failed Init shows up in
    // configs but not in clients.
    if (config.Location == "fail") return base::Error::New("init failed: boom");
    auto c = std::make_shared<FakeClient>();
    c->hub = hub;
    if (script) script(*c);
    clients.push_back(c);
    provider::InitConfig out = config;
    // Overwrites the requested location even when resolved_location is empty: a request for "/src"
    // then reports back "".
    out.Location = resolved_location;
    out.DependencyPath = "/deps";
    return provider::InitResult{c, out};
  }
  void SetProgress(std::shared_ptr<progress::Progress> h) override { hub = std::move(h); }
};

// FakeProvider plus the two optional resolver interfaces. A plain FakeProvider has neither, which
// is what the UNIMPLEMENTED test relies on. snip_locations has its own mutex, rmu, apart from the
// mu of the base class.
class ResolvingProvider : public FakeProvider,
                          public engine::CodeSnip,
                          public provider::DependencyLocationResolver {
 public:
  std::mutex rmu;
  std::vector<engine::Location> snip_locations;
  // Stores the location before looking at the URI, so a refused request is recorded too.
  base::Result<std::string> GetCodeSnip(const std::string& uri,
                                        const engine::Location& loc) override {
    std::lock_guard<std::mutex> lock(rmu);
    snip_locations.push_back(loc);
    if (uri == "file:///bad") return base::Error::New("no such file");
    return "snippet of " + uri;
  }
  // The end character shows whether the extras survived the trip: a dependency with key "k" gives
  // an end of {8, 1}, one without it {8, 0}. The key's value and the file argument play no part.
  base::Result<engine::Location> GetLocation(const base::Context&, const tarnwick::Dep& dep,
                                             const std::string& file) override {
    if (dep.Name.empty()) return base::Error::New("which dependency?");
    return engine::Location{{7, 2}, {8, dep.Extras.count("k") ? 1 : 0}};
  }
};

// Gives each test its own provider, server and stub. Members are destroyed in reverse order of
// declaration, so the stub goes first, then the server, then the fixture's reference to the
// provider.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<FakeProvider>();
    ts_ = std::make_unique<TestServer>(provider_);
    stub_ = ts_->Stub();
  }

  // Runs an Init that is expected to succeed. The checks are EXPECTs, so the response is returned
  // even after a failure and the test goes on with whatever id it holds.
  pb::InitResponse InitOK(pb::Config config = {}) {
    grpc::ClientContext ctx;
    pb::InitResponse resp;
    grpc::Status st = stub_->Init(&ctx, config, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error();
    return resp;
  }

  // The client made by the latest successful Init. At least one must exist, because back() on an
  // empty vector is undefined.
  std::shared_ptr<FakeClient> LastClient() {
    std::lock_guard<std::mutex> lock(provider_->mu);
    return provider_->clients.back();
  }

  // Sends the fixed condition "cond". With st the status goes to the caller unchecked, for tests
  // that expect a failed call; without it the call must be OK. An OK status says nothing about the
  // evaluation itself, whose failure is reported inside the response.
  pb::EvaluateResponse Evaluate(int64_t id, const std::string& cap, grpc::Status* st = nullptr) {
    // A ClientContext serves a single RPC, so each call needs a new one.
    grpc::ClientContext ctx;
    pb::EvaluateRequest req;
    req.set_id(id);
    req.set_cap(cap);
    req.set_conditioninfo("cond");
    pb::EvaluateResponse resp;
    grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
    if (st)
      *st = s;
    else
      EXPECT_TRUE(s.ok()) << s.error_message();
    return resp;
  }

  std::shared_ptr<FakeProvider> provider_;
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<pb::ProviderService::Stub> stub_;
};

// The order of the provider's list is kept on the wire, and an empty template context is left out
// instead of being sent as an empty message.
TEST_F(HandlersTest, Capabilities) {
  grpc::ClientContext ctx;
  pb::CapabilitiesResponse resp;
  ASSERT_TRUE(stub_->Capabilities(&ctx, google::protobuf::Empty(), &resp).ok());
  ASSERT_EQ(resp.capabilities_size(), 2);
  EXPECT_EQ(resp.capabilities(0).name(), "referenced");
  EXPECT_EQ(resp.capabilities(1).name(), "dependency");
  EXPECT_FALSE(resp.capabilities(0).has_templatecontext());
}

// Modes match exactly, including case: "full" passes and "Full" is refused. An empty mode is
// accepted and reaches the provider as "full".
TEST_F(HandlersTest, AnalysisModes) {
  struct Case {
    std::string mode;
    std::string want;  // empty: refused
  } cases[] = {{"", "full"}, {"full", "full"},    {"source-only", "source-only"},
               {"Full", ""}, {"SOURCE-ONLY", ""}, {"partial", ""}};
  for (const Case& c : cases) {
    // Taken anew for each case because accepted modes add an entry. A refused mode must leave the
    // size unchanged, which shows that the check comes before the provider's Init.
    size_t before = provider_->configs.size();
    pb::Config config;
    config.set_analysismode(c.mode);
    grpc::ClientContext ctx;
    pb::InitResponse resp;
    grpc::Status st = stub_->Init(&ctx, config, &resp);
    if (c.want.empty()) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.mode;
      EXPECT_EQ(st.error_message(), "invalid Analysis Mode") << c.mode;
      EXPECT_EQ(provider_->configs.size(), before) << "no client for " << c.mode;
    } else {
      ASSERT_TRUE(st.ok() && resp.successful()) << c.mode << st.error_message();
      EXPECT_EQ(provider_->configs.back().AnalysisMode, c.want);
    }
  }
}

TEST_F(HandlersTest, InitBuildsTheConfigurationAndReportsTheResolvedOne) {
  pb::Config config;
  config.set_location("/src");
  config.set_dependencypath("/src/node_modules");
  config.set_initialized(true);  // not read: no pipe means no running server
  config.mutable_proxy()->set_httpproxy("http://p");
  config.mutable_proxy()->set_noproxy("localhost");
  (*config.mutable_providerspecificconfig()->mutable_fields())["lspServerPath"].set_string_value(
      "/bin/ls");
  (*config.mutable_providerspecificconfig()->mutable_fields())["n"].set_number_value(3);
  pb::InitResponse resp = InitOK(config);
  // Zero is a valid id, so it cannot be used to detect a failed Init; the successful flag is what
  // tells.
  EXPECT_GE(resp.id(), 0);
  const provider::InitConfig& got = provider_->configs.back();
  EXPECT_EQ(got.Location, "/src");
  EXPECT_EQ(got.DependencyPath, "/src/node_modules");
  EXPECT_FALSE(got.Initialized);
  EXPECT_EQ(got.PipeName, "");
  EXPECT_EQ(got.RPC, nullptr);
  ASSERT_TRUE(got.Proxy.has_value());
  EXPECT_EQ(got.Proxy->HTTPProxy, "http://p");
  // Once the proxy message is present, a field that was not set arrives as an empty string.
  EXPECT_EQ(got.Proxy->HTTPSProxy, "");
  EXPECT_EQ(got.Proxy->NoProxy, "localhost");
  ASSERT_TRUE(got.ProviderSpecificConfig.has_value());
  EXPECT_EQ(got.ProviderSpecificConfig->at("lspServerPath"), "/bin/ls");
  // Numbers in a protobuf Struct are doubles, so the 3 comes out as 3.0.
  EXPECT_EQ(got.ProviderSpecificConfig->at("n"), 3.0);
  // The provider resolved an empty location: builtinConfig present, nothing set.
  ASSERT_TRUE(resp.has_builtinconfig());
  // FakeProvider also returned the dependency path "/deps". A size of zero proves that an empty
  // location keeps that path out of the reply as well.
  EXPECT_EQ(resp.builtinconfig().ByteSizeLong(), 0u);

  provider_->resolved_location = "/resolved";
  pb::InitResponse second = InitOK(pb::Config());
  // A request without the Struct leaves the optional empty, which is distinct from a present map
  // with no entries.
  EXPECT_FALSE(provider_->configs.back().ProviderSpecificConfig.has_value());
  EXPECT_EQ(second.builtinconfig().location(), "/resolved");
  EXPECT_EQ(second.builtinconfig().dependencypath(), "/deps");
  EXPECT_NE(second.id(), resp.id());
}

// Failures take two routes. An error from the provider's Init travels in the reply under an OK
// status, while a failed connection to the language server pipe becomes the status of the call
// itself.
TEST_F(HandlersTest, InitFailuresCreateNoClient) {
  pb::Config failing;
  failing.set_location("fail");
  grpc::ClientContext ctx;
  pb::InitResponse resp;
  ASSERT_TRUE(stub_->Init(&ctx, failing, &resp).ok());
  EXPECT_FALSE(resp.successful());
  EXPECT_EQ(resp.error(), "init failed: boom");
  // The id keeps its default here. Since zero can also be a real id, callers must look at
  // successful() first.
  EXPECT_EQ(resp.id(), 0);
  EXPECT_FALSE(resp.has_builtinconfig());

  // A language-server socket that nobody serves fails the call before the
  // provider is asked.
  size_t before = provider_->configs.size();
  pb::Config piped;
  // Nothing listens at this path in the test server's directory, so connecting fails and the error
  // has to name the path.
  piped.set_languageserverpipe(ts_->dir() + "/nobody.sock");
  grpc::ClientContext pctx;
  pb::InitResponse presp;
  grpc::Status st = stub_->Init(&pctx, piped, &presp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("nobody.sock"), std::string::npos) << st.error_message();
  EXPECT_EQ(provider_->configs.size(), before);
  // The notice is logged even though the connection then fails.
  EXPECT_NE(ts_->Logs().find("msg=\"language server pipe is set\""), std::string::npos);
}

// Uses a real listening Unix socket. The handler connects to it and passes the open connection to
// the provider, together with the pipe name.
TEST_F(HandlersTest, InitConnectsToAServedLanguageServerSocket) {
  std::string path = ts_->dir() + "/ls.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The test never calls accept. A pending connection in the backlog is enough for the handler's
  // connect to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  pb::Config config;
  config.set_languageserverpipe(path);
  InitOK(config);
  {
    std::lock_guard<std::mutex> lock(provider_->mu);
    provider::InitConfig& got = provider_->configs.back();
    EXPECT_EQ(got.PipeName, path);
    // The request did not set initialized; naming a pipe that can be reached is what turns it on.
    EXPECT_TRUE(got.Initialized);
    ASSERT_NE(got.RPC, nullptr);
    // The recorded configuration holds a reference to the connection. It is closed and dropped
    // here, while the listening socket is still open.
    EXPECT_TRUE(got.RPC->Close().ok());
    got.RPC.reset();
  }
  ::close(fd);
}

TEST_F(HandlersTest, UnknownIDsAreNotFoundEverywhereAndStopIgnoresThem) {
  const int64_t id = 424242;
  const std::string want = "no analysis client with id 424242";
  // One entry for each RPC that needs an existing client. Each lambda makes its own context and
  // request and returns only the status, so the loop below can hold them all to the same code and
  // message.
  std::vector<std::pair<std::string, std::function<grpc::Status()>>> calls = {
      {"Evaluate",
       [&] {
         grpc::Status st;
         // Passing st keeps the helper from treating the expected error as a test failure.
         Evaluate(id, "x", &st);
         return st;
       }},
      {"GetDependencies",
       [&] {
         grpc::ClientContext c;
         pb::ServiceRequest r;
         r.set_id(id);
         pb::DependencyResponse resp;
         return stub_->GetDependencies(&c, r, &resp);
       }},
      {"GetDependenciesDAG",
       [&] {
         grpc::ClientContext c;
         pb::ServiceRequest r;
         r.set_id(id);
         pb::DependencyDAGResponse resp;
         return stub_->GetDependenciesDAG(&c, r, &resp);
       }},
      {"NotifyFileChanges",
       [&] {
         grpc::ClientContext c;
         pb::NotifyFileChangesRequest r;
         r.set_id(id);
         pb::NotifyFileChangesResponse resp;
         return stub_->NotifyFileChanges(&c, r, &resp);
       }},
      {"Prepare",
       [&] {
         grpc::ClientContext c;
         pb::PrepareRequest r;
         r.set_id(id);
         pb::PrepareResponse resp;
         return stub_->Prepare(&c, r, &resp);
       }},
  };
  for (auto& [name, call] : calls) {
    grpc::Status st = call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << name;
    EXPECT_EQ(st.error_message(), want) << name;
  }
  grpc::ClientContext c;
  pb::ServiceRequest r;
  r.set_id(id);
  google::protobuf::Empty e;
  // Stop is the exception: an id without a client is answered with OK, so a repeated or late Stop
  // does no harm.
  EXPECT_TRUE(stub_->Stop(&c, r, &e).ok());
}

// Stops the first of two clients and checks that its id is gone while the second still answers.
// Shutting the server down then has to stop the second without touching the first again.
TEST_F(HandlersTest, TwoClientsAreIndependentAndStopEndsOnlyOne) {
  int64_t a = InitOK().id();
  auto client_a = LastClient();
  int64_t b = InitOK().id();
  auto client_b = LastClient();
  ASSERT_NE(a, b);

  grpc::ClientContext c;
  pb::ServiceRequest r;
  r.set_id(a);
  google::protobuf::Empty e;
  ASSERT_TRUE(stub_->Stop(&c, r, &e).ok());
  // Checked as soon as the RPC returns, so the handler has to call the client's Stop before it
  // answers.
  EXPECT_EQ(client_a->stops, 1);
  EXPECT_EQ(client_b->stops, 0);

  grpc::Status st;
  Evaluate(a, "echo", &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  pb::EvaluateResponse ok = Evaluate(b, "echo");
  EXPECT_TRUE(ok.successful());
  // "echo" puts the condition into the template context, so finding "cond" here proves that the
  // request text reached client b and came back.
  EXPECT_EQ(ok.response().templatecontext().fields().at("condition").string_value(), "cond");

  // Shutting the server down stops the remaining client.
  EXPECT_TRUE(ts_->Shutdown().ok());
  EXPECT_EQ(client_b->stops, 1);
  EXPECT_EQ(client_a->stops, 1) << "a stopped client is not stopped twice";
}

// Feeds one client a series of scripted results and checks how each one reaches the wire: a full
// result, an unconvertible variable, a failed evaluation, text that is not UTF-8 and an oversized
// error.
TEST_F(HandlersTest, EvaluateConvertsResults) {
  int64_t id = InitOK().id();
  auto client = LastClient();

  provider::ProviderEvaluateResponse r;
  r.Matched = true;
  // Only the URI is set, so this incident shows which optional fields stay absent on the wire.
  provider::IncidentContext bare;
  bare.FileURI = "file:///a.js";
  provider::IncidentContext full;
  full.FileURI = "file:///b.js";
  full.LineNumber = 12;
  full.Effort = 3;
  full.Variables["count"] = 42;
  full.CodeLocation = provider::Location{{1.5, 2}, {3, 4}};
  full.Links.push_back({"https://x", "X"});
  r.Incidents = {bare, full};
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = r;
  }
  pb::EvaluateResponse resp = Evaluate(id, "referenced");
  ASSERT_TRUE(resp.successful()) << resp.error();
  ASSERT_EQ(resp.response().incidentcontexts_size(), 2);
  const pb::IncidentContext& a = resp.response().incidentcontexts(0);
  EXPECT_FALSE(a.has_linenumber());
  EXPECT_FALSE(a.has_effort());
  // Unlike the line number, effort and location, variables are present even when the incident has
  // none.
  EXPECT_TRUE(a.has_variables());
  EXPECT_FALSE(a.has_codelocation());
  const pb::IncidentContext& b = resp.response().incidentcontexts(1);
  EXPECT_EQ(b.linenumber(), 12);
  EXPECT_EQ(b.effort(), 3);
  EXPECT_EQ(b.variables().fields().at("count").number_value(), 42.0);
  // Incident positions keep their fraction. The code snippet request below, by contrast, cuts its
  // positions to whole numbers.
  EXPECT_EQ(b.codelocation().startposition().line(), 1.5);
  EXPECT_EQ(b.links(0).url(), "https://x");
  // Present although the scripted result never filled it.
  EXPECT_TRUE(resp.response().has_templatecontext());

  // A variable without a Struct form fails the evaluation, not the call.
  r.Incidents[1].Variables["bad"] = std::string("\xff\xfe");
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = r;
  }
  pb::EvaluateResponse bad = Evaluate(id, "referenced");
  EXPECT_FALSE(bad.successful());
  EXPECT_FALSE(bad.error().empty());
  // One bad variable in the second incident drops the whole response, the valid first incident
  // included.
  EXPECT_FALSE(bad.has_response());

  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = base::Error::New("evaluation failed: no cache");
  }
  pb::EvaluateResponse failed = Evaluate(id, "referenced");
  EXPECT_FALSE(failed.successful());
  EXPECT_EQ(failed.error(), "evaluation failed: no cache");

  // Text from outside reaches the wire as UTF-8: a file name with a Latin-1
  // byte keeps its incident, and a huge raw error text arrives cut and valid.
  r.Incidents = {bare};
  r.Incidents[0].FileURI = "file:///caf\xe9.js";
  r.Incidents[0].Links = {{"https://x/caf\xe9", "t\xff"}};
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = r;
  }
  pb::EvaluateResponse latin1 = Evaluate(id, "referenced");
  ASSERT_TRUE(latin1.successful()) << latin1.error();
  // Invalid bytes in URIs and link texts are replaced by U+FFFD, so the incident survives. Inside
  // a variable the same kind of byte makes the evaluation fail, as checked above.
  EXPECT_EQ(latin1.response().incidentcontexts(0).fileuri(), "file:///caf\uFFFD.js");
  EXPECT_EQ(latin1.response().incidentcontexts(0).links(0).url(), "https://x/caf\uFFFD");
  EXPECT_EQ(latin1.response().incidentcontexts(0).links(0).title(), "t\uFFFD");
  {
    std::lock_guard<std::mutex> lock(client->mu);
    // The text is over 200 KiB and has a bad byte near the start, so both the replacement and the
    // cut have to happen.
    client->eval_result = base::Error::New("server said \xff" + std::string(200 * 1024, 'x'));
  }
  pb::EvaluateResponse raw = Evaluate(id, "referenced");
  EXPECT_FALSE(raw.successful());
  // rfind with position 0 matches only at the start, so this is a prefix test. The cut must keep
  // the beginning of the message.
  EXPECT_EQ(raw.error().rfind("server said \uFFFDxxx", 0), 0u);
  EXPECT_LE(raw.error().size(), convert::kMaxReplyErrorBytes);
}

// Incidents a client leaves in place reach the engine after its records;
// ones the writer cannot take still reach the conversion, which refuses them.
TEST_F(HandlersTest, EvaluateSendsIncidentsLeftInPlace) {
  int64_t id = InitOK().id();
  auto client = LastClient();
  // Takes the URI and the "file" variable separately, so a case can spoil the variable while the
  // URI stays valid.
  auto placed = [](const std::string& uri, const std::string& file) {
    provider::IncidentContext i;
    i.FileURI = uri;
    i.LineNumber = 4;
    i.Variables["file"] = file;
    return i;
  };
  provider::ProviderEvaluateResponse r;
  r.Matched = true;
  r.Incidents = {placed("file:///r.js", "file:///r.js")};
  // These records come from a source instead of the Incidents vector. The reply must list the
  // vector's entry first and then these two in order, three in all.
  r.Found = std::make_shared<testing::RecordSource>(std::vector<provider::IncidentContext>{
      placed("file:///f1.js", "file:///f1.js"), placed("file:///f2.js", "file:///f2.js")});
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = r;
  }
  pb::EvaluateResponse resp = Evaluate(id, "referenced");
  ASSERT_TRUE(resp.successful()) << resp.error();
  ASSERT_EQ(resp.response().incidentcontexts_size(), 3);
  EXPECT_EQ(resp.response().incidentcontexts(0).fileuri(), "file:///r.js");
  EXPECT_EQ(resp.response().incidentcontexts(1).fileuri(), "file:///f1.js");
  EXPECT_EQ(resp.response().incidentcontexts(2).fileuri(), "file:///f2.js");
  EXPECT_EQ(resp.response().incidentcontexts(2).linenumber(), 4);
  EXPECT_EQ(resp.response().incidentcontexts(2).variables().fields().at("file").string_value(),
            "file:///f2.js");

  // r still carries the valid r.js incident. One bad record from the source must fail the
  // evaluation and leave no partial response.
  r.Found = std::make_shared<testing::RecordSource>(
      std::vector<provider::IncidentContext>{placed("file:///f1.js", "\xff")});
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->eval_result = r;
  }
  pb::EvaluateResponse bad = Evaluate(id, "referenced");
  EXPECT_FALSE(bad.successful());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(bad.has_response());
}

// The client waits for a signal that never fires, so only the call's 300 ms deadline can end the
// evaluation. This shows that the handler passes the context of the call on to the client.
TEST_F(HandlersTest, EvaluationRunsUnderTheCallsContext) {
  base::Signal never;
  provider_->script = [&](FakeClient& c) { c.hold = &never; };
  int64_t id = InitOK().id();
  auto client = LastClient();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  pb::EvaluateRequest req;
  req.set_id(id);
  pb::EvaluateResponse resp;
  grpc::Status st = stub_->Evaluate(&ctx, req, &resp);
  // Both ends see the deadline at about the same time: either the caller's own
  // deadline wins, or the answer of the ended evaluation (a failure inside the
  // response) arrives first. It never reports success.
  if (st.ok()) {
    EXPECT_FALSE(resp.successful());
  } else {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The handler returns once the client noticed; a fresh call proves it is free.
  ASSERT_TRUE(client->evaluating.Fired());
  // Polls for up to 10 seconds (1000 rounds of 10 ms), since the server may notice the deadline
  // later than the caller. It also keeps the local signal alive until the client has left its
  // wait.
  for (int i = 0; i < 1000 && !client->eval_ctx_ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(client->eval_ctx_ended);
}

// Stops a client while its evaluation is held. Stop must return without waiting for that
// evaluation, and the client must live exactly as long as the evaluation needs it.
TEST_F(HandlersTest, StopDuringEvaluationLetsTheEvaluationFinish) {
  base::Signal release;
  provider_->script = [&](FakeClient& c) { c.hold = &release; };
  int64_t id = InitOK().id();
  // A weak reference, so the test does not itself keep alive the object whose lifetime it checks.
  std::weak_ptr<FakeClient> weak = LastClient();
  pb::EvaluateResponse resp;
  // resp is written on this thread and read only after the join.
  std::thread eval([&] { resp = Evaluate(id, "echo"); });
  // The temporary from lock() lives to the end of the statement and so holds the client during the
  // wait. Once the signal has fired, the evaluation is known to be under way.
  weak.lock()->evaluating.Wait();
  {
    std::lock_guard<std::mutex> lock(provider_->mu);
    provider_->clients.clear();  // the server's reference is the only one left
  }
  grpc::ClientContext c;
  pb::ServiceRequest r;
  r.set_id(id);
  google::protobuf::Empty e;
  // release has not fired yet. If Stop waited for the running evaluation, the two would block each
  // other and the test would hang.
  ASSERT_TRUE(stub_->Stop(&c, r, &e).ok());
  ASSERT_FALSE(weak.expired()) << "the running evaluation keeps its client alive";
  EXPECT_EQ(weak.lock()->stops, 1);
  release.Fire();
  eval.join();
  EXPECT_TRUE(resp.successful());
  // Checked right after the reply has arrived, so the handler has to let go of the client before
  // it finishes the call.
  EXPECT_TRUE(weak.expired()) << "and releases it when done";
}

tarnwick::Dep MakeDep(const std::string& name, bool indirect) {
  tarnwick::Dep d;
  d.Name = name;
  d.Version = "1.0.0";
  d.Indirect = indirect;
  d.Labels = {"l1"};
  d.Extras["n"] = 1;
  return d;
}

// Covers the flat list and the tree: first a good conversion, then extras that cannot be
// converted, then an error from the client.
TEST_F(HandlersTest, Dependencies) {
  provider_->script = [](FakeClient& c) {
    c.deps = std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>{
        {"file:///p/package.json",
         {std::make_shared<tarnwick::Dep>(MakeDep("a", true)),
          std::make_shared<tarnwick::Dep>(MakeDep("b", false))}}};
    // Builds the tree from the leaves up: a has the children b and d, and b has the child c. a is
    // marked indirect so that the check below can show the flag being left out of trees.
    tarnwick::DepDAGItem leaf{MakeDep("c", true), {}};
    tarnwick::DepDAGItem mid{MakeDep("b", true), {leaf}};
    tarnwick::DepDAGItem root{MakeDep("a", true),
                              {mid, tarnwick::DepDAGItem{MakeDep("d", false), {}}}};
    c.dag = std::map<std::string, std::vector<tarnwick::DepDAGItem>>{
        {"file:///p/package.json", {root}}};
  };
  int64_t id = InitOK().id();
  pb::ServiceRequest req;
  req.set_id(id);
  {
    grpc::ClientContext c;
    pb::DependencyResponse resp;
    ASSERT_TRUE(stub_->GetDependencies(&c, req, &resp).ok());
    ASSERT_TRUE(resp.successful());
    ASSERT_EQ(resp.filedep_size(), 1);
    const auto& list = resp.filedep(0).list();
    ASSERT_EQ(list.deps_size(), 2);
    EXPECT_EQ(list.deps(0).name(), "a");
    EXPECT_TRUE(list.deps(0).indirect());
    EXPECT_EQ(list.deps(0).extras().fields().at("n").number_value(), 1.0);
    EXPECT_EQ(list.deps(1).name(), "b");
  }
  {
    grpc::ClientContext c;
    pb::DependencyDAGResponse resp;
    ASSERT_TRUE(stub_->GetDependenciesDAG(&c, req, &resp).ok());
    ASSERT_TRUE(resp.successful());
    ASSERT_EQ(resp.filedagdep_size(), 1);
    const pb::DependencyDAGItem& root = resp.filedagdep(0).list(0);
    EXPECT_EQ(root.key().name(), "a");
    EXPECT_FALSE(root.key().indirect()) << "indirect is never set inside a tree";
    ASSERT_EQ(root.addeddeps_size(), 2);
    EXPECT_EQ(root.addeddeps(0).key().name(), "b");
    EXPECT_EQ(root.addeddeps(1).key().name(), "d");
    ASSERT_EQ(root.addeddeps(0).addeddeps_size(), 1);
    EXPECT_EQ(root.addeddeps(0).addeddeps(0).key().name(), "c");
  }

  // Unconvertible extras fail the call; a client's failure travels in the reply.
  auto client = LastClient();
  tarnwick::Dep bad = MakeDep("bad", false);
  // 0xC3 starts a two-byte UTF-8 sequence whose second byte is missing, so the string is invalid
  // and has no Struct form.
  bad.Extras["x"] = std::string("\xc3");
  client->deps = std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>{
      {"f", {std::make_shared<tarnwick::Dep>(bad)}}};
  // The bad entry sits below a valid root, so the failure has to come up from the nested level and
  // fail the whole call.
  client->dag = std::map<std::string, std::vector<tarnwick::DepDAGItem>>{
      {"f", {tarnwick::DepDAGItem{MakeDep("ok", false), {tarnwick::DepDAGItem{bad, {}}}}}}};
  {
    grpc::ClientContext c;
    pb::DependencyResponse resp;
    EXPECT_EQ(stub_->GetDependencies(&c, req, &resp).error_code(), grpc::StatusCode::UNKNOWN);
    grpc::ClientContext c2;
    pb::DependencyDAGResponse resp2;
    EXPECT_EQ(stub_->GetDependenciesDAG(&c2, req, &resp2).error_code(), grpc::StatusCode::UNKNOWN);
  }
  // Here the call stays OK and the reply carries the message. Only a conversion failure, as above,
  // changes the status.
  client->deps = base::Error::New("cannot list");
  {
    grpc::ClientContext c;
    pb::DependencyResponse resp;
    ASSERT_TRUE(stub_->GetDependencies(&c, req, &resp).ok());
    EXPECT_FALSE(resp.successful());
    EXPECT_EQ(resp.error(), "cannot list");
  }
}

// Both RPCs return OK even when the client reports an error, which travels in the error field. The
// client has recorded its input by then, so the same call also checks the conversion of the
// request.
TEST_F(HandlersTest, NotifyFileChangesAndPrepareReportClientErrorsInTheReply) {
  int64_t id = InitOK().id();
  auto client = LastClient();
  {
    grpc::ClientContext c;
    pb::NotifyFileChangesRequest req;
    req.set_id(id);
    pb::NotifyFileChangesResponse resp;
    ASSERT_TRUE(stub_->NotifyFileChanges(&c, req, &resp).ok());
    EXPECT_EQ(client->notify_calls, 1) << "an empty list still reaches the client";
    EXPECT_TRUE(client->changes.empty());
  }
  client->notify_err = base::Error::New("cannot reopen");
  {
    grpc::ClientContext c;
    pb::NotifyFileChangesRequest req;
    req.set_id(id);
    auto* ch = req.add_changes();
    ch->set_uri("file:///a.js");
    ch->set_content("x");
    ch->set_saved(true);
    pb::NotifyFileChangesResponse resp;
    ASSERT_TRUE(stub_->NotifyFileChanges(&c, req, &resp).ok());
    EXPECT_EQ(resp.error(), "cannot reopen");
    // Holds just the change of this call, because the client replaces its list each time.
    ASSERT_EQ(client->changes.size(), 1u);
    EXPECT_EQ(client->changes[0].Path, "file:///a.js");
    EXPECT_TRUE(client->changes[0].Saved);
  }
  client->prepare_err = base::Error::New("no files");
  {
    grpc::ClientContext c;
    pb::PrepareRequest req;
    req.set_id(id);
    auto* cond = req.add_conditions();
    cond->set_cap("referenced");
    cond->add_conditioninfo("a");
    cond->add_conditioninfo("b");
    pb::PrepareResponse resp;
    ASSERT_TRUE(stub_->Prepare(&c, req, &resp).ok());
    EXPECT_EQ(resp.error(), "no files");
    ASSERT_EQ(client->prepared.size(), 1u);
    // The condition texts of one cap stay together and in the order in which they were added.
    EXPECT_EQ(client->prepared[0].Conditions, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(Resolvers, CodeSnipAndDependencyLocation) {
  auto provider = std::make_shared<ResolvingProvider>();
  TestServer ts(provider);
  auto snips = pb::ProviderCodeLocationService::NewStub(ts.channel());
  {
    grpc::ClientContext c;
    pb::GetCodeSnipRequest req;
    req.set_uri("file:///a.js");
    // Positions are doubles on the wire and whole numbers in the engine. The fraction is cut, not
    // rounded: 3.9 becomes 3 and 1.2 becomes 1.
    req.mutable_codelocation()->mutable_startposition()->set_line(3.9);
    req.mutable_codelocation()->mutable_startposition()->set_character(1.2);
    pb::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    EXPECT_EQ(resp.snip(), "snippet of file:///a.js");
    ASSERT_EQ(provider->snip_locations.size(), 1u);
    EXPECT_EQ(provider->snip_locations[0].StartPosition.Line, 3);
    EXPECT_EQ(provider->snip_locations[0].StartPosition.Character, 1);
    // The request has no end position, which arrives as zero.
    EXPECT_EQ(provider->snip_locations[0].EndPosition.Line, 0);
  }
  {
    grpc::ClientContext c;
    pb::GetCodeSnipRequest req;
    req.set_uri("file:///a.js");
    pb::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    EXPECT_EQ(resp.snip(), "");
    EXPECT_EQ(provider->snip_locations.size(), 1u) << "no location: the resolver is not asked";
  }
  {
    grpc::ClientContext c;
    pb::GetCodeSnipRequest req;
    req.set_uri("file:///bad");
    // Calling the mutable accessor is enough to make the field present. Without it the request
    // would take the path of the previous case and the resolver would never see the bad URI.
    req.mutable_codelocation();
    pb::GetCodeSnipResponse resp;
    grpc::Status st = snips->GetCodeSnip(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "no such file");
  }
  auto deps = pb::ProviderDependencyLocationService::NewStub(ts.channel());
  {
    grpc::ClientContext c;
    pb::GetDependencyLocationRequest req;
    req.mutable_dep()->set_name("a");
    (*req.mutable_dep()->mutable_extras()->mutable_fields())["k"].set_bool_value(true);
    pb::GetDependencyLocationResponse resp;
    ASSERT_TRUE(deps->GetDependencyLocation(&c, req, &resp).ok());
    EXPECT_EQ(resp.location().startposition().line(), 7.0);
    // GetLocation returns 1 here only if it finds "k" among the extras, so this proves that they
    // were converted along with the name.
    EXPECT_EQ(resp.location().endposition().character(), 1.0);
  }
  {
    grpc::ClientContext c;
    pb::GetDependencyLocationRequest req;  // no dep: an empty one
    pb::GetDependencyLocationResponse resp;
    grpc::Status st = deps->GetDependencyLocation(&c, req, &resp);
    EXPECT_EQ(st.error_message(), "which dependency?");
  }
}

// With a provider that implements neither resolver interface, both services answer UNIMPLEMENTED.
TEST(Resolvers, AbsentResolversAreUnimplemented) {
  TestServer ts(std::make_shared<FakeProvider>());
  grpc::ClientContext c;
  pb::GetCodeSnipResponse resp;
  EXPECT_EQ(pb::ProviderCodeLocationService::NewStub(ts.channel())
                ->GetCodeSnip(&c, pb::GetCodeSnipRequest(), &resp)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  grpc::ClientContext c2;
  pb::GetDependencyLocationResponse resp2;
  EXPECT_EQ(pb::ProviderDependencyLocationService::NewStub(ts.channel())
                ->GetDependencyLocation(&c2, pb::GetDependencyLocationRequest(), &resp2)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// ---- progress stream ----

// A collector without a throttle, so tests decide exactly what reaches the hub.
class DirectCollector : public progress::Collector {
 public:
  // The result of TryPut is not looked at. The queue has room for 1000 events and the largest test
  // reports 60, so there is space for each of them.
  void Report(progress::Event e) override { queue_->TryPut(std::move(e)); }
  std::shared_ptr<base::BoundedQueue<progress::Event>> CollectChannel() override { return queue_; }
  int64_t ID() const override { return 77; }

 private:
  std::shared_ptr<base::BoundedQueue<progress::Event>> queue_ =
      std::make_shared<base::BoundedQueue<progress::Event>>(1000);
};

// Builds a prepare event. A null provider_name leaves the key out altogether, while other JSON
// values are stored as they are, so a test can pass a number where a string is expected.
progress::Event PrepareEvent(int64_t current, int64_t total, nlohmann::json provider_name) {
  progress::Event e;
  e.Stage = std::string(progress::StageProviderPrepare);
  e.Current = current;
  e.Total = total;
  if (!provider_name.is_null()) e.Metadata["providerName"] = provider_name;
  return e;
}

// Adds to the handler fixture a collector subscribed to the server's own hub, so that tests can
// feed the progress stream without running Prepare.
class ProgressStreamTest : public HandlersTest {
 protected:
  // The base SetUp comes first because it creates the server, which hands the hub to the provider.
  void SetUp() override {
    HandlersTest::SetUp();
    ASSERT_NE(provider_->hub, nullptr) << "the server hands its hub to the provider";
    collector_ = std::make_shared<DirectCollector>();
    provider_->hub->Subscribe(collector_);
  }
  // Takes the collector out of the hub while the server and the provider still exist.
  void TearDown() override { provider_->hub->Unsubscribe(*collector_); }

  std::shared_ptr<DirectCollector> collector_;
};

// Events come from the fake client's own throttled collector during a real Prepare, not from
// collector_. The stream is opened first so that the first event is not missed.
TEST_F(ProgressStreamTest, StreamOpenedBeforePrepareSeesFirstAndLastEvents) {
  provider_->script = [](FakeClient& c) { c.prepare_files = 40; };
  int64_t id = InitOK().id();
  grpc::ClientContext sctx;
  // Keeps a lost final event from hanging the test: at the deadline Read returns false and the
  // checks below fail.
  sctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pb::PrepareProgressRequest preq;
  auto reader = stub_->StreamPrepareProgress(&sctx, preq);
  // Prepare runs on its own thread so that the stream can be read while files are still being
  // reported.
  std::thread prepare([&] {
    grpc::ClientContext c;
    pb::PrepareRequest req;
    req.set_id(id);
    pb::PrepareResponse resp;
    EXPECT_TRUE(stub_->Prepare(&c, req, &resp).ok());
  });
  std::vector<pb::ProgressEvent> got;
  pb::ProgressEvent ev;
  while (reader->Read(&ev)) {
    got.push_back(ev);
    // The stream stays open after the last file, so the loop has to leave by itself when it sees
    // 40 of 40.
    if (ev.filesprocessed() == 40) break;
  }
  prepare.join();
  // Finish waits for the final status, and the server would go on waiting for events. Cancelling
  // first lets it return.
  sctx.TryCancel();
  reader->Finish();
  // The throttle may drop events in between, so only the first and the last one are certain.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().filesprocessed(), 1);
  EXPECT_EQ(got.back().filesprocessed(), 40);
  for (const auto& e : got) {
    EXPECT_EQ(e.providername(), "fake-ls");
    EXPECT_EQ(e.totalfiles(), 40);
    EXPECT_EQ(e.type(), pb::PREPARE);
  }
}

// Events reported while no stream is open are kept for the next one. The three prepare events must
// arrive in order, and the event of another stage behind them closes the stream.
TEST_F(ProgressStreamTest, QueuedEventsGoToTheNextStreamAndOtherStagesEndIt) {
  collector_->Report(PrepareEvent(1, 3, "ts"));
  collector_->Report(PrepareEvent(2, 3, 5));  // providerName not a string
  collector_->Report(PrepareEvent(3, 3, nullptr));
  progress::Event other;
  other.Stage = "something_else";
  // Reported last on purpose: without it the read loop below would wait until the deadline.
  collector_->Report(other);

  grpc::ClientContext sctx;
  sctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = stub_->StreamPrepareProgress(&sctx, pb::PrepareProgressRequest());
  std::vector<pb::ProgressEvent> got;
  pb::ProgressEvent ev;
  while (reader->Read(&ev)) got.push_back(ev);
  EXPECT_TRUE(reader->Finish().ok()) << "another stage ends the stream normally";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].providername(), "ts");
  // A providerName that is not a string is sent as an empty name, just like a missing one. The
  // event itself is not dropped.
  EXPECT_EQ(got[1].providername(), "");
  EXPECT_EQ(got[2].providername(), "");
  EXPECT_EQ(got[2].filesprocessed(), 3);
}

// Two open streams share the events, each going to exactly one of them. How many each stream gets
// is left open; only the union is checked.
TEST_F(ProgressStreamTest, TwoStreamsSplitEventsWithoutDuplicates) {
  const int kEvents = 60;
  std::mutex mu;
  // A multiset, so that an event delivered to both streams would be counted twice instead of being
  // merged.
  std::multiset<int> seen;
  auto read = [&](grpc::ClientContext* ctx) {
    auto reader = stub_->StreamPrepareProgress(ctx, pb::PrepareProgressRequest());
    pb::ProgressEvent ev;
    while (reader->Read(&ev)) {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(ev.filesprocessed());
    }
    reader->Finish();
  };
  // Declared outside the reader threads so that this thread can cancel both streams.
  grpc::ClientContext c1, c2;
  std::thread r1([&] { read(&c1); });
  std::thread r2([&] { read(&c2); });
  for (int i = 1; i <= kEvents; ++i) collector_->Report(PrepareEvent(i, kEvents, "ts"));
  // Waits at most 10 seconds (2000 rounds of 5 ms). The lock is released before each sleep so that
  // the readers can add what they receive.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (seen.size() >= static_cast<size_t>(kEvents)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both readers are still waiting for more events, so the joins would not return without the
  // cancellation.
  c1.TryCancel();
  c2.TryCancel();
  r1.join();
  r2.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  // With 60 entries in total, finding each number from 1 to 60 exactly once rules out both losses
  // and duplicates.
  for (int i = 1; i <= kEvents; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

// Cancels a waiting stream, then reports an event and expects a second stream to receive it. An
// event taken by the cancelled stream's handler would be lost.
TEST_F(ProgressStreamTest, CancelledStreamEndsPromptlyAndTakesNoEvent) {
  grpc::ClientContext sctx;
  auto reader = stub_->StreamPrepareProgress(&sctx, pb::PrepareProgressRequest());
  // Give the handler time to start waiting; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The measured time runs up to the second stream's first event and includes the 500 ms pause
  // below, so the 5 second limit covers all of it.
  auto start = std::chrono::steady_clock::now();
  sctx.TryCancel();
  pb::ProgressEvent ev;
  EXPECT_FALSE(reader->Read(&ev));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server side notices too (its watcher looks every 20 ms): an event
  // reported after that waits for the next stream instead of being taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  collector_->Report(PrepareEvent(5, 9, "ts"));
  grpc::ClientContext next;
  next.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader2 = stub_->StreamPrepareProgress(&next, pb::PrepareProgressRequest());
  // Had the cancelled stream taken the event, this Read would wait for the 60 second deadline and
  // then fail.
  ASSERT_TRUE(reader2->Read(&ev));
  EXPECT_EQ(ev.filesprocessed(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  next.TryCancel();
  reader2->Finish();
}

}  // namespace
}  // namespace provider::server
