#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"

namespace base_service_client {

// ---------------------------------------------------------------------------
// Update workers.

bool LSPServiceClientBase::queueSymbolCacheUpdate(const std::string& uri) {
  symbolCacheUpdateWaitGroup_.Add(1);
  return queueCountedUpdate(uri);
}

bool LSPServiceClientBase::queueCountedUpdate(const std::string& uri) {
  if (Ctx.Done() || !symbolCacheUpdateChan_ || symbolCacheUpdateChan_->Put(Ctx, uri)) {
    symbolCacheUpdateWaitGroup_.Done();
    return false;
  }
  return true;
}

std::optional<std::string> LSPServiceClientBase::takeBacklog() {
  std::lock_guard<std::mutex> lock(backlogMutex_);
  if (backlog_.empty()) return std::nullopt;
  std::string uri = std::move(backlog_.front());
  backlog_.pop_front();
  return uri;
}

bool LSPServiceClientBase::addToBacklog(std::vector<std::string> uris) {
  {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    if (backlogClosed_) return false;
    for (auto& u : uris) backlog_.push_back(std::move(u));
  }
  // Workers look at the backlog before each wait on the queue. Moving files
  // into the queue while it has room wakes idle workers; once it is full,
  // each worker comes back to the backlog after its current file.
  while (auto uri = takeBacklog()) {
    if (!symbolCacheUpdateChan_->TryPut(*uri)) {
      std::lock_guard<std::mutex> lock(backlogMutex_);
      if (backlogClosed_) {
        symbolCacheUpdateWaitGroup_.Done();  // Stop has drained already
      } else {
        backlog_.push_front(std::move(*uri));
      }
      break;
    }
  }
  return true;
}

void LSPServiceClientBase::symbolCacheUpdateHandler() {
  if (!symbolCacheUpdateChan_) return;
  while (!Ctx.Done()) {
    if (auto pending = takeBacklog()) {
      processSymbolCacheUpdate(*pending);
      continue;
    }
    auto uri = symbolCacheUpdateChan_->Take(Ctx);
    if (!uri.ok()) break;
    if (Ctx.Done()) {
      // Taken in the same instant as the cancellation: dropped, not processed.
      symbolCacheUpdateWaitGroup_.Done();
      Log.V(base::Verbosity::kDropped)
          .Info("dropping pending symbol cache update", "uri", uri.value);
      break;
    }
    processSymbolCacheUpdate(uri.value);
  }
  drainPendingSymbolCacheUpdates();
}

void LSPServiceClientBase::drainPendingSymbolCacheUpdates() {
  while (auto uri = symbolCacheUpdateChan_->TryTake()) {
    symbolCacheUpdateWaitGroup_.Done();
    Log.V(base::Verbosity::kDropped).Info("dropping pending symbol cache update", "uri", *uri);
  }
}

void LSPServiceClientBase::closeBacklog() {
  std::deque<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    backlogClosed_ = true;
    dropped.swap(backlog_);
  }
  for (const auto& uri : dropped) {
    symbolCacheUpdateWaitGroup_.Done();
    Log.V(base::Verbosity::kDropped).Info("dropping pending symbol cache update", "uri", uri);
  }
}

void LSPServiceClientBase::processSymbolCacheUpdate(const std::string& fileURI) {
  struct Finish {
    LSPServiceClientBase* c;
    ~Finish() {
      c->reportProgress();
      c->symbolCacheUpdateWaitGroup_.Done();
    }
  } finish{this};
  if (!symbolCache_ || fileURI.empty()) return;
  auto path = base::FileURIToPath(fileURI);
  if (!path.ok() || path.value.empty()) return;
  // Taken before the look-up: a file found gone or unusable drops what was
  // cached for it, unless a later change has already moved it on.
  const uint64_t gen = symbolCache_->Generation(fileURI);
  struct stat st;
  if (stat(path.value.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Log.V(base::Verbosity::kStep)
          .Info("skipping symbol cache update; file does not exist", "uri", fileURI);
    } else {
      Log.Error(base::Error::New("stat " + path.value + ": " + base::ErrnoText(errno)),
                "unable to stat file for symbol cache update", "uri", fileURI);
    }
    symbolCache_->RemoveAt(fileURI, gen);
    return;
  }
  // A link to a device, a FIFO or a directory named like a source file is
  // never read: it could block a worker for good or never end.
  if (!S_ISREG(st.st_mode)) {
    Log.V(base::Verbosity::kStep)
        .Info("skipping symbol cache update; not a regular file", "uri", fileURI);
    symbolCache_->RemoveAt(fileURI, gen);
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    Log.V(base::Verbosity::kStep)
        .Info("skipping symbol cache update; file too large", "uri", fileURI, "size",
              static_cast<uint64_t>(st.st_size), "limit", kMaxFileBytes);
    symbolCache_->RemoveAt(fileURI, gen);
    return;
  }
  populateDocumentSymbolCache(Ctx, {fileURI});
}

}  // namespace base_service_client
