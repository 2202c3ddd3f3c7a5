#include "provider/server/call_watcher.h"

#include <chrono>
#include <vector>

#include "base/mutex.h"

namespace provider::server {
namespace {
// Short enough that a cancelled stream ends at once as far as a person or an
// engine can tell, long enough to cost nothing: each look wakes this thread,
// and on a virtual machine a wake-up costs a few hundred microseconds of CPU
// (at 20 ms, an eighth of the program's own CPU during a Prepare).
constexpr auto kPollInterval = std::chrono::milliseconds(100);
}  // namespace

CallWatcher::~CallWatcher() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CallWatcher::Scope::~Scope() {
  owner_->unwatch(id_);
  if (cancel_) cancel_();  // release the context's resources (and its deadline timer)
}

base::CancelFunc CallWatcher::Scope::Keep() {
  bool still_watched = owner_->unwatch(id_);
  if (!still_watched || ctx_.Done()) return nullptr;  // the destructor still cancels
  base::CancelFunc kept = std::move(cancel_);
  cancel_ = nullptr;
  return kept;
}

std::unique_ptr<CallWatcher::Scope> CallWatcher::Watch(grpc::ServerContext* call) {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel_deadline = [] {};
  auto deadline = call->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto [dctx, dcancel] = base::WithDeadline(
        ctx, base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(left));
    ctx = dctx;
    cancel_deadline = dcancel;
  }
  auto [cctx, cancel] = base::WithCancel(ctx);
  base::CancelFunc both = [cancel = cancel, cancel_deadline] {
    cancel();
    cancel_deadline();
  };
  return watch(call, cctx, cancel, both);
}

std::unique_ptr<CallWatcher::Scope> CallWatcher::WatchUntilKept(grpc::ServerContext* call,
                                                                const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  return watch(call, ctx, cancel, cancel);
}

std::unique_ptr<CallWatcher::Scope> CallWatcher::watch(grpc::ServerContext* call, base::Context ctx,
                                                       base::CancelFunc cancel,
                                                       base::CancelFunc release) {
  uint64_t id;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    calls_[id] = Entry{call, std::move(cancel), call->deadline()};
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
  return std::unique_ptr<Scope>(new Scope(this, id, std::move(ctx), std::move(release)));
}

bool CallWatcher::unwatch(uint64_t id) {
  base::MutexLock lock(mu_);
  return calls_.erase(id) != 0;
}

void CallWatcher::loop() {
  base::UniqueLock lock(mu_);
  while (!stopping_) {
    if (calls_.empty()) {
      cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopping_ || !calls_.empty(); });
      continue;
    }
    std::vector<base::CancelFunc> to_cancel;
    for (auto it = calls_.begin(); it != calls_.end();) {
      // The call object stays valid while its entry exists: its Scope removes
      // the entry under mu_ before the handler returns.
      if (it->second.call->IsCancelled() ||
          std::chrono::system_clock::now() >= it->second.deadline) {
        to_cancel.push_back(std::move(it->second.cancel));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    if (!to_cancel.empty()) {
      lock.unlock();
      for (auto& c : to_cancel) c();
      lock.lock();
      continue;
    }
    cv_.wait_for(lock.native(), kPollInterval, [&]() REQUIRES(mu_) { return stopping_; });
  }
}

}  // namespace provider::server
