/*
 * Checks with real threads that both Set and Delete release a reader that took its entry before
 * any value existed.
 */
#include "base/await_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(AwaitCache, GetBeforeSetDeleteReleases) {
  AwaitCache<std::string, std::vector<int>> cache;
  auto e = cache.Get("k");
  EXPECT_FALSE(e->IsReady());
  std::vector<int> got;
  std::thread waiter([&] { got = e->Await(); });
  cache.Set("k", {1, 2});
  // The join makes got readable here and ensures Await has copied {1, 2} before {3} replaces it.
  waiter.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  cache.Set("k", {3});
  EXPECT_EQ(cache.Get("k")->Await(), std::vector<int>{3});

  auto d = cache.Get("d");
  std::thread waiter2([&] { got = d->Await(); });
  cache.Delete("d");
  waiter2.join();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(cache.Get("d")->IsReady());  // a fresh entry
}

}  // namespace
}  // namespace base
