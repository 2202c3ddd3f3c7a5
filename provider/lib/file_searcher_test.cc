/*
 * Runs real searches over a small tree in a temporary directory and compares the returned paths,
 * their order, the errors and the log records with fixed expectations. The fixture builds the tree
 * and moves the process into an empty directory before a test, then moves back and deletes the
 * tree. Table-driven tests set up a new searcher for each row, so no row inherits constraints from
 * another. Logging tests attach a capturing sink and look records up by message. The working
 * directory belongs to the whole process, so fixture tests can't share one process on parallel
 * threads. The path-comparison tables at the end work on strings alone and need no fixture.
 */
#include "provider/lib/file_searcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "test_support/capture_sink.h"
#include "test_support/deep_tree.h"

namespace provider::lib {
namespace {

using test_support::CaptureSink;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fixture tree in a fresh temporary directory T:
//   T/base: .git/config README.md a.js lib/index_ts lib/util.js
//           node_modules/pkg/index.js src/a.js src/app/index.ts src/b.ts
//   T/extra: e.js sub/f.ts      (an additional root outside base)
//   T/cwd: empty; the working directory during each test, so that entries
//          looked up "as written" don't accidentally exist.
class FileSearcherTest : public ::testing::Test {
 protected:
  // Builds the tree first and changes directory last. The old working directory has to be read
  // before the chdir, since TearDown returns to it.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qf_searcher_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* f :
         {"base/.git/config", "base/README.md", "base/a.js", "base/lib/index_ts",
          "base/lib/util.js", "base/node_modules/pkg/index.js", "base/src/a.js",
          "base/src/app/index.ts", "base/src/b.ts", "extra/e.js", "extra/sub/f.ts"}) {
      Touch(f);
    }
    ASSERT_EQ(::mkdir(P("cwd").c_str(), 0755), 0);
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    ASSERT_EQ(::chdir(P("cwd").c_str()), 0);
  }

  // Leaves the tree before deleting it. On Linux a process whose working directory has been
  // removed gets an error from getcwd, which would fail the next test's SetUp.
  void TearDown() override {
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
    test_support::RemoveTree(root_);
  }

  // Joins with one "/" and cleans nothing, so a test can pass in "base//src/a.js" and get the
  // doubled separator back in the full path.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Keeps the order of its input; the expectations built from it therefore check the order of a
  // search result as well as its contents.
  std::vector<std::string> Ps(const std::vector<std::string>& rels) const {
    std::vector<std::string> out;
    for (const auto& r : rels) out.push_back(P(r));
    return out;
  }

  // Creates the missing parent directories, then a one-byte file. The scan starts just past
  // "root_/", so "base/src/a.js" makes T/base and then T/base/src. A mkdir on a directory that is
  // already there fails harmlessly, and its result is ignored for that reason.
  void Touch(const std::string& rel) {
    std::string full = P(rel);
    for (size_t i = root_.size() + 1; i < full.size(); ++i) {
      if (full[i] == '/') ::mkdir(full.substr(0, i).c_str(), 0755);
    }
    std::ofstream(full) << "x";
  }

  // A directory chain under rel whose full path exceeds PATH_MAX, so opening
  // it fails for any user (root included).
  void MakeUnopenableDir(const std::string& rel) {
    // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
    // carries on with its next statement.
    ASSERT_EQ(::mkdir(P(rel).c_str(), 0755), 0);
    ASSERT_TRUE(test_support::MakeUnopenableChain(P(rel)));
  }

  // A searcher on T/base with no constraints, FailFast off and the default logger; tests change
  // just what they are about.
  FileSearcher Searcher() const {
    FileSearcher s;
    s.BasePath = P("base");
    return s;
  }

  std::string root_;
  std::string oldCwd_;
};

const std::vector<std::string> kAllBase = {
    "base/.git/config",  "base/README.md",        "base/a.js",
    "base/lib/index_ts", "base/lib/util.js",      "base/node_modules/pkg/index.js",
    "base/src/a.js",     "base/src/app/index.ts", "base/src/b.ts"};

// Each row changes a plain searcher and empty criteria through its setup function, then states the
// exact result in order. None of the rows may produce an error, including those that expect no
// files.
TEST_F(FileSearcherTest, SearchTable) {
  struct Case {
    std::string name;
    // Runs inside the test body just before the search, so it may also create directories. The
    // lambdas capture the fixture by reference to reach P.
    std::function<void(FileSearcher&, SearchCriteria&)> setup;
    std::vector<std::string> want;  // relative to T
  };
  const std::vector<Case> cases = {
      {"no constraints: additional roots first, no repeats",
       [&](FileSearcher& s, SearchCriteria&) {
         // base/src lies inside the base, so its three files are met under both roots. They keep
         // their first place, ahead of base/.git/config, and are not listed again.
         s.AdditionalPaths = {P("extra"), P("base/src")};
       },
       {"extra/e.js", "extra/sub/f.ts", "base/src/a.js", "base/src/app/index.ts", "base/src/b.ts",
        "base/.git/config", "base/README.md", "base/a.js", "base/lib/index_ts", "base/lib/util.js",
        "base/node_modules/pkg/index.js"}},
      {"rule scope lists replace the project's, for pruning and for the final exclusion",
       [&](FileSearcher& s, SearchCriteria&) {
         // These project lists would select base/lib and drop app and b.ts. Seeing
         // src/app/index.ts and src/b.ts in the result shows that neither the includes nor the
         // excludes of the project are still applied, not even while walking.
         s.ProviderConfigConstraints = {{P("base/lib")}, {".*app.*", P("base/src/b.ts")}};
         s.RuleScopeConstraints = {{P("base/src")}, {P("base/src/a.js")}};
       },
       {"base/src/app/index.ts", "base/src/b.ts"}},
      {"project lists apply without a rule scope",
       [&](FileSearcher& s, SearchCriteria&) {
         // The same excludes as in the row above, now in force: ".*app.*" takes out
         // src/app/index.ts and the absolute path takes out src/b.ts, which leaves src/a.js.
         s.ProviderConfigConstraints = {{P("base/src")}, {".*app.*", P("base/src/b.ts")}};
       },
       {"base/src/a.js"}},
      {"include directory plus pattern keeps only pattern matches, also under additional roots",
       [&](FileSearcher& s, SearchCriteria&) {
         s.AdditionalPaths = {P("extra")};
         // Listing base/src is not enough to keep src/a.js once a pattern stands beside it.
         // extra/sub/f.ts ends in ".ts" too, but it lies outside the base and so can't match.
         s.ProviderConfigConstraints.IncludePathsOrPatterns = {P("base/src"), ".*\\.ts$"};
       },
       {"base/src/app/index.ts", "base/src/b.ts"}},
      {"include file and directory without patterns",
       [&](FileSearcher& s, SearchCriteria&) {
         // The directory is listed before the file, yet a.js comes first in the result: order
         // follows the walk and not the list.
         s.ProviderConfigConstraints.IncludePathsOrPatterns = {P("base/lib"), P("base/a.js")};
       },
       {"base/a.js", "base/lib/index_ts", "base/lib/util.js"}},
      {"space-separated condition paths are separate entries",
       [&](FileSearcher&, SearchCriteria& c) { c.ConditionFilepaths = {"src/a.js lib"}; },
       {"base/lib/index_ts", "base/lib/util.js", "base/src/a.js"}},
      {"bare existing file name keeps that name anywhere",
       [&](FileSearcher&, SearchCriteria& c) { c.ConditionFilepaths = {"a.js"}; },
       {"base/a.js", "base/src/a.js"}},
      {"bare missing name is an anchored expression whose dots match anything",
       [&](FileSearcher&, SearchCriteria& c) { c.ConditionFilepaths = {"index.ts"}; },
       {"base/lib/index_ts", "base/src/app/index.ts"}},
      {"condition files intersect with the include scope by name",
       [&](FileSearcher& s, SearchCriteria& c) {
         s.ProviderConfigConstraints.IncludePathsOrPatterns = {P("base/src")};
         // On its own this entry yields both base/a.js and base/src/a.js, as an earlier row shows;
         // the include directory leaves the second.
         c.ConditionFilepaths = {"a.js"};
       },
       {"base/src/a.js"}},
      {"condition file outside the include scope leaves nothing",
       [&](FileSearcher& s, SearchCriteria& c) {
         s.ProviderConfigConstraints.IncludePathsOrPatterns = {P("base/lib")};
         // The file exists, but under src and not lib. An empty intersection is an ordinary result
         // and sets no error.
         c.ConditionFilepaths = {P("base/src/b.ts")};
       },
       {}},
      {"node_modules pattern and absolute .git directory both leave the result",
       [&](FileSearcher& s, SearchCriteria&) {
         // The pattern is applied during the walk and the absolute directory after it. The final
         // list looks the same either way; the pruning test further down tells the two apart
         // through the log.
         s.ProviderConfigConstraints.ExcludePathsOrPatterns = {".*node_modules.*", P("base/.git")};
       },
       {"base/README.md", "base/a.js", "base/lib/index_ts", "base/lib/util.js", "base/src/a.js",
        "base/src/app/index.ts", "base/src/b.ts"}},
      {"relative path with leading slash: ^src/ never matches",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"^src/.*"}; },
       {}},
      {"relative path with leading slash: ^/src/ matches",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"^/src/"}; },
       {"base/src/a.js", "base/src/app/index.ts", "base/src/b.ts"}},
      {"an entry without metacharacters is anchored: /src/ names no file",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"/src/"}; },
       {}},
      {"relative path with leading slash: /src/.* matches",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"/src/.*"}; },
       {"base/src/a.js", "base/src/app/index.ts", "base/src/b.ts"}},
      {"relative path with leading slash: src/.* matches",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"src/.*"}; },
       {"base/src/a.js", "base/src/app/index.ts", "base/src/b.ts"}},
      {"shell-style pattern when the expression does not compile",
       [&](FileSearcher&, SearchCriteria& c) { c.Patterns = {"*.ts"}; },
       {"base/src/app/index.ts", "base/src/b.ts"}},
      {"keeping pattern drops files of an additional root outside the base",
       [&](FileSearcher& s, SearchCriteria& c) {
         s.AdditionalPaths = {P("extra")};
         // extra/e.js has the right ending but is dropped, because a file that can't match a
         // pattern can't be kept by one.
         c.Patterns = {".*\\.js$"};
       },
       {"base/a.js", "base/lib/util.js", "base/node_modules/pkg/index.js", "base/src/a.js"}},
      {"dropping pattern keeps files of an additional root outside the base",
       [&](FileSearcher& s, SearchCriteria&) {
         s.AdditionalPaths = {P("extra")};
         // The reverse of the row above: extra/e.js can't match the excluding pattern either, so
         // it stays. lib/index_ts also stays, since the expression asks for a dot before "ts".
         s.ProviderConfigConstraints.ExcludePathsOrPatterns = {".*\\.(ts|js)$"};
       },
       {"extra/e.js", "extra/sub/f.ts", "base/.git/config", "base/README.md", "base/lib/index_ts"}},
      {"excluded directory prunes whole elements only",
       [&](FileSearcher& s, SearchCriteria&) {
         // Looked up as written, i.e. relative to the working directory.
         ASSERT_EQ(::mkdir(P("cwd/sr").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(P("cwd/lib").c_str(), 0755), 0);
         // "sr" is a string prefix of "src" but not a whole path element, so src must survive
         // while lib goes. If the two directories did not exist in the working directory, the
         // entries would be read as the anchored patterns ^sr$ and ^lib$, which match no file
         // here, and lib would stay.
         s.ProviderConfigConstraints.ExcludePathsOrPatterns = {"sr", "lib"};
       },
       {"base/.git/config", "base/README.md", "base/a.js", "base/node_modules/pkg/index.js",
        "base/src/a.js", "base/src/app/index.ts", "base/src/b.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSearcher s = Searcher();
    SearchCriteria criteria;
    c.setup(s, criteria);
    // The names bind by position, in the order in which FileSearchResult declares its members;
    // reordering that struct changes what every such line receives.
    auto [files, err, skippedDirs, rootFailures] = s.Search(base::Context::Background(), criteria);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_THAT(files, ElementsAreArray(Ps(c.want)));
    ::rmdir(P("cwd/sr").c_str());
    ::rmdir(P("cwd/lib").c_str());
  }
}

TEST_F(FileSearcherTest, PathsAsWrittenAndBackslashes) {
  // On POSIX a backslash is an ordinary character in a file name, so this makes a single file
  // directly in base and no directory x. It is matched as "/x/y.md" but returned under its real
  // name.
  Touch("base/x\\y.md");
  struct Case {
    std::string name;
    // In the rows below the first inner list is Patterns and the second ConditionFilepaths.
    SearchCriteria criteria;
    std::vector<std::string> want;
  } cases[] = {
      // Backslashes in a relative path are matched as "/".
      {"backslash in a name", {{"^/x/y\\.md$"}, {}}, {"base/x\\y.md"}},
      // An absolute condition path written with a doubled separator is kept as
      // written and still names its file.
      {"unclean absolute condition path", {{}, {P("base//src/a.js")}}, {"base//src/a.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [files, err, skippedDirs, rootFailures] =
        Searcher().Search(base::Context::Background(), c.criteria);
    EXPECT_FALSE(err);
    EXPECT_THAT(files, ElementsAreArray(Ps(c.want)));
  }
}

TEST_F(FileSearcherTest, PruningKeepsDependencyTreesOutOfTheWalk) {
  // The additional root's walk is logged as it is, before the final
  // exclusion: node_modules never entered, the absolute .git walked into.
  auto sink = std::make_shared<CaptureSink>(20);
  FileSearcher s = Searcher();
  s.Log = base::Logger(sink);
  // The base doubles as an additional root because the record read below is written for additional
  // roots. The returned files alone could not show whether node_modules was never entered or was
  // removed afterwards.
  s.AdditionalPaths = {P("base")};
  s.ProviderConfigConstraints.ExcludePathsOrPatterns = {".*node_modules.*", P("base/.git")};
  auto [files, err, skippedDirs, rootFailures] = s.Search(base::Context::Background(), {});
  ASSERT_FALSE(err);
  auto walked = sink->Find("found files at additional path");
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_THAT(walked[0].Field("files"), HasSubstr(".git/config"));
  EXPECT_THAT(walked[0].Field("files"), Not(HasSubstr("node_modules")));
  EXPECT_THAT(files, Not(::testing::Contains(P("base/.git/config"))));
}

// Failing to relate a file to the base is logged for each attempt but does not fail the search:
// err stays unset and the base's own matches are returned.
TEST_F(FileSearcherTest, OutsideBaseLogsAnErrorPerAttempt) {
  auto sink = std::make_shared<CaptureSink>(20);
  FileSearcher s = Searcher();
  s.Log = base::Logger(sink);
  s.AdditionalPaths = {P("extra")};
  auto [files, err, skippedDirs, rootFailures] =
      s.Search(base::Context::Background(), {{".*\\.js$", "nomatch"}, {}});
  ASSERT_FALSE(err);
  EXPECT_THAT(files, ElementsAreArray(Ps({"base/a.js", "base/lib/util.js",
                                          "base/node_modules/pkg/index.js", "base/src/a.js"})));
  auto errors = sink->Find("this should not happen, please file a bug");
  // Two files outside the base, each tried against two pattern entries.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].severity, 2u);
  EXPECT_EQ(errors[0].Field("error"), "unable to get relative path for file from base path");
  EXPECT_EQ(errors[0].Field("basePath"), P("base"));
  // The first record is about e.js because the walk reaches it before sub/f.ts.
  EXPECT_EQ(errors[0].Field("filePath"), P("extra/e.js"));
}

// Captured severities are the logger's verbosity plus 4: the levels 5, 7 and 9 arrive as 9, 11 and
// 13.
TEST_F(FileSearcherTest, LogsAtTheirVerbosity) {
  auto sink = std::make_shared<CaptureSink>(20);
  FileSearcher s = Searcher();
  s.Log = base::Logger(sink);
  s.AdditionalPaths = {P("extra")};
  // Uses a pattern, a condition path and an additional root together, so that one search passes
  // through the steps that write the records wanted below.
  s.Search(base::Context::Background(), {{"^/src/"}, {"a.js"}});
  struct Want {
    const char* msg;
    uint32_t severity;
  } wants[] = {
      {"searching for files", 9},
      {"found files from search criteria", 11},
      {"found files from include scopes", 11},
      {"intersected files", 13},
      {"found files at additional path", 11},
      {"returning file search result", 11},
      {"using regex to search", 13},
      {"regex match", 13},
  };
  for (const auto& w : wants) {
    auto got = sink->Find(w.msg);
    // Must be an ASSERT: with an empty list, got[0] on the next line would read past the end.
    ASSERT_FALSE(got.empty()) << w.msg;
    EXPECT_EQ(got[0].severity, w.severity) << w.msg;
  }
  auto start = sink->Find("searching for files");
  EXPECT_EQ(start[0].Field("criteria"), "{Patterns:[^/src/] ConditionFilepaths:[a.js]}");
  // A shell-style attempt logs both tries, matched or not.
  s.Search(base::Context::Background(), {{"*.md"}, {}});
  // The sink still holds the first search's records, but these two messages can't come from it:
  // its entries "^/src/" and "a.js" have no "*" or "?", so no shell-style attempt was made for
  // them.
  EXPECT_FALSE(sink->Find("filepath match").empty());
  EXPECT_FALSE(sink->Find("file name match").empty());
}

TEST_F(FileSearcherTest, UnreadableDirectoryIsSkippedOnlyTheRootFails) {
  // base2: a.js, m/<too deep to open>, z.js. The walk skips the directory it
  // can't open and goes on; it used to end there, losing z.js.
  Touch("base2/a.js");
  Touch("base2/z.js");
  MakeUnopenableDir("base2/m");
  for (bool failFast : {false, true}) {
    // An empty list leaves the walk to the include scope, while ".*" also makes the criteria walk
    // the base. Both ways must skip the same directory and return the same files.
    for (const std::vector<std::string>& conditionPaths :
         {std::vector<std::string>{}, std::vector<std::string>{".*"}}) {
      SCOPED_TRACE(testing::Message()
                   << "failFast " << failFast << ", criteria " << conditionPaths.size());
      FileSearcher s;
      s.BasePath = P("base2");
      s.FailFast = failFast;
      auto [files, err, skipped, rootFailures] =
          s.Search(base::Context::Background(), {{}, conditionPaths});
      EXPECT_FALSE(err) << err.Message();
      EXPECT_THAT(files, ElementsAreArray(Ps({"base2/a.js", "base2/z.js"})));
      // One entry, also when the criteria and the include scope both ask for the base: the
      // directory is not reported once per request.
      ASSERT_EQ(skipped.size(), 1u);
      // rfind with position 0 is a starts-with test. The path is compared by prefix because the
      // directory that fails is somewhere down the chain, where the full path grows too long, and
      // not m itself.
      EXPECT_EQ(skipped[0].path.rfind(P("base2/m/"), 0), 0u) << skipped[0].path;
      EXPECT_THAT(skipped[0].err.Message(), HasSubstr("name too long"));
    }
  }

  // A root that can't be read is a failure.
  std::string deepRoot = P("base2/m");
  while (deepRoot.size() < 4200) deepRoot += "/" + std::string(200, 'd');
  struct Case {
    std::string name;
    bool failFast;
    // Decides which walk meets the bad root first. With "nomatch" it is the walk for the criteria,
    // which wraps the error in a different text from the walk of all roots.
    std::vector<std::string> conditionPaths;
    std::string wantPrefix;  // of the error text
  } cases[] = {
      {"without FailFast", false, {}, "lstat "},
      {"with FailFast", true, {}, "failed to walk all dirs - lstat "},
      {"with FailFast while walking for criteria patterns",
       true,
       {"nomatch"},
       "failed to walk dirs - lstat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSearcher s;
    // At 4200 characters or more this path is beyond Linux's PATH_MAX of 4096, so lstat on the
    // root itself fails.
    s.BasePath = deepRoot;
    s.FailFast = c.failFast;
    auto [files, err, skipped, rootFailures] =
        s.Search(base::Context::Background(), {{}, c.conditionPaths});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("name too long"));
    // Also holds without FailFast, where files of readable roots would be kept: the only root here
    // gave none.
    EXPECT_THAT(files, IsEmpty());
  }
  test_support::RemoveTree(P("base2"));
}

TEST_F(FileSearcherTest, JoinsEveryWalkFailureOnce) {
  FileSearcher s = Searcher();
  // FailFast is off, so the search goes past the first missing root and reports the second as
  // well.
  s.AdditionalPaths = {P("missing1"), P("missing2")};
  // Criteria patterns make every root be asked for twice.
  auto [files, err, skippedDirs, rootFailures] =
      s.Search(base::Context::Background(), {{}, {"nomatch"}});
  ASSERT_TRUE(err);
  // Although the roots are asked for twice, each failure appears once, in the order of
  // AdditionalPaths and separated by a newline.
  EXPECT_EQ(err.Message(), "lstat " + P("missing1") + ": no such file or directory\nlstat " +
                               P("missing2") + ": no such file or directory");
  // The base was read without trouble; the list is empty because "nomatch" fits no file name, not
  // because of the two failures.
  EXPECT_THAT(files, IsEmpty());
  // The same failures by root, so a caller can tell which folder is missing.
  ASSERT_EQ(rootFailures.size(), 2u);
  EXPECT_EQ(rootFailures[0].path, P("missing1"));
  EXPECT_EQ(rootFailures[1].path, P("missing2"));
  EXPECT_EQ(rootFailures[1].err.Message(),
            "lstat " + P("missing2") + ": no such file or directory");
}

// A caller that gives up gets its context's error and no partial list, with
// or without FailFast.
TEST_F(FileSearcherTest, AnEndedContextEndsTheSearch) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the search starts. The tree is readable, so a search that ignored its context
  // would return files and no error.
  cancel();
  for (bool failFast : {false, true}) {
    FileSearcher s = Searcher();
    s.FailFast = failFast;
    FileSearchResult r = s.Search(ctx, {});
    EXPECT_TRUE(r.err.Is(base::Canceled())) << failFast << ": " << r.err.Message();
    EXPECT_THAT(r.files, IsEmpty()) << failFast;
  }
}

TEST_F(FileSearcherTest, EmptyBasePath) {
  // BasePath stays empty. lstat on an empty path fails with "no such file or directory", which
  // makes the base an unreadable root like any other.
  FileSearcher s;
  s.AdditionalPaths = {P("extra")};
  auto [files, err, skippedDirs, rootFailures] = s.Search(base::Context::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(files, ElementsAreArray(Ps({"extra/e.js", "extra/sub/f.ts"})));

  s.FailFast = true;
  // The same roots with FailFast: the files of extra, returned a moment ago, are now withheld
  // along with the rest.
  auto [files2, err2, skippedDirs2, rootFailures2] = s.Search(base::Context::Background(), {});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "failed to walk all dirs - lstat : no such file or directory");
  EXPECT_THAT(files2, IsEmpty());
}

// The link given as root is followed, and results keep the srclink prefix instead of the target's
// path. Below the root, a link to a directory is neither entered nor listed, while a link whose
// target is missing is listed like a file.
TEST_F(FileSearcherTest, RootThroughLinkIsWalkedButLinksBelowAreNot) {
  ASSERT_EQ(::symlink(P("base/src").c_str(), P("srclink").c_str()), 0);
  ASSERT_EQ(::symlink(P("extra").c_str(), P("base/src/extralink").c_str()), 0);
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("base/src/dangling").c_str()), 0);
  FileSearcher s;
  s.BasePath = P("srclink");
  auto [files, err, skippedDirs, rootFailures] = s.Search(base::Context::Background(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(files, ElementsAreArray(Ps({"srclink/a.js", "srclink/app/index.ts", "srclink/b.ts",
                                          "srclink/dangling"})));
}

TEST_F(FileSearcherTest, GetIncludedPathsFromConfig) {
  struct Case {
    std::string name;
    // nullopt leaves the whole provider-specific config unset, which is a step further than a
    // config without the key.
    std::optional<nlohmann::json> value;
    bool allowFilePaths;
    std::vector<std::string> want;
  };
  const std::string absLib = P("base/lib");
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, {}},
      {"not a list", nlohmann::json("src"), false, {}},
      {"unusable elements left out, files replaced by their directory",
       nlohmann::json::array({1, "src", "src/app/index.ts", "missing", absLib, nullptr}),
       false,
       {"src", "src/app", absLib}},
      {"files kept as written when allowed",
       nlohmann::json::array({"src/app/index.ts", "a.js"}),
       true,
       {"src/app/index.ts", "a.js"}},
      {"bare file name gives the current directory", nlohmann::json::array({"a.js"}), false, {"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitConfig cfg;
    // The working directory is the empty T/cwd, so "src" is found only by resolving it against
    // Location. The results still carry the text as written, not the resolved path.
    cfg.Location = P("base");
    if (c.value) cfg.ProviderSpecificConfig = AnyMap{{"includedPaths", *c.value}};
    EXPECT_THAT(GetIncludedPathsFromConfig(cfg, c.allowFilePaths), ElementsAreArray(c.want));
  }
  EXPECT_THAT(GetIncludedPathsFromConfig(InitConfig{}, true), IsEmpty());
}

TEST(NormalizePathForComparisonTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://example.com/A%20B", "https://example.com/A%20B"},  // other scheme unchanged
      {"1:x", "1:x"},                                              // not a drive letter
      {"file:///C:/Work/a%20b.ts", "c:/work/a b.ts"},
      {"C:\\work\\a b.ts", "c:/work/a b.ts"},
      {"file:c:\\A\\b.ts", "c:/a/b.ts"},
      {"file:///Home/User/../X.TS", "/home/x.ts"},
      {"/tmp//a/./b", "/tmp/a/b"},
      {"file:///tmp/a+b", "/tmp/a+b"},        // a plus sign stays
      {"file:///tmp/100%zz", "/tmp/100%zz"},  // bad escape kept undecoded
      {"abc:", "abc:"},                       // only ":" is the last character
      {":x", ":x"},
      {"file://file:/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePathForComparison(c.in), c.want) << c.in;
}

// Containment goes by whole path elements after cleaning. "/a/bc/d.js" merely shares characters
// with "/a/b", "/a/b/../b/x" becomes "/a/b/x" and is inside, and "..c" is an ordinary name, not a
// step to the parent.
TEST(IsWithinBaseTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c.js", true},    {"/a/b", "/a/bc/d.js", false},
      {"/a/b", "/a", false},        {"/a/b/", "/a/b/../b/x", true}, {"/a", "rel/x", false},
      {"/a/b", "/a/b/..c/x", true},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed pair tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(isWithinBase(c.base, c.target), c.want) << c.base << " " << c.target;
  }
}

}  // namespace
}  // namespace provider::lib
