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
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryTrimmer::Request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  cv_.notify_all();
}

void MemoryTrimmer::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || pending_; });
    if (stop_) return;
    // A later request moves the time on: wait until a quiet time has passed.
    while (!stop_ && std::chrono::steady_clock::now() < due_) {
      cv_.wait_until(lock, due_);
    }
    if (stop_) return;
    pending_ = false;
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace provider::server
