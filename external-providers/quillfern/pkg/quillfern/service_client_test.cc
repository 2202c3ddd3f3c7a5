/*
 * Checks what settleNodeClient makes of a configuration, without starting a language server. Each
 * test builds an InitConfig, settles it once and inspects the result: the configured folders, the
 * project roots, the include scope and the initialize parameters. Config and FoldersJSON keep the
 * table cases short; the last test also needs a real directory, because its include paths are
 * resolved against the disk.
 */
#include "external-providers/quillfern/pkg/quillfern/service_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/uri.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
namespace bsc = base_service_client;
using nlohmann::json;

// Keys are added just for the arguments given, and with none the provider-specific map stays
// unset, so Config("") stands for a configuration that says nothing at all.
provider::InitConfig Config(const std::string& location, json folders = nullptr,
                            std::string initOptions = "") {
  provider::InitConfig c;
  c.Location = location;
  provider::AnyMap m;
  if (!folders.is_null()) m["workspaceFolders"] = folders;
  if (!initOptions.empty()) m["lspServerInitializationOptions"] = initOptions;
  if (!m.empty()) c.ProviderSpecificConfig = m;
  return c;
}

// Flattens the announced folders into [URI, name] pairs, in order, so that one comparison covers
// content, order and count.
json FoldersJSON(const protocol::InitializeParams& p) {
  json out = json::array();
  for (const protocol::WorkspaceFolder& f : p.WorkspaceFolders) out.push_back({f.URI, f.Name});
  return out;
}

TEST(SettleNodeClient, WorkspaceFolders) {
  struct Case {
    std::string name;
    provider::InitConfig in;
    std::vector<std::string> wantConfigFolders;
    std::string wantRoot;
    json wantFolders;
    bsc::ProjectRoots wantRoots;
  } cases[] = {
      {"location replaces configured folders",
       Config("/work/app", json::array({"file:///other", "file:///more"})),
       {"file:///work/app"},
       "file:///work/app",
       json::array({json::array({"file:///work/app", "app"})}),
       {"/work/app", {}}},
      {"location with a space is percent-encoded",
       Config("/work/my app"),
       {"file:///work/my%20app"},
       "file:///work/my%20app",
       json::array({json::array({"file:///work/my%20app", "my%20app"})}),
       {"/work/my app", {}}},
      {"a repeated folder is announced once",
       Config("", json::array({"file:///a/x", "file:///b/y", "file:///a/x"})),
       {"file:///a/x", "file:///b/y", "file:///a/x"},
       "file:///a/x",
       json::array({json::array({"file:///a/x", "x"}), json::array({"file:///b/y", "y"})}),
       {"/a/x", {"/b/y"}}},
      {"drive folder name",
       Config("", json::array({"file:///C:/work/app"})),
       {"file:///C:/work/app"},
       "file:///C:/work/app",
       json::array({json::array({"file:///C:/work/app", "app"})}),
       {"/C:/work/app", {}}},
      {"nothing given", Config(""), {}, "", json::array(), {}},
  };
  for (Case& c : cases) {
    base::Result<NodeClientSetup> s = settleNodeClient(c.in);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.err.Message();
    // The configured list keeps its duplicates while the announced one drops them: /a/x, /b/y,
    // /a/x stays three entries here but becomes two folders below.
    EXPECT_EQ(s.value.Config.WorkspaceFolders, c.wantConfigFolders) << c.name;
    EXPECT_EQ(s.value.Params.RootURI, c.wantRoot) << c.name;
    EXPECT_EQ(FoldersJSON(s.value.Params), c.wantFolders) << c.name;
    // The settled folders are the project the rest of the client is handed.
    EXPECT_EQ(s.value.Roots, c.wantRoots) << c.name;
  }
}

// The options as configured; what each server needs is added at start-up
// (language_server_test.cc).
TEST(SettleNodeClient, InitializationOptions) {
  // Valid JSON that is not an object, such as [1, 2] or "text", ends as an empty object just like
  // unparsable text. The text null is the exception and stays null. The empty text never reaches
  // the map, so that case also covers a missing key.
  struct Case {
    std::string text;
    json want;
  } cases[] = {
      {"", json::object()},
      {"not json", json::object()},
      {"[1, 2]", json::object()},
      {"\"text\"", json::object()},
      {"null", nullptr},
      {R"({"tsserver":{"useSyntaxServer":"never"}})",
       json{{"tsserver", {{"useSyntaxServer", "never"}}}}},
  };
  for (const Case& c : cases) {
    provider::InitConfig in = Config("/w", nullptr, c.text);
    base::Result<NodeClientSetup> s = settleNodeClient(in);
    ASSERT_TRUE(s.ok()) << c.text;
    EXPECT_EQ(s.value.Params.InitializationOptions, c.want) << c.text;
  }
}

TEST(SettleNodeClient, ClientCapabilitiesAndEmptyFields) {
  provider::InitConfig in = Config("/w");
  base::Result<NodeClientSetup> s = settleNodeClient(in);
  ASSERT_TRUE(s.ok());
  // The parameters are checked in serialized form, since whether an empty field is left out or
  // written shows only there: processId appears as 0, while clientInfo, rootPath and trace must be
  // absent.
  base::Result<std::string> text = protocol::Marshal(s.value.Params);
  ASSERT_TRUE(text.ok());
  json j = json::parse(text.value);
  EXPECT_EQ(j["capabilities"], json::parse(R"({"workspace":{"workspaceFolders":true,
                                          "diagnostics":{"refreshSupport":true}},
                             "textDocument":{"definition":{"linkSupport":true},
                                             "documentSymbol":{"hierarchicalDocumentSymbolSupport":true}}})"));
  EXPECT_EQ(j["processId"], 0);
  EXPECT_FALSE(j.contains("clientInfo"));
  EXPECT_FALSE(j.contains("rootPath"));
  EXPECT_FALSE(j.contains("trace"));
  EXPECT_EQ(j["initializationOptions"], json::object());
}

TEST(SettleNodeClient, ConfigurationErrorsAndIncludedPaths) {
  provider::InitConfig bad;
  // An object where a list of arguments is expected makes the map unreadable, which is the one way
  // settling fails.
  bad.ProviderSpecificConfig = provider::AnyMap{{"lspServerArgs", json{{"a", 1}}}};
  EXPECT_FALSE(settleNodeClient(bad).ok());

  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("qf-settle-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src");
  std::ofstream(dir / "src" / "a.ts") << "x\n";
  provider::InitConfig c;
  c.Location = dir.string();
  c.ProviderSpecificConfig =
      provider::AnyMap{{"includedPaths", json::array({"src/a.ts", "src", "missing", 5})},
                       {"lspServerPath", "/bin/tsls"}};
  base::Result<NodeClientSetup> s = settleNodeClient(c);
  // Removed only after settling, which has to find src/a.ts on disk, and before the assertions, so
  // a failing one leaves nothing behind.
  fs::remove_all(dir);
  ASSERT_TRUE(s.ok()) << s.err.Message();
  // "src/a.ts" is a file and becomes its folder "src"; "src" stays as it is, and the repeat is
  // kept. "missing" does not exist and 5 is not a string, so both are dropped.
  EXPECT_EQ(s.value.includedPaths, (std::vector<std::string>{"src", "src"}));
  EXPECT_EQ(s.value.Config.LspServerPath, "/bin/tsls");
  // Keys the Node.js layer does not read stay in the map for the generic client.
  EXPECT_EQ(c.ProviderSpecificConfig->at("lspServerPath"), "/bin/tsls");
}

}  // namespace
}  // namespace quillfern
