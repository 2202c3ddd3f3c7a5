// ChannelReporter: the reporter the server's progress stream reads.
//
// Reported events wait in a queue of 100 for a reader. Reporting never waits:
// when the queue is full the event is dropped, counted, and logged at verbosity
// 1 ("progress event dropped due to slow consumer"). When the context given at
// construction ends, the queue is closed; events already in it can still be
// read, later reports are dropped silently.
//
// Thread safety: every member may be called from any thread. Reports hold the
// read side of mu_ while they check closed_ and put; closing holds the write
// side, so no report ever puts into a closed queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "progress/progress.h"

namespace progress {

class ChannelReporter;

// An operation applied to a reporter under construction.
using ChannelReporterOption = std::function<void(ChannelReporter&)>;

// Sets the logger the drop records go to (by default nothing is written).
ChannelReporterOption WithLogger(base::Logger log);

class ChannelReporter : public Reporter {
 public:
  // Capacity of the event queue.
  static constexpr size_t kQueueCapacity = 100;

  ~ChannelReporter() override;
  ChannelReporter(const ChannelReporter&) = delete;
  ChannelReporter& operator=(const ChannelReporter&) = delete;

  // Normalises the event and queues it without waiting; drops and counts it
  // when the queue is full, drops it silently once the queue is closed.
  void Report(Event event) override;

  // Gives back an event taken with Next that could not be delivered (the
  // reader's stream went away): it goes in front of the queue, before every
  // later event, and wakes a waiting reader, so the next stream receives the
  // events in order. If the queue filled up meanwhile, its newest event is
  // dropped (and counted) to make room. Dropped silently once the queue is
  // closed.
  void HandBack(Event event);

  // The receiving end of the queue. Prefer Next for a reader that must stop
  // on cancellation.
  base::BoundedQueue<Event>& Events() { return *events_; }

  // Waits for the next event. Returns ctx's error as soon as ctx ends, without
  // taking an event (also when one is waiting: it stays for the next reader),
  // and base::QueueClosed() once the queue is closed and drained.
  base::Result<Event> Next(const base::Context& ctx);

  // Events dropped so far because the queue was full.
  uint64_t DroppedEvents() const { return droppedEvents_.load(); }

 private:
  friend std::shared_ptr<ChannelReporter> NewChannelReporter(
      const base::Context& ctx, std::vector<ChannelReporterOption> options);
  friend ChannelReporterOption WithLogger(base::Logger log);

  ChannelReporter();
  void close();

  std::shared_ptr<base::BoundedQueue<Event>> events_;
  base::SharedMutex mu_;  // orders reports against closing
  bool closed_ GUARDED_BY(mu_) = false;
  // Wakes readers in Next when an event is queued, the queue is closed, or the
  // reader's context ends. Lock order: waitMu_ before mu_.
  base::Mutex waitMu_ ACQUIRED_BEFORE(mu_);
  std::condition_variable waitCv_;
  std::atomic<uint64_t> droppedEvents_{0};
  base::Logger log_;
  // Closes the queue when the construction context ends. Declared last so it
  // is released (and any running close finished) before the rest goes.
  base::Subscription watcher_;
};

// A reporter whose queue is closed when ctx ends. The server passes a context
// that never ends.
std::shared_ptr<ChannelReporter> NewChannelReporter(
    const base::Context& ctx, std::vector<ChannelReporterOption> options = {});

}  // namespace progress
