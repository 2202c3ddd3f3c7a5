#include "external-providers/quillfern/check/backend.h"

namespace quillfern::check {

void ProgressLatch::Seen(int64_t processed, int64_t total) {
  std::lock_guard<std::mutex> l(mu_);
  processed_ = processed;
  total_ = total;
  cv_.notify_all();
}

void ProgressLatch::Ended() {
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  cv_.notify_all();
}

int64_t ProgressLatch::WaitForLast(const base::Context& ctx, std::chrono::milliseconds timeout) {
  base::Subscription wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (total_ < 0) {
    cv_.wait_for(l, timeout / 5, [&] { return total_ >= 0 || ended_ || ctx.Done(); });
    if (total_ < 0) return -1;
  }
  cv_.wait_for(l, timeout, [&] { return processed_ >= total_ || ended_ || ctx.Done(); });
  return total_;
}

}  // namespace quillfern::check
