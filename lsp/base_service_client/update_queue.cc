#include "lsp/base_service_client/update_queue.h"

#include <utility>

namespace base_service_client {

UpdateQueue::UpdateQueue(base::Context ctx, base::Logger log, size_t capacity)
    : ctx_(std::move(ctx)), log_(std::move(log)), symbolCacheUpdateChan_(capacity) {}

UpdateQueue::~UpdateQueue() { Stop(); }

void UpdateQueue::Start(int workers, Work work) {
  work_ = std::move(work);
  log_.V(base::Verbosity::kConnection).Info("starting update workers", "count", workers);
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { worker(); });
}

void UpdateQueue::Add(int64_t n) {
  if (n <= 0) {
    waitGroup_.Add(n);  // an update ending, or counts taken back: nothing starts
    return;
  }
  if (!idleMutex_.try_lock()) {
    log_.V(base::Verbosity::kStep).Info("update waits for a step that needs the client idle");
    idleMutex_.lock();
  }
  waitGroup_.Add(n);
  idleMutex_.unlock();
}

bool UpdateQueue::whenIdle(const std::function<void()>& step) {
  base::MutexLock lock(idleMutex_);
  if (waitGroup_.Count() > 0) return false;
  step();
  return true;
}

bool UpdateQueue::queueSymbolCacheUpdate(const std::string& uri) {
  Add(1);
  return queueCountedUpdate(uri);
}

bool UpdateQueue::queueCountedUpdate(const std::string& uri) {
  if (ctx_.Done() || symbolCacheUpdateChan_.Put(ctx_, uri)) {
    waitGroup_.Done();
    return false;
  }
  return true;
}

base::Error UpdateQueue::Put(const base::Context& ctx, const std::string& uri) {
  return symbolCacheUpdateChan_.Put(ctx, uri);
}

std::optional<std::string> UpdateQueue::takeBacklog() {
  base::MutexLock lock(backlogMutex_);
  if (backlog_.empty()) return std::nullopt;
  std::string uri = std::move(backlog_.front());
  backlog_.pop_front();
  return uri;
}

bool UpdateQueue::addToBacklog(std::vector<std::string> uris) {
  {
    base::MutexLock lock(backlogMutex_);
    if (backlogClosed_) return false;
    for (auto& u : uris) backlog_.push_back(std::move(u));
  }
  // Workers look at the backlog before each wait on the queue. Moving files
  // into the queue while it has room wakes idle workers; once it is full,
  // each worker comes back to the backlog after its current file.
  while (auto uri = takeBacklog()) {
    if (!symbolCacheUpdateChan_.TryPut(*uri)) {
      base::MutexLock lock(backlogMutex_);
      if (backlogClosed_) {
        waitGroup_.Done();  // Stop has drained already
      } else {
        backlog_.push_front(std::move(*uri));
      }
      break;
    }
  }
  return true;
}

void UpdateQueue::worker() {
  // Counted done once the work has returned, however it ended.
  auto run = [this](const std::string& uri) {
    struct Finish {
      base::WaitGroup& wg;
      ~Finish() { wg.Done(); }
    } finish{waitGroup_};
    work_(uri);
  };
  while (!ctx_.Done()) {
    if (auto pending = takeBacklog()) {
      run(*pending);
      continue;
    }
    auto uri = symbolCacheUpdateChan_.Take(ctx_);
    if (!uri.ok()) break;
    if (ctx_.Done()) {
      // Taken in the same instant as the cancellation: dropped, not processed.
      waitGroup_.Done();
      log_.V(base::Verbosity::kDropped)
          .Info("dropping pending symbol cache update", "uri", uri.value);
      break;
    }
    run(uri.value);
  }
  drainPendingSymbolCacheUpdates();
}

void UpdateQueue::drainPendingSymbolCacheUpdates() {
  while (auto uri = symbolCacheUpdateChan_.TryTake()) {
    waitGroup_.Done();
    log_.V(base::Verbosity::kDropped).Info("dropping pending symbol cache update", "uri", *uri);
  }
}

void UpdateQueue::closeBacklog() {
  std::deque<std::string> dropped;
  {
    base::MutexLock lock(backlogMutex_);
    backlogClosed_ = true;
    dropped.swap(backlog_);
  }
  for (const auto& uri : dropped) {
    waitGroup_.Done();
    log_.V(base::Verbosity::kDropped).Info("dropping pending symbol cache update", "uri", uri);
  }
}

void UpdateQueue::Stop() {
  std::call_once(stopOnce_, [this] {
    // After the close no producer can add a URI, so the drains below leave
    // the queue empty for good and the count can reach zero.
    symbolCacheUpdateChan_.Close();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    drainPendingSymbolCacheUpdates();
    closeBacklog();
    waitGroup_.Wait();
  });
}

}  // namespace base_service_client
