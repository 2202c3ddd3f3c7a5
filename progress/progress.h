// Progress reporting: events, the Reporter and Collector interfaces, and the
// process-wide hub that carries events from collectors to reporters.
//
// The path of an event: an analysis client calls Report on its collector, which
// never waits; the hub's forwarding task for that collector hands the event to
// the hub's intake point; the fan-out task puts it into every reporter's queue
// (one slot each, in reporter order); each reporter's worker normalises it and
// calls the reporter's Report. Waiting happens only between the hub's own
// threads, never in the reporting client.
//
// Ownership: the hub owns all of its threads. They end when the context given
// with WithContext ends, when the hub is stopped (Stop, or its destructor), or,
// for one collector's forwarding thread, when that collector is unsubscribed.
// Subscribe keeps a shared reference to the collector until it is unsubscribed
// or the hub stops, so a collector may be released by its client at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"

namespace progress {

// The phase an event belongs to.
using Stage = std::string;
// The one stage in use: an analysis client preparing its symbol cache.
inline constexpr std::string_view StageProviderPrepare = "provider_prepare";

// One progress report.
struct Event {
  // When the event happened; the zero time point (the clock's epoch) means "not
  // yet set" and is filled in by Normalize.
  std::chrono::system_clock::time_point Timestamp{};
  progress::Stage Stage;
  // Human-readable text, e.g. "Preparing nodejs provider".
  std::string Message;
  // Items done so far.
  int64_t Current = 0;
  // Items in all; 0 when unknown.
  int64_t Total = 0;
  // Share done, 0 to 100.
  double Percent = 0;
  // Further values; "providerName" holds the name of the reporting provider.
  std::map<std::string, nlohmann::json> Metadata;

  // Fills in a zero timestamp with the current time and, when Percent is
  // exactly 0 and Total is positive, sets Percent to Current / Total * 100.
  void Normalize();
};

// JSON form (keys "timestamp" as RFC 3339 text, "stage", and "message",
// "current", "total", "percent", "metadata" left out when empty). Events are
// not sent as JSON by this system; the form is for logs and tests.
void to_json(nlohmann::json& j, const Event& e);

// Receives normalised events from a hub's worker thread. Report must not block
// for long: it holds up every other reporter of the hub.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(Event event) = 0;
};

// A Reporter that does nothing; stands in when a hub has no reporter.
class NoopReporter : public Reporter {
 public:
  void Report(Event) override {}
};

// The source side of the hub: a client reports into it, the hub reads its queue.
class Collector {
 public:
  virtual ~Collector() = default;
  // Offers an event; never waits.
  virtual void Report(Event event) = 0;
  // The queue the hub reads events from. Shared so that the hub's forwarding
  // thread can hold it independently of the collector object.
  virtual std::shared_ptr<base::BoundedQueue<Event>> CollectChannel() = 0;
  // Identifies the collector within a hub.
  virtual int64_t ID() const = 0;
};

class Progress;

// An operation applied to a hub under construction.
using ProgressOption = std::function<void(Progress&)>;

// Appends the given reporters to the hub's list.
ProgressOption WithReporters(std::vector<std::shared_ptr<Reporter>> reporters);
// Ends the hub's threads when ctx ends (by default the hub lives until stopped).
ProgressOption WithContext(base::Context ctx);
// Collectors to subscribe at construction.
ProgressOption WithCollectors(std::vector<std::shared_ptr<Collector>> collectors);

// The hub. Construct it with New; it is neither copyable nor movable, and is
// safe to use from any thread.
class Progress {
 public:
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts forwarding the collector's events into the hub. Subscribing a
  // collector whose ID is already subscribed replaces (and ends) the earlier
  // subscription, so one ID never has two forwarding threads.
  void Subscribe(std::shared_ptr<Collector> collector);

  // Ends the forwarding of the collector with this collector's ID and waits for
  // its forwarding thread to finish; events still in the collector's queue stay
  // there. Unknown IDs are ignored. Must not be called from a reporter's Report.
  void Unsubscribe(const Collector& collector);
  void Unsubscribe(int64_t collector_id);

  // Ends every thread of the hub and waits for them. Later events are not
  // carried; later Subscribe calls start nothing. Idempotent; the destructor
  // calls it. Must not be called from a reporter's Report.
  void Stop();

  // Number of live subscriptions (for tests and diagnostics).
  size_t SubscriptionCount() const;

 private:
  friend base::Result<std::shared_ptr<Progress>> New(std::vector<ProgressOption> options);
  friend ProgressOption WithReporters(std::vector<std::shared_ptr<Reporter>> reporters);
  friend ProgressOption WithContext(base::Context ctx);
  friend ProgressOption WithCollectors(std::vector<std::shared_ptr<Collector>> collectors);

  Progress();
  void start();
  void fanOut();
  void runReporter(size_t index);
  void forward(base::Context ctx, std::shared_ptr<Collector> collector);

  // Rendezvous intake: a put returns once the fan-out thread has taken the event.
  class Intake;

  struct Subscription {
    base::CancelFunc cancel;
    std::thread thread;
  };

  base::Context parentCtx_;  // as given by WithContext
  base::Context ctx_;        // parentCtx_ plus Stop
  base::CancelFunc cancel_;
  std::vector<std::shared_ptr<Reporter>> reporters_;  // fixed after construction
  std::vector<std::unique_ptr<base::BoundedQueue<Event>>> reporterChannels_;  // capacity 1 each
  std::vector<std::shared_ptr<Collector>> collectors_;  // subscribed at construction
  std::unique_ptr<Intake> collectorChan_;

  std::vector<std::thread> threads_;  // fan-out and reporter workers; joined by Stop
  base::Mutex stopMutex_;             // serialises Stop
  bool stopped_ GUARDED_BY(subscribeMutex_) = false;

  // Guards collectorCancelMap_ and stopped_. Never held while joining.
  mutable base::Mutex subscribeMutex_;
  std::map<int64_t, std::unique_ptr<Subscription>> collectorCancelMap_ GUARDED_BY(subscribeMutex_);
};

// Builds a hub: applies the options in order, adds a NoopReporter when no
// reporter was given, starts one worker per reporter and the fan-out thread,
// and subscribes the collectors given at construction. Never fails; the error
// is always nil.
base::Result<std::shared_ptr<Progress>> New(std::vector<ProgressOption> options = {});

}  // namespace progress
