/*
 * Exercises contexts together with the queue and the signal that wait on them. The context tests
 * end a context by cancel, deadline or parent, then check its state, its error, its callbacks and
 * the entries left in the deadline timer. The queue and signal tests check that a wait ends
 * through its own condition, through closing or through a context, some of them with real threads
 * and short sleeps.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/queue.h"
#include "base/signal.h"

namespace base {
namespace internal {
// Entries in the process-wide deadline timer (defined beside the timer).
size_t PendingDeadlines();
}  // namespace internal

namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A child made from an ended parent is ended at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsContextWithItsError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The 5s is only a ceiling so that a broken timer fails the test instead of hanging it; the wait
  // should return after about 20ms.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, EndedContextsLeaveNoTimerEntry) {
  // The timer is shared by the whole process, so counts are compared with this baseline rather
  // than with zero.
  const size_t before = internal::PendingDeadlines();
  {
    auto [live, cancel_live] = WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(internal::PendingDeadlines(), before + 1);
    // Ended by its cancel function, by its parent, or simply dropped: the
    // hour-long deadline must not keep an entry in the timer.
    for (int i = 0; i < 1000; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
      cancel();
    }
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    for (int i = 0; i < 1000; ++i) {
      auto [ctx, cancel] = WithTimeout(parent, 1h);
    }
    cancel_parent();
    for (int i = 0; i < 1000; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    }
    EXPECT_EQ(internal::PendingDeadlines(), before + 1);
    EXPECT_FALSE(live.Done());
  }
  EXPECT_EQ(internal::PendingDeadlines(), before);
}

TEST(ContextTest, OnDoneRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  // The handle must stay in a variable: destroying it unregisters the callback, which is what
  // happens to the second one at the end of its block.
  Subscription keep = ctx.OnDone([&] { ran++; });
  {
    Subscription gone = ctx.OnDone([&] { dropped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  Subscription immediate = ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(QueueTest, BlocksUntilSpaceOrCancellation) {
  BoundedQueue<int> q(1);
  ASSERT_FALSE(q.Put(Context::Background(), 1));
  EXPECT_FALSE(q.TryPut(2));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the cancel function, since lambdas cannot capture a structured binding
  // directly before C++20.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Error err = q.Put(ctx, 2);
  t.join();
  EXPECT_TRUE(err.Is(Canceled()));
  EXPECT_EQ(q.Take(Context::Background()).value, 1);
}

TEST(QueueTest, CloseDrainsThenFails) {
  BoundedQueue<std::string> q(4);
  q.TryPut("a");
  q.Close();
  EXPECT_TRUE(q.Put(Context::Background(), "b").Is(QueueClosed()));
  auto first = q.Take(Context::Background());
  EXPECT_EQ(first.value, "a");
  EXPECT_TRUE(q.Take(Context::Background()).err.Is(QueueClosed()));
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(3);
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(q.Put(Context::Background(), i));
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        auto r = q.Take(Context::Background());
        if (r.err) return;
        sum += r.value;
      }
    });
  }
  // Producers are joined first, so an empty queue really means that nothing more will arrive.
  // Closing earlier would make a pending Put fail; closing now ends the consumers, whose Take then
  // returns an error.
  for (int p = 0; p < 4; ++p) threads[p].join();
  while (q.Size() > 0) std::this_thread::sleep_for(1ms);
  q.Close();
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  // One producer puts 1 + 2 + ... + 1000 = 500500, so four of them give 2002000.
  EXPECT_EQ(sum.load(), 4L * 500500);
}

TEST(SignalTest, WaitReturnsOnFireOrCancellation) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(s.Wait(ctx));
  std::thread t([&] { s.Fire(); });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace base
