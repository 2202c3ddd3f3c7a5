// ThrottledCollector: the collector each analysis client reports into.
//
// It passes at most one event per throttle interval (500 ms), except that first
// events (Current 1, or while the last passed event had Current 0) and last
// events (Current == Total > 0) always pass. Passed events go into a queue of
// 100 without waiting; when it is full they are dropped silently. Reporting
// therefore never makes a file worker wait.
//
// Thread safety: Report may be called from many threads at once; the
// pass-or-drop decision and the put are one step under reportMutex_, so
// concurrent reports are throttled against one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/queue.h"
#include "progress/progress.h"

namespace progress {

class ThrottledCollector : public Collector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultThrottleInterval = std::chrono::milliseconds(500);
  static constexpr size_t kQueueCapacity = 100;

  // Gives an event without a stage the collector's stage, then passes or
  // drops it as described above.
  void Report(Event event) override;
  std::shared_ptr<base::BoundedQueue<Event>> CollectChannel() override { return streamChan_; }
  int64_t ID() const override { return id_; }

  // Replaces the clock used for throttling (tests use a manual clock).
  // Call before the collector is shared with other threads.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  friend std::shared_ptr<ThrottledCollector> NewThrottledCollector(Stage stage_name);
  explicit ThrottledCollector(Stage stage_name);

  const Stage stageName_;
  const Clock::duration throttleInterval_ = kDefaultThrottleInterval;
  std::function<Clock::time_point()> now_;

  base::Mutex reportMutex_;  // guards the fields below and orders the puts
  // lastReportTime_ is meaningful only once one passed.
  bool anyPassed_ GUARDED_BY(reportMutex_) = false;
  Clock::time_point lastReportTime_ GUARDED_BY(reportMutex_){};
  int64_t lastReported_ GUARDED_BY(reportMutex_) = 0;

  const std::shared_ptr<base::BoundedQueue<Event>> streamChan_;
  const int64_t id_;
};

// A collector for the stage, with a 500 ms throttle, a queue of 100 and a
// non-negative ID drawn from the process-wide pseudo-random generator.
std::shared_ptr<ThrottledCollector> NewThrottledCollector(Stage stage_name);

}  // namespace progress
