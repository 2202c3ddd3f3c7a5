#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"

namespace base_service_client {

// ---------------------------------------------------------------------------
// The update of one file, run by the update queue's workers.

void LSPServiceClientBase::processSymbolCacheUpdate(const std::string& fileURI) {
  // Reported however the update ends; the queue counts it done afterwards.
  struct Finish {
    LSPServiceClientBase* c;
    ~Finish() { c->reportProgress(); }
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
