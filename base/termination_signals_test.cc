/*
 * Sends real signals to the test's own process and watches who handles them. The first test
 * installs a handler of its own before the object exists, so it can tell a callback on the
 * object's thread from a handler put back by the destructor. The second lets a child process die
 * from a repeated signal.
 */
#include "base/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

std::atomic<int> g_earlier{0};
extern "C" void Earlier(int signo) { g_earlier = signo; }

TEST(TerminationSignalsTest, FirstSignalReachesTheThreadAndHandlersAreRestored) {
  struct sigaction earlier {};
  earlier.sa_handler = Earlier;
  sigemptyset(&earlier.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  ASSERT_EQ(sigaction(SIGINT, &earlier, &oldInt), 0);
  ASSERT_EQ(sigaction(SIGTERM, &earlier, &oldTerm), 0);
  {
    // Declared before signals, so it is destroyed after the destructor has joined the thread that
    // sets it.
    std::promise<std::pair<int, std::thread::id>> got;
    TerminationSignals signals([&](int signo) {
      got.set_value({signo, std::this_thread::get_id()});
    });
    ASSERT_TRUE(signals.ok());
    raise(SIGTERM);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [signo, thread] = f.get();
    EXPECT_EQ(signo, SIGTERM);
    EXPECT_NE(thread, std::this_thread::get_id()) << "not in the handler's thread";
    EXPECT_EQ(g_earlier.load(), 0) << "the earlier handler ran while replaced";
  }
  // The restored handler runs before raise returns, so the check needs no wait.
  raise(SIGINT);
  EXPECT_EQ(g_earlier.load(), SIGINT) << "the earlier handler was not restored";
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
}

// A second signal ends the process at once, even while the first is still
// being handled.
TEST(TerminationSignalsTest, SecondSignalEndsTheProcess) {
  // The callback never returns, so only the signal handler can end the child: 128 + 15 gives
  // status 143. Reaching _exit(0) would fail the expectation.
  EXPECT_EXIT(
      {
        std::promise<void> never;
        TerminationSignals signals([&](int) { never.get_future().wait(); });
        raise(SIGINT);
        raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace base
