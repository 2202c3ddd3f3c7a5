/*
 * Checks the trimmer's timing with a counting callback in place of the real trim, and the fixed
 * malloc thresholds by measuring the process's resident memory. The timing tests poll an atomic
 * counter that the worker thread raises, and compare elapsed time with the quiet time. The memory
 * test frees a large block and then a smaller one, and looks at what the smaller one leaves
 * behind.
 */
#include "provider/server/memory_trimmer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
    // Polls for up to about 10 s (1000 sleeps of 10 ms), so a slow machine delays the test rather
    // than failing it.
    for (int i = 0; i < 1000 && trims < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    return trims.load();
  };
  EXPECT_EQ(waitFor(1), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - last, quiet) << "a trim before the quiet time";
  // Long enough (700 ms) for a second trim from the same burst to show up.
  std::this_thread::sleep_for(quiet + milliseconds(200));
  EXPECT_EQ(trims, 1) << "one trim per burst";
  t.Request();
  EXPECT_EQ(waitFor(2), 2);
}

TEST(MemoryTrimmer, NoTrimWhileACallIsBusy) {
  std::atomic<int> trims{0};
  const milliseconds quiet(100);
  MemoryTrimmer t([&] { ++trims; }, quiet);
  std::chrono::steady_clock::time_point released;
  {
    MemoryTrimmer::Busy first(&t);
    t.Request();
    {
      MemoryTrimmer::Busy second(&t);
      std::this_thread::sleep_for(quiet * 3);
    }
    // The inner release lowers the count from 2 to 1, not to 0, so the pending trim must stay held
    // back for this wait too.
    std::this_thread::sleep_for(quiet * 3);
    EXPECT_EQ(trims, 0) << "a trim while a call was still busy";
    // Read before the release sets the due time, so the span measured below can't come out shorter
    // than the quiet time through clock order.
    released = std::chrono::steady_clock::now();
  }
  for (int i = 0; i < 1000 && trims < 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(trims, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - released, quiet)
      << "the quiet time counts from the last release";
}

TEST(MemoryTrimmer, DestructionDoesNotWaitForAPendingTrim) {
  std::atomic<int> trims{0};
  auto started = std::chrono::steady_clock::now();
  {
    // With an hour to wait, a destructor that sat out the quiet time would break the 5 s limit
    // below.
    MemoryTrimmer t([&] { ++trims; }, std::chrono::hours(1));
    t.Request();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(trims, 0);
}

// This process's resident anonymous memory, in KiB.
long RssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  // Stays -1 if the field is missing, which the caller rejects.
  long kib = -1;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> kib;
      break;
    }
  }
  return kib;
}

// Allocated, written, kept from being optimised away, freed.
void UseAndFree(size_t bytes) {
  char* p = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, bytes);
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

TEST(MallocThresholds, BuffersGoBackAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc malloc and keeps freed memory "
                  "in quarantine, so glibc's thresholds are not what is measured";
#endif
  FixMallocThresholds();
  // On a thread of its own, which allocates from an arena other than the main
  // one, as the server's call threads do.
  std::thread([] {
    // Freed, a block above every default threshold raises them to its size
    // unless they are fixed.
    UseAndFree(12 << 20);
    const long before = RssAnonKiB();
    // Smaller than the 12 MiB block but above the fixed 256 KiB, so it still gets a mapping of its
    // own, which free returns to the system at once.
    UseAndFree(6 << 20);
    const long after = RssAnonKiB();
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 1024) << "a freed 6 MiB buffer stayed resident";
  }).join();
}

}  // namespace
}  // namespace provider::server
