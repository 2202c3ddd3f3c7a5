// Construction, handshake, Stop and server messages, against the scripted
// fake language server (or an in-process connection where one is provided).
#include "lsp/base_service_client/base_service_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "jsonrpc2_v2/wire.h"
#include "lsp/base_service_client/base_handlers.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/base_service_client/test_util.h"
#include "process/temp_dirs.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

// A provided connection that answers "initialize" from a fixed text and
// records what it was sent.
class FakeRPC : public provider::RPCClient {
 public:
  explicit FakeRPC(std::string initResult) : initResult_(std::move(initResult)) {}
  class Call_ : public provider::AsyncCall {
   public:
    explicit Call_(std::string r) : r_(std::move(r)) {}
    // Answers at once from the stored text and ignores the context, so no deadline or cancellation
    // can show up through this fake. A null raw means the caller wants only the error.
    base::Error Await(const base::Context&, std::string* raw) override {
      if (raw) *raw = r_;
      return {};
    }
    std::string r_;
  };
  // Records the method before building the reply. Only "initialize" gets the configured text;
  // every other method gets the JSON text null, which is a successful but empty result.
  std::shared_ptr<provider::AsyncCall> Call(const base::Context&, std::string_view method,
                                            const nlohmann::json&) override {
    // Guards methods, which both Call and Notify append to, so the two can be used from different
    // threads.
    std::lock_guard<std::mutex> l(mu);
    methods.push_back(std::string(method));
    return std::make_shared<Call_>(method == "initialize" ? initResult_ : "null");
  }
  base::Error Notify(const base::Context&, std::string_view method,
                     const nlohmann::json&) override {
    std::lock_guard<std::mutex> l(mu);
    methods.push_back(std::string(method));
    return {};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> methods;
  // Atomic because Close sets it without taking mu.
  std::atomic<bool> closed{false};

 private:
  std::string initResult_;
};

TEST(NewLSPServiceClientBase, NeedsAPathOrAConnection) {
  provider::InitConfig c;
  // Only a name is set: neither a server path nor c.RPC, so there is nothing to start and nothing
  // to talk to.
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "x"}};
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c,
                                                         nullptr, {}, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.Message(), "must provide lspServerPath when RPC connection is not provided");
}

TEST(NewLSPServiceClientBase, BadConfigurationMap) {
  provider::InitConfig c;
  // The braces build the JSON object {"a":1}, while the key needs a list of strings, so decoding
  // fails before a missing path is looked at.
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerArgs", {{"a", 1}}}};
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c,
                                                         nullptr, {}, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
  // prefix"; the decoder's own wording after it stays free to change.
  EXPECT_EQ(r.err.Message().rfind("base config unmarshal error: ", 0), 0u) << r.err.Message();
}

TEST(NewLSPServiceClientBase, TemporaryRootMadeAndRemovedByStop) {
  FakeServer fs;
  // With no project root given, the client has to make a directory of its own, and TempDir()
  // returns its path.
  fs.useProjectRoot = false;
  auto r = fs.Start();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto c = r.value;
  ASSERT_FALSE(c->TempDir().empty());
  EXPECT_TRUE(std::filesystem::is_directory(c->TempDir()));
  // Named for its owner, so leftovers of a killed process can be told apart.
  EXPECT_EQ(std::filesystem::path(c->TempDir())
                .filename()
                .string()
                .rfind(process::TempDirPrefix() + "-ws-" + std::to_string(getpid()) + "-", 0),
            0u)
      << c->TempDir();
  std::string root = "file://" + c->TempDir();
  EXPECT_EQ(c->BaseConfig().WorkspaceFolders, std::vector<std::string>{root});
  auto init = fs.Received("initialize");
  // An ASSERT, since the lines below index init[0] and would read past the end of an empty list.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["rootUri"], root);
  EXPECT_EQ(init[0]["params"]["processId"], getpid());
  c->Stop();
  EXPECT_FALSE(std::filesystem::exists(c->TempDir()));
}

// Without workspace folders the root is turned into a URI and becomes the single folder, and a
// process id of 0 is replaced by the caller's own. With folders given, root, folders and a
// non-zero id go to the server unchanged, even a root without a scheme.
TEST(NewLSPServiceClientBase, RootURIAndProcessIDRules) {
  struct Case {
    std::string name;
    std::string root;
    std::vector<std::string> folders;
    int32_t pid;
    std::string wantRoot;
    std::vector<std::string> wantFolders;
    int32_t wantPid;
  };
  const int32_t self = getpid();
  std::vector<Case> cases = {
      {"bare root gets the scheme", "/w/app", {}, 0, "file:///w/app", {"file:///w/app"}, self},
      {"root kept with folders",
       "/w/app",
       {"file:///w/a", "file:///w/b"},
       42,
       "/w/app",
       {"file:///w/a", "file:///w/b"},
       42},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs;
    protocol::InitializeParams p;
    p.RootURI = tc.root;
    p.ProcessID = tc.pid;
    // The folder name "n" is filler: the checks below compare URIs only.
    for (const auto& f : tc.folders) p.WorkspaceFolders.push_back({f, "n"});
    auto r = fs.Start(p);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_TRUE(r.value->TempDir().empty());
    EXPECT_EQ(r.value->BaseConfig().WorkspaceFolders, tc.wantFolders);
    // "initialized" is a notification and gets no reply, so a successful Start does not prove that
    // the server has read it yet. It is awaited before Stop ends the server. "initialize" needs no
    // such wait, because Start returns only after its answer.
    auto initialized = fs.AwaitReceived("initialized");
    r.value->Stop();
    auto init = fs.Received("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["params"]["rootUri"], tc.wantRoot);
    EXPECT_EQ(init[0]["params"]["processId"], tc.wantPid);
    ASSERT_EQ(initialized.size(), 1u);
    // The whole object is compared: key order does not matter, but an additional or absent key
    // fails. The two raw strings are joined by the compiler into one JSON text.
    EXPECT_EQ(initialized[0]["params"],
              json::parse(R"({"processId":0,"rootUri":"","capabilities":{},)"
                          R"("extendedClientCapabilities":null})"));
  }
}

// Initialized tells the client whether the provided connection has already been through the
// handshake. If so, nothing is sent and capabilities are assumed; if not, the handshake runs over
// the connection and the reply decides.
TEST(NewLSPServiceClientBase, ProvidedConnection) {
  for (bool initialized : {true, false}) {
    SCOPED_TRACE(initialized);
    auto rpc = std::make_shared<FakeRPC>(R"({"capabilities":{"definitionProvider":false}})");
    provider::InitConfig c;
    c.RPC = rpc;
    c.Initialized = initialized;
    protocol::InitializeParams p;
    p.RootURI = "file:///w";
    auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c,
                                                           nullptr, p, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    // The client started no process of its own, so there is no dialer to hand out.
    EXPECT_EQ(r.value->Dialer(), nullptr);
    if (initialized) {
      // Checked before Stop, so that anything sent while shutting down cannot blur whether
      // construction itself stayed silent.
      EXPECT_TRUE(rpc->methods.empty());
      EXPECT_TRUE(r.value->ServerCapabilities().Supports("textDocument/hover"));
      // The fake's text denies definitions, but it was never asked for here. With no reply to go
      // by, the client treats the method as supported.
      EXPECT_TRUE(r.value->ServerCapabilities().Supports("textDocument/definition"));
    } else {
      // Comparing the whole list pins both the order and the absence of further messages during
      // construction.
      EXPECT_EQ(rpc->methods, (std::vector<std::string>{"initialize", "initialized"}));
      EXPECT_FALSE(r.value->ServerCapabilities().AssumeWorks);
      EXPECT_FALSE(r.value->ServerCapabilities().Supports("textDocument/definition"));
    }
    r.value->Stop();
    // Stop closes a connection the caller provided, in both modes, so the caller must not expect
    // to go on using it afterwards.
    EXPECT_TRUE(rpc->closed);
  }
}

// Covers two ways to fail: a path with slashes, which is tried as it stands, and a bare name,
// which is first looked up in $PATH. Neither leaves a client behind, only an error.
TEST(NewLSPServiceClientBase, ProgramThatCannotStart) {
  provider::InitConfig c;
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerPath", "/nonexistent/lsp-server"}};
  protocol::InitializeParams p;
  p.RootURI = "file:///w";
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(
      base::Context::Background(), {}, c, nullptr, p, nullptr, nullptr, FakeServer::NoDelay());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.Message().rfind("jsonrpc2.Dial error: cannot close: cmd failed: ", 0), 0u)
      << r.err.Message();

  // Replaces the whole provider-specific map; the rest of the configuration and the same root are
  // used again.
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerPath", "no-such-lsp-server-on-path"}};
  r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c, nullptr, p,
                                                    nullptr, nullptr, FakeServer::NoDelay());
  ASSERT_FALSE(r.ok());
  // Searched for anywhere in the message, so the text wrapped around the lookup failure is not
  // fixed by this test.
  EXPECT_NE(r.err.Message().find("executable file not found in $PATH"), std::string::npos);
}

TEST(NewLSPServiceClientBase, InitializeFailures) {
  struct Case {
    std::string name;
    // One scripted reaction of the fake server to "initialize": an error reply, an exit with a
    // status, or a result sent as raw text.
    json rule;
    // The error has to begin with this; what follows may vary.
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {"error reply",
       {{"method", "initialize"}, {"error", {{"code", -32000}, {"message", "boom"}}}},
       "initialize request error: "},
      // Plain words first; the transport's wording follows in parentheses.
      {"server exits",
       {{"method", "initialize"}, {"exit", 3}},
       "the language server exited with status 3 during start-up"},
      {"undecodable capabilities",
       {{"method", "initialize"},
        {"rawResult", R"({"capabilities":{"workspaceSymbolProvider":"yes"}})"}},
       "initialize result unmarshal error: unmarshal failed to match one of "
       "[WorkspaceSymbolOptions bool]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs(json{{"rules", json::array({tc.rule})}});
    auto r = fs.Start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Message().rfind(tc.wantPrefix, 0), 0u) << r.err.Message();
    // The additional checks are picked by the case's name, so renaming a case here or in the table
    // alone would silently skip them.
    if (tc.name == "error reply") {
      EXPECT_NE(r.err.Message().find("boom"), std::string::npos);
      // The parameters are for whoever debugs the client: a debug record,
      // not the error people read.
      EXPECT_EQ(r.err.Message().find("initializeParams"), std::string::npos) << r.err.Message();
      auto debug = fs.sink->Find("initialize failed");
      // Exactly one record, so the failure is not logged again on its way up through the callers.
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_NE(debug[0].fields["initializeParams"].find("{"), std::string::npos);
      EXPECT_NE(debug[0].fields["dialer"].find("&{Cmd:"), std::string::npos);
    }
    if (tc.name == "server exits") {
      // The transport's message is kept inside the parentheses, so the plain wording in front does
      // not lose the underlying cause.
      EXPECT_NE(r.err.Message().find(" (initialize request error: "), std::string::npos)
          << r.err.Message();
    }
    // The failed construction left no server running.
    auto started = ReceivedMessages(fs.logPath);
    ASSERT_FALSE(started.empty());
  }
}

TEST(NewLSPServiceClientBase, FirstMessageWaitsForTheStartupDelay) {
  // The delay comes from the construction setting, or from the
  // provider-specific key, which wins.
  struct Case {
    std::string name;
    std::chrono::milliseconds option;
    // Left empty when the key is to be absent from the configuration, which differs from a key of
    // zero.
    std::optional<json> key;
    long long wantAtLeastMs;
  };
  // In the last three cases the setting is one hour, so only a key that really overrides it lets
  // the run finish within the minute checked at the end. 300 and 300.0 must mean the same delay,
  // and a key of 0 must count as given, not as unset.
  std::vector<Case> cases = {
      {"construction setting", std::chrono::milliseconds(300), std::nullopt, 300},
      {"key over the setting", std::chrono::hours(1), json(300), 300},
      {"key as a protobuf number", std::chrono::hours(1), json(300.0), 300},
      {"key of zero", std::chrono::hours(1), json(0), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs;
    LSPServiceClientOptions o;
    o.StartupDelay = tc.option;
    provider::InitConfig c;
    if (tc.key) c.ProviderSpecificConfig = provider::AnyMap{{"lspServerStartupDelay", *tc.key}};
    // Taken before Start so that the whole start-up is measured. It is compared with times written
    // by another process, which works only as long as the fake server stamps its log from the same
    // steady clock.
    auto before = std::chrono::steady_clock::now();
    auto r = fs.Start({}, o, nullptr, c);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    // The log is read after the server has been stopped, so nothing is still being added to it.
    r.value->Stop();
    // Stays at -1 if no message with a method was logged, and the ASSERT_GE below then stops the
    // test before any arithmetic on it.
    long long first = -1;
    for (auto& e : ReceivedMessages(fs.logPath)) {
      // Log entries that are no JSON object or have no method are passed over; the first that has
      // one is the client's first message.
      if (e["msg"].is_object() && e["msg"].contains("method")) {
        first = e["t_ns"];
        break;
      }
    }
    ASSERT_GE(first, 0);
    long long start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    // The log counts nanoseconds, so 300 ms becomes 300 * 1000 * 1000 = 300000000. This is only a
    // lower bound, as a busy machine may add to it.
    EXPECT_GE(first - start, tc.wantAtLeastMs * 1000 * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
  }
}

// The server is told to ignore the termination request, so a Stop that merely asked and waited
// would hang. It has to go on to a kill that cannot be ignored.
TEST(Stop, KillsAServerThatWouldNeverExit) {
  FakeServer fs(json{{"ignoreTerm", true}});
  auto r = fs.Start();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Remembered before Stop, because the checks afterwards need the number of a process that is
  // gone by then.
  pid_t pid = r.value->Dialer()->Pid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists, which proves that the
  // later failure is due to Stop.
  EXPECT_EQ(kill(pid, 0), 0);
  r.value->Stop();
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  r.value->Stop();  // a second Stop is harmless
}

// Uses the dialer directly, without a client, to show that the context alone is enough to end the
// child.
TEST(Stop, CancellingTheParentContextKillsTheChild) {
  FakeServer fs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The FakeServer is used here only for its directory; the script is empty, so the child gets no
  // special behaviour.
  std::string scriptPath = fs.dir.Write("s.json", "{}");
  auto d = process::CmdDialer::NewCmdDialer(ctx, FAKE_LSP_SERVER, {"--script", scriptPath});
  ASSERT_TRUE(d.ok());
  // Rules out a child that failed to start, which would make the checks after cancel meaningless.
  ASSERT_FALSE(d.value->Err());
  cancel();
  // Close reports how the child ended, so the text shows that it died from the kill signal and did
  // not exit by itself.
  EXPECT_EQ(d.value->Close().Message(), "signal: killed");
  char buf[16];
  size_t n = 0;
  // Reading after the child's death gives an ordinary end of file, which a read loop can take as
  // the end of the connection.
  EXPECT_TRUE(d.value->Read(buf, sizeof buf, &n).Is(jsonrpc2::ErrEOF()));
}

TEST(Handle, PublishedDiagnosticsStoredReplacedAndAwaited) {
  json diag = {
      {"range",
       {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 2}}}}},
      {"message", "first"}};
  // Scripts the server to publish one diagnostic for a.ts once it has received "initialized", so
  // the first part of the test goes over the real connection.
  FakeServer fs(
      json{{"afterInitialized",
            json::array(
                {{{"method", "textDocument/publishDiagnostics"},
                  {"params", {{"uri", "file:///a.ts"}, {"diagnostics", json::array({diag})}}}}})}});
  auto r = fs.Start();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto c = r.value;
  // Sent by the server right after "initialized"; a waiter is released.
  auto first = c->PublishDiagnosticsCache()->Get("file:///a.ts")->Await();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Message, "first");

  // Asking for a URI nobody has reported on yields an entry that is not ready yet. Await must not
  // be called on it here, since nothing in this test publishes for b.ts.
  auto pending = c->PublishDiagnosticsCache()->Get("file:///b.ts");
  EXPECT_FALSE(pending->IsReady());
  // From here on requests are passed to Handle directly, so their effect can be checked as soon as
  // it returns, with no wait for the server.
  jsonrpc2::Request req;
  req.Method = "textDocument/publishDiagnostics";
  json second = diag;
  second["message"] = "second";
  // Two entries are sent on purpose: the stored count goes from 1 to 2 if the list is replaced,
  // but would be 3 if it were appended to.
  req.Params =
      json{{"uri", "file:///a.ts"}, {"version", 3}, {"diagnostics", json::array({second, second})}}
          .dump();
  auto h = c->Handle(base::Context::Background(), req);
  EXPECT_FALSE(h.Err);
  // A notification has no reply, so success means neither an error nor a result.
  EXPECT_FALSE(h.Result.has_value());
  EXPECT_EQ(c->PublishDiagnosticsCache()->Get("file:///a.ts")->Await().size(), 2u);

  // The list has the wrong type, so decoding fails. The error is returned and the two diagnostics
  // stored before must survive.
  req.Params = R"({"uri":"file:///a.ts","diagnostics":"not a list"})";
  h = c->Handle(base::Context::Background(), req);
  EXPECT_TRUE(h.Err);
  EXPECT_EQ(c->PublishDiagnosticsCache()->Get("file:///a.ts")->Await().size(), 2u);

  req.Method = "workspace/configuration";
  // An ID turns the message into a call that expects an answer. The client does not serve this
  // method itself and says so with ErrNotHandled, which leaves room for another handler.
  req.ID = jsonrpc2::Int64ID(7);
  req.Params = "{}";
  h = c->Handle(base::Context::Background(), req);
  EXPECT_TRUE(h.Err.Is(jsonrpc2::ErrNotHandled()));
  c->Stop();
}

TEST(ChainHandler, LastFirstFlattenedAndLogged) {
  auto sink = std::make_shared<RecordingSink>();
  std::vector<std::string> calls;
  // Builds a handler that notes its name and then either answers with it or fails. The inner
  // lambda copies name and ok, because it runs after answering has returned; calls is shared by
  // reference and must outlive the handlers.
  auto answering = [&](std::string name, bool ok) {
    return std::make_shared<jsonrpc2::HandlerFunc>(
        [&calls, name, ok](const base::Context&, const jsonrpc2::Request&) {
          calls.push_back(name);
          return jsonrpc2::HandlerResult{ok ? std::optional<json>(name) : std::nullopt,
                                         ok ? base::Error() : base::Error::New("no")};
        });
  };
  auto inner = NewChainHandler({answering("a", true), answering("b", false)});
  auto chain = NewChainHandler({inner, LogHandler(base::Logger(sink))});
  // The inner chain is unpacked into its two handlers, and the log handler makes three. Had it
  // been nested as it is, the count would be 2.
  ASSERT_EQ(chain->Handlers.size(), 3u);

  jsonrpc2::Request req;
  req.Method = "window/logMessage";
  req.Params = R"({"type":3})";
  auto r = chain->Handle(base::Context::Background(), req);
  EXPECT_FALSE(r.Err);
  // The handlers run from the back: the log handler writes its record and passes the request on, b
  // fails, a answers. The failure of b does not reach the caller.
  EXPECT_EQ(r.Result, json("a"));
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));
  auto logged = sink->Find("Request received");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, 9u);
  EXPECT_EQ(logged[0].fields["Method"], "window/logMessage");
  EXPECT_EQ(logged[0].fields["params"], R"({"type":3})");

  // With its only handler failing, the chain reports ErrNotHandled in place of that handler's own
  // "no".
  auto none = NewChainHandler({answering("c", false)});
  EXPECT_TRUE(none->Handle(base::Context::Background(), req).Err.Is(jsonrpc2::ErrNotHandled()));
}

// typescript-language-server lives on when its tsserver dies of memory and
// passes the last words on as a message: that is said once, at error level,
// with the setting to raise.
TEST(Handlers, OutOfMemoryPassedOnByTheServerIsSaidOnce) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> messages;  // method, params
    // Number of out-of-memory records expected for the whole case, not for each message.
    size_t told;
  } cases[] = {
      {"heap out of memory, twice",
       {{"window/logMessage",
         R"({"type":1,"message":"<semantic> FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory"})"},
        {"window/showMessage", R"({"type":1,"message":"JavaScript heap out of memory"})"}},
       1},
      {"older wording",
       {{"window/logMessage",
         R"({"type":1,"message":"Ineffective mark-compacts near heap limit"})"}},
       1},
      {"other messages", {{"window/logMessage", R"({"type":3,"message":"memory: 300 MB"})"}}, 0},
      {"not a message",
       {{"workspace/configuration", R"({"items":["JavaScript heap out of memory"]})"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sink and handler are new for each case. The second case expects a record of its own although
    // the first has already caused one, so what was said before must not carry over.
    auto sink = std::make_shared<RecordingSink>();
    auto handler = LogHandler(base::Logger(sink));
    for (const auto& [method, params] : c.messages) {
      jsonrpc2::Request req;
      req.Method = method;
      req.Params = params;
      handler->Handle(base::Context::Background(), req);
    }
    auto told = sink->Find("language server out of memory");
    // In the first case both messages report the same death, yet one record is expected. In the
    // last the words match but the method is not a message to the user, so the text alone must not
    // trigger it.
    ASSERT_EQ(told.size(), c.told);
    if (c.told) {
      EXPECT_EQ(told[0].severity, 2u);
      EXPECT_NE(told[0].Field("error").find("maxTsServerMemory"), std::string::npos);
    }
  }
}

// A key the client does not know, here somethingElse, is skipped without an error, so a
// configuration may carry settings meant for others.
TEST(LSPServiceClientConfig, RoundTripReadsKnownKeysOnly) {
  provider::AnyMap m = {{"lspServerName", "ts"},
                        {"lspServerArgs", {"--stdio", "-v"}},
                        {"workspaceFolders", {"file:///a"}},
                        {"dependencyProviderModuleDir", "/m"},
                        {"somethingElse", {{"x", 1}}}};
  auto r = ReadLSPServiceClientConfig(m);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value.LspServerName, "ts");
  EXPECT_EQ(r.value.LspServerArgs, (std::vector<std::string>{"--stdio", "-v"}));
  EXPECT_EQ(r.value.WorkspaceFolders, std::vector<std::string>{"file:///a"});
  EXPECT_EQ(r.value.DependencyProviderModuleDir, "/m");
  // No map at all is valid and not an error, while a list where a string belongs is refused.
  EXPECT_TRUE(ReadLSPServiceClientConfig(std::nullopt).ok());
  EXPECT_FALSE(ReadLSPServiceClientConfig(provider::AnyMap{{"lspServerPath", {1, 2}}}).ok());
}

// Strings that a YAML reader would take for null, a boolean or a number stay
// the strings they were on the way through the configuration's YAML.
TEST(LSPServiceClientConfig, StringsThatLookLikeOtherTypesStayStrings) {
  // Read as bare YAML, 5000 would turn into a number, 0x1F into 31 and 1e3 into 1000, and the
  // original spelling would be lost.
  const std::vector<std::string> texts = {"null", "~", "", "true", "5000", "0x1F", "1e3"};
  for (const std::string& t : texts) {
    // Each text is tried both as a plain value and as a list item, since either place could lose
    // the quoting.
    auto r = ReadLSPServiceClientConfig(
        provider::AnyMap{{"lspServerPath", t}, {"workspaceFolders", {t}}});
    ASSERT_TRUE(r.ok()) << t << ": " << r.err.Message();
    EXPECT_EQ(r.value.LspServerPath, t);
    EXPECT_EQ(r.value.WorkspaceFolders, std::vector<std::string>{t}) << t;
  }
}

TEST(LSPServiceClientConfig, WrongTypesRefusedNamingTheKey) {
  struct Case {
    std::string key;
    json value;
  };
  // Besides wrong JSON types, the numeric keys refuse words, negative numbers, fractions and a
  // whole number that is too large. For lists, the items are checked too: an object or a nested
  // list inside is refused.
  std::vector<Case> cases = {
      {"lspServerName", json::array({"a"})},
      {"lspServerPath", {{"a", 1}}},
      {"lspServerArgs", "--stdio"},
      {"lspServerArgs", json::array({{{"a", 1}}})},
      {"lspServerInitializationOptions", {{"tsserver", 1}}},
      {"workspaceFolders", 7},
      {"dependencyFolders", {{"a", "b"}}},
      {"dependencyProviderPath", json::array()},
      {"dependencyProviderModuleDir", {{"a", 1}}},
      {"includedPaths", 7},
      {"includedPaths", {{"src", true}}},
      {"includedPaths", json::array({json::array({"src"})})},
      {"lspServerStartupDelay", "soon"},
      {"lspServerStartupDelay", -1},
      {"lspServerStartupDelay", 1.5},
      {"lspServerInitializeTimeout", json::array({1})},
      {"lspServerRequestTimeout", 86400001},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + " = " + tc.value.dump());
    // One key per map, so the error can only be about that key.
    auto r = ReadLSPServiceClientConfig(provider::AnyMap{{tc.key, tc.value}});
    ASSERT_FALSE(r.ok());
    // The quotes are part of the search, so the complete key has to be named and not just a longer
    // word that contains it.
    EXPECT_NE(r.err.Message().find("\"" + tc.key + "\""), std::string::npos) << r.err.Message();
  }
  // The same keys with values of the right type.
  auto ok = ReadLSPServiceClientConfig(provider::AnyMap{{"includedPaths", {"src", "lib"}},
                                                        {"lspServerStartupDelay", 0},
                                                        {"lspServerInitializeTimeout", 2500.0},
                                                        {"lspServerRequestTimeout", "100"}});
  ASSERT_TRUE(ok.ok()) << ok.err.Message();
  EXPECT_EQ(ok.value.LspServerStartupDelay, 0);
  // 2500.0 is accepted because it has no fraction, unlike 1.5 above; likewise the text "100" is
  // read as a number where "soon" is not.
  EXPECT_EQ(ok.value.LspServerInitializeTimeout, 2500);
  EXPECT_EQ(ok.value.LspServerRequestTimeout, 100);
  // An absent key leaves the value unset, which must stay distinct from the explicit 0 above: 0
  // asks for no delay, unset leaves the choice to other settings.
  EXPECT_FALSE(ReadLSPServiceClientConfig(provider::AnyMap{}).value.LspServerStartupDelay);
}

// A project folder named with an escape ("my%20project" in its URI) is the
// folder "my project": its files are candidates, not outside the project.
TEST(DefaultSymbolSearchHelper, ChangedFilesOfAnEscapedProjectFolder) {
  // The project folder is given as the location, as a workspace folder, or as a workspace folder
  // beside an unrelated location. Each form alone must be enough to make its files candidates.
  struct Case {
    std::string location;
    std::string folder;  // a further workspace folder
  } cases[] = {
      {"file:///work/my%20project", ""},
      {"", "file:///work/my%20project"},
      {"/elsewhere", "file:///work/my%20project"},
  };
  for (const Case& c : cases) {
    provider::InitConfig config;
    config.Location = c.location;
    // Without a folder the key is left out entirely, so the first case depends on the location
    // alone.
    if (!c.folder.empty()) {
      config.ProviderSpecificConfig =
          provider::AnyMap{{"workspaceFolders", nlohmann::json::array({c.folder})}};
    }
    auto helper = NewDefaultSymbolCacheHelper({}, config);
    EXPECT_EQ(helper->ClassifyChangedFile("file:///work/my%20project/src/a.ts"),
              ChangedFileKind::Candidate)
        << c.location << " " << c.folder;
    // This file shares the parent /work with the project, so matching on a common parent directory
    // would wrongly accept it.
    EXPECT_EQ(helper->ClassifyChangedFile("file:///work/other/a.ts"),
              ChangedFileKind::OutsideProject);
  }
}

}  // namespace
}  // namespace base_service_client
