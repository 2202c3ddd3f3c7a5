#include "external-providers/quillfern/check/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quillfern::check {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(IsCandidateFile, SourceFilesOnly) {
  for (const char* yes : {"a.ts", "a.tsx", "src/a.js", "b c.jsx", "x.d.ts"}) {
    EXPECT_TRUE(IsCandidateFile(yes)) << yes;
  }
  for (const char* no : {"a.min.js", "README.md", "a.json", ".ts", "a.ts.bak", "ts"}) {
    EXPECT_FALSE(IsCandidateFile(no)) << no;
  }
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
