#include "provider/server/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace provider::server {
namespace {

using std::chrono::milliseconds;

TEST(MemoryTrimmer, BurstOfRequestsTrimsOnceAfterTheQuietTime) {
  std::atomic<int> trims{0};
  const milliseconds quiet(500);
  MemoryTrimmer t([&] { ++trims; }, quiet);
  EXPECT_EQ(trims, 0) << "nothing happens without a request";
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    t.Request();
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto waitFor = [&](int n) {
    for (int i = 0; i < 1000 && trims < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    return trims.load();
  };
  EXPECT_EQ(waitFor(1), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - last, quiet) << "a trim before the quiet time";
  std::this_thread::sleep_for(quiet + milliseconds(200));
  EXPECT_EQ(trims, 1) << "one trim per burst";
  t.Request();
  EXPECT_EQ(waitFor(2), 2);
}

TEST(MemoryTrimmer, DestructionDoesNotWaitForAPendingTrim) {
  std::atomic<int> trims{0};
  auto started = std::chrono::steady_clock::now();
  {
    MemoryTrimmer t([&] { ++trims; }, std::chrono::hours(1));
    t.Request();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(trims, 0);
}

}  // namespace
}  // namespace provider::server
