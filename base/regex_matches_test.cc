#include "base/regex_matches.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using Ranges = std::vector<std::vector<int>>;

TEST(FindAllMatches, NonOverlappingLeftmostAndNeverEmpty) {
  struct Case {
    std::string text, re;
    Ranges want;
  } cases[] = {
      {"getUser(getUserName)", "getUser\\w*", {{0, 7}, {8, 19}}},
      {"a.b axb", "a.b", {{0, 3}, {4, 7}}},
      {"Component", "compo.*", {}},
      {"aaaa", "aa", {{0, 2}, {2, 4}}},
      // Expressions that can match nothing: only the non-empty matches count.
      {"baaac", "a*", {{1, 4}}},
      {"a Widget; Widget", "Widget|", {{2, 8}, {10, 16}}},
      {"xyx", "x?", {{0, 1}, {2, 3}}},
      {"anything", "", {}},
      {"", "a*", {}},
      // The search steps over a whole character after an empty match, so a
      // multi-byte character is never split and offsets stay byte offsets.
      {"é=é", "=?", {{2, 3}}},
      {"日本x", "x*", {{6, 7}}},
      // A stray byte steps one byte.
      {"\xC3x", "x", {{1, 2}}},
  };
  for (const Case& c : cases) {
    auto re = CompileRegex(c.re);
    ASSERT_TRUE(re.ok()) << c.re;
    EXPECT_EQ(FindAllMatches(*re.value, c.text), c.want) << c.text << " / " << c.re;
  }
}

TEST(MatchesNonEmpty, OnlyANonEmptyMatchCounts) {
  struct Case {
    std::string text, re;
    bool want;
  } cases[] = {
      {"Widget", "Widget|", true},  {"Other", "Widget|", false}, {"Other", "x?", false},
      {"xWidget", "Widget|", true}, {"", "a*", false},           {"render", "(?i:^RENDER$)", true},
  };
  for (const Case& c : cases) {
    auto re = CompileRegex(c.re);
    ASSERT_TRUE(re.ok()) << c.re;
    EXPECT_EQ(MatchesNonEmpty(*re.value, c.text), c.want) << c.text << " / " << c.re;
  }
}

TEST(CompileRegex, Errors) {
  auto bad = CompileRegex("format(Price");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.Message(), "error parsing regexp: missing ): format(Price");
  auto good = CompileRegex("get(User|Name)");
  ASSERT_TRUE(good.ok()) << good.err.Message();
  EXPECT_TRUE(RE2::FullMatch("getName", *good.value));
}

}  // namespace
}  // namespace base
