// End to end: the real language servers on a small project: every case runs
// with typescript-language-server (over TypeScript 5.9's tsserver) and with
// TypeScript 7's native server, so that a difference fails a test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/test_util.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

// One test parameter. The fixture checks path for execute permission, path and args become
// lspServerPath and lspServerArgs, and name ends up in the test's own name, so it must be unique
// and hold only characters that GoogleTest accepts there.
struct Server {
  std::string name, path;
  std::vector<std::string> args;
};

// Both entries talk over standard input and output. Each row added here runs through every TEST_P
// of the fixture.
const Server kServers[] = {{"tsserver", TS_LANGUAGE_SERVER, {"--stdio"}},
                           {"native", NATIVE_TSC, {"--lsp", "--stdio"}}};

class TypeScriptLanguageServer : public ::testing::TestWithParam<Server> {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing or non-executable
  // server is reported here with its path instead of as a failed start later.
  void SetUp() override {
    ASSERT_EQ(access(GetParam().path.c_str(), X_OK), 0)
        << GetParam().path << ": run scripts/setup (it installs both language servers)";
  }
};

TEST_P(TypeScriptLanguageServer, HandshakePrepareAndStop) {
  ScratchDir project;
  project.Write("tsconfig.json", R"({"compilerOptions":{"strict":true},"include":["src"]})");
  project.Write("src/lib.ts", "export function getUser(id: number) {\n  return { id };\n}\n");
  project.Write("src/app.ts",
                "import { getUser } from './lib';\n\nexport const user = getUser(1);\n");
  std::string root = base::PathToFileURI(project.path());

  provider::InitConfig c;
  c.Location = project.path();
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "nodejs"},
                                              {"lspServerPath", GetParam().path},
                                              {"lspServerArgs", GetParam().args},
                                              // Over a pipe nothing written early is lost.
                                              {"lspServerStartupDelay", 0}};
  protocol::InitializeParams p;
  p.RootURI = root;
  p.WorkspaceFolders.push_back({root, "project"});
  p.Capabilities = protocol::ClientCapabilities{};
  LSPServiceClientOptions o;
  auto sink = std::make_shared<RecordingSink>();
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(
      base::Context::Background(), base::Logger(sink), c, nullptr, p, nullptr, nullptr, o);
  // Stops before r.value is used: without a client, the calls below would have nothing to work on.
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto client = r.value;
  EXPECT_TRUE(client->ServerCapabilities().Supports("textDocument/definition"));
  // Taken while the server runs, because the checks after Stop need the number of a process that
  // is gone by then.
  pid_t pid = client->Dialer()->Pid();

  // An error converts to true, so ASSERT_FALSE means that Prepare succeeded.
  ASSERT_FALSE(client->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  std::string app = base::PathToFileURI(project.path() + "/src/app.ts");
  auto [pairs, ok] = client->symbolCache()->GetWorkspaceSymbols(app);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(pairs->empty());
  // One definition in src/lib.ts is enough across all pairs; others may point elsewhere, but each
  // must be a plain Location.
  bool resolved = false;
  for (const auto& pair : *pairs) {
    EXPECT_EQ(pair.WorkspaceSymbol.Name, "getUser");
    for (const auto& d : pair.Definitions) {
      auto* loc = std::get_if<protocol::Location>(&d.Location.Value);
      ASSERT_NE(loc, nullptr);
      if (loc->URI.find("src/lib.ts") != std::string::npos && d.Name == "getUser") resolved = true;
    }
  }
  EXPECT_TRUE(resolved);
  // The query is all lower case while the function is getUser, so a non-empty result needs a match
  // that ignores case.
  EXPECT_FALSE(client->GetAllDeclarations(base::Context::Background(), "getuser", false).empty());

  // Signal 0 delivers nothing and only tests whether the process exists. An exited child that has
  // not been waited for still counts as existing, so the check right after Stop also requires that
  // the server was already reaped.
  client->Stop();
  // The server and everything it started (tsserver) are gone.
  EXPECT_EQ(kill(pid, 0), -1);
  // Its helpers were killed with it; they are reaped by init, not by us, so
  // give that a moment.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A negative pid addresses the whole process group. The loop polls every 20 ms and ends as soon
  // as no member is left; after ten seconds it gives up and the expectation below fails.
  while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kill(-pid, 0), -1);
}

// An overloaded function: the server's document symbol for it spans the whole
// declaration, and every signature, the implementation and the recursive call
// inside it are uses of their own.
TEST_P(TypeScriptLanguageServer, EveryUseOfAnOverloadedFunction) {
  ScratchDir project;
  project.Write("tsconfig.json", R"({"compilerOptions":{"strict":true},"include":["src"]})");
  project.Write("src/ops.ts",
                "export function pipe(a: number): number;\n"
                "export function pipe(a: string): string;\n"
                "export function pipe(a: any): any {\n"
                "  return typeof a === 'number' && a > 0 ? pipe(a - 1) : a;\n"
                "}\n");
  project.Write("src/app.ts", "import { pipe } from './ops';\n\nexport const r = pipe(2);\n");
  std::string root = base::PathToFileURI(project.path());

  provider::InitConfig c;
  c.Location = project.path();
  c.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "nodejs"},
                                              {"lspServerPath", GetParam().path},
                                              {"lspServerArgs", GetParam().args}};
  protocol::InitializeParams p;
  p.RootURI = root;
  p.WorkspaceFolders.push_back({root, "project"});
  LSPServiceClientOptions o;
  o.StartupDelay = std::chrono::milliseconds(500);
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, c,
                                                         nullptr, p, nullptr, nullptr, o);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto client = r.value;
  ASSERT_FALSE(client->Prepare(base::Context::Background(), {Referenced({"pipe"})}));

  // Collects the start lines of the uses cached for one file, checking on the way that each is
  // named pipe and has a definition in src/ops.ts. Being a set, it ignores order and merges uses
  // that share a line.
  auto lines = [&](const std::string& rel) {
    std::set<uint32_t> out;
    auto [pairs, ok] =
        client->symbolCache()->GetWorkspaceSymbols(base::PathToFileURI(project.path() + "/" + rel));
    for (const auto& pair : *pairs) {
      EXPECT_EQ(pair.WorkspaceSymbol.Name, "pipe");
      bool intoOps = false;
      for (const auto& d : pair.Definitions) {
        auto* loc = std::get_if<protocol::Location>(&d.Location.Value);
        intoOps |= loc && loc->URI.find("src/ops.ts") != std::string::npos;
      }
      EXPECT_TRUE(intoOps);
      out.insert(
          std::get<protocol::Location>(pair.WorkspaceSymbol.Location.Value).Range.Start.Line);
    }
    return out;
  };
  EXPECT_EQ(lines("src/ops.ts"), (std::set<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(lines("src/app.ts"), (std::set<uint32_t>{0, 2}));
  client->Stop();
}

// Two tests over two servers give four runs, each ending in the server's name, such as
// HandshakePrepareAndStop/native.
INSTANTIATE_TEST_SUITE_P(BothServers, TypeScriptLanguageServer, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& p) { return p.param.name; });

}  // namespace
}  // namespace base_service_client
