#include "external-providers/quillfern/check/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/uri.h"
#include "external-providers/quillfern/check/check.h"
#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"

namespace quillfern::check {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// The next batches of w until every path of want was seen or a generous
// bound passed, relative to root.
std::set<std::string> Collect(ProjectWatcher& w, const std::string& root,
                              const std::set<std::string>& want) {
  std::set<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::includes(got.begin(), got.end(), want.begin(), want.end()) &&
         std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
    auto r = w.Next(ctx);
    cancel();
    if (!r.ok()) break;
    for (const std::string& p : r.value) got.insert(p.substr(root.size() + 1));
  }
  return got;
}

// Which files are candidates is one rule with three users: Prepare's file
// list, the classification of a changed file and the watcher. Each must give
// the same answer for every file (the watcher used to leave out a file named
// ".ts" that Prepare indexed, and to watch folders whose names merely hold
// "node_modules", which Prepare never searches).
TEST(CandidateFileRule, PrepareChangedFilesAndTheWatcherAgree) {
  struct Case {
    std::string path;
    bool candidate;
  } cases[] = {
      {"src/a.ts", true},
      {"src/a.tsx", true},
      {"b c.jsx", true},
      {"x.d.ts", true},
      {"src/.ts", true},
      {"admin.js", true},
      {"src/dist/a.js", true},
      {"a.min.js", false},
      {"README.md", false},
      {"a.json", false},
      {"a.ts.bak", false},
      {"a.TS", false},
      {"a.mjs", false},
      {"dist/a.js", false},
      {".git/a.ts", false},
      {".vscode/a.ts", false},
      {".husky/a.ts", false},
      {"lib/node_modules/p/a.ts", false},
      {"my_node_modules_cache/a.ts", false},
      {"vendor.min.js/a.ts", false},
  };
  const std::string root =
      (fs::temp_directory_path() / ("qf-rule-" + std::to_string(getpid()))).string();
  fs::remove_all(root);
  for (const Case& c : cases) fs::create_directories(fs::path(root + "/" + c.path).parent_path());
  auto w = ProjectWatcher::New(root, {}, {std::chrono::milliseconds(50), std::chrono::seconds(2)});
  ASSERT_TRUE(w.ok()) << w.err.Message();
  std::set<std::string> want;
  for (const Case& c : cases) {
    std::ofstream(root + "/" + c.path) << "export const x = 1;\n";
    if (c.candidate) want.insert(c.path);
  }

  provider::InitConfig config;
  config.Location = root;
  std::shared_ptr<nodejsSymbolSearchHelper> helper = NewNodejsSymbolCacheHelper({}, config);
  base::Result<std::vector<std::string>> listed =
      helper->GetDocumentUris(base::Context::Background(), {});
  ASSERT_TRUE(listed.ok()) << listed.err.Message();
  const std::set<std::string> prepared(listed.value.begin(), listed.value.end());
  const std::set<std::string> watched = Collect(*w.value, root, want);
  for (const Case& c : cases) {
    const std::string uri = base::PathToFileURI(root + "/" + c.path);
    EXPECT_EQ(prepared.count(uri) == 1, c.candidate) << "Prepare: " << c.path;
    EXPECT_EQ(helper->ClassifyChangedFile(uri) == base_service_client::ChangedFileKind::Candidate,
              c.candidate)
        << "changed file: " << c.path;
    EXPECT_EQ(watched.count(c.path) == 1, c.candidate) << "watcher: " << c.path;
  }
  fs::remove_all(root);
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("qf-watch-" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
    for (const char* d : {"src/old", "node_modules/pkg", "dist", "vendor"}) {
      fs::create_directories(root_ + "/" + d);
    }
    Write("src/old/a.ts");
    Write("src/old/b.ts");
    Write("src/keep.ts");
    auto w = ProjectWatcher::New(root_, {root_ + "/vendor"},
                                 {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)});
    ASSERT_TRUE(w.ok()) << w.err.Message();
    watcher_ = std::move(w.value);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel) {
    std::ofstream(root_ + "/" + rel) << "export const x = 1;\n";
  }

  // The next batch, relative to the root; fails the test after a generous bound.
  Paths Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto r = watcher_->Next(ctx);
    cancel();
    EXPECT_TRUE(r.ok()) << r.err.Message();
    Paths out;
    for (const std::string& p : r.value) out.push_back(p.substr(root_.size() + 1));
    return out;
  }

  std::string root_;
  std::unique_ptr<ProjectWatcher> watcher_;
};

TEST_F(WatcherTest, ReportsSourceChangesOutsideSkippedFolders) {
  // Only src and src/old (and the root) are watched.
  EXPECT_EQ(watcher_->WatchedDirectories(), 3u);
  Write("node_modules/pkg/index.ts");
  Write("dist/out.js");
  Write("vendor/v.js");
  Write("src/notes.md");
  Write("src/app.min.js");
  Write("src/keep.ts");
  Write("src/new.tsx");
  EXPECT_EQ(Next(), (Paths{"src/keep.ts", "src/new.tsx"}));

  fs::remove(root_ + "/src/new.tsx");
  EXPECT_EQ(Next(), (Paths{"src/new.tsx"}));
}

TEST_F(WatcherTest, DirectoriesMovedInAndOut) {
  fs::create_directories(root_ + "/incoming/deep");
  std::ofstream(root_ + "/incoming/deep/c.ts") << "1";
  fs::rename(root_ + "/incoming", root_ + "/src/incoming");
  EXPECT_EQ(Next(), (Paths{"src/incoming/deep/c.ts"}));
  // A new file in the moved-in directory is seen too.
  Write("src/incoming/deep/d.ts");
  EXPECT_EQ(Next(), (Paths{"src/incoming/deep/d.ts"}));

  // A directory moved out of the project takes its files with it; what
  // happens to it afterwards is no longer reported.
  fs::rename(root_ + "/src/old", root_ + "/dist/old");
  EXPECT_EQ(Next(), (Paths{"src/old/a.ts", "src/old/b.ts"}));
  Write("dist/old/a.ts");
  Write("src/keep.ts");
  EXPECT_EQ(Next(), (Paths{"src/keep.ts"}));
}

// A FIFO named like a source file appears while `check --watch` runs: it is
// reported like any change, nothing reads it, so a later edit is reported too
// and the stop ends the command (it used to block for good reading the FIFO).
TEST_F(WatcherTest, AFifoNamedLikeASourceFileDoesNotStallWatchMode) {
  const std::string errPath = root_ + ".err";
  std::FILE* err = std::fopen(errPath.c_str(), "w");
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_TRUE(err && out);
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  MainIO io{out, err, /*handleSignals=*/false, stop};
  int status = -1;
  std::thread run([&] {
    status = Main({"--watch", "--lsp", FAKE_LSP_SERVER, "--pattern", "x", root_}, io);
  });
  // How often text has been written to standard error so far, waiting up to
  // timeout for it to reach count.
  auto seen = [&](const std::string& text, int count, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = 0;
    do {
      std::stringstream all;
      all << std::ifstream(errPath).rdbuf();
      const std::string s = all.str();
      n = 0;
      for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
      if (n >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return n;
  };
  ASSERT_EQ(seen("press Ctrl-C to stop", 1, std::chrono::seconds(60)), 1);

  const std::string fifo = root_ + "/src/pipe.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(seen("1 changed file", 1, std::chrono::seconds(20)), 1);
  Write("src/later.ts");
  EXPECT_EQ(seen("1 changed file", 2, std::chrono::seconds(20)), 2);

  // Whatever happened, let a blocked reader go (a writer that opens and
  // closes gives it end of file), then stop.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  cancel();
  run.join();
  EXPECT_EQ(status, kExitClean);
  std::fclose(err);
  std::fclose(out);
  fs::remove(errPath);
}

TEST_F(WatcherTest, EndsWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = watcher_->Next(ctx);
  t.join();
  EXPECT_TRUE(r.err.Is(base::Canceled()));
}

}  // namespace
}  // namespace quillfern::check
