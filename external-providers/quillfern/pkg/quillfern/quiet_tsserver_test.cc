#include "external-providers/quillfern/pkg/quillfern/quiet_tsserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/look_path.h"
#include "test_support/scratch_dir.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// A TypeScript package under dir: lib/tsserver.js and, unless told otherwise,
// package.json.
void AddTypeScript(const ScratchDir& d, const std::string& dir, bool withPackage = true) {
  d.Write(dir + "/lib/tsserver.js", "// tsserver\n");
  if (withPackage) d.Write(dir + "/package.json", R"({"name":"typescript","version":"5.0.0"})");
}

// The language server installed as npm does it: the package, and a link to its
// program in node_modules/.bin.
std::string AddLanguageServer(const ScratchDir& d, const std::string& root) {
  d.Write(root + "/node_modules/typescript-language-server/lib/cli.mjs", "// server\n");
  fs::create_directories(d.path() + "/" + root + "/node_modules/.bin");
  std::string bin = d.path() + "/" + root + "/node_modules/.bin/typescript-language-server";
  fs::create_symlink("../typescript-language-server/lib/cli.mjs", bin);
  return bin;
}

TEST(FindTsserver, PicksWhatTheLanguageServerWould) {
  struct Case {
    std::string name;
    std::function<void(const ScratchDir&)> tree;
    std::string workspace;  // relative to the scratch folder; "" for none
    std::string want;       // relative; "" for none found
  } cases[] = {
      {"the project's own, found above the workspace folder",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         AddTypeScript(d, "tools/node_modules/typescript");
         d.Write("app/src/x.ts", "");
       },
       "app/src", "app/node_modules/typescript/lib/tsserver.js"},
      {"the language server's own when the project has none",
       [](const ScratchDir& d) {
         AddTypeScript(d, "tools/node_modules/typescript");
         d.Write("app/x.ts", "");
       },
       "app", "tools/node_modules/typescript/lib/tsserver.js"},
      {"a nearer editor shim comes before an installed package further up",
       [](const ScratchDir& d) {
         AddTypeScript(d, "node_modules/typescript");
         AddTypeScript(d, "app/.yarn/sdks/typescript");
       },
       "app", "app/.yarn/sdks/typescript/lib/tsserver.js"},
      {"a project's package without package.json falls back to the server's own",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript", /*withPackage=*/false);
         AddTypeScript(d, "tools/node_modules/typescript");
       },
       "app", "tools/node_modules/typescript/lib/tsserver.js"},
      {"no project folder",
       [](const ScratchDir& d) { AddTypeScript(d, "tools/node_modules/typescript"); }, "",
       "tools/node_modules/typescript/lib/tsserver.js"},
      {"none anywhere", [](const ScratchDir& d) { d.Write("app/x.ts", ""); }, "app", ""},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    c.tree(d);
    std::string server = AddLanguageServer(d, "tools");
    std::optional<std::string> got =
        FindTsserver(c.workspace.empty() ? "" : d.path() + "/" + c.workspace, server);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(fs::canonical(*got), fs::canonical(d.path() + "/" + c.want)) << c.name;
  }
}

TEST(WriteQuietTsserver, StartsTheRealServerWithTheFlag) {
  base::Result<std::string> node = base::LookPath("node");
  ASSERT_TRUE(node.ok()) << "node is needed (the language server runs on it): "
                         << node.err.Message();
  ScratchDir d;
  // A stand-in for the real server, in a folder whose name needs quoting in
  // JavaScript: it writes the arguments it was started with.
  const std::string real = d.Write("a \"b\"\\/typescript/lib/tsserver.js",
                                   "require('fs').writeFileSync(process.env.ARGS_OUT, "
                                   "JSON.stringify(process.argv.slice(2)));\n");
  d.Write("a \"b\"\\/typescript/package.json", R"({"version":"5.9.3"})");
  fs::create_directories(d.path() + "/quiet");

  base::Result<std::string> wrapper = WriteQuietTsserver(d.path() + "/quiet", real);
  ASSERT_TRUE(wrapper.ok()) << wrapper.err.Message();
  EXPECT_EQ(wrapper.value, d.path() + "/quiet/lib/tsserver.js");
  base::Result<std::string> pkg = base::ReadFile(d.path() + "/quiet/package.json");
  ASSERT_TRUE(pkg.ok());
  EXPECT_EQ(pkg.value, R"({"version":"5.9.3"})");

  const std::string out = d.path() + "/args.json";
  const std::string cmd =
      "ARGS_OUT='" + out + "' '" + node.value + "' '" + wrapper.value + "' --stdio";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  base::Result<std::string> args = base::ReadFile(out);
  ASSERT_TRUE(args.ok()) << args.err.Message();
  EXPECT_EQ(args.value, R"(["--stdio","--suppressDiagnosticEvents"])");
}

TEST(WriteQuietTsserver, Errors) {
  ScratchDir d;
  AddTypeScript(d, "ts", /*withPackage=*/false);
  fs::create_directories(d.path() + "/quiet");
  // Without the real package.json the language server would refuse the copy.
  EXPECT_FALSE(WriteQuietTsserver(d.path() + "/quiet", d.path() + "/ts/lib/tsserver.js").ok());

  AddTypeScript(d, "ts2");
  const std::string real = d.path() + "/ts2/lib/tsserver.js";
  ASSERT_TRUE(WriteQuietTsserver(d.path() + "/quiet", real).ok());
  // Nothing already there is overwritten.
  EXPECT_FALSE(WriteQuietTsserver(d.path() + "/quiet", real).ok());
}

}  // namespace
}  // namespace quillfern
