#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"

namespace base_service_client {

// ---------------------------------------------------------------------------
// Update workers.

bool LSPServiceClientBase::queueSymbolCacheUpdate(const std::string& uri) {
  symbolCacheUpdateWaitGroup_.Add(1);
  if (Ctx.Done() || !symbolCacheUpdateChan_ || symbolCacheUpdateChan_->Put(Ctx, uri)) {
    symbolCacheUpdateWaitGroup_.Done();
    return false;
  }
  return true;
}

void LSPServiceClientBase::symbolCacheUpdateHandler() {
  if (!symbolCacheUpdateChan_) return;
  while (!Ctx.Done()) {
    auto uri = symbolCacheUpdateChan_->Take(Ctx);
    if (!uri.ok()) break;
    if (Ctx.Done()) {
      // Taken in the same instant as the cancellation: dropped, not processed.
      symbolCacheUpdateWaitGroup_.Done();
      Log.V(6).Info("dropping pending symbol cache update", "uri", uri.value);
      break;
    }
    processSymbolCacheUpdate(uri.value);
  }
  drainPendingSymbolCacheUpdates();
}

void LSPServiceClientBase::drainPendingSymbolCacheUpdates() {
  while (auto uri = symbolCacheUpdateChan_->TryTake()) {
    symbolCacheUpdateWaitGroup_.Done();
    Log.V(6).Info("dropping pending symbol cache update", "uri", *uri);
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
  struct stat st;
  if (stat(path.value.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Log.V(5).Info("skipping symbol cache update; file does not exist", "uri", fileURI);
    } else {
      Log.Error(base::Error::New("stat " + path.value + ": " + strerror(errno)),
                "unable to stat file for symbol cache update", "uri", fileURI);
    }
    return;
  }
  populateDocumentSymbolCache(Ctx, {fileURI});
}

}  // namespace base_service_client
