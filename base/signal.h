// A one-shot signal: fired at most once, observed by any number of waiters.
// Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

class Signal {
 public:
  // Fires the signal; later calls do nothing. True for the call that fired it.
  bool Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // True when fired before d passed.
  bool WaitFor(Clock::duration d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

  // Waits for the signal or the end of ctx; true when the signal fired.
  bool Wait(const Context& ctx) const {
    Subscription sub = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace base
