/*
 * A worker thread owned by the trimmer sleeps on a condition variable until a trim is pending and
 * no Busy is held, then sleeps again until due_ has passed. Request and the end of a Busy push
 * due_ forward and wake it to look again. The flags, the count and due_ are guarded by mu_.
 */
#include "provider/server/memory_trimmer.h"

#include <malloc.h>

namespace provider::server {

void LimitMallocArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void FixMallocThresholds() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

MemoryTrimmer::MemoryTrimmer(std::function<void()> trim, std::chrono::milliseconds quiet)
    : trim_(trim ? std::move(trim) : [] { malloc_trim(0); }), quiet_(quiet) {
  thread_ = std::thread([this] { run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a trim that is already running.
  thread_.join();
}

void MemoryTrimmer::Request() {
  {
    base::MutexLock lock(mu_);
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  cv_.notify_all();
}

MemoryTrimmer::Busy::Busy(MemoryTrimmer* t) : t_(t) {
  base::MutexLock lock(t_->mu_);
  ++t_->busy_;
}

MemoryTrimmer::Busy::~Busy() {
  {
    base::MutexLock lock(t_->mu_);
    --t_->busy_;
    t_->due_ = std::chrono::steady_clock::now() + t_->quiet_;
  }
  t_->cv_.notify_all();
}

void MemoryTrimmer::run() {
  base::UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stop_ || (pending_ && busy_ == 0); });
    if (stop_) return;
    // A later request or the end of a busy call moves the time on: wait
    // until a quiet time has passed, and look again.
    if (std::chrono::steady_clock::now() < due_) {
      cv_.wait_until(lock.native(), due_);
      continue;
    }
    pending_ = false;
    // Unlocked, so Request and Busy don't block behind the trim. Clearing pending_ beforehand
    // means a request made meanwhile gets its own trim.
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace provider::server
