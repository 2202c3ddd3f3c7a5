/*
 * Runs the lexical path functions over tables of inputs and expected results, with no files or
 * folders involved. A failing row prints its input, so it can be found among the others. Clean and
 * IsClean are checked against each other, so a change to the rules of one has to be matched in the
 * other.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace base::filepath {
namespace {

TEST(FilepathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"a//b/", "a/b"}, {"/../a", "/a"},         {"a/../..", ".."},
      {"./a/./b/..", "a"}, {"/", "/"},       {"../../x/..", "../.."}, {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // An input counts as clean exactly when it equals its result: "/" does, while "a//b/" does
    // not, since it becomes "a/b".
    EXPECT_EQ(IsClean(c.in), std::string_view(c.in) == c.want) << c.in;
    EXPECT_TRUE(IsClean(c.want)) << c.want;
  }
  // Paths that are clean as given, or nearly so.
  for (const char* p : {"a", "/a/b.ts", "..", "../../a/b", ".a/..b/...", "a/b/", "a/./b", "/..",
                        "a/..", "../a/../b", "//a", "./a", "a/."}) {
    // No result is spelled out for these; the row passes when both functions agree.
    EXPECT_EQ(IsClean(p), Clean(p) == p) << p;
  }
}

TEST(FilepathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."},          {"/a/b", "/a/c", "../c"},
      {"/a/b", "/a", ".."},        {"/a", "b", nullptr},           {"..", "a", nullptr},
      {".", "a/b", "a/b"},         {"/a/b/c", "/x", "../../../x"}, {"/", "/a", "a"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    // From ".." no lexical path leads back down to "a", because the name of the folder that was
    // left is unknown, so that row has to fail.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " " << c.target << ": " << r.err.Message();
      EXPECT_EQ(r.value, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(FilepathTest, BaseDirJoin) {
  EXPECT_EQ(Base("/a/b.js/"), "b.js");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("//"), "/");
  EXPECT_EQ(Dir("a.js"), ".");
  EXPECT_EQ(Dir("/x/y/a.js"), "/x/y");
  // The ".." uses up "x" once the two are joined, which leaves "/y".
  EXPECT_EQ(Join("/x/", "../y"), "/y");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("", ""), "");
}

// The watcher, the changed-file classification, the file searcher and the
// Node.js helper's root check all decide "under this folder" with it.
TEST(FilepathTest, ContainsByWholeElements) {
  struct Case {
    const char* dir;
    const char* path;
    bool want;
  } cases[] = {
      {"/work/app", "/work/app", true},
      {"/work/app", "/work/app/src/a.ts", true},
      {"/work/app", "/work/app2/a.ts", false},
      {"/work/app", "/work", false},
      {"/", "/anything", true},
      {"c:/", "c:/work/a.ts", true},
      {"", "/work", false},
      {"/work/app", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Contains(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

}  // namespace
}  // namespace base::filepath
