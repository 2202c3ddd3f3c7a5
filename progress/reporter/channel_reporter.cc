#include "progress/reporter/channel_reporter.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace progress {

ChannelReporterOption WithLogger(base::Logger log) {
  return [log = std::move(log)](ChannelReporter& r) { r.log_ = log; };
}

ChannelReporter::ChannelReporter()
    : events_(std::make_shared<base::BoundedQueue<Event>>(kQueueCapacity)) {}

// Releasing the watcher first waits for a close that may be running right now.
ChannelReporter::~ChannelReporter() { watcher_.Reset(); }

std::shared_ptr<ChannelReporter> NewChannelReporter(const base::Context& ctx,
                                                    std::vector<ChannelReporterOption> options) {
  std::shared_ptr<ChannelReporter> r(new ChannelReporter());
  for (const auto& opt : options) {
    if (opt) opt(*r);
  }
  ChannelReporter* raw = r.get();
  r->watcher_ = ctx.OnDone([raw] { raw->close(); });
  return r;
}

void ChannelReporter::close() {
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    events_->Close();
    closed_ = true;
  }
  base::MutexLock lock(waitMu_);
  waitCv_.notify_all();
}

void ChannelReporter::Report(Event event) {
  event.Normalize();
  {
    base::ReaderLock lock(mu_);
    if (closed_) return;
    if (!events_->TryPut(event)) {
      const uint64_t total = droppedEvents_.fetch_add(1) + 1;
      log_.V(base::Verbosity::kDebug)
          .Info("progress event dropped due to slow consumer", "stage", event.Stage, "message",
                event.Message, "total_dropped", total);
      return;
    }
  }
  base::MutexLock lock(waitMu_);
  waitCv_.notify_all();
}

void ChannelReporter::HandBack(Event event) {
  // Readers take events under waitMu_ and reports put them under mu_; holding
  // both, the queue is rebuilt with the handed-back event first, untouched by
  // anyone else. When a report filled the queue meanwhile, the newest event
  // gives way (counted as dropped): the oldest undelivered one goes first.
  base::MutexLock wait_lock(waitMu_);
  {
    base::WriterLock lock(mu_);
    if (closed_) return;
    std::vector<Event> rest;
    while (std::optional<Event> e = events_->TryTake()) rest.push_back(std::move(*e));
    events_->TryPut(std::move(event));
    for (Event& e : rest) {
      if (!events_->TryPut(std::move(e))) droppedEvents_.fetch_add(1);
    }
  }
  waitCv_.notify_all();
}

base::Result<Event> ChannelReporter::Next(const base::Context& ctx) {
  base::Subscription sub = ctx.OnDone([this] {
    base::MutexLock lock(waitMu_);
    waitCv_.notify_all();
  });
  base::UniqueLock lock(waitMu_);
  for (;;) {
    // Cancellation wins over a waiting event: a cancelled reader leaves the
    // event for the next one.
    if (ctx.Done()) return ctx.Err();
    if (std::optional<Event> e = events_->TryTake()) return std::move(*e);
    {
      base::ReaderLock closedLock(mu_);
      if (closed_) {
        // Closed after our TryTake: anything put before closing is still there.
        if (std::optional<Event> e = events_->TryTake()) return std::move(*e);
        return base::QueueClosed();
      }
    }
    waitCv_.wait(lock.native());
  }
}

}  // namespace progress
