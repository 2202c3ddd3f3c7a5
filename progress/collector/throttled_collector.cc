/*
 * Thins out a client's progress events before they reach the queue the hub reads. Report fills in
 * the stage, decides under the lock whether the event passes, and then offers it to the queue
 * without waiting.
 */
#include "progress/collector/throttled_collector.h"

#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "base/random.h"

namespace progress {

ThrottledCollector::ThrottledCollector(Stage stage_name)
    : stageName_(std::move(stage_name)),
      now_([] { return Clock::now(); }),
      streamChan_(std::make_shared<base::BoundedQueue<Event>>(kQueueCapacity)),
      id_(base::RandomNonNegativeInt64()) {}

// The constructor is private, so make_shared cannot reach it.
std::shared_ptr<ThrottledCollector> NewThrottledCollector(Stage stage_name) {
  return std::shared_ptr<ThrottledCollector>(new ThrottledCollector(std::move(stage_name)));
}

void ThrottledCollector::Report(Event event) {
  if (event.Stage.empty()) event.Stage = stageName_;
  base::MutexLock lock(reportMutex_);
  const Clock::time_point now = now_();
  const bool first = event.Current == 1 || lastReported_ == 0;
  const bool last = event.Total > 0 && event.Current == event.Total;
  // Before anything passed the elapsed time counts as unbounded.
  const bool due = !anyPassed_ || now - lastReportTime_ >= throttleInterval_;
  // With reports at 0, 100 and 500 ms carrying Current 1, 2 and 3 of 9, the first and third pass.
  if (!(first || last || due)) return;
  anyPassed_ = true;
  lastReportTime_ = now;
  lastReported_ = event.Current;
  // Full or closed: dropped without notice; reporting never waits.
  streamChan_->TryPut(std::move(event));
}

}  // namespace progress
