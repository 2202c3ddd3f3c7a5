// The "referenced" evaluation and the provider, on a client whose cache is
// filled by the test (the connection is a stand-in; no language server runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/provider.h"
#include "external-providers/quillfern/pkg/quillfern/service_client.h"
#include "progress/progress.h"
#include "test_support/capture_sink.h"
#include "test_support/deep_tree.h"
#include "test_support/rpc/no_server.h"

namespace quillfern {
namespace {

using test_support::CaptureSink;

namespace bsc = base_service_client;
namespace fs = std::filesystem;
using nlohmann::json;

using test_support::NoServer;

protocol::WorkspaceSymbol Sym(const std::string& name, const std::string& uri, uint32_t line,
                              uint32_t start, uint32_t end, uint32_t endLine = ~0u) {
  protocol::WorkspaceSymbol s;
  s.Name = name;
  protocol::Location loc;
  loc.URI = uri;
  loc.Range = {{line, start}, {endLine == ~0u ? line : endLine, end}};
  s.Location.Value = loc;
  return s;
}

// A project "my project" (a space in its name) with a few files, a client on
// it, and helpers to fill the cache.
class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("qf-eval-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = tmp_ / "my project";
    for (const char* f :
         {"src/a.ts", "src/lib.ts", "src/gen/g.ts", "other/b.ts", "node_modules/pkg/index.d.ts"}) {
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "x\n";
    }
    hub_ = progress::New().value;
    sink_ = std::make_shared<CaptureSink>(20);
  }
  void TearDown() override {
    if (client_) client_->Stop();
    hub_->Stop();
    // Through descriptors: a test leaves a chain deeper than remove_all goes.
    test_support::RemoveTree(tmp_.string());
  }

  void Start(json extra = json::object()) {
    provider::InitConfig c;
    c.Location = root_.string();
    c.RPC = std::make_shared<NoServer>();
    c.Initialized = true;
    provider::AnyMap m{{"lspServerName", "nodejs"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    c.ProviderSpecificConfig = m;
    NodeServiceClientBuilder b;
    b.Progress = hub_;
    auto r = b.Init(base::Context::Background(), base::Logger(sink_), c);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    client_ = std::dynamic_pointer_cast<NodeServiceClient>(r.value);
    ASSERT_TRUE(client_);
  }

  std::string URI(const std::string& rel) { return base::PathToFileURI((root_ / rel).string()); }

  // One cached use of name in file rel, resolving to a definition in defRel.
  bsc::WorkspaceSymbolDefinitionsPair Use(const std::string& name, const std::string& uri,
                                          uint32_t line, uint32_t start,
                                          const std::string& defURI) {
    return {Sym(name, uri, line, start, start + name.size()), {Sym(name, defURI, 0, 16, 23)}};
  }

  void Cache(const std::string& uri, std::vector<bsc::WorkspaceSymbolDefinitionsPair> pairs) {
    client_->GetLSPServiceClientBase()->symbolCache()->SetWorkspaceSymbols(uri, std::move(pairs));
  }

  provider::ProviderEvaluateResponse Eval(const std::string& doc) {
    auto r = client_->Evaluate(base::Context::Background(), "referenced", doc);
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value;
  }

  // The incidents as sorted "relative-path:line:start-end" texts.
  std::vector<std::string> Places(const provider::ProviderEvaluateResponse& r) {
    std::vector<std::string> out;
    std::string prefix = base::PathToFileURI(root_.string()) + "/";
    for (const provider::IncidentContext& i : r.Incidents) {
      std::string f = i.FileURI.rfind(prefix, 0) == 0 ? i.FileURI.substr(prefix.size()) : i.FileURI;
      out.push_back(f + ":" + std::to_string(*i.LineNumber) + ":" +
                    std::to_string(int(i.CodeLocation->StartPosition.Character)) + "-" +
                    std::to_string(int(i.CodeLocation->EndPosition.Character)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp_, root_;
  std::shared_ptr<progress::Progress> hub_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<NodeServiceClient> client_;
};

TEST_F(Evaluate, IncidentsOfTheWorkedExample) {
  Start();
  std::string a = URI("src/a.ts"), lib = URI("src/lib.ts");
  Cache(a, {Use("getUser", a, 11, 4, lib), Use("getUser", a, 39, 10, lib),
            Use("getUserName", a, 40, 0, lib)});
  provider::ProviderEvaluateResponse r = Eval("referenced:\n  pattern: getUser\n");
  EXPECT_TRUE(r.Matched);
  EXPECT_TRUE(r.TemplateContext.empty());
  ASSERT_EQ(r.Incidents.size(), 2u);
  std::sort(r.Incidents.begin(), r.Incidents.end(),
            [](auto& x, auto& y) { return *x.LineNumber < *y.LineNumber; });
  const provider::IncidentContext& i = r.Incidents[0];
  EXPECT_EQ(i.FileURI, a);
  EXPECT_EQ(i.LineNumber, 12);
  EXPECT_EQ(i.Variables, (provider::AnyMap{{"file", a}}));
  ASSERT_TRUE(i.CodeLocation);
  EXPECT_EQ(i.CodeLocation->StartPosition.Line, 12.0);
  EXPECT_EQ(i.CodeLocation->StartPosition.Character, 4.0);
  EXPECT_EQ(i.CodeLocation->EndPosition.Line, 12.0);
  EXPECT_EQ(i.CodeLocation->EndPosition.Character, 11.0);
  EXPECT_FALSE(i.Effort);
  EXPECT_TRUE(i.Links.empty());
  EXPECT_FALSE(i.IsDependencyIncident);
  EXPECT_EQ(r.Incidents[1].LineNumber, 40);
  EXPECT_TRUE(sink_->Has("incidents for referenced condition"));
}

TEST_F(Evaluate, DuplicatesCollapseAndMultiLineRangesUseTheStartLine) {
  Start();
  std::string a = URI("src/a.ts"), lib = URI("src/lib.ts");
  bsc::WorkspaceSymbolDefinitionsPair multi{Sym("fn", a, 3, 2, 9, 5), {Sym("fn", lib, 0, 0, 2)}};
  Cache(a, {Use("fn", a, 1, 0, lib), Use("fn", a, 1, 0, lib), Use("fn", a, 1, 8, lib), multi});
  EXPECT_EQ(Places(Eval("referenced: {pattern: fn}")),
            (std::vector<std::string>{"src/a.ts:2:0-2", "src/a.ts:2:8-10", "src/a.ts:4:2-9"}));
  for (const auto& i : Eval("referenced: {pattern: fn}").Incidents) {
    EXPECT_EQ(i.CodeLocation->EndPosition.Line, i.CodeLocation->StartPosition.Line);
  }
}

// In place, the answer holds the same incidents in the same order, and they
// outlive a change of the cache made before the answer is written.
TEST_F(Evaluate, InPlaceTheSameIncidentsOutliveTheCachesChanges) {
  Start();
  std::string a = URI("src/a.ts"), b = URI("other/b.ts"), lib = URI("src/lib.ts");
  Cache(b, {Use("fn", b, 7, 1, lib), Use("fn", b, 2, 3, lib)});
  Cache(a, {Use("fn", a, 5, 0, lib), Use("fn", a, 5, 0, lib), Use("other", a, 1, 0, lib)});
  const std::string doc = "referenced: {pattern: fn}";
  provider::ProviderEvaluateResponse records = Eval(doc);
  EXPECT_FALSE(records.Found);

  auto r = client_->EvaluateInPlace(base::Context::Background(), "referenced", doc);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_TRUE(r.value.Matched);
  EXPECT_TRUE(r.value.Incidents.empty());
  ASSERT_TRUE(r.value.Found);
  Cache(a, {});  // the lists the answer points into are replaced
  Cache(b, {Use("fn", b, 9, 9, lib)});
  r.value.TakeFound();
  ASSERT_EQ(r.value.Incidents.size(), 3u);
  for (size_t i = 0; i < records.Incidents.size(); ++i) {
    const provider::IncidentContext &want = records.Incidents[i], &got = r.value.Incidents[i];
    EXPECT_EQ(got.FileURI, want.FileURI);
    EXPECT_EQ(got.LineNumber, want.LineNumber);
    EXPECT_EQ(got.Variables, want.Variables);
    ASSERT_TRUE(got.CodeLocation);
    EXPECT_EQ(got.CodeLocation->StartPosition.Line, want.CodeLocation->StartPosition.Line);
    EXPECT_EQ(got.CodeLocation->StartPosition.Character,
              want.CodeLocation->StartPosition.Character);
    EXPECT_EQ(got.CodeLocation->EndPosition.Character, want.CodeLocation->EndPosition.Character);
  }
  EXPECT_EQ(records.Incidents[0].FileURI, b);  // ordered by file, then place
  EXPECT_EQ(records.Incidents[0].LineNumber, 3);
}

TEST_F(Evaluate, FilepathsAndPathScopeLimitTheFiles) {
  Start();
  std::string lib = URI("src/lib.ts");
  for (const char* f : {"src/a.ts", "src/gen/g.ts", "other/b.ts"}) {
    Cache(URI(f), {Use("fn", URI(f), 0, 0, lib)});
  }
  std::string all = "referenced: {pattern: fn}\n";
  EXPECT_EQ(Places(Eval(all)),
            (std::vector<std::string>{"other/b.ts:1:0-2", "src/a.ts:1:0-2", "src/gen/g.ts:1:0-2"}));
  // An absolute file path under the directory with a space.
  json onlyA = {{"referenced", {{"pattern", "fn"}}},
                {"filepaths", {(root_ / "src/a.ts").string()}}};
  EXPECT_EQ(Places(Eval(onlyA.dump())), std::vector<std::string>{"src/a.ts:1:0-2"});
  // A bare file name keeps that file wherever it is; several entries may share
  // one text, separated by a space.
  EXPECT_EQ(Places(Eval("referenced: {pattern: fn}\nfilepaths: [b.ts]\n")),
            std::vector<std::string>{"other/b.ts:1:0-2"});
  EXPECT_EQ(Places(Eval("referenced: {pattern: fn}\nfilepaths: [a.ts g.ts]\n")),
            (std::vector<std::string>{"src/a.ts:1:0-2", "src/gen/g.ts:1:0-2"}));
  // A directory, absolute, and one relative to the project.
  json underSrc = {{"referenced", {{"pattern", "fn"}}}, {"filepaths", {(root_ / "src").string()}}};
  EXPECT_EQ(Places(Eval(underSrc.dump())),
            (std::vector<std::string>{"src/a.ts:1:0-2", "src/gen/g.ts:1:0-2"}));
  EXPECT_EQ(Places(Eval("referenced: {pattern: fn}\nfilepaths: [src/gen]\n")),
            std::vector<std::string>{"src/gen/g.ts:1:0-2"});
  json scoped = {{"referenced", {{"pattern", "fn"}}},
                 {"template",
                  {{"tarnwick.io/path-scope",
                    {{"filepaths", {(root_ / "src").string()}},
                     {"excludedPaths", {(root_ / "src/gen").string()}}}}}}};
  EXPECT_EQ(Places(Eval(scoped.dump())), std::vector<std::string>{"src/a.ts:1:0-2"});
}

TEST_F(Evaluate, OnlyProjectFilesOutsideDependencyFoldersCount) {
  Start({{"dependencyFolders", {"", "node_modules"}}});
  std::string lib = URI("src/lib.ts");
  std::string dep = URI("node_modules/pkg/index.d.ts");
  std::string sibling = base::PathToFileURI((tmp_ / "my project2/x.ts").string());
  std::string outside = "file:///elsewhere/x.ts";
  Cache(dep, {Use("fn", dep, 0, 0, lib)});
  Cache(sibling, {Use("fn", sibling, 0, 0, lib)});
  Cache(outside, {Use("fn", outside, 0, 0, lib)});
  provider::ProviderEvaluateResponse r = Eval("referenced: {pattern: fn}");
  EXPECT_FALSE(r.Matched);
  EXPECT_TRUE(r.Incidents.empty());
}

// Without the file set the evaluation can't keep to the rule's files: it
// fails rather than answer with incidents outside them (it used to answer
// src/a.ts here although the condition names only other/b.ts).
TEST_F(Evaluate, AFailedFileSearchIsReported) {
  Start();
  std::string a = URI("src/a.ts"), lib = URI("src/lib.ts");
  Cache(a, {Use("fn", a, 0, 0, lib)});
  fs::remove_all(root_);  // the walk of the project root now fails
  json onlyB = {{"referenced", {{"pattern", "fn"}}},
                {"filepaths", {(root_ / "other/b.ts").string()}}};
  auto r = client_->Evaluate(base::Context::Background(), "referenced", onlyB.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.Message().rfind("failed to search for files: failed to walk ", 0), 0u)
      << r.err.Message();
  EXPECT_TRUE(sink_->Has("failed to search for files"));
}

// The files a condition may report on are searched once per file paths and
// path scope, and searched again after a file change.
TEST_F(Evaluate, FileSetIsSearchedAgainAfterAChange) {
  Start();
  std::string fresh = URI("src/fresh.ts"), lib = URI("src/lib.ts");
  json onlyFresh = {{"referenced", {{"pattern", "fn"}}},
                    {"filepaths", {(root_ / "src/fresh.ts").string()}}};
  EXPECT_FALSE(Eval(onlyFresh.dump()).Matched);  // no such file yet

  std::ofstream(root_ / "src/fresh.ts") << "fn()\n";
  ASSERT_FALSE(client_->NotifyFileChanges(base::Context::Background(), {{fresh, "fn()\n", true}}));
  EXPECT_FALSE(Eval(onlyFresh.dump()).Matched);  // waits for the update; nothing cached yet
  Cache(fresh, {Use("fn", fresh, 0, 0, lib)});
  EXPECT_EQ(Places(Eval(onlyFresh.dump())), std::vector<std::string>{"src/fresh.ts:1:0-2"});
  // Asked again, the same answer (now from the remembered file set).
  EXPECT_EQ(Places(Eval(onlyFresh.dump())), std::vector<std::string>{"src/fresh.ts:1:0-2"});
}

// Prepare on a root it can't read reports it (it used to succeed with an
// empty cache).
TEST_F(Evaluate, PrepareFailsWhenTheProjectRootIsUnreadable) {
  Start();
  fs::remove_all(root_);
  base::Error err = client_->Prepare(base::Context::Background(),
                                     {{"referenced", {"referenced: {pattern: fn}"}}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unable to read the project root " + root_.string() + ": no such file or directory");
}

// A further workspace folder that can't be walked costs only itself: the
// project's own files are still indexed and the folder is named in an error
// record (Prepare used to succeed over an empty cache).
TEST_F(Evaluate, AnUnreadableWorkspaceFolderIsSkippedAndReported) {
  const std::string missing = (tmp_ / "gone").string();
  // No location: the folders themselves name the project.
  provider::InitConfig c;
  c.RPC = std::make_shared<NoServer>();
  c.Initialized = true;
  auto records = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  struct FieldSink : base::LogSink {
    std::shared_ptr<std::vector<std::pair<std::string, std::string>>> out;
    std::mutex mu;
    uint32_t Threshold() const override { return 20; }
    void Write(uint32_t, std::string_view msg, std::vector<base::LogField> fields) override {
      std::lock_guard<std::mutex> l(mu);
      for (const base::LogField& f : fields) {
        if (f.key == "path") out->emplace_back(std::string(msg), f.value);
      }
    }
  };
  auto sink = std::make_shared<FieldSink>();
  sink->out = records;
  c.ProviderSpecificConfig = provider::AnyMap{
      {"lspServerName", "nodejs"},
      {"workspaceFolders",
       json::array({base::PathToFileURI(root_.string()), base::PathToFileURI(missing)})}};
  NodeServiceClientBuilder b;
  b.Progress = hub_;
  auto r = b.Init(base::Context::Background(), base::Logger(sink), c);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  client_ = std::dynamic_pointer_cast<NodeServiceClient>(r.value);

  base::Error err = client_->Prepare(base::Context::Background(),
                                     {{"referenced", {"referenced: {pattern: fn}"}}});
  ASSERT_FALSE(err) << err.Message();
  // src/a.ts, src/lib.ts, src/gen/g.ts and other/b.ts; not the dependency.
  EXPECT_EQ(client_->GetLSPServiceClientBase()->totalFilesToProcess(), 4);
  EXPECT_NE(std::find(records->begin(), records->end(),
                      std::make_pair(std::string("skipping unreadable workspace folder"), missing)),
            records->end());
}

// One unreadable directory costs only its own files.
TEST_F(Evaluate, AnUnreadableDirectoryIsSkipped) {
  Start();
  std::string a = URI("src/a.ts"), g = URI("src/gen/g.ts"), lib = URI("src/lib.ts");
  Cache(a, {Use("fn", a, 0, 0, lib)});
  Cache(g, {Use("fn", g, 0, 0, lib)});
  // A directory nested beyond the longest path the system opens by name (made
  // through descriptors); the test runs as root, so modes would not do.
  ASSERT_TRUE(test_support::MakeUnopenableChain((root_ / "src/gen").string()));
  EXPECT_EQ(Places(Eval("referenced: {pattern: fn}")),
            (std::vector<std::string>{"src/a.ts:1:0-2", "src/gen/g.ts:1:0-2"}));
  EXPECT_TRUE(sink_->Has("skipping unreadable directory"));
}

TEST_F(Evaluate, Errors) {
  Start();
  std::string a = URI("src/a.ts"), lib = URI("src/lib.ts");
  struct Case {
    std::string doc, cap, want;
  } cases[] = {
      {"referenced: [", "referenced", "error unmarshaling query info"},
      {"referenced: {}", "referenced", "unable to get query info"},
      {"other: 1", "referenced", "unable to get query info"},
      {"referenced: {pattern: fn}", "dependency", "capability 'dependency' not supported"},
      // A pattern that doesn't compile is an error, not "no uses".
      {"referenced: {pattern: 'format(Price'}", "referenced",
       "invalid pattern \"format(Price\": error parsing regexp: missing ): (?i:format(Price)"},
      {"referenced: {pattern: '@a/b#[a-'}", "referenced",
       "invalid pattern \"[a-\": error parsing regexp: invalid character class range: a-)"},
  };
  for (const Case& c : cases) {
    auto r = client_->Evaluate(base::Context::Background(), c.cap, c.doc);
    EXPECT_EQ(r.err.Message(), c.want) << c.doc;
  }
  // A blank pattern is no error; it matches nothing.
  Cache(a, {Use("fn", a, 0, 0, lib)});
  EXPECT_FALSE(Eval("referenced: {pattern: '  '}").Matched);

  // A URI-only symbol is skipped; a URI that can't be read fails the evaluation.
  bsc::WorkspaceSymbolDefinitionsPair uriOnly{Sym("fn", a, 0, 0, 2), {Sym("fn", lib, 0, 0, 2)}};
  uriOnly.WorkspaceSymbol.Location.Value = protocol::PLocationMsg_workspace_symbol{a};
  Cache(a, {uriOnly});
  EXPECT_FALSE(Eval("referenced: {pattern: fn}").Matched);
  std::string bad = "file://" + (root_ / "src").string() + "/%zz.ts";
  Cache(a, {Use("fn", bad, 0, 0, lib)});
  auto r =
      client_->Evaluate(base::Context::Background(), "referenced", "referenced: {pattern: fn}");
  EXPECT_FALSE(r.ok());
}

TEST_F(Evaluate, NoDependencyAnswers) {
  Start();
  auto deps = client_->GetDependencies(base::Context::Background());
  ASSERT_TRUE(deps.ok());
  EXPECT_TRUE(deps.value.empty());
  auto dag = client_->GetDependenciesDAG(base::Context::Background());
  ASSERT_TRUE(dag.ok());
  EXPECT_TRUE(dag.value.empty());
}

TEST(NodejsProvider, CapabilitiesInitAndFailures) {
  auto hub = progress::New().value;
  for (const char* name : {"nodejs", "anything else"}) {
    std::shared_ptr<provider::BaseClient> p = NewNodejsProvider(name, base::Logger(), hub);
    std::vector<provider::Capability> caps = p->Capabilities();
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].Name, "referenced");
    EXPECT_EQ(caps[0].Input, (json{{"type", "object"}}));
    EXPECT_TRUE(dynamic_cast<provider::ProgressSetter*>(p.get()));
  }
  // Without a hub, Init makes one.
  std::shared_ptr<provider::BaseClient> p = NewNodejsProvider("nodejs", base::Logger(), nullptr);
  provider::InitConfig c;
  c.Location = fs::temp_directory_path().string();
  c.RPC = std::make_shared<NoServer>();
  c.Initialized = true;
  auto r = p->Init(base::Context::Background(), base::Logger(), c);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_TRUE(r.value.config.Location.empty());
  EXPECT_FALSE(r.value.config.ProviderSpecificConfig);
  r.value.client->Stop();

  provider::InitConfig noServer;
  noServer.Location = c.Location;
  auto failed = p->Init(base::Context::Background(), base::Logger(), noServer);
  EXPECT_EQ(failed.err.Message(),
            "nodejs provider init: must provide lspServerPath when RPC connection is not provided");
  provider::InitConfig badMap;
  badMap.ProviderSpecificConfig = provider::AnyMap{{"workspaceFolders", "not a list"}};
  failed = p->Init(base::Context::Background(), base::Logger(), badMap);
  EXPECT_EQ(failed.err.Message().rfind("nodejs provider init: ", 0), 0u) << failed.err.Message();
  hub->Stop();
}

// A location the client could not analyse is refused before any program runs.
TEST(NodejsProvider, BadLocationIsRefusedBeforeAnythingStarts) {
  fs::path dir = fs::temp_directory_path() / ("qf-location-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file.ts") << "x\n";
  fs::path marker = dir / "started";
  struct Case {
    std::string location, want;
  } cases[] = {
      {"relative/project", "is not an absolute path"},
      {(dir / "missing").string(), "does not exist"},
      {(dir / "file.ts").string(), "is not a directory"},
  };
  std::shared_ptr<provider::BaseClient> p = NewNodejsProvider("nodejs", base::Logger(), nullptr);
  for (const Case& c : cases) {
    provider::InitConfig cfg;
    cfg.Location = c.location;
    cfg.ProviderSpecificConfig = provider::AnyMap{
        {"lspServerPath", "/bin/sh"},
        {"lspServerArgs", json::array({"-c", "touch '" + marker.string() + "'; sleep 60"})}};
    auto r = p->Init(base::Context::Background(), base::Logger(), cfg);
    ASSERT_FALSE(r.ok()) << c.location;
    EXPECT_EQ(r.err.Message(), "nodejs provider init: location \"" + c.location + "\" " + c.want);
  }
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillfern
