#include "provider/server/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace provider::server {
namespace {

using std::chrono::milliseconds;

TEST(MemoryTrimmer, BurstOfRequestsTrimsOnceAfterTheQuietTime) {
  std::atomic<int> trims{0};
  MemoryTrimmer t([&] { ++trims; }, milliseconds(100));
  EXPECT_EQ(trims, 0) << "nothing happens without a request";
  for (int i = 0; i < 5; ++i) {
    t.Request();
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(trims, 0) << "requests keep coming: not quiet yet";
  for (int i = 0; i < 300 && trims == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(trims, 1);
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(trims, 1) << "one trim per burst";
  t.Request();
  for (int i = 0; i < 300 && trims == 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(trims, 2);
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
