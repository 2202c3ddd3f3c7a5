// UpdateQueue: the symbol-cache updates of one client waiting or running: the
// bounded queue of file URIs, the workers that take them, the count of updates
// outstanding, and the backlog of a Prepare whose caller gave up. It knows
// nothing of what an update does: a worker hands each URI it takes to the work
// function given to Start and counts the update done once that returns.
//
// Counting: every URI in the queue or the backlog, and every update running,
// is counted once in the wait group, so Wait returns only when none is left.
// The owner may count ahead of queuing (Add, Done): Prepare counts its files
// before it queues them, a file change is counted before its cache entry goes
// stale, so an evaluation that starts in between waits for them.
//
// Some work must not overlap any update (closing the documents a Prepare left
// open: an update may be asking about one). whenIdle runs it as one step with
// the check that no update is counted: a count added meanwhile waits for the
// step to end, so an update is either seen by the check or starts after it.
//
// Owned by LSPServiceClientBase, which builds it with the client's context and
// stops it (after cancelling that context) before it ends the connection.
// Threads: every operation may run on any thread; Start and Stop run once
// each. backlogMutex_ guards backlog_ and backlogClosed_ and is held alone
// (only the wait group's own lock is taken under it). idleMutex_ is held for
// a whenIdle step and for each count added; the step's own locks and the
// wait group's are taken under it, and it is never taken under another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/wait_group.h"

namespace base_service_client {

class UpdateQueue {
 public:
  // What a worker does with one URI; runs on a worker thread.
  using Work = std::function<void(const std::string& uri)>;

  // ctx is the client's: once it ends, nothing more is queued or taken.
  UpdateQueue(base::Context ctx, base::Logger log, size_t capacity);
  ~UpdateQueue();
  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  // Starts that many worker threads, each running work on the URIs it
  // takes, the backlog's before the queue's.
  void Start(int workers, Work work);

  // Counts one update and queues uri, waiting while the queue is full; false
  // (and nothing counted) once the client's context ended.
  bool queueSymbolCacheUpdate(const std::string& uri);
  // Queues a URI whose update is already counted; false (count taken back)
  // once the client's context ended.
  bool queueCountedUpdate(const std::string& uri);
  // Queues a counted URI, waiting while the queue is full, until ctx ends
  // (its error then; the count stays with the caller).
  base::Error Put(const base::Context& ctx, const std::string& uri);
  // Moves counted uris into the backlog, which the workers take before the
  // queue: they are indexed all the same and every wait covers them. False
  // when the queue is stopping, in which case nothing was moved and the
  // counts stay with the caller.
  bool addToBacklog(std::vector<std::string> uris);

  // Counts n updates ahead of queuing them (n < 0 takes counts back). A
  // count added while a whenIdle step runs waits for the step to end.
  void Add(int64_t n);
  // Runs step, and returns true, only when no update is counted; no update is
  // counted until step returns. False, without running step, otherwise.
  bool whenIdle(const std::function<void()>& step);
  // Ends one counted update that was never queued.
  void Done() { waitGroup_.Done(); }
  // Blocks until no update is queued or running.
  void Wait() { waitGroup_.Wait(); }
  // The same, or until ctx ends; true when no update is outstanding.
  bool Wait(const base::Context& ctx) { return waitGroup_.Wait(ctx); }
  // Updates counted and not yet ended.
  int64_t outstanding() const { return waitGroup_.Count(); }

  // Closes the queue, joins the workers, drops every URI still queued or in
  // the backlog and waits for the count to reach zero. The client's context
  // should have ended first, so that no update runs on. Idempotent.
  void Stop();

 private:
  void worker();
  // Drops (and uncounts) whatever is left in the queue.
  void drainPendingSymbolCacheUpdates();
  std::optional<std::string> takeBacklog();
  // Refuses further backlog and drops what is in it.
  void closeBacklog();

  const base::Context ctx_;
  const base::Logger log_;
  Work work_;
  base::BoundedQueue<std::string> symbolCacheUpdateChan_;
  base::WaitGroup waitGroup_;
  std::vector<std::thread> workers_;
  std::once_flag stopOnce_;

  // Orders the counts added with the steps of whenIdle.
  base::Mutex idleMutex_;

  // Files of a Prepare whose caller gave up before they were queued; Stop
  // closes the backlog and drops what is left.
  base::Mutex backlogMutex_;
  std::deque<std::string> backlog_ GUARDED_BY(backlogMutex_);
  bool backlogClosed_ GUARDED_BY(backlogMutex_) = false;
};

}  // namespace base_service_client
