/*
 * Carries events from many collectors to every reporter through a chain of threads. One forwarding
 * thread per subscription moves events from the collector's queue into the bufferless Intake; the
 * fan-out thread copies each into the reporters' queues, and one worker per reporter delivers it.
 * Every blocking step also watches a context derived from the hub's, so cancelling that one
 * context lets all threads finish and be joined. The threads use the hub through a plain pointer,
 * which is why the destructor has to stop them first.
 */
#include "progress/progress.h"

#include <condition_variable>
#include <ctime>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace progress {

void Event::Normalize() {
  if (Timestamp == std::chrono::system_clock::time_point{}) {
    Timestamp = std::chrono::system_clock::now();
  }
  // Only an exact zero is filled in; a NaN compares unequal and stays.
  if (Percent == 0 && Total > 0) {
    // The casts avoid integer division: 3 of 8 gives 37.5, not 0.
    Percent = static_cast<double>(Current) / static_cast<double>(Total) * 100;
  }
}

namespace {

// RFC 3339 in UTC with the fractional seconds that are not zero.
std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which prints as 23:59:59.999999999 on the last day
  // of 1969.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char fbuf[16];
    // Nine padded digits keep the leading zeros; trailing ones are then cut, so 50000000 ns gives
    // ".050000000" and then ".05". As frac is not zero, the cutting stops at a digit.
    std::snprintf(fbuf, sizeof(fbuf), ".%09lld", static_cast<long long>(frac));
    std::string f = fbuf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  j["timestamp"] = formatTimestamp(e.Timestamp);
  j["stage"] = e.Stage;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (e.Current != 0) j["current"] = e.Current;
  if (e.Total != 0) j["total"] = e.Total;
  if (e.Percent != 0) j["percent"] = e.Percent;
  if (!e.Metadata.empty()) j["metadata"] = e.Metadata;
}

// A hand-over point without buffer: Put returns once Take has received the
// event, or withdraws the event when the putter's context ends first.
class Progress::Intake {
 public:
  base::Error Put(const base::Context& ctx, Event event) {
    // Declared before the lock, so the mutex is released before the subscription is dropped; a
    // wake still running needs that mutex.
    base::Subscription sub = ctx.OnDone([this] { wake(); });
    base::UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !slot_ || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    slot_ = std::move(event);
    // The number tells this putter that its own event was taken. An empty slot would not do,
    // because another putter may refill it before this thread wakes.
    const uint64_t mine = ++putSeq_;
    cv_.notify_all();
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return takenSeq_ >= mine || ctx.Done(); });
    // Checked before the context, so an event that was taken counts as delivered even if ctx ended
    // meanwhile.
    if (takenSeq_ >= mine) return base::Error();
    // Not taken in time: the slot still holds our event (nobody else can
    // place one while it is full), so withdraw it.
    slot_.reset();
    // Other putters may be waiting for the slot to become empty.
    cv_.notify_all();
    return ctx.Err();
  }

  base::Result<Event> Take(const base::Context& ctx) {
    base::Subscription sub = ctx.OnDone([this] { wake(); });
    base::UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return slot_.has_value() || ctx.Done(); });
    // An ended context wins over a waiting event; the event stays in the slot for its putter to
    // withdraw.
    if (ctx.Done()) return ctx.Err();
    Event e = std::move(*slot_);
    slot_.reset();
    // The slot holds one event at a time, so the newest put number belongs to the event just
    // taken.
    takenSeq_ = putSeq_;
    cv_.notify_all();
    return e;
  }

 private:
  void wake() {
    // Taking the mutex keeps the notification from falling between a waiter's check of its
    // condition and its going to sleep, where it would be lost.
    base::MutexLock lock(mu_);
    cv_.notify_all();
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> slot_ GUARDED_BY(mu_);
  uint64_t putSeq_ GUARDED_BY(mu_) = 0;
  uint64_t takenSeq_ GUARDED_BY(mu_) = 0;
};

ProgressOption WithReporters(std::vector<std::shared_ptr<Reporter>> reporters) {
  return [reporters = std::move(reporters)](Progress& p) {
    for (const auto& r : reporters) {
      if (r) p.reporters_.push_back(r);
    }
  };
}

ProgressOption WithContext(base::Context ctx) {
  return [ctx = std::move(ctx)](Progress& p) { p.parentCtx_ = ctx; };
}

ProgressOption WithCollectors(std::vector<std::shared_ptr<Collector>> collectors) {
  return [collectors = std::move(collectors)](Progress& p) {
    for (const auto& c : collectors) {
      if (c) p.collectors_.push_back(c);
    }
  };
}

Progress::Progress() : collectorChan_(std::make_unique<Intake>()) {}

Progress::~Progress() { Stop(); }

base::Result<std::shared_ptr<Progress>> New(std::vector<ProgressOption> options) {
  std::shared_ptr<Progress> p(new Progress());
  for (const auto& opt : options) {
    if (opt) opt(*p);
  }
  if (p->reporters_.empty()) p->reporters_.push_back(std::make_shared<NoopReporter>());
  p->start();
  return p;
}

void Progress::start() {
  auto [ctx, cancel] = base::WithCancel(parentCtx_);
  ctx_ = ctx;
  cancel_ = cancel;
  // All queues exist before any thread starts, because the workers and the fan-out thread read
  // this vector without a lock. Subscribing comes last, as it derives its contexts from ctx_.
  for (size_t i = 0; i < reporters_.size(); ++i) {
    reporterChannels_.push_back(std::make_unique<base::BoundedQueue<Event>>(1));
  }
  for (size_t i = 0; i < reporters_.size(); ++i) {
    threads_.emplace_back(&Progress::runReporter, this, i);
  }
  threads_.emplace_back(&Progress::fanOut, this);
  for (const auto& c : collectors_) Subscribe(c);
}

void Progress::runReporter(size_t index) {
  base::BoundedQueue<Event>& in = *reporterChannels_[index];
  Reporter& reporter = *reporters_[index];
  for (;;) {
    base::Result<Event> r = in.Take(ctx_);
    if (!r.ok()) return;
    r.value.Normalize();
    reporter.Report(std::move(r.value));
  }
}

void Progress::fanOut() {
  for (;;) {
    base::Result<Event> r = collectorChan_->Take(ctx_);
    if (!r.ok()) return;
    for (const auto& ch : reporterChannels_) {
      // Put returns an error once the context ends, which ends the thread. Until then a full queue
      // holds up the reporters after it and the next event.
      if (ch->Put(ctx_, r.value)) return;
    }
  }
}

void Progress::forward(base::Context ctx, std::shared_ptr<Collector> collector) {
  std::shared_ptr<base::BoundedQueue<Event>> in = collector->CollectChannel();
  if (!in) return;
  for (;;) {
    base::Result<Event> r = in->Take(ctx);
    if (!r.ok()) return;
    if (collectorChan_->Put(ctx, std::move(r.value))) return;
  }
}

void Progress::Subscribe(std::shared_ptr<Collector> collector) {
  if (!collector) return;
  const int64_t id = collector->ID();
  auto [subCtx, cancel] = base::WithCancel(ctx_);
  std::unique_ptr<Subscription> previous;
  {
    // The stopped_ check, the thread's start and its entry in the map happen under one lock, so
    // Stop either finds the subscription in the map or has already made this call return.
    base::MutexLock lock(subscribeMutex_);
    if (stopped_) {
      cancel();
      return;
    }
    auto sub = std::make_unique<Subscription>();
    sub->cancel = cancel;
    sub->thread = std::thread(&Progress::forward, this, subCtx, std::move(collector));
    std::unique_ptr<Subscription>& slot = collectorCancelMap_[id];
    previous = std::move(slot);
    slot = std::move(sub);
  }
  // A second subscription of the same ID replaces the first; end the first so
  // that one queue never has two forwarding threads.
  if (previous) {
    previous->cancel();
    previous->thread.join();
  }
}

void Progress::Unsubscribe(const Collector& collector) { Unsubscribe(collector.ID()); }

void Progress::Unsubscribe(int64_t collector_id) {
  std::unique_ptr<Subscription> sub;
  {
    base::MutexLock lock(subscribeMutex_);
    auto it = collectorCancelMap_.find(collector_id);
    if (it == collectorCancelMap_.end()) return;
    sub = std::move(it->second);
    collectorCancelMap_.erase(it);
  }
  // Cancel has to come before join, since the thread may be blocked on an empty queue or in the
  // intake. Both run outside the lock, so other subscriptions can change meanwhile.
  sub->cancel();
  sub->thread.join();
}

void Progress::Stop() {
  // Held to the end, so a second concurrent caller returns only after the first has joined every
  // thread.
  base::MutexLock stopLock(stopMutex_);
  std::map<int64_t, std::unique_ptr<Subscription>> subs;
  {
    base::MutexLock lock(subscribeMutex_);
    if (stopped_) return;
    stopped_ = true;
    // Emptying the map under the lock gives each subscription one owner: either this call or an
    // Unsubscribe joins its thread, not both.
    subs.swap(collectorCancelMap_);
  }
  // Empty when start never ran. Cancelling the hub's context first lets all threads wind down
  // together before the joins begin.
  if (cancel_) cancel_();
  for (auto& [id, sub] : subs) {
    sub->cancel();
    sub->thread.join();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t Progress::SubscriptionCount() const {
  base::MutexLock lock(subscribeMutex_);
  return collectorCancelMap_.size();
}

}  // namespace progress
