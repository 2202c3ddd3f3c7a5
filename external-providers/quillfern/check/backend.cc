/*
 * Records the latest progress under one mutex and wakes the waiter on each update, at the end of
 * events and when the context ends.
 */
#include "external-providers/quillfern/check/backend.h"

namespace quillfern::check {

void ProgressLatch::Seen(int64_t processed, int64_t total) {
  base::MutexLock l(mu_);
  processed_ = processed;
  total_ = total;
  cv_.notify_all();
}

void ProgressLatch::Ended() {
  base::MutexLock l(mu_);
  ended_ = true;
  cv_.notify_all();
}

int64_t ProgressLatch::WaitForLast(const base::Context& ctx, std::chrono::milliseconds timeout) {
  // Registered before this thread locks mu_, because the callback locks it too.
  base::Subscription wake = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  // Both counters start at -1, which would already satisfy processed_ >= total_, so the first
  // event is awaited separately.
  if (total_ < 0) {
    cv_.wait_for(l.native(), timeout / 5,
                 [&]() REQUIRES(mu_) { return total_ >= 0 || ended_ || ctx.Done(); });
    if (total_ < 0) return -1;
  }
  cv_.wait_for(l.native(), timeout,
               [&]() REQUIRES(mu_) { return processed_ >= total_ || ended_ || ctx.Done(); });
  return total_;
}

}  // namespace quillfern::check
