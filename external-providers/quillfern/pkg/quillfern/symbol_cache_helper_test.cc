#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/candidate_files.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "provider/lib/file_searcher.h"
#include "test_support/capture_sink.h"
#include "test_support/deep_tree.h"

namespace quillfern {
namespace {

using test_support::CaptureSink;

namespace bsc = base_service_client;
namespace fs = std::filesystem;

// Stands in for the generic helper: whole-name matches ignoring case, and a
// language identifier that shows the call was handed over.
class FakeFallback : public bsc::SymbolSearchHelper {
 public:
  base::Result<std::vector<std::string>> GetDocumentUris(
      const base::Context&, const std::vector<provider::ConditionsByCap>&) override {
    return std::vector<std::string>{};
  }
  std::string GetLanguageID(const std::string& uri) override { return "fallback:" + uri; }
  std::shared_ptr<const bsc::LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>&) override {
    return nullptr;
  }
  std::shared_ptr<const bsc::SymbolFilter> CompileSymbolFilter(
      const std::vector<std::string>& patterns) override {
    return std::make_shared<wholeName>(patterns);
  }
  bool MatchSymbolByConditions(const bsc::WorkspaceSymbolDefinitionsPair&,
                               const std::vector<provider::ConditionsByCap>&) override {
    return false;
  }

 private:
  struct wholeName : bsc::SymbolFilter {
    explicit wholeName(std::vector<std::string> patterns) : patterns(std::move(patterns)) {}
    bool Matches(const bsc::WorkspaceSymbolDefinitionsPair& pair) const override {
      EXPECT_TRUE(pair.Definitions.empty()) << "the fallback is asked about one symbol at a time";
      return MatchesSymbol(pair.WorkspaceSymbol);
    }
    bool MatchesSymbol(const protocol::WorkspaceSymbol& symbol) const override {
      auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      };
      for (const std::string& p : patterns) {
        if (lower(p) == lower(symbol.Name)) return true;
      }
      return false;
    }
    std::vector<std::string> patterns;
  };
};

protocol::WorkspaceSymbol Sym(const std::string& name, const std::string& uri, bool full = true) {
  protocol::WorkspaceSymbol s;
  s.Name = name;
  if (full) {
    protocol::Location loc;
    loc.URI = uri;
    loc.Range = {{1, 2}, {1, 4}};
    s.Location.Value = loc;
  } else {
    s.Location.Value = protocol::PLocationMsg_workspace_symbol{uri};
  }
  return s;
}

nodejsSymbolSearchHelper Helper(base::Logger log = {}, provider::InitConfig c = {}) {
  return nodejsSymbolSearchHelper(log, bsc::ReadProjectRoots(c), std::make_shared<FakeFallback>());
}

const std::string kUse = "file:///p/src/app.ts";
const std::string kWidgets = "file:///p/node_modules/%40acme/widgets/index.d.ts";
const std::string kWidgetsRaw = "file:///p/node_modules/@acme/widgets/index.d.ts";
const std::string kExtra = "file:///p/node_modules/%40acme/widgets-extra/index.d.ts";
const std::string kLocal = "file:///p/src/local.ts";

TEST(MatchSymbolByPatterns, PackageQualifiedAndBarePatterns) {
  struct Case {
    std::string name;
    std::vector<protocol::WorkspaceSymbol> defs;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      // The package text is found in the URI as reported ("%40") and decoded.
      {"encoded scope", {Sym("fn", kWidgets)}, {"@acme/widgets#fn"}, true},
      {"raw scope", {Sym("fn", kWidgetsRaw)}, {"@acme/widgets#fn"}, true},
      {"names ignore case", {Sym("fn", kWidgets)}, {"@acme/widgets#FN"}, true},
      {"nested node_modules",
       {Sym("fn", "file:///p/lib/node_modules/%40acme/widgets/dist/a.d.ts")},
       {"@acme/widgets#fn"},
       true},
      // A scoped pattern never matches project-only definitions.
      {"project definition", {Sym("fn", kLocal)}, {"@acme/widgets#fn"}, false},
      // Another package whose name begins with the same text is another package.
      {"longer package name", {Sym("fn", kExtra)}, {"@acme/widgets#fn"}, false},
      {"that package by its own name", {Sym("fn", kExtra)}, {"@acme/widgets-extra#fn"}, true},
      {"other name in package", {Sym("render", kWidgets)}, {"@acme/widgets#fn"}, false},
      {"uri-only definition", {Sym("fn", kWidgets, false)}, {"@acme/widgets#fn"}, false},
      {"one of several definitions",
       {Sym("fn", kLocal), Sym("fn", kWidgets)},
       {"@acme/widgets#fn"},
       true},
      // Unscoped: any definition of that name, the package part without "/" ignored.
      {"bare name", {Sym("fn", kLocal)}, {"fn"}, true},
      {"package without slash ignored", {Sym("fn", kLocal)}, {"lodash#fn"}, true},
      {"no symbol part", {Sym("fn", kWidgets)}, {"@acme/widgets#"}, false},
      {"blank", {Sym("fn", kWidgets)}, {"   "}, false},
      {"later pattern matches", {Sym("fn", kLocal)}, {"@acme/widgets#fn", "other", "fn"}, true},
      {"no pattern matches", {Sym("fn", kLocal)}, {"@acme/widgets#fn", "other"}, false},
  };
  nodejsSymbolSearchHelper h = Helper();
  for (const Case& c : cases) {
    bsc::WorkspaceSymbolDefinitionsPair pair{Sym("fn", kUse), c.defs};
    EXPECT_EQ(h.MatchSymbolByPatterns(pair, c.patterns), c.want) << c.name;
  }
}

// With the generic helper behind it, a pattern that is an expression selects
// a name by what it matches in it, never by an empty match: "fn|" would
// otherwise select every symbol.
TEST(MatchSymbolByPatterns, AnEmptyMatchSelectsNothing) {
  provider::InitConfig cfg;
  nodejsSymbolSearchHelper h({}, bsc::ReadProjectRoots(cfg),
                             bsc::NewDefaultSymbolCacheHelper({}, cfg));
  struct Case {
    std::string name, uri, pattern;
    bool want;
  } cases[] = {
      {"render", kLocal, "fn|", false},
      {"render", kLocal, "x?", false},
      {"render", kLocal, "fn|render", true},
      {"fn", kLocal, "fn|", true},
      {"render", kWidgets, "@acme/widgets#fn|", false},
      {"render", kWidgets, "@acme/widgets#render|", true},
  };
  for (const Case& c : cases) {
    bsc::WorkspaceSymbolDefinitionsPair pair{Sym(c.name, kUse), {Sym(c.name, c.uri)}};
    EXPECT_EQ(h.MatchSymbolByPatterns(pair, {c.pattern}), c.want) << c.name << " / " << c.pattern;
  }
}

TEST(MatchSymbolByPatterns, SymbolWithoutDefinitionsIsJudgedByItself) {
  nodejsSymbolSearchHelper h = Helper();
  bsc::WorkspaceSymbolDefinitionsPair inPackage{Sym("fn", kWidgets), {}};
  bsc::WorkspaceSymbolDefinitionsPair inProject{Sym("fn", kUse), {}};
  bsc::WorkspaceSymbolDefinitionsPair uriOnly{Sym("fn", kWidgets, false), {}};
  EXPECT_TRUE(h.MatchSymbolByPatterns(inPackage, {"@acme/widgets#fn"}));
  EXPECT_FALSE(h.MatchSymbolByPatterns(inProject, {"@acme/widgets#fn"}));
  EXPECT_FALSE(h.MatchSymbolByPatterns(uriOnly, {"@acme/widgets#fn"}));
  EXPECT_TRUE(h.MatchSymbolByPatterns(inProject, {"FN"}));
  EXPECT_TRUE(h.MatchSymbolByPatterns(uriOnly, {"fn"}));
}

// Discovery asks the language server only about names in code: the helper
// hands it the code of JavaScript/TypeScript files and nothing for others.
TEST(Helper, CodeRangesOfSourceFilesOnly) {
  nodejsSymbolSearchHelper h = Helper();
  const std::string text = "fn(); // fn\nconst s = 'fn';\n";
  auto code = h.CodeRanges("file:///p/src/a.ts", text);
  ASSERT_TRUE(code.has_value());
  auto inCode = [&](size_t at) {
    for (auto [b, e] : *code) {
      if (b <= at && at < e) return true;
    }
    return false;
  };
  EXPECT_TRUE(inCode(text.find("fn")));
  EXPECT_FALSE(inCode(text.find("fn", 1))) << "in a comment";
  EXPECT_FALSE(inCode(text.find("'fn'") + 1)) << "in a string";
  EXPECT_TRUE(h.CodeRanges("file:///p/src/a.jsx", text).has_value());
  EXPECT_FALSE(h.CodeRanges("file:///p/package.json", text).has_value());
}

TEST(MatchSymbolByConditions, ReadsReferencedConditionsOnly) {
  auto sink = std::make_shared<CaptureSink>(10);
  nodejsSymbolSearchHelper h = Helper(base::Logger(sink));
  bsc::WorkspaceSymbolDefinitionsPair pair{Sym("fn", kUse), {Sym("fn", kWidgets)}};
  std::vector<provider::ConditionsByCap> conds = {
      {"other", {"referenced: {pattern: fn}"}},
      {"referenced", {"referenced: [", "referenced: {pattern: '@acme/widgets-extra#fn'}"}},
  };
  EXPECT_FALSE(h.MatchSymbolByConditions(pair, conds));
  conds[1].Conditions.push_back("referenced: {pattern: '@acme/widgets#fn'}");
  EXPECT_TRUE(h.MatchSymbolByConditions(pair, conds));
  EXPECT_EQ(sink->Messages().front(), "error unmarshaling referenced condition");
}

TEST(Helper, LanguageIdsComeFromTheFallback) {
  EXPECT_EQ(Helper().GetLanguageID("file:///a.ts"), "fallback:file:///a.ts");
}

// A copy of the fixture project under a directory whose name has a space,
// with extra files that the candidate rules must keep out (or in).
class DocumentUris : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("qf-nodejs-uris-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = tmp_ / "my project";
    fs::create_directories(root_);
    fs::copy(QF_FIXTURE_DIR, root_, fs::copy_options::recursive);
    for (const char* f :
         {"src/xmin.jsx", "src/Upper.TS", "src/mod.mjs", "src/types.d.ts", ".git/hooks/x.js",
          ".vscode/x.ts", ".husky/pre.js", "src/vendor/node_modules/x.ts", "README.md"}) {
      fs::path p = root_ / f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "// file\n";
    }
  }
  // Through descriptors: a test leaves a chain deeper than remove_all goes.
  void TearDown() override { test_support::RemoveTree(tmp_.string()); }

  std::vector<std::string> Relative(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    std::string prefix = base::PathToFileURI(root_.string()) + "/";
    for (const std::string& u : uris) {
      EXPECT_EQ(u.rfind(prefix, 0), 0u) << u;
      out.push_back(u.substr(prefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp_, root_;
};

const std::vector<std::string> kCandidates = {
    "src/admin.js",     "src/app.ts",   "src/extra.js",
    "src/local-use.ts", "src/local.ts", "src/shared%20utils/format.ts",
    "src/types.d.ts",   "src/view.tsx", "src/widget.jsx",
    "src/xmin.jsx",
};

TEST_F(DocumentUris, SourceFilesOfTheWorkspaceFolder) {
  provider::InitConfig c;
  c.ProviderSpecificConfig = provider::AnyMap{
      {"workspaceFolders", nlohmann::json::array({base::PathToFileURI(root_.string())})}};
  auto sink = std::make_shared<CaptureSink>(10);
  EXPECT_EQ(
      Relative(
          Helper(base::Logger(sink), c).GetDocumentUris(base::Context::Background(), {}).value),
      kCandidates);
  EXPECT_TRUE(sink->Messages().empty());
}

TEST_F(DocumentUris, LocationIsThePrimaryPath) {
  provider::InitConfig c;
  c.Location = root_.string();
  c.ProviderSpecificConfig = provider::AnyMap{
      {"workspaceFolders",
       nlohmann::json::array({base::PathToFileURI(root_.string()), 7,
                              base::PathToFileURI((tmp_ / "elsewhere").string())})}};
  fs::create_directories(tmp_ / "elsewhere");
  std::ofstream(tmp_ / "elsewhere" / "out.ts") << "x\n";
  // Files under a folder outside the primary path never pass the source-file rule.
  EXPECT_EQ(Relative(Helper({}, c).GetDocumentUris(base::Context::Background(), {}).value),
            kCandidates);
}

// A changed file is judged by the rules that chose Prepare's files: every file
// of the tree is a candidate exactly when GetDocumentUris lists it; a file
// outside every workspace folder is outside the project.
TEST_F(DocumentUris, ChangedFilesFollowTheCandidateRules) {
  provider::InitConfig c;
  c.Location = root_.string();
  fs::create_directories(tmp_ / "elsewhere");
  c.ProviderSpecificConfig = provider::AnyMap{
      {"workspaceFolders",
       nlohmann::json::array({base::PathToFileURI(root_.string()),
                              base::PathToFileURI((tmp_ / "elsewhere").string())})}};
  nodejsSymbolSearchHelper h = Helper({}, c);
  std::vector<std::string> listed = h.GetDocumentUris(base::Context::Background(), {}).value;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string uri = base::PathToFileURI(e.path().string());
    bool candidate = std::find(listed.begin(), listed.end(), uri) != listed.end();
    EXPECT_EQ(h.ClassifyChangedFile(uri),
              candidate ? bsc::ChangedFileKind::Candidate : bsc::ChangedFileKind::NotCandidate)
        << uri;
  }
  EXPECT_GT(files, 15);
  struct Case {
    std::string path;
    bsc::ChangedFileKind want;
  } cases[] = {
      {(root_ / "src/new.ts").string(), bsc::ChangedFileKind::Candidate},  // not on disk yet
      {(root_ / "dist/bundle.js").string(), bsc::ChangedFileKind::NotCandidate},
      {(root_ / "lib/app.min.js").string(), bsc::ChangedFileKind::NotCandidate},
      {(root_ / "a/node_modules/b/c.ts").string(), bsc::ChangedFileKind::NotCandidate},
      {(tmp_ / "elsewhere/out.ts").string(), bsc::ChangedFileKind::NotCandidate},
      {(tmp_ / "outside.ts").string(), bsc::ChangedFileKind::OutsideProject},
      {"/etc/passwd", bsc::ChangedFileKind::OutsideProject},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(h.ClassifyChangedFile(base::PathToFileURI(k.path)), k.want) << k.path;
  }
  EXPECT_EQ(h.ClassifyChangedFile("https://example.com/a.ts"),
            bsc::ChangedFileKind::OutsideProject);
}

// A caller that gave up gets its error, never the part of the list walked so
// far: that part would become an index missing files, reported as complete.
TEST_F(DocumentUris, EndedContextAnswersItsErrorNotAPartialList) {
  provider::InitConfig c;
  c.Location = root_.string();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<std::vector<std::string>> listed = Helper({}, c).GetDocumentUris(ctx, {});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.err.Message(), ctx.Err().Message());
  EXPECT_TRUE(listed.value.empty());
}

// The listing of a tree with the awkward cases, in the order Prepare opens
// and reports the files (walk order, depth first, names by bytes). The same
// search with its per-attempt log lines on (which tries each entry on its
// own) must list the same files: the two ways of matching agree.
TEST_F(DocumentUris, AwkwardTreeListedInWalkOrder) {
  auto write = [&](const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
  };
  for (const char* f : {"src/caf\xe9.ts", "src/back\\slash.js", "src/sp ace.ts", "dist/bundle.js",
                        "lib/admin.js", "lib/app.min.js", "lib/min.js", "lib/node_modules.ts",
                        "lib/z/last.jsx", "zz/after-deep.ts"}) {
    write(f);
  }
  // A link loop and a link to a directory are not followed; a link to a file
  // is listed under its own name, a dangling one too.
  fs::create_directory_symlink("..", root_ / "lib/loop");
  fs::create_directory_symlink(root_ / "src", root_ / "lib/srclink");
  fs::create_symlink(root_ / "lib/admin.js", root_ / "lib/alias.js");
  fs::create_symlink(root_ / "lib/nowhere.js", root_ / "lib/dangling.js");
  // A directory whose path is too long to open, for any user: it is skipped,
  // the files after it are still listed.
  fs::path deep = root_ / "lib/deep";
  fs::create_directories(deep);
  ASSERT_TRUE(test_support::MakeUnopenableChain(deep.string()));

  provider::InitConfig c;
  c.Location = root_.string();
  auto sink = std::make_shared<CaptureSink>(10);
  base::Result<std::vector<std::string>> listed =
      Helper(base::Logger(sink), c).GetDocumentUris(base::Context::Background(), {});
  ASSERT_TRUE(listed.ok()) << listed.err.Message();
  const std::string prefix = base::PathToFileURI(root_.string()) + "/";
  std::vector<std::string> rel;
  for (const std::string& u : listed.value) {
    ASSERT_EQ(u.rfind(prefix, 0), 0u) << u;
    rel.push_back(u.substr(prefix.size()));
  }
  const std::vector<std::string> want = {
      "lib/admin.js",
      "lib/alias.js",
      "lib/dangling.js",
      "lib/min.js",
      "lib/z/last.jsx",
      "src/admin.js",
      "src/app.ts",
      "src/back%5Cslash.js",
      "src/caf%E9.ts",
      "src/extra.js",
      "src/local-use.ts",
      "src/local.ts",
      "src/shared%20utils/format.ts",
      "src/sp%20ace.ts",
      "src/types.d.ts",
      "src/view.tsx",
      "src/widget.jsx",
      "src/xmin.jsx",
      "zz/after-deep.ts",
  };
  EXPECT_EQ(rel, want);
  ASSERT_EQ(sink->Messages(), std::vector<std::string>{"skipping unreadable directory"});

  provider::lib::FileSearcher searcher;
  searcher.BasePath = root_.string();
  searcher.ProviderConfigConstraints = CandidateFiles(root_.string()).SearchConstraints();
  std::vector<std::string> plain = searcher.Search(base::Context::Background(), {}).files;
  searcher.Log = base::Logger(std::make_shared<CaptureSink>(20));
  ASSERT_TRUE(searcher.Log.V(base::Verbosity::kFileDetail).Enabled());
  std::vector<std::string> logged = searcher.Search(base::Context::Background(), {}).files;
  EXPECT_EQ(plain, logged);
  ASSERT_EQ(plain.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(base::PathToFileURI(plain[i]), prefix + want[i]);
  }
}

TEST_F(DocumentUris, NoProjectRootFindsNothing) {
  auto sink = std::make_shared<CaptureSink>(10);
  base::Result<std::vector<std::string>> listed =
      Helper(base::Logger(sink), provider::InitConfig{})
          .GetDocumentUris(base::Context::Background(), {});
  ASSERT_TRUE(listed.ok()) << listed.err.Message();
  EXPECT_TRUE(listed.value.empty());
  EXPECT_EQ(sink->Messages(), std::vector<std::string>{"error searching for files"});
}

TEST(UriInPackage, BoundariesAndDecoding) {
  EXPECT_TRUE(uriInPackage(kWidgets, "@acme/widgets"));
  EXPECT_TRUE(uriInPackage("file:///p/node_modules/@acme/widgets", "@acme/widgets"));
  EXPECT_FALSE(uriInPackage(kExtra, "@acme/widgets"));
  EXPECT_TRUE(uriInPackage("file:///p/node_modules/%40acme/widgets-extra/x/%40acme/widgets/y.ts",
                           "@acme/widgets"));
  EXPECT_TRUE(uriInPackage("file:///p/node_modules/lodash/fp/map.js", "lodash/fp"));
  EXPECT_FALSE(uriInPackage("file:///p/node_modules/%ZZacme/widgets-x/a", "@acme/widgets"));
}

// TypeScript's standard library is "typescript/lib" with either server: in the
// typescript package (TypeScript 5) or in TypeScript 7's platform package.
TEST(UriInPackage, TypeScriptLibWithBothServers) {
  const std::string ts5 = "file:///p/node_modules/typescript/lib/lib.es5.d.ts";
  const std::string ts7 =
      "file:///p/node_modules/%40typescript/typescript-linux-x64/lib/lib.es5.d.ts";
  struct Case {
    std::string uri, packageText;
    bool want;
  } cases[] = {
      {ts5, "typescript/lib", true},
      {ts7, "typescript/lib", true},
      {"file:///p/node_modules/@typescript/typescript-darwin-arm64/lib/lib.dom.d.ts",
       "typescript/lib", true},
      {ts7, "typescript/lib/lib.es5.d.ts", true},
      {ts7, "typescript/lib/lib.dom.d.ts", false},
      {ts7, "typescript/library", false},
      {ts7, "typescript/li", false},
      // Only the standard library has a second home.
      {"file:///p/node_modules/@typescript/other/lib/x.d.ts", "typescript/lib", false},
      {"file:///p/node_modules/@typescript/typescript-linux-x64/libx/a.d.ts", "typescript/lib",
       false},
      {"file:///p/node_modules/%40typescript/typescript-/lib/a.d.ts", "typescript/lib", false},
      {"file:///p/src/typescript-linux-x64/lib/a.ts", "typescript/lib", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uriInPackage(c.uri, c.packageText), c.want) << c.packageText << " in " << c.uri;
  }
}

}  // namespace
}  // namespace quillfern
