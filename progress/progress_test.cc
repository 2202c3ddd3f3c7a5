/*
 * Follows a progress event from a throttled collector through the hub to its reporters, first
 * piece by piece and then joined up. The ThrottleTest cases set a manual clock and drain the
 * collector's queue on one thread, so their expected lists are exact. Tests with a hub or a
 * waiting reader run against real threads, so they wait for a count, poll a condition or join
 * before they check. An event whose Current equals its Total gets past the throttle at any time,
 * which is why many tests report ev(i, i).
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/logger.h"
#include "progress/collector/throttled_collector.h"
#include "progress/reporter/channel_reporter.h"
#include "test_support/capture_sink.h"

namespace progress {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

// Leaves Stage, Percent and Timestamp unset, so a test that finds them filled knows that a
// collector, hub or reporter did it.
Event ev(int64_t current, int64_t total, std::string message = "") {
  Event e;
  e.Current = current;
  e.Total = total;
  e.Message = std::move(message);
  return e;
}

// Takes without waiting, so it sees only what is already queued. The events are removed: a second
// call returns only later ones.
std::vector<int64_t> drain(base::BoundedQueue<Event>& q) {
  std::vector<int64_t> out;
  while (auto e = q.TryTake()) out.push_back(e->Current);
  return out;
}

// Records every event it gets; tests wait for a count.
class RecordingReporter : public Reporter {
 public:
  void Report(Event event) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Checks the count under the lock, so events recorded before the call count too. n is a minimum,
  // as more may arrive meanwhile; false means ten seconds went by.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGenerous, [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A manual clock for the throttle.
struct ManualClock {
  ThrottledCollector::Clock::time_point now = ThrottledCollector::Clock::time_point(1h);
  // The returned function reads now through this on each call, so moving time is a plain
  // assignment. The clock must stay in place while a collector uses it, and now has no lock.
  std::function<ThrottledCollector::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// For state with no condition variable to wait on, such as a queue's size. The last call after the
// deadline catches a change during the final sleep.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(NormalizeTest, FillsTimestampAndPercent) {
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    const char* name;
    int64_t current, total;
    double percent, want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Percent is computed only while it is 0 and Total is positive: 3 of 4 gives 75, a preset 10
  // stays 10, and a Total of 0 or -1 leaves 0.
  for (const Case& c : std::vector<Case>{
           {"computed", 3, 4, 0, 75},
           {"kept when already set", 3, 4, 10, 10},
           {"unknown total stays zero", 3, 0, 0, 0},
           {"negative total stays zero", 3, -1, 0, 0},
           {"nan is left alone", 3, 4, nan, nan},
       }) {
    SCOPED_TRACE(c.name);
    Event e = ev(c.current, c.total);
    e.Percent = c.percent;
    e.Normalize();
    // NaN compares unequal to itself, so an equality check could not confirm it.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(e.Percent));
    } else {
      EXPECT_DOUBLE_EQ(e.Percent, c.want);
    }
    EXPECT_NE(e.Timestamp, std::chrono::system_clock::time_point{});
  }
  Event e;
  e.Timestamp = fixed;
  e.Normalize();
  EXPECT_EQ(e.Timestamp, fixed);
}

TEST(EventTest, JSONLeavesOutEmptyMembers) {
  Event e;
  e.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  e.Stage = "provider_prepare";
  nlohmann::json j = e;
  // Comparing the whole object also proves that message, current, total, percent and metadata are
  // absent while empty or zero. 1500 ms after the epoch prints as 01.5, without trailing zeros.
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"timestamp":"1970-01-01T00:00:01.5Z","stage":"provider_prepare"})"));
  e.Message = "m";
  e.Current = 1;
  e.Total = 2;
  e.Percent = 50;
  e.Metadata["providerName"] = "nodejs";
  j = e;
  EXPECT_EQ(j["metadata"]["providerName"], "nodejs");
  EXPECT_EQ(j["total"], 2);
}

class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = NewThrottledCollector("provider_prepare");
    c->SetClockForTesting(clock.fn());
  }
  void at(std::chrono::milliseconds offset, Event e) {
    clock.now = start + offset;
    c->Report(std::move(e));
  }
  // Must be declared before start, which is initialised from it, and before c, so that the fixture
  // lets go of the collector before the clock it reads.
  ManualClock clock;
  ThrottledCollector::Clock::time_point start = clock.now;
  std::shared_ptr<ThrottledCollector> c;
};

// Event 1 passes as the first and event 1000 as the last. Those between come at most 99.8 ms after
// event 1, short of the 500 ms interval.
TEST_F(ThrottleTest, ThousandFastReportsPassFirstAndLast) {
  for (int i = 1; i <= 1000; ++i) {
    clock.now = start + std::chrono::microseconds(i * 100);  // 100 ms in all
    c->Report(ev(i, 1000));
  }
  EXPECT_EQ(drain(*c->CollectChannel()), (std::vector<int64_t>{1, 1000}));
}

TEST_F(ThrottleTest, IntervalDecidesBetweenFirstAndLast) {
  at(0ms, ev(1, 10));
  at(499ms, ev(2, 10));  // too soon
  // The interval runs from the event that passed at 0 ms; the one dropped at 499 ms does not
  // restart it. Exactly 500 ms is enough.
  at(500ms, ev(3, 10));  // a full interval later
  at(600ms, ev(4, 10));
  at(700ms, ev(1, 10));   // Current 1 always passes
  at(701ms, ev(10, 10));  // last event always passes
  at(702ms, ev(5, 0));    // Total 0 is never a last event
  at(703ms, ev(0, 0));    // Current 0, Total 0: neither first nor last
  EXPECT_EQ(drain(*c->CollectChannel()), (std::vector<int64_t>{1, 3, 1, 10}));
}

TEST_F(ThrottleTest, EverythingPassesWhileLastReportedIsZero) {
  at(0ms, ev(0, 5));
  at(1ms, ev(0, 5));
  // This event arms the throttle, since passed events with Current 0 leave lastReported at 0.
  // Event 8 comes 1 ms later, is neither first nor last, and is dropped.
  at(2ms, ev(7, 9));  // lastReported still 0
  at(3ms, ev(8, 9));  // now throttled
  EXPECT_EQ(drain(*c->CollectChannel()), (std::vector<int64_t>{0, 0, 7}));
}

TEST_F(ThrottleTest, StageAndPercentOfPassedEvents) {
  at(0ms, ev(1, 4));
  Event own = ev(4, 4);
  own.Stage = "other";
  at(1ms, own);
  auto q = c->CollectChannel();
  auto first = q->TryTake();
  auto second = q->TryTake();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Stage, "provider_prepare");
  EXPECT_EQ(second->Stage, "other");
  // The collector does not normalise; the hub does.
  EXPECT_EQ(first->Percent, 0);
}

TEST_F(ThrottleTest, FullQueueDropsWithoutWaiting) {
  for (int i = 1; i <= 150; ++i) c->Report(ev(i, i));  // every one a last event
  auto got = drain(*c->CollectChannel());
  ASSERT_EQ(got.size(), ThrottledCollector::kQueueCapacity);
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 100);
  // The drain above emptied the queue, so a size of 0 below shows that the report after Close
  // added nothing.
  c->CollectChannel()->Close();
  c->Report(ev(1, 1));  // a closed queue is ignored, no failure
  EXPECT_EQ(c->CollectChannel()->Size(), 0u);
}

TEST(ThrottledCollectorTest, ConcurrentReportsAreThrottledTogether) {
  auto c = NewThrottledCollector("provider_prepare");
  std::vector<std::thread> workers;
  // Starting at 2 keeps the workers' events from counting as first. Their 800 values end at 801,
  // far below 100000, so none counts as last either and the throttle is free to drop them.
  std::atomic<int64_t> next{2};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) c->Report(ev(next.fetch_add(1), 100000));
    });
  }
  c->Report(ev(1, 100000));
  for (auto& w : workers) w.join();
  // At least the first event passed; never more than the queue holds.
  size_t n = c->CollectChannel()->Size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, ThrottledCollector::kQueueCapacity);
}

// Each collector is released before the next is created, so the test also fails if the ID of a
// dead collector is reused.
TEST(ThrottledCollectorTest, IDsAreNonNegativeAndDistinct) {
  std::set<int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    auto c = NewThrottledCollector("s");
    EXPECT_GE(c->ID(), 0);
    ids.insert(c->ID());
  }
  EXPECT_EQ(ids.size(), 50u);
}

using test_support::CaptureSink;

TEST(ChannelReporterTest, UnreadQueueKeepsFirstHundredAndCountsDrops) {
  auto sink = std::make_shared<CaptureSink>(/*threshold=*/5);
  auto r = NewChannelReporter(base::Context::Background(), {WithLogger(base::Logger(sink))});
  // Nobody reads, so events 1 to 100 fill the queue and 101 to 103 are dropped, each with its own
  // log record.
  for (int i = 1; i <= 103; ++i) {
    Event e = ev(i, 200, "Preparing nodejs provider");
    e.Stage = "provider_prepare";
    r->Report(e);
  }
  EXPECT_EQ(r->DroppedEvents(), 3u);
  auto kept = drain(r->Events());
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), 1);
  EXPECT_EQ(kept.back(), 100);
  std::vector<CaptureSink::Record> records = sink->Records();
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& rec = records[i];
    EXPECT_EQ(rec.severity, 5u);  // verbosity 1
    EXPECT_EQ(rec.msg, "progress event dropped due to slow consumer");
    EXPECT_EQ(rec.fields.at("stage"), "provider_prepare");
    EXPECT_EQ(rec.fields.at("message"), "Preparing nodejs provider");
    EXPECT_EQ(rec.fields.at("total_dropped"), std::to_string(i + 1));
  }
}

TEST(ChannelReporterTest, ReportNormalises) {
  auto r = NewChannelReporter(base::Context::Background());
  r->Report(ev(3, 4));
  auto e = r->Events().TryTake();
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->Percent, 75);
  EXPECT_NE(e->Timestamp, std::chrono::system_clock::time_point{});
}

TEST(ChannelReporterTest, ContextEndClosesQueueAfterDraining) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = NewChannelReporter(ctx);
  r->Report(ev(1, 2));
  cancel();
  // The queue must be closed by the time cancel returns: otherwise event 2 would be queued and the
  // last Next would return it instead of QueueClosed.
  r->Report(ev(2, 2));  // dropped silently, not counted
  EXPECT_EQ(r->DroppedEvents(), 0u);
  auto first = r->Next(base::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.Current, 1);
  EXPECT_TRUE(r->Next(base::Context::Background()).err.Is(base::QueueClosed()));
}

TEST(ChannelReporterTest, CancelledReaderTakesNoEvent) {
  auto r = NewChannelReporter(base::Context::Background());
  r->Report(ev(1, 2));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(r->Next(ctx).err.Is(base::Canceled()));
  EXPECT_EQ(r->Events().Size(), 1u);  // still there for the next reader
  auto next = r->Next(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value.Current, 1);
}

TEST(ChannelReporterTest, WaitingReaderWakesOnCancelAndOnReport) {
  auto r = NewChannelReporter(base::Context::Background());
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The delay gives Next time to reach its wait, so that the cancellation has to wake it. A late
    // reader finds the context already ended and returns the same error.
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(r->Next(ctx).err.Is(base::Canceled()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kGenerous);
    canceller.join();
  }
  std::thread reporter([&r] {
    std::this_thread::sleep_for(20ms);
    r->Report(ev(5, 9));
  });
  auto got = r->Next(base::Context::Background());
  // Join before the assertion: a failed ASSERT returns from the test at once, and destroying a
  // joinable std::thread terminates the process.
  reporter.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Current, 5);
}

TEST(ChannelReporterTest, HandedBackEventComesFirstAndWakesReader) {
  auto r = NewChannelReporter(base::Context::Background());
  for (int i = 1; i <= 3; ++i) r->Report(ev(i, 3));
  auto taken = r->Next(base::Context::Background());
  ASSERT_TRUE(taken.ok());
  r->HandBack(taken.value);
  EXPECT_EQ(drain(r->Events()), (std::vector<int64_t>{1, 2, 3}));

  // A queue that filled up meanwhile takes it back in front; the newest
  // event gives way.
  for (int i = 1; i <= 100; ++i) r->Report(ev(i, 101));
  taken = r->Next(base::Context::Background());
  ASSERT_TRUE(taken.ok());
  // Next left 99 events, 2 to 100, so event 101 fills the queue again. Handing event 1 back then
  // pushes 101 out, which leaves 1 to 100 and raises the drop count by one.
  r->Report(ev(101, 101));
  const uint64_t dropped = r->DroppedEvents();
  r->HandBack(taken.value);
  auto all = drain(r->Events());
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), 100);
  EXPECT_EQ(r->DroppedEvents(), dropped + 1);

  // A reader already waiting gets it at once.
  std::promise<int> got;
  std::thread reader([&] {
    auto e = r->Next(base::Context::Background());
    got.set_value(e.ok() ? static_cast<int>(e.value.Current) : -1);
  });
  std::this_thread::sleep_for(20ms);
  r->HandBack(ev(7, 9));
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(fut.get(), 7);
  reader.join();
}

TEST(ProgressTest, HubWithoutReportersDrainsCollectors) {
  auto hub = New();
  ASSERT_TRUE(hub.ok());
  auto c = NewThrottledCollector("provider_prepare");
  hub.value->Subscribe(c);
  // One hundred events are just what the collector's queue holds, so none is lost even if the hub
  // is slow to start taking them.
  for (int i = 1; i <= 100; ++i) c->Report(ev(i, i));
  EXPECT_TRUE(eventually([&] { return c->CollectChannel()->Size() == 0; }));
  c->Report(ev(1, 1));  // the collector keeps working
  EXPECT_TRUE(eventually([&] { return c->CollectChannel()->Size() == 0; }));
}

TEST(ProgressTest, EveryReporterGetsEveryEventInOrderNormalised) {
  auto a = std::make_shared<RecordingReporter>();
  auto b = std::make_shared<RecordingReporter>();
  auto hub = New({WithReporters({a, b})}).value;
  auto c = NewThrottledCollector("provider_prepare");
  hub->Subscribe(c);
  for (int i = 1; i <= 5; ++i) c->Report(ev(i, i));  // all last events: all pass
  ASSERT_TRUE(a->WaitFor(5));
  ASSERT_TRUE(b->WaitFor(5));
  for (auto* rep : {a.get(), b.get()}) {
    auto got = rep->Events();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i].Current, i + 1);
      EXPECT_EQ(got[i].Stage, "provider_prepare");
      // i of i is 100 percent. Neither the collector nor RecordingReporter normalises, so the
      // value must come from the hub.
      EXPECT_DOUBLE_EQ(got[i].Percent, 100);
      EXPECT_NE(got[i].Timestamp, std::chrono::system_clock::time_point{});
    }
  }
}

TEST(ProgressTest, CollectorToChannelReporter) {
  auto ch = NewChannelReporter(base::Context::Background());
  auto c = NewThrottledCollector("provider_prepare");
  auto hub = New({WithReporters({ch}), WithCollectors({c})}).value;
  Event e = ev(1, 3, "Preparing nodejs provider");
  e.Metadata["providerName"] = "nodejs";
  c->Report(e);
  auto got = ch->Next(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Metadata["providerName"], "nodejs");
  EXPECT_EQ(got.value.Message, "Preparing nodejs provider");
  EXPECT_NEAR(got.value.Percent, 100.0 / 3, 1e-9);
}

TEST(ProgressTest, UnsubscribeEndsForwarding) {
  auto rec = std::make_shared<RecordingReporter>();
  auto hub = New({WithReporters({rec})}).value;
  auto c = NewThrottledCollector("provider_prepare");
  hub->Subscribe(c);
  c->Report(ev(1, 2));
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(hub->SubscriptionCount(), 1u);
  hub->Unsubscribe(*c);
  EXPECT_EQ(hub->SubscriptionCount(), 0u);
  c->Report(ev(2, 2));
  // Holds only if Unsubscribe returns after the forwarder has stopped taking events; otherwise
  // event 2 could leave the queue before this check.
  EXPECT_EQ(c->CollectChannel()->Size(), 1u);  // nobody forwards it any more
  hub->Unsubscribe(*c);                        // unknown now: ignored
  // Event 2 is still queued, so the new forwarder delivers it without another report and brings
  // the count to 2.
  hub->Subscribe(c);                           // and it can come back
  ASSERT_TRUE(rec->WaitFor(2));
}

TEST(ProgressTest, ResubscribingAnIDKeepsOneForwarder) {
  auto rec = std::make_shared<RecordingReporter>();
  auto hub = New({WithReporters({rec})}).value;
  auto c = NewThrottledCollector("provider_prepare");
  hub->Subscribe(c);
  hub->Subscribe(c);
  EXPECT_EQ(hub->SubscriptionCount(), 1u);
  for (int i = 1; i <= 20; ++i) c->Report(ev(i, i));
  ASSERT_TRUE(rec->WaitFor(20));
  auto got = rec->Events();
  ASSERT_EQ(got.size(), 20u);
  // Two forwarders on one queue would share out its events and could deliver them out of order, so
  // the order is checked as well as the count.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i].Current, i + 1);
}

TEST(ProgressTest, StopEndsEveryThreadEvenWithEventsInFlight) {
  // A reporter queue of one slot and a channel reporter nobody reads: the
  // hub's threads block on hand-overs until Stop cancels them.
  auto ch = NewChannelReporter(base::Context::Background());
  auto hub = New({WithReporters({ch})}).value;
  std::vector<std::shared_ptr<ThrottledCollector>> cs;
  for (int k = 0; k < 8; ++k) {
    cs.push_back(NewThrottledCollector("provider_prepare"));
    hub->Subscribe(cs.back());
    // Eight collectors with 50 events each make 400, four times what the unread channel reporter
    // can hold, and Stop follows without waiting for them.
    for (int i = 1; i <= 50; ++i) cs.back()->Report(ev(i, i));
  }
  hub->Stop();
  hub->Stop();  // idempotent
  EXPECT_EQ(hub->SubscriptionCount(), 0u);
  hub->Subscribe(cs[0]);  // starts nothing after Stop
  EXPECT_EQ(hub->SubscriptionCount(), 0u);
  EXPECT_LE(ch->Events().Size(), ChannelReporter::kQueueCapacity);
}

TEST(ProgressTest, HubContextEndStopsForwarding) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rec = std::make_shared<RecordingReporter>();
  auto hub = New({WithReporters({rec}), WithContext(ctx)}).value;
  auto c = NewThrottledCollector("provider_prepare");
  hub->Subscribe(c);
  c->Report(ev(1, 2));
  ASSERT_TRUE(rec->WaitFor(1));
  cancel();
  // Give the forwarder a chance to (wrongly) pick the next event up.
  c->Report(ev(2, 2));
  // Stopping before the check keeps a forwarder from adding an event after the count is read.
  // Event 2 is a last event, so the throttle is not what holds it back.
  hub->Stop();
  EXPECT_EQ(rec->Events().size(), 1u);
}

TEST(ProgressTest, ManyClientsComeAndGo) {
  auto ch = NewChannelReporter(base::Context::Background());
  auto hub = New({WithReporters({ch})}).value;
  std::vector<std::thread> clients;
  for (int k = 0; k < 6; ++k) {
    clients.emplace_back([&hub] {
      for (int round = 0; round < 10; ++round) {
        auto c = NewThrottledCollector("provider_prepare");
        hub->Subscribe(c);
        for (int i = 1; i <= 5; ++i) c->Report(ev(i, 5));
        // May come before the events are forwarded, so the number that reaches the reader varies
        // and is not checked.
        hub->Unsubscribe(*c);
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The context given to ch never ends, so its queue is not closed here; ending this ctx is what
    // gets the reader out of its loop.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper([&, cancel = cancel] {
      while (!done.load()) std::this_thread::sleep_for(1ms);
      cancel();
    });
    while (ch->Next(ctx).ok()) {
    }
    stopper.join();
  });
  for (auto& t : clients) t.join();
  // Set only after the clients are joined, so the reader keeps taking events while collectors come
  // and go.
  done = true;
  reader.join();
  EXPECT_EQ(hub->SubscriptionCount(), 0u);
}

}  // namespace
}  // namespace progress
