#include "lsp/base_service_client/base_service_client.h"

namespace base_service_client {

// ---------------------------------------------------------------------------
// Prepare, file changes, progress, dependencies.

void LSPServiceClientBase::reportProgress() {
  int32_t current = filesProcessed_.fetch_add(1) + 1;
  int32_t total = totalFilesToProcess_.load();
  if (!throttledReporter_) return;
  progress::Event ev;
  ev.Stage = progress::Stage(progress::StageProviderPrepare);
  ev.Message = "Preparing " + BaseConfig.LspServerName + " provider";
  ev.Current = current;
  ev.Total = total;
  ev.Percent = 0;
  ev.Metadata["providerName"] = BaseConfig.LspServerName;
  throttledReporter_->Report(std::move(ev));
}

base::Error LSPServiceClientBase::Prepare(
    const base::Context&, const std::vector<provider::ConditionsByCap>& conditions) {
  if (base::Error err = Failed()) return err;
  {
    std::unique_lock<std::shared_mutex> lock(allConditionsMutex_);
    allConditions_ = conditions;
  }
  std::vector<std::string> uris = symbolSearchHelper_
                                      ? symbolSearchHelper_->GetDocumentUris(conditions)
                                      : std::vector<std::string>{};
  if (Ctx.Done()) return Ctx.Err();
  totalFilesToProcess_ = static_cast<int32_t>(uris.size());
  symbolCacheUpdateWaitGroup_.Add(static_cast<int64_t>(uris.size()));
  for (size_t i = 0; i < uris.size(); ++i) {
    if (Ctx.Done() || symbolCacheUpdateChan_->Put(Ctx, uris[i])) {
      symbolCacheUpdateWaitGroup_.Add(-static_cast<int64_t>(uris.size() - i));
      return {};
    }
  }
  symbolCacheUpdateWaitGroup_.Wait();
  // Updates whose server went away were logged and skipped one by one; the
  // Prepare as a whole did not succeed.
  if (base::Error err = Failed()) return err;
  if (progressStreamActive_) Log.V(5).Info("progress stream closed after Prepare completed");
  return {};
}

base::Error LSPServiceClientBase::NotifyFileChanges(
    const base::Context& ctx, const std::vector<provider::FileChange>& changes) {
  if (!symbolCache_) return {};
  for (const auto& change : changes) {
    if (change.Path.empty()) continue;
    auto uri = toURI(change.Path);
    if (!uri.ok()) {
      Log.Error(uri.err, "unable to parse file change path", "path", change.Path);
      continue;
    }
    if (base::Error err = didClose(ctx, uri.value)) {
      Log.Error(err, "didClose request failed", "uri", uri.value);
    }
    symbolCache_->Invalidate(uri.value);
    queueSymbolCacheUpdate(uri.value);
  }
  return {};
}

}  // namespace base_service_client
