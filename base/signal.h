// A one-shot signal: fired at most once, observed by any number of waiters.
// Safe to use from any thread.
#pragma once

#include <condition_variable>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class Signal {
 public:
  // Fires the signal; later calls do nothing. True for the call that fired it.
  bool Fire() {
    MutexLock lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    MutexLock lock(mu_);
    return fired_;
  }

  void Wait() const {
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return fired_; });
  }

  // True when fired before d passed.
  bool WaitFor(Clock::duration d) const {
    UniqueLock lock(mu_);
    return cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return fired_; });
  }

  // Waits for the signal or the end of ctx; true when the signal fired.
  bool Wait(const Context& ctx) const {
    Subscription sub = ctx.OnDone([this] {
      MutexLock lock(mu_);
      cv_.notify_all();
    });
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return fired_ || ctx.Done(); });
    return fired_;
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace base
