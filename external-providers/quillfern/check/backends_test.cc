// The check's two roads, the provider in this process and a provider server
// reached over gRPC, run over the same projects with the scripted language
// server: the same exit status, messages and file counts. Then what only the
// server road meets: a server that stops during Prepare, one that wants
// TLS or a token the command line does not give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "external-providers/quillfern/check/check.h"
#include "external-providers/quillfern/check/run_check_for_test.h"
#include "external-providers/quillfern/pkg/quillfern/provider.h"
#include "provider/server/test_server.h"
#include "test_support/scratch_dir.h"

namespace quillfern::check {
namespace {

using json = nlohmann::json;
using provider::server::testing::ServerOptions;
using provider::server::testing::TestServer;
using test_support::ScratchDir;

std::shared_ptr<TestServer> NewProviderServer(const ServerOptions& opts = {}) {
  return std::make_shared<TestServer>(
      quillfern::NewNodejsProvider("nodejs", base::Logger(), nullptr), opts);
}

std::string SocketOf(const TestServer& s) { return "unix:" + s.dir() + "/s.sock"; }

TEST(CheckRoads, BehaveTheSame) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // each holds "needle();"
    json rules;                      // the language server's script rules, or "self"
    std::vector<std::string> extra;  // options
    int status;
    std::string message;  // in standard error
    json filesAnalysed;   // in the JSON result; null: not looked at
  } cases[] = {
      {"an empty project", {}, json::array(), {}, kExitUsage, "no file analysed in ", nullptr},
      {"only dependency files",
       {"node_modules/x/a.ts"},
       json::array(),
       {},
       kExitUsage,
       "; give --allow-empty to accept that",
       nullptr},
      {"an empty project allowed", {}, json::array(), {"--allow-empty"}, kExitClean, "", 0},
      {"one use",
       {"src/a.ts"},
       "self",  // every use resolves to itself
       {},
       kExitIncidents,
       "",
       1},
      {"a language server that dies during Prepare",
       {"src/a.ts"},
       json::array({{{"method", "textDocument/definition"}, {"exit", 3}}}),
       {},
       kExitFailed,
       "analysis failed: preparing: ",
       nullptr},
  };
  auto server = NewProviderServer();
  for (const Case& c : cases) {
    for (bool viaServer : {false, true}) {
      ScratchDir d;
      std::filesystem::create_directories(d.path() + "/p");
      for (const std::string& f : c.files) d.Write("p/" + f, "needle();\n");
      json rules = c.rules;
      if (rules == "self") {
        rules = json::array({{{"method", "textDocument/definition"},
                              {"result",
                               {{{"uri", d.URI("p/src/a.ts")},
                                 {"range",
                                  {{"start", {{"line", 0}, {"character", 0}}},
                                   {"end", {{"line", 0}, {"character", 6}}}}}}}}}});
      }
      std::vector<std::string> args = FakeServer(d, {{"rules", rules}});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      if (viaServer) args.insert(args.end(), {"--server", SocketOf(*server)});
      args.insert(args.end(), {"--pattern", "needle", "--format", "json", "-q", d.path() + "/p"});
      Ran r = RunCheck(args);
      std::string road = c.name + (viaServer ? " (through a server)" : " (in-process)");
      EXPECT_EQ(r.status, c.status) << road << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << road << "\n" << r.err;
      if (!c.filesAnalysed.is_null()) {
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_EQ(doc.is_discarded() ? json() : doc["filesAnalysed"], c.filesAnalysed)
            << road << "\n"
            << r.out;
      }
    }
  }
}

// A server stopped (SIGTERM) while it prepares stops its clients first, and
// their Prepare answers without an error: the check says the server stopped
// instead of going on to evaluate.
TEST(CheckThroughAServer, ThatStopsDuringPrepareFails) {
  ScratchDir d;
  for (const char* f : {"src/a.ts", "src/b.ts", "src/c.ts"})
    d.Write(std::string("p/") + f, "needle();\n");
  json script = {
      {"rules", json::array({{{"method", "textDocument/definition"}, {"delayMs", 3000}}})}};
  auto server = NewProviderServer();
  std::vector<std::string> args = FakeServer(d, script);
  args.insert(args.end(),
              {"--server", SocketOf(*server), "--pattern", "needle", "-q", d.path() + "/p"});
  Ran r;
  std::thread run([&] { r = RunCheck(args); });
  // Stop the server once the language server is asked its first definition.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream log(d.path() + "/server/log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (all.find("textDocument/definition") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server was never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(server->Shutdown());
  run.join();
  EXPECT_EQ(r.status, kExitFailed) << r.err;
  EXPECT_NE(r.err.find("analysis failed: preparing: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Evaluate"), std::string::npos) << r.err;
}

// What a server that wants more than the command line gives answers, in
// words that name the option to add.
TEST(CheckThroughAServer, NamesTheMissingOption) {
  ScratchDir d;
  d.Write("p/src/a.ts", "needle();\n");
  {
    ServerOptions tls;
    tls.tls = true;
    auto server = NewProviderServer(tls);
    std::vector<std::string> args = FakeServer(d, json::object());
    args.insert(args.end(),
                {"--server", SocketOf(*server), "--pattern", "needle", "-q", d.path() + "/p"});
    Ran r = RunCheck(args);
    EXPECT_EQ(r.status, kExitFailed) << r.err;
    EXPECT_NE(r.err.find("speaks TLS: give --cert PEM"), std::string::npos) << r.err;
  }
  {
    ServerOptions tokens;
    tokens.tls = true;
    tokens.secret = "s3cret";
    auto server = NewProviderServer(tokens);
    std::vector<std::string> args = FakeServer(d, json::object());
    args.insert(args.end(), {"--server", SocketOf(*server), "--cert", server->dir() + "/cert.pem",
                             "--pattern", "needle", "-q", d.path() + "/p"});
    Ran r = RunCheck(args);
    EXPECT_EQ(r.status, kExitFailed) << r.err;
    EXPECT_NE(r.err.find("unauthorized (the server checks bearer tokens: give one with --token)"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace quillfern::check
