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

TEST(CompileRegex, ErrorsAndCacheSharing) {
  auto bad = CompileRegex("format(Price");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.Message(), "error parsing regexp: missing ): format(Price");
  EXPECT_FALSE(CompileRegex("format(Price").ok());  // a cached failure is still a failure

  auto a = CompileRegex("get(User|Name)");
  auto b = CompileRegex("get(User|Name)");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.get(), b.value.get());
  EXPECT_NE(CompileRegex("(?i)get(User|Name)").value.get(), a.value.get());

  // Concurrent first use of the same and of different expressions.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        auto r = CompileRegex("w" + std::to_string((i + t) % 50) + "+");
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace base
