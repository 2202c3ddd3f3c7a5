// The symbol cache under change and under hostile project content: stale
// stores, change URIs, the order of didOpen and requests, evaluations during a
// change, cancelled waits, files that are not files, bytes that are not UTF-8,
// matches inside a symbol that spans its body, comments, empty definition
// answers and definition requests without a thread each.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/base_service_client/evaluator.h"
#include "lsp/base_service_client/fake_document_server.h"
#include "lsp/base_service_client/test_util.h"
#include "lsp/base_service_client/update_queue.h"
#include "test_support/proc.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

json Rng(int l1, int c1, int l2, int c2) {
  return {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}};
}

protocol::Range PR(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  return {{l1, c1}, {l2, c2}};
}

json Rule(const std::string& method, const std::string& uri, json extra) {
  json r = {{"method", method}, {"match", {{"textDocument", {{"uri", uri}}}}}};
  r.update(extra);
  return r;
}

struct Gate {
  ScratchDir d;
  std::string path = d.path() + "/open";
  void Open() const { std::ofstream(path) << "1"; }
};

std::shared_ptr<LSPServiceClientBase> MustStart(FakeServer& fs,
                                                std::shared_ptr<SymbolSearchHelper> h = nullptr) {
  auto r = fs.Start({}, FakeServer::NoDelay(), h);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value;
}

std::vector<protocol::Range> PairRanges(LSPServiceClientBase& c, const std::string& uri) {
  std::vector<protocol::Range> out;
  for (const auto& p : *c.symbolCache()->GetWorkspaceSymbols(uri).first) {
    out.push_back(std::get<protocol::Location>(p.WorkspaceSymbol.Location.Value).Range);
  }
  std::sort(out.begin(), out.end(), [](const protocol::Range& a, const protocol::Range& b) {
    return std::tie(a.Start.Line, a.Start.Character) < std::tie(b.Start.Line, b.Start.Character);
  });
  return out;
}

// ---- the shared snapshot ----

// The snapshot is made once per change: every change of the lists must show
// in the next one, and a snapshot handed out earlier keeps what it had.
TEST(SymbolCacheSnapshot, EveryChangeShowsAndEarlierSnapshotsStay) {
  SymbolCache cache;
  const std::string a = "file:///p/a.ts", b = "file:///p/b.ts";
  auto keys = [](const SymbolCache::Snapshot& s) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto& [u, list] : *s) out.emplace_back(u, list->size());
    return out;
  };
  using Keys = std::vector<std::pair<std::string, size_t>>;
  const SymbolCache::Snapshot empty = cache.SharedSnapshot();
  EXPECT_TRUE(empty->empty());

  cache.SetWorkspaceSymbols(a, std::vector<WorkspaceSymbolDefinitionsPair>(2));
  const SymbolCache::Snapshot one = cache.SharedSnapshot();
  EXPECT_EQ(keys(one), (Keys{{a, 2}}));
  EXPECT_EQ(cache.SharedSnapshot(), one) << "no change, no new snapshot";

  ASSERT_TRUE(cache.SetWorkspaceSymbolsAt(b, cache.Generation(b),
                                          std::vector<WorkspaceSymbolDefinitionsPair>(1)));
  EXPECT_EQ(keys(cache.SharedSnapshot()), (Keys{{a, 2}, {b, 1}}));
  cache.SetWorkspaceSymbols(a, {});
  EXPECT_EQ(keys(cache.SharedSnapshot()), (Keys{{a, 0}, {b, 1}}));
  // Invalidating keeps the stale list visible, as the copying snapshot does.
  const uint64_t g = cache.Invalidate(b);
  EXPECT_EQ(keys(cache.SharedSnapshot()), (Keys{{a, 0}, {b, 1}}));
  ASSERT_TRUE(cache.RemoveAt(b, g));
  EXPECT_EQ(keys(cache.SharedSnapshot()), (Keys{{a, 0}}));
  cache.InvalidateAll();
  EXPECT_TRUE(cache.SharedSnapshot()->empty());

  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(keys(one), (Keys{{a, 2}})) << "a reader's snapshot does not change under it";
}

// ---- generations ----

TEST(SymbolCacheGenerations, StoresOfAnOlderGenerationAreRefused) {
  SymbolCache cache;
  const std::string u = "file:///p/a.ts";
  std::vector<WorkspaceSymbolDefinitionsPair> one(1);
  uint64_t g0 = cache.Generation(u);
  ASSERT_TRUE(cache.SetWorkspaceSymbolsAt(u, g0, one));
  uint64_t g1 = cache.Invalidate(u);
  EXPECT_NE(g0, g1);
  // The old list stays visible to evaluations but no longer counts as done.
  EXPECT_FALSE(cache.GetWorkspaceSymbols(u).second);
  EXPECT_EQ(cache.snapshotWorkspaceSymbols().at(u)->size(), 1u);
  EXPECT_FALSE(cache.SetWorkspaceSymbolsAt(u, g0, {}));
  EXPECT_FALSE(cache.SetDocumentSymbolsAt(u, g0, {}));
  EXPECT_FALSE(cache.RemoveAt(u, g0));
  EXPECT_EQ(cache.snapshotWorkspaceSymbols().at(u)->size(), 1u);
  ASSERT_TRUE(cache.SetWorkspaceSymbolsAt(u, g1, {}));
  EXPECT_TRUE(cache.GetWorkspaceSymbols(u).second);
  EXPECT_TRUE(cache.RemoveAt(u, g1));
  EXPECT_TRUE(cache.snapshotWorkspaceSymbols().empty());
  uint64_t g2 = cache.Generation(u);
  cache.InvalidateAll();
  EXPECT_FALSE(cache.SetWorkspaceSymbolsAt(u, g2, {}));
  EXPECT_FALSE(cache.SetWorkspaceSymbolsAt("file:///p/never.ts", 0, {}));
}

// A change during the file's first update: the old update finishes last and
// must not put back the uses the file no longer has.
TEST(FileChanges, TheLaterTextWinsWhateverOrderUpdatesFinishIn) {
  Gate gate;
  FakeServer fs;
  std::string a = fs.project.URI("a.ts");
  fs.project.Write("a.ts", "getUser();\n");
  fs.SetScript(
      {{"rules", json::array({Rule("textDocument/documentSymbol", a,
                                   {{"times", 1}, {"waitForFile", gate.path}, {"result", nullptr}}),
                              {{"method", "textDocument/definition"},
                               {"result", {{"uri", a}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  auto c = MustStart(fs);
  auto prepare = std::async(std::launch::async, [&] {
    return c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  });
  fs.AwaitReceived("textDocument/documentSymbol", 1);  // the old text's update waits
  fs.project.Write("a.ts", "const none = 1;\n");
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->NotifyFileChanges(base::Context::Background(),
                             {{fs.project.path() + "/a.ts", "", true}});
  // The new text's update cannot finish while the old one is stuck, whatever
  // the worker order: wait until it has read the file by waiting for its store.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c->symbolCache()->GetWorkspaceSymbols(a).second &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gate.Open();
  ASSERT_FALSE(prepare.get());
  c->WaitForSymbolCacheUpdates();
  auto [list, ok] = c->symbolCache()->GetWorkspaceSymbols(a);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(c->GetAllDeclarations(base::Context::Background(), "getUser", false).empty());
  c->Stop();
}

TEST(FileChanges, ATextFoundWithoutMatchesIsNotRecordedOnceTheFileChanged) {
  FakeServer fs;
  fs.SetScript(
      {{"rules",
        json::array(
            {{{"method", "textDocument/documentSymbol"}, {"result", nullptr}},
             {{"method", "textDocument/definition"},
              {"result", {{"uri", fs.project.URI("b.ts")}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  // Read ahead with no match; the file changes before the verdict is recorded
  // and the change's update indexes the new text first.
  struct NoMatch : LineMatcher {
    bool MayMatch(std::string_view) const override { return false; }
    void Find(std::string_view, std::vector<TextMatch>*) const override {}
  };
  auto noMatch = std::make_shared<NoMatch>();
  const std::string b = fs.project.URI("b.ts");
  fs.project.Write("b.ts", "const none = 1;\n");
  auto verdicts = c->documents().openAhead(base::Context::Background(), {b}, 0, 1, noMatch);
  ASSERT_EQ(verdicts.size(), 1u);
  ASSERT_TRUE(verdicts[0].has_value());
  fs.project.Write("b.ts", "getUser();\n");
  ASSERT_FALSE(
      c->NotifyFileChanges(base::Context::Background(), {{fs.project.path() + "/b.ts", "", true}}));
  c->WaitForSymbolCacheUpdates();
  ASSERT_EQ(c->symbolCache()->GetWorkspaceSymbols(b).first->size(), 1u);

  c->discovery().recordUnmatched(b, *verdicts[0]);
  auto [list, ok] = c->symbolCache()->GetWorkspaceSymbols(b);
  EXPECT_TRUE(ok);
  EXPECT_EQ(list->size(), 1u);  // the new text's use stays
  EXPECT_EQ(fs.sink->Find("dropping symbols of a file that changed during discovery").size(), 1u);
  c->Stop();
}

// A batch is read by two threads; each verdict, text and didOpen must still
// belong to its own file, whichever thread read it.
TEST(Documents, ABatchReadAheadKeepsEachFilesOwnVerdictAndText) {
  FakeServer fs;
  auto c = MustStart(fs);
  struct NamesUse : LineMatcher {
    bool MayMatch(std::string_view t) const override {
      return t.find("getUser") != std::string_view::npos;
    }
    // Whole words only, as a real matcher: a file naming the symbol only
    // inside a longer word passes MayMatch and is still never opened.
    void Find(std::string_view t, std::vector<TextMatch>* out) const override {
      for (size_t at = t.find("getUser("); at != std::string_view::npos;
           at = t.find("getUser(", at + 1)) {
        out->push_back({at, at + 7});
      }
    }
  };
  auto matcher = std::make_shared<NamesUse>();
  std::vector<std::string> uris;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".ts";
    uris.push_back(fs.project.URI(name));
    if (i % 10 == 7) continue;  // never written: not readable
    fs.project.Write(name, i % 3 == 0   ? "getUser(" + std::to_string(i) + ");\n"
                           : i % 3 == 1 ? "getUserName(" + std::to_string(i) + ");\n"
                                        : "const n" + std::to_string(i) + " = 1;\n");
  }
  // Batches as Prepare asks for them: one of a part of the list, then
  // batches that each end after a few files to open and start where the one
  // before ended.
  auto verdicts = c->documents().openAhead(base::Context::Background(), uris, 0, 24, matcher);
  ASSERT_EQ(verdicts.size(), 24u);
  size_t batches = 1;
  while (verdicts.size() < uris.size()) {
    auto rest = c->documents().openAhead(base::Context::Background(), uris, verdicts.size(),
                                         uris.size(), matcher, 3);
    ASSERT_FALSE(rest.empty());
    verdicts.insert(verdicts.end(), rest.begin(), rest.end());
    ++batches;
  }
  ASSERT_EQ(verdicts.size(), uris.size());
  // 12 of the last 36 files are to be opened, at most 4 per batch.
  EXPECT_GE(batches, 4u);
  size_t matching = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string& uri = uris[static_cast<size_t>(i)];
    const uint64_t gen = c->symbolCache()->Generation(uri);
    std::optional<DocumentSync::AheadText> ahead = c->documents().takeAheadText(uri, gen);
    std::optional<std::string> text;
    if (ahead) text = ahead->text;
    if (i % 10 == 7) {
      EXPECT_FALSE(verdicts[static_cast<size_t>(i)].has_value()) << i;
      EXPECT_FALSE(text.has_value()) << i;
    } else if (i % 3 == 0) {
      ++matching;
      EXPECT_FALSE(verdicts[static_cast<size_t>(i)].has_value()) << i;
      EXPECT_EQ(text, "getUser(" + std::to_string(i) + ");\n") << i;
    } else {
      EXPECT_EQ(verdicts[static_cast<size_t>(i)], gen) << i;
      EXPECT_FALSE(text.has_value()) << i;
    }
  }
  EXPECT_EQ(c->documents().openedFilesCount(), matching);
  auto opens = fs.AwaitReceived("textDocument/didOpen", matching);
  ASSERT_EQ(opens.size(), matching);
  for (const json& m : opens) {
    const std::string uri = m["params"]["textDocument"]["uri"];
    const std::string text = m["params"]["textDocument"]["text"];
    const std::string name = uri.substr(uri.rfind('/') + 2);  // "f<i>.ts"
    EXPECT_EQ(text, "getUser(" + name.substr(0, name.find('.')) + ");\n") << uri;
  }
  c->Stop();
}

// ---- change URIs ----

TEST(FileChanges, EverySpellingOfAPathReachesTheCachedEntry) {
  FakeServer fs;
  const std::string dir = fs.project.path() + "/my proj";
  fs.project.Write("my proj/src/a.ts", "getUser();\n");
  const std::string path = dir + "/src/a.ts";
  const std::string canonical = base::PathToFileURI(path);
  fs.SetScript(
      {{"rules", json::array({{{"method", "textDocument/definition"},
                               {"result", {{"uri", canonical}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  ASSERT_EQ(c->symbolCache()->GetWorkspaceSymbols(canonical).first->size(), 1u);
  std::vector<std::string> spellings = {
      "file://" + path,                  // raw space
      "file://localhost" + path,         // with an authority
      dir + "/src/../src/a.ts",          // a path with ".."
      "file://" + dir + "/./src//a.ts",  // a URI that is not clean
      canonical,                         // the form discovery stores
  };
  for (const auto& spelled : spellings) {
    SCOPED_TRACE(spelled);
    fs.project.Write("my proj/src/a.ts", "const none = 1;\n");
    // The test judges the outcome by the cache and the log, not this answer.
    (void)c->NotifyFileChanges(base::Context::Background(), {{spelled, "", true}});
    c->WaitForSymbolCacheUpdates();
    auto snapshot = c->symbolCache()->snapshotWorkspaceSymbols();
    EXPECT_EQ(snapshot.size(), 1u);  // one entry for the file, under its one key
    ASSERT_TRUE(snapshot.count(canonical));
    EXPECT_TRUE(snapshot.at(canonical)->empty());
    fs.project.Write("my proj/src/a.ts", "getUser();\n");
    // The test judges the outcome by the cache and the log, not this answer.
    (void)c->NotifyFileChanges(base::Context::Background(), {{spelled, "", true}});
    c->WaitForSymbolCacheUpdates();
    EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(canonical).first->size(), 1u);
  }
  c->Stop();
}

TEST(FileChanges, FilesThatAreNotCandidatesAreNeverRead) {
  FakeServer fs;
  ScratchDir outside;
  fs.project.Write("src/a.ts", "getUser();\n");
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  std::string dep = fs.project.Write("node_modules/lib/index.ts", "getUser();\n");
  std::string far = outside.Write("x.ts", "getUser();\n");
  // A file that was indexed and is now under an excluded directory's name
  // is dropped: seed a cache entry for the dependency to see it go.
  c->symbolCache()->SetWorkspaceSymbols(base::PathToFileURI(dep),
                                        {WorkspaceSymbolDefinitionsPair{}});
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->NotifyFileChanges(base::Context::Background(), {{dep, "", true}, {far, "", true}});
  c->WaitForSymbolCacheUpdates();
  auto snapshot = c->symbolCache()->snapshotWorkspaceSymbols();
  EXPECT_FALSE(snapshot.count(base::PathToFileURI(dep)));
  EXPECT_FALSE(snapshot.count(base::PathToFileURI(far)));
  for (const auto& m : fs.Received("textDocument/didOpen")) {
    std::string uri = m["params"]["textDocument"]["uri"];
    EXPECT_EQ(uri.find("node_modules"), std::string::npos) << uri;
    EXPECT_NE(uri, base::PathToFileURI(far));
  }
  EXPECT_EQ(fs.sink->Find("ignoring file change outside the project").size(), 1u);
  c->Stop();
}

// ---- the order of didOpen and requests ----

TEST(Documents, RequestsAboutADocumentWaitForItsDidOpen) {
  auto server = std::make_shared<FakeDocumentServer>(1);
  provider::InitConfig cfg;
  cfg.RPC = server;
  cfg.Initialized = true;
  cfg.ProviderSpecificConfig = provider::AnyMap{{"lspServerName", "fake"}};
  auto r = LSPServiceClientBase::NewLSPServiceClientBase(base::Context::Background(), {}, cfg,
                                                         nullptr, {}, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto c = r.value;
  const std::string uri = "file:///p/a.ts";
  server->HoldOpens();
  auto first = std::async(std::launch::async, [&] {
    return c->discovery().queryDocumentSymbol(base::Context::Background(), uri, "x\n");
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (c->documents().openedFilesCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The first thread is writing didOpen; a second one must not ask first.
  auto second = std::async(std::launch::async, [&] {
    protocol::Location at{uri, PR(0, 0, 0, 1)};
    std::string text = "x\n";
    return c->discovery().getDefinitionForPosition(base::Context::Background(), uri, at, &text);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server->Calls().empty());
  server->Release();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(second.get().size(), 1u);
  EXPECT_TRUE(server->Violations().empty());
  c->Stop();
}

// A Prepare ends by closing the documents it left open, but only while no
// update runs. An update that starts right after that check (a file change)
// finds its document open, so it sends no didOpen; it must then never ask
// about it after the close.
TEST(Documents, NoDocumentIsClosedUnderAnUpdateThatFoundItOpen) {
  const base::Context bg = base::Context::Background();
  auto server = std::make_shared<FakeDocumentServer>(1);
  auto sink = std::make_shared<RecordingSink>();
  const base::Logger log(sink);
  UpdateQueue updates(bg, log, 4);  // no workers: the test plays the update
  DocumentSync docs(bg, log, server, std::make_shared<SymbolCache>(), nullptr);
  const std::string uri = "file:///p/a.ts";
  ASSERT_FALSE(docs.didOpen(bg, uri, "x\n"));  // opened ahead by the Prepare

  auto until = [](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  };
  std::atomic<bool> counted{false}, opened{false}, ask{false};
  std::thread update;
  std::string answer;
  base::Error asked;
  // The update: counted, its document opened (or found open), then a question.
  auto startUpdate = [&] {
    update = std::thread([&] {
      updates.Add(1);
      counted = true;
      EXPECT_FALSE(docs.didOpen(bg, uri, "x\n"));
      opened = true;
      until([&] { return ask.load(); });
      asked =
          server->Call(bg, "textDocument/documentSymbol", json{{"textDocument", {{"uri", uri}}}})
              ->Await(bg, &answer);
      updates.Done();
    });
  };
  // The update starts right after the check, before the close: either it
  // cannot be counted until the close is done, or it has found the
  // document open by the time the close is sent.
  docs.closeOpenedDocuments([&](const std::function<void()>& step) {
    return updates.whenIdle([&] {
      startUpdate();
      ASSERT_TRUE(until([&] {
        return counted.load() || sink->Has("update waits for a step that needs the client idle");
      }));
      if (counted) {
        ASSERT_TRUE(until([&] { return opened.load(); }));
      }
      step();
    });
  });
  ask = true;
  update.join();
  EXPECT_FALSE(asked) << asked.Message();
  EXPECT_TRUE(server->Violations().empty());
  EXPECT_EQ(server->Notifications(),
            (std::vector<std::string>{"textDocument/didOpen " + uri, "textDocument/didClose " + uri,
                                      "textDocument/didOpen " + uri}));
  updates.Stop();
}

// ---- evaluations during a change ----

TEST(FileChanges, EvaluationsDuringAChangeSeeTheOldUsesNotNone) {
  Gate gate;
  FakeServer fs;
  std::string a = fs.project.URI("a.ts");
  fs.project.Write("a.ts", "getUser();\ngetUser();\n");
  json symbols = json::array({{{"name", "x"},
                               {"kind", 13},
                               {"range", Rng(5, 0, 5, 1)},
                               {"selectionRange", Rng(5, 0, 5, 1)}}});
  fs.SetScript({{"rules", json::array({Rule("textDocument/documentSymbol", a,
                                            {{"times", 1}, {"result", symbols}}),
                                       Rule("textDocument/documentSymbol", a,
                                            {{"waitForFile", gate.path}, {"result", nullptr}}),
                                       {{"method", "textDocument/definition"},
                                        {"result", {{"uri", a}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  ASSERT_EQ(c->GetAllDeclarations(base::Context::Background(), "getUser", false).size(), 2u);
  // An unchanged file announced as changed: its update waits on the server.
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->NotifyFileChanges(base::Context::Background(),
                             {{fs.project.path() + "/a.ts", "", true}});
  EXPECT_EQ(c->updates().outstanding(), 1);
  fs.AwaitReceived("textDocument/documentSymbol", 2);
  EXPECT_EQ(c->GetAllDeclarations(base::Context::Background(), "getUser", false).size(), 2u);
  gate.Open();
  c->WaitForSymbolCacheUpdates();
  EXPECT_EQ(c->GetAllDeclarations(base::Context::Background(), "getUser", false).size(), 2u);
  c->Stop();
}

// ---- waits that honour the caller ----

struct LangClient {
  std::shared_ptr<LSPServiceClientBase> base;
  LSPServiceClientBase* GetLSPServiceClientBase() { return base.get(); }
};

TEST(Updates, EvaluateAndPrepareStopWaitingWhenTheCallerGivesUp) {
  Gate gate;
  FakeServer fs(json{{"rules", json::array({{{"method", "textDocument/documentSymbol"},
                                             {"waitForFile", gate.path},
                                             {"result", nullptr}}})}});
  fs.project.Write("a.ts", "getUser\n");
  auto c = MustStart(fs);
  LangClient lc{c};
  LSPServiceClientFunc<LangClient> fn = [](LangClient*, const base::Context&, const std::string&,
                                           const std::string&) {
    return base::Result<provider::ProviderEvaluateResponse>(provider::ProviderEvaluateResponse{});
  };
  auto ev = NewLspServiceClientEvaluator(&lc, {{"referenced", {}, {}, fn}});
  ASSERT_TRUE(ev.ok());

  auto [prepareCtx, cancelPrepare] = base::WithCancel(base::Context::Background());
  auto prepare = std::async(std::launch::async, [&, pctx = prepareCtx] {
    return c->Prepare(pctx, {Referenced({"getUser"})});
  });
  fs.AwaitReceived("textDocument/documentSymbol", 1);
  struct Case {
    std::string name;
    std::function<base::Error(const base::Context&)> call;
  };
  std::vector<Case> cases = {
      {"evaluator",
       [&](const base::Context& ctx) { return ev.value->Evaluate(ctx, "referenced", "").err; }},
      {"base Evaluate",
       [&](const base::Context& ctx) { return c->Evaluate(ctx, "referenced", "").err; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto call = std::async(std::launch::async, [&, cctx = ctx] { return tc.call(cctx); });
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(call.get().Is(base::Canceled()));
  }
  cancelPrepare();
  ASSERT_EQ(prepare.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(prepare.get().Is(base::Canceled()));
  gate.Open();
  c->WaitForSymbolCacheUpdates();
  c->Stop();
}

// ---- project content ----

TEST(ProjectFiles, OnlyRegularFilesOfABoundedSizeAreRead) {
  FakeServer fs;
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  std::string fifo = fs.project.path() + "/pipe.ts";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = fs.project.path() + "/zero.ts";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::string big = fs.project.Write("big.ts", "getUser();\n");
  ASSERT_EQ(truncate(big.c_str(), 17 << 20), 0);
  std::string dir = fs.project.path() + "/dir.ts";
  std::filesystem::create_directories(dir);
  for (const auto& p : {fifo, zero, big, dir}) {
    ASSERT_TRUE(c->updates().queueSymbolCacheUpdate(base::PathToFileURI(p)));
  }
  c->WaitForSymbolCacheUpdates();
  EXPECT_TRUE(c->symbolCache()->snapshotWorkspaceSymbols().empty());
  EXPECT_EQ(fs.sink->Find("skipping symbol cache update; not a regular file").size(), 3u);
  auto large = fs.sink->Find("skipping symbol cache update; file too large");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].severity, 9u);  // verbosity 5
  EXPECT_TRUE(fs.Received("textDocument/didOpen").empty());

  // Discovery itself refuses them too (a file replaced after its look-up).
  c->discovery().populateDocumentSymbolCache(base::Context::Background(),
                                             {base::PathToFileURI(fifo)});
  EXPECT_EQ(
      fs.sink->Find("skipping symbol cache update; not a regular file of a readable size").size(),
      1u);
  c->Stop();
}

TEST(ProjectFiles, BytesThatAreNotUTF8AreReplacedAndOtherLinesKeepTheirPositions) {
  FakeServer fs;
  std::string a = fs.project.URI("a.ts");
  fs.project.Write("a.ts", "// caf\xE9 au lait\nconst x = getUser();\n");
  fs.SetScript(
      {{"rules", json::array({{{"method", "textDocument/definition"},
                               {"result", {{"uri", a}, {"range", Rng(1, 10, 1, 17)}}}}})}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  auto opens = fs.AwaitReceived("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["text"],
            "// caf\xEF\xBF\xBD au lait\nconst x = getUser();\n");
  auto defs = fs.Received("textDocument/definition");
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]["params"]["position"], json({{"line", 1}, {"character", 17}}));
  EXPECT_EQ(PairRanges(*c, a), std::vector<protocol::Range>{PR(1, 10, 1, 17)});
  c->Stop();
}

// ---- matches inside a symbol, comments, empty answers ----

TEST(Discovery, MatchesInsideASymbolSpanningItsBodyKeepTheirOwnPlace) {
  FakeServer fs;
  std::string a = fs.project.URI("ops.ts");
  fs.project.Write("ops.ts",
                   "export function pipe(a: number): number;\n"
                   "export function pipe(a: string): string;\n"
                   "export function pipe(a: any): any {\n"
                   "  return a ? pipe(0) : a;\n"
                   "}\n");
  // An overloaded function's selection range covers its whole declaration.
  fs.SetScript(
      {{"rules",
        json::array({Rule("textDocument/documentSymbol", a,
                          {{"result", json::array({{{"name", "pipe"},
                                                    {"kind", 12},
                                                    {"range", Rng(0, 0, 4, 1)},
                                                    {"selectionRange", Rng(0, 0, 4, 1)}}})}}),
                     {{"method", "textDocument/definition"},
                      {"result", {{"uri", a}, {"range", Rng(0, 16, 0, 20)}}}}})}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"pipe"})}));
  EXPECT_EQ(PairRanges(*c, a), (std::vector<protocol::Range>{PR(0, 16, 0, 20), PR(1, 16, 1, 20),
                                                             PR(2, 16, 2, 20), PR(3, 13, 3, 17)}));
  for (const auto& p : *c->symbolCache()->GetWorkspaceSymbols(a).first) {
    EXPECT_EQ(p.WorkspaceSymbol.Kind, protocol::SymbolKind::Function);  // from the symbol
  }
  // Each definition is asked at its own match.
  std::set<std::pair<int, int>> asked;
  for (auto& m : fs.Received("textDocument/definition")) {
    asked.insert({m["params"]["position"]["line"].get<int>(),
                  m["params"]["position"]["character"].get<int>()});
  }
  EXPECT_EQ(asked, (std::set<std::pair<int, int>>{{0, 20}, {1, 20}, {2, 20}, {3, 17}}));
  c->Stop();
}

// Claims every byte outside "//" comments as code.
class CommentAwareHelper : public defaultSymbolSearchHelper {
 public:
  using defaultSymbolSearchHelper::defaultSymbolSearchHelper;
  std::optional<ByteRanges> CodeRanges(const std::string&, std::string_view content) override {
    ByteRanges out;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t c = content.find("//", pos);
      if (c == std::string_view::npos) c = content.size();
      out.push_back({pos, c});
      size_t nl = content.find('\n', c);
      pos = nl == std::string_view::npos ? content.size() : nl;
    }
    return out;
  }
};

TEST(Discovery, MatchesOutsideCodeAreNeverAsked) {
  FakeServer fs;
  std::string a = fs.project.URI("a.ts");
  fs.project.Write("a.ts", "getUser(); // getUser\n// getUser only\n");
  std::string b = fs.project.URI("b.ts");
  fs.project.Write("b.ts", "// getUser\n");
  fs.SetScript({{"rules", json::array({{{"method", "textDocument/definition"},
                                        {"result", {{"uri", a}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  provider::InitConfig project;
  project.Location = fs.project.path();
  auto c = MustStart(fs, std::make_shared<CommentAwareHelper>(base::Logger(), project));
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  EXPECT_EQ(PairRanges(*c, a), std::vector<protocol::Range>{PR(0, 0, 0, 7)});
  EXPECT_EQ(fs.Received("textDocument/definition").size(), 1u);
  // A file whose only matches are in comments costs no request at all.
  for (const auto& m : fs.Received("textDocument/documentSymbol")) {
    EXPECT_NE(m["params"]["textDocument"]["uri"], b);
  }
  EXPECT_TRUE(c->symbolCache()->GetWorkspaceSymbols(b).second);
  c->Stop();
}

TEST(Discovery, DefinitionAnswersAreAskedAgainOnlyAfterAFailure) {
  struct Case {
    std::string name;
    json rule;
    size_t wantCalls;
    size_t wantFailureLogs;
  };
  std::vector<Case> cases = {
      {"null", {{"result", nullptr}}, 1, 0},
      {"empty list", {{"result", json::array()}}, 1, 0},
      {"error", {{"error", {{"code", -32603}, {"message", "busy"}}}}, 2, 1},
      {"unreadable", {{"rawResult", "{\"what\":1}"}}, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs;
    json rule = {{"method", "textDocument/definition"}};
    rule.update(tc.rule);
    fs.SetScript({{"rules", json::array({rule})}});
    fs.project.Write("a.ts", "getUser\n");
    auto c = MustStart(fs);
    protocol::Location at{fs.project.URI("a.ts"), PR(0, 0, 0, 7)};
    EXPECT_TRUE(
        c->discovery().getDefinitionForPosition(base::Context::Background(), at.URI, at).empty());
    EXPECT_EQ(fs.Received("textDocument/definition").size(), tc.wantCalls);
    EXPECT_EQ(fs.sink->Find("textDocument/definition request failed").size(), tc.wantFailureLogs);
    c->Stop();
  }
}

// ---- definition requests of a file ----

using test_support::ThreadCount;

TEST(Discovery, DefinitionRequestsOfAFileAreInFlightTogetherWithoutAThreadEach) {
  Gate gate;
  FakeServer fs;
  std::string a = fs.project.URI("a.ts");
  std::string text;
  for (int i = 0; i < 12; ++i) text += "getUser();\n";
  fs.project.Write("a.ts", text);
  fs.SetScript({{"rules", json::array({{{"method", "textDocument/definition"},
                                        {"waitForFile", gate.path},
                                        {"result", {{"uri", a}, {"range", Rng(0, 0, 0, 7)}}}}})}});
  auto c = MustStart(fs);
  size_t before = ThreadCount();
  auto prepare = std::async(std::launch::async, [&] {
    return c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  });
  // Ten requests in flight at once, no more.
  fs.AwaitReceived("textDocument/definition", 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fs.Received("textDocument/definition").size(), 10u);
  // The worker asks them itself: only the Prepare caller's thread is new
  // (and possibly a connection thread), not one per request.
  EXPECT_LE(ThreadCount(), before + 3);
  gate.Open();
  ASSERT_FALSE(prepare.get());
  EXPECT_EQ(fs.Received("textDocument/definition").size(), 12u);
  EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(a).first->size(), 12u);
  c->Stop();
}

}  // namespace
}  // namespace base_service_client
