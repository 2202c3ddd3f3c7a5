#include "progress/collector/throttled_collector.h"

#include <mutex>
#include <random>
#include <utility>

namespace progress {

namespace {

// The process-wide generator of collector IDs, seeded unpredictably once.
int64_t randomID() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(
                          std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int64_t>(gen() >> 1);
}

}  // namespace

ThrottledCollector::ThrottledCollector(Stage stage_name)
    : stageName_(std::move(stage_name)),
      now_([] { return Clock::now(); }),
      streamChan_(std::make_shared<base::BoundedQueue<Event>>(kQueueCapacity)),
      id_(randomID()) {}

std::shared_ptr<ThrottledCollector> NewThrottledCollector(Stage stage_name) {
  return std::shared_ptr<ThrottledCollector>(new ThrottledCollector(std::move(stage_name)));
}

void ThrottledCollector::Report(Event event) {
  if (event.Stage.empty()) event.Stage = stageName_;
  std::lock_guard<std::mutex> lock(reportMutex_);
  const Clock::time_point now = now_();
  const bool first = event.Current == 1 || lastReported_ == 0;
  const bool last = event.Total > 0 && event.Current == event.Total;
  // Before anything passed the elapsed time counts as unbounded.
  const bool due = !anyPassed_ || now - lastReportTime_ >= throttleInterval_;
  if (!(first || last || due)) return;
  anyPassed_ = true;
  lastReportTime_ = now;
  lastReported_ = event.Current;
  // Full or closed: dropped without notice; reporting never waits.
  streamChan_->TryPut(std::move(event));
}

}  // namespace progress
