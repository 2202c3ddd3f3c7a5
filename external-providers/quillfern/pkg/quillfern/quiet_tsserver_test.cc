#include "external-providers/quillfern/pkg/quillfern/quiet_tsserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/look_path.h"
#include "test_support/capture_sink.h"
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

// The language server's own order: the user's tsserver.path, the project's
// TypeScript, the user's tsserver.fallbackPath, the one it bundles. A setting
// that names no usable TypeScript is passed over.
TEST(FindTsserver, PicksWhatTheLanguageServerWould) {
  struct Case {
    std::string name;
    std::function<void(const ScratchDir&)> tree;
    std::string workspace;      // relative to the scratch folder; "" for none
    TsserverSettings settings;  // "@/" stands for the scratch folder
    std::string want;           // relative; "" for none found
  } cases[] = {
      {"the project's own, found above the workspace folder",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         AddTypeScript(d, "tools/node_modules/typescript");
         d.Write("app/src/x.ts", "");
       },
       "app/src",
       {},
       "app/node_modules/typescript/lib/tsserver.js"},
      {"the language server's own when the project has none",
       [](const ScratchDir& d) {
         AddTypeScript(d, "tools/node_modules/typescript");
         d.Write("app/x.ts", "");
       },
       "app",
       {},
       "tools/node_modules/typescript/lib/tsserver.js"},
      {"a nearer editor shim comes before an installed package further up",
       [](const ScratchDir& d) {
         AddTypeScript(d, "node_modules/typescript");
         AddTypeScript(d, "app/.yarn/sdks/typescript");
       },
       "app",
       {},
       "app/.yarn/sdks/typescript/lib/tsserver.js"},
      {"a project's package without package.json falls back to the server's own",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript", /*withPackage=*/false);
         AddTypeScript(d, "tools/node_modules/typescript");
       },
       "app",
       {},
       "tools/node_modules/typescript/lib/tsserver.js"},
      {"no project folder",
       [](const ScratchDir& d) { AddTypeScript(d, "tools/node_modules/typescript"); },
       "",
       {},
       "tools/node_modules/typescript/lib/tsserver.js"},
      {"none anywhere", [](const ScratchDir& d) { d.Write("app/x.ts", ""); }, "app", {}, ""},
      {"the user's path comes before the project's",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         AddTypeScript(d, "mine/typescript");
       },
       "app",
       {"@/mine/typescript/lib/tsserver.js", ""},
       "mine/typescript/lib/tsserver.js"},
      {"the user's path may name the package folder",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         AddTypeScript(d, "mine/typescript");
       },
       "app",
       {"@/mine/typescript", ""},
       "mine/typescript/lib/tsserver.js"},
      {"or any file of the package",
       [](const ScratchDir& d) {
         AddTypeScript(d, "mine/typescript");
         d.Write("mine/typescript/bin/tsserver", "");
       },
       "",
       {"@/mine/typescript/bin/tsserver", ""},
       "mine/typescript/lib/tsserver.js"},
      {"a user's path without TypeScript is passed over",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         d.Write("mine/notes.txt", "");
       },
       "app",
       {"@/mine/notes.txt", ""},
       "app/node_modules/typescript/lib/tsserver.js"},
      {"the project's comes before the user's fallback",
       [](const ScratchDir& d) {
         AddTypeScript(d, "app/node_modules/typescript");
         AddTypeScript(d, "fallback/typescript");
       },
       "app",
       {"", "@/fallback/typescript/lib/tsserver.js"},
       "app/node_modules/typescript/lib/tsserver.js"},
      {"the user's fallback comes before the server's own",
       [](const ScratchDir& d) {
         AddTypeScript(d, "tools/node_modules/typescript");
         AddTypeScript(d, "fallback/typescript");
         d.Write("app/x.ts", "");
       },
       "app",
       {"", "@/fallback/typescript/lib/tsserver.js"},
       "fallback/typescript/lib/tsserver.js"},
      {"a package.json without a version is no TypeScript",
       [](const ScratchDir& d) {
         d.Write("app/node_modules/typescript/lib/tsserver.js", "");
         d.Write("app/node_modules/typescript/package.json", R"({"name":"typescript"})");
         AddTypeScript(d, "tools/node_modules/typescript");
       },
       "app",
       {},
       "tools/node_modules/typescript/lib/tsserver.js"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    c.tree(d);
    std::string server = AddLanguageServer(d, "tools");
    auto within = [&d](std::string s) {
      return s.rfind("@/", 0) == 0 ? d.path() + s.substr(1) : s;
    };
    const TsserverSettings settings{within(c.settings.path), within(c.settings.fallbackPath)};
    std::optional<std::string> got =
        FindTsserver(settings, c.workspace.empty() ? "" : d.path() + "/" + c.workspace, server);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(fs::canonical(*got), fs::canonical(d.path() + "/" + c.want)) << c.name;
  }
}

// The wrapper starts the real server with the flag, and Node.js loads it as
// the script it is whatever the real package says of its own files (a
// TypeScript package saying "type": "module" made a copied manifest turn the
// wrapper into a module, where require does not exist).
TEST(WriteQuietTsserver, StartsTheRealServerWithTheFlag) {
  base::Result<std::string> node = base::LookPath("node");
  ASSERT_TRUE(node.ok()) << "node is needed (the language server runs on it): "
                         << node.err.Message();
  for (const bool module : {false, true}) {
    ScratchDir d;
    // A stand-in for the real server, in a folder whose name needs quoting
    // in JavaScript: it writes the arguments it was started with.
    const std::string pkg = "a \"b\"\\/typescript";
    const std::string real = d.Write(pkg + "/lib/tsserver.js",
                                     "require('fs').writeFileSync(process.env.ARGS_OUT, "
                                     "JSON.stringify(process.argv.slice(2)));\n");
    if (module) {
      d.Write(pkg + "/package.json", R"({"name":"typescript","version":"6.0.0","type":"module"})");
      // Its own scripts stay scripts.
      d.Write(pkg + "/lib/package.json", R"({"type":"commonjs"})");
    } else {
      d.Write(pkg + "/package.json", R"({"version":"5.9.3"})");
    }
    fs::create_directories(d.path() + "/quiet");

    base::Result<std::string> wrapper = WriteQuietTsserver(d.path() + "/quiet", real);
    ASSERT_TRUE(wrapper.ok()) << wrapper.err.Message();
    EXPECT_EQ(wrapper.value, d.path() + "/quiet/lib/tsserver.js");
    base::Result<std::string> manifest = base::ReadFile(d.path() + "/quiet/package.json");
    ASSERT_TRUE(manifest.ok());
    EXPECT_EQ(
        nlohmann::json::parse(manifest.value),
        (nlohmann::json{
            {"name", "typescript"}, {"version", module ? "6.0.0" : "5.9.3"}, {"private", true}}));

    const std::string out = d.path() + "/args.json";
    const std::string cmd =
        "ARGS_OUT='" + out + "' '" + node.value + "' '" + wrapper.value + "' --stdio";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    base::Result<std::string> args = base::ReadFile(out);
    ASSERT_TRUE(args.ok()) << args.err.Message();
    EXPECT_EQ(args.value, R"(["--stdio","--suppressDiagnosticEvents"])");
  }
}

TEST(WriteQuietTsserver, Errors) {
  ScratchDir d;
  AddTypeScript(d, "ts", /*withPackage=*/false);
  fs::create_directories(d.path() + "/quiet");
  // Without the real version the language server would refuse the wrapper.
  EXPECT_FALSE(WriteQuietTsserver(d.path() + "/quiet", d.path() + "/ts/lib/tsserver.js").ok());

  AddTypeScript(d, "ts2");
  const std::string real = d.path() + "/ts2/lib/tsserver.js";
  ASSERT_TRUE(WriteQuietTsserver(d.path() + "/quiet", real).ok());
  // Nothing already there is overwritten.
  EXPECT_FALSE(WriteQuietTsserver(d.path() + "/quiet", real).ok());
}

// One owner makes the folder, names it in the options and removes it; a
// TypeScript without the flag, or none at all, gets no wrapper and no word
// about one.
TEST(QuietTsserver, UseNamesItAndRemoveEndsIt) {
  struct Case {
    std::string name;
    bool flag;               // the real server knows --suppressDiagnosticEvents
    nlohmann::json options;  // "@/" in tsserver.path stands for the scratch folder
    bool wrapped;
    std::string logged;
  } cases[] = {
      {"the project's TypeScript", true, nlohmann::json::object(), true,
       "starting tsserver without diagnostics"},
      {"the user's own path is wrapped too",
       true,
       {{"tsserver", {{"path", "@/mine/typescript"}, {"useSyntaxServer", "never"}}}},
       true,
       "starting tsserver without diagnostics"},
      {"a TypeScript without the flag", false, nlohmann::json::object(), false,
       "tsserver has no flag against diagnostics; started as it is"},
      {"options that are no object", true, nullptr, false, ""},
      {"a tsserver setting that is no object", true, {{"tsserver", "x"}}, false, ""},
  };
  for (Case& c : cases) {
    ScratchDir d;
    const std::string code = c.flag ? "// reads --suppressDiagnosticEvents\n" : "// old\n";
    for (const char* pkg : {"app/node_modules/typescript", "mine/typescript"}) {
      AddTypeScript(d, pkg);
      d.Write(std::string(pkg) + "/lib/tsserver.js", code);
    }
    if (c.options.is_object() && c.options.contains("tsserver")) {
      nlohmann::json& ts = c.options["tsserver"];
      if (ts.is_object()) ts["path"] = d.path() + ts["path"].get<std::string>().substr(1);
    }
    const nlohmann::json before = c.options;
    auto sink = std::make_shared<test_support::CaptureSink>();
    std::unique_ptr<QuietTsserver> q =
        QuietTsserver::Use(c.options, d.path() + "/app", "", base::Logger(sink));
    if (!c.logged.empty()) {
      EXPECT_TRUE(sink->Has(c.logged)) << c.name << "\n" << sink->All();
    }
    if (!c.wrapped) {
      EXPECT_EQ(q, nullptr) << c.name;
      EXPECT_EQ(c.options, before) << c.name;
      EXPECT_FALSE(sink->Has("starting tsserver without diagnostics")) << c.name;
      continue;
    }
    ASSERT_NE(q, nullptr) << c.name;
    const std::string wrapper = c.options["tsserver"]["path"];
    EXPECT_EQ(wrapper, q->Dir() + "/lib/tsserver.js") << c.name;
    if (before.contains("tsserver")) {
      EXPECT_EQ(c.options["tsserver"]["useSyntaxServer"], "never") << c.name;
    }
    base::Result<std::string> script = base::ReadFile(wrapper);
    ASSERT_TRUE(script.ok()) << c.name;
    const std::string want = c.name.find("user") != std::string::npos
                                 ? "mine/typescript/lib/tsserver.js"
                                 : "app/node_modules/typescript/lib/tsserver.js";
    EXPECT_NE(script.value.find(want), std::string::npos) << c.name << "\n" << script.value;
    q->Remove();
    EXPECT_FALSE(fs::exists(q->Dir())) << c.name;
    q->Remove();  // once is enough; again is harmless
    const std::string dir = q->Dir();
    ASSERT_TRUE(fs::create_directories(dir));
    q.reset();  // the owner already removed it: the destructor leaves it be
    EXPECT_TRUE(fs::exists(dir)) << c.name;
    fs::remove_all(dir);
  }
  // Dropped without Remove, the owner still removes its folder.
  ScratchDir d;
  AddTypeScript(d, "app/node_modules/typescript");
  d.Write("app/node_modules/typescript/lib/tsserver.js", "// suppressDiagnosticEvents\n");
  nlohmann::json options = nlohmann::json::object();
  std::unique_ptr<QuietTsserver> q =
      QuietTsserver::Use(options, d.path() + "/app", "", base::Logger());
  ASSERT_NE(q, nullptr);
  const std::string dir = q->Dir();
  EXPECT_TRUE(fs::exists(dir + "/lib/tsserver.js"));
  q.reset();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quillfern
