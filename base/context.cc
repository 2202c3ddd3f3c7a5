#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace internal {

// The deadline timer's key for one context: its deadline and a sequence
// number that tells contexts with the same deadline apart.
using TimerKey = std::pair<Clock::time_point, uint64_t>;
void RemoveTimerEntry(const TimerKey& key);

// Lock order: a state's mutex is never held while calling a callback or while
// taking another state's mutex. The deadline timer's mutex may be taken under
// a state's mutex (to register), never the other way round.
struct ContextState : std::enable_shared_from_this<ContextState> {
  Mutex mu;
  std::condition_variable cv;
  Error err GUARDED_BY(mu);  // set once
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Callback being run by the cancelling thread, so Subscription::Reset can wait.
  uint64_t running_id GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);
  // Keeps this state registered with its parent.
  Subscription parent_sub GUARDED_BY(mu);
  // Set before the state is shared and never after, so read without the lock.
  bool never_ends = false;
  // This context's entry in the deadline timer, if it has one; taken out (and
  // the entry removed) when the context ends or goes away, so finished
  // contexts with far deadlines cost the timer nothing.
  std::optional<TimerKey> timer_key GUARDED_BY(mu);

  // Nobody else holds the state any more: no lock needed (nor checked).
  ~ContextState() {
    if (timer_key) RemoveTimerEntry(*timer_key);
  }

  void Cancel(const Error& why) {
    UniqueLock lock(mu);
    if (err) return;
    err = why;
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    running_thread = std::thread::id();
    Subscription sub = std::move(parent_sub);
    std::optional<TimerKey> key = std::move(timer_key);
    timer_key.reset();
    lock.unlock();
    if (key) RemoveTimerEntry(*key);
    // sub is released here, outside our lock: the parent no longer needs us.
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  TimerKey Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    MutexLock lock(mu_);
    if (!started_) {
      started_ = true;
      // The timer serves every context of the process until it exits.
      std::thread([this] { Run(); }).detach();
    }
    TimerKey key{when, ++seq_};
    entries_.emplace(key, std::move(state));
    cv_.notify_one();
    return key;
  }

  void Remove(const TimerKey& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

  size_t Size() {
    MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  void Run() {
    UniqueLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      auto first = entries_.begin();
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock.native(), when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_ GUARDED_BY(mu_);
};

}  // namespace

void RemoveTimerEntry(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

// For tests: contexts that have ended or gone away hold no entry.
size_t PendingDeadlines() { return DeadlineTimer::Get().Size(); }

namespace {

std::shared_ptr<ContextState> BackgroundState() {
  static std::shared_ptr<ContextState> s = [] {
    auto st = std::make_shared<ContextState>();
    st->never_ends = true;
    return st;
  }();
  return s;
}

}  // namespace
}  // namespace internal

using internal::ContextState;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (!state_) return;
  {
    ContextState& s = *state_;
    UniqueLock lock(s.mu);
    if (s.callbacks.erase(id_) == 0) {
      // Either already run, or running now on another thread: wait for the latter.
      if (s.running_thread != std::this_thread::get_id()) {
        s.cv.wait(lock.native(), [&]() REQUIRES(s.mu) { return s.running_id != id_; });
      }
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(internal::BackgroundState()); }

Context::Context() : state_(internal::BackgroundState()) {}

bool Context::Done() const {
  if (state_->never_ends) return false;
  MutexLock lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (state_->never_ends) return Error();
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  ContextState& s = *state_;
  UniqueLock lock(s.mu);
  s.cv.wait(lock.native(), [&]() REQUIRES(s.mu) { return static_cast<bool>(s.err); });
}

bool Context::WaitFor(Clock::duration d) const {
  ContextState& s = *state_;
  UniqueLock lock(s.mu);
  return s.cv.wait_for(lock.native(), d, [&]() REQUIRES(s.mu) { return static_cast<bool>(s.err); });
}

Subscription Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return Subscription();
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  std::optional<Clock::time_point> inherited;
  {
    MutexLock lock(parent.state_->mu);
    inherited = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  Subscription sub = parent.OnDone([weak, parent_state = parent.state_.get()] {
    if (auto s = weak.lock()) {
      Error why;
      {
        MutexLock lock(parent_state->mu);
        why = parent_state->err;
      }
      s->Cancel(why);
    }
  });
  {
    MutexLock lock(state->mu);
    state->deadline = inherited;
    if (!state->err) state->parent_sub = std::move(sub);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Canceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.state_->Cancel(DeadlineExceeded());
  } else {
    // Registered under the state's lock so that a Cancel running at the same
    // time either sees the key (and removes the entry) or comes after it was
    // stored; a context that ended first gets no entry.
    MutexLock lock(ctx.state_->mu);
    if (!ctx.state_->err) {
      ctx.state_->timer_key = internal::DeadlineTimer::Get().Add(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace base
