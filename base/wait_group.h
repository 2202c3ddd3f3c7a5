// A counter of outstanding work with a wait for zero. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class WaitGroup {
 public:
  void Add(int64_t n) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ < 0) std::abort();  // more Done than Add: a programming error
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return count_ == 0; });
  }
  // Waits until the count is zero or ctx ends; true when the count reached zero.
  bool Wait(const base::Context& ctx) {
    base::Subscription sub = ctx.OnDone([this] {
      MutexLock lock(mu_);
      cv_.notify_all();
    });
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return count_ == 0 || ctx.Done(); });
    return count_ == 0;
  }
  int64_t Count() const {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
