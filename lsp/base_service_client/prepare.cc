#include <algorithm>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"

namespace base_service_client {
namespace {

// Files opened ahead of their discovery at a time. A document that is opened
// while the server answers requests about others makes the server check its
// open documents again; opening a batch before its first request, and keeping
// it open until Prepare ends, lets the checker's work carry over from one
// request to the next. Batches let the workers start before a large project
// is opened whole; only their boundaries interleave opens with requests.
constexpr size_t kOpenAheadFiles = 256;

}  // namespace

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

void LSPServiceClientBase::openAhead(const base::Context& ctx, const std::vector<std::string>& uris,
                                     size_t from, size_t to) {
  const std::shared_ptr<const LineMatcher> matcher = lineMatcherSnapshot();
  size_t opened = 0;
  for (size_t i = from; i < to && !ctx.Done(); ++i) {
    const std::string& uri = uris[i];
    if (symbolCache_->GetWorkspaceSymbols(uri).second) continue;  // discovery skips it
    const uint64_t gen = symbolCache_->Generation(uri);
    // Unreadable files are left to discovery, which says why.
    auto content = ReadURI(uri);
    if (!content.ok()) continue;
    // Text that names none of the rule set's symbols is never asked about.
    if (matcher && !matcher->MayMatch(content.value)) continue;
    // Sent under the client's context: a caller giving up stops the batch,
    // never a notification half-way.
    if (base::Error err = didOpen(Ctx, uri, content.value, gen)) {
      if (!err.Is(ErrStaleDocument())) Log.Error(err, "didOpen request failed", "uri", uri);
      continue;
    }
    ++opened;
  }
  Log.V(base::Verbosity::kFileDetail)
      .Info("opened documents ahead of discovery", "files", static_cast<int64_t>(to - from),
            "opened", static_cast<int64_t>(opened));
}

void LSPServiceClientBase::closeOpenedDocuments() {
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    open.assign(openedFiles_.begin(), openedFiles_.end());
  }
  for (const std::string& uri : open) {
    if (base::Error err = didClose(Ctx, uri)) {
      if (Ctx.Done()) return;
      Log.Error(err, "didClose request failed", "uri", uri);
    }
  }
}

// What a Prepare cut short answers: a caller that gives up (ctx ends) gets
// ctx's error. A Stop while files are still being queued ends the Prepare with
// success (nil): the client and its cache are gone, so the answer promises
// nothing; a Stop before the file list was made gives the client's context
// error instead.
base::Error LSPServiceClientBase::Prepare(
    const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) {
  if (base::Error err = Failed()) return err;
  // Counted as one outstanding update until the files are counted: an
  // evaluation that arrives while the conditions are stored and the files
  // listed waits for them, instead of reading a cache Prepare is about to
  // fill (an engine may give up on Prepare and evaluate while the call is
  // still running here).
  symbolCacheUpdateWaitGroup_.Add(1);
  struct Announced {
    base::WaitGroup& wg;
    bool held = true;
    void Release() {
      if (held) wg.Done();
      held = false;
    }
    ~Announced() { Release(); }
  } announced{symbolCacheUpdateWaitGroup_};
  std::shared_ptr<const LineMatcher> matcher =
      symbolSearchHelper_ ? symbolSearchHelper_->CompileLineMatcher(conditions) : nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(allConditionsMutex_);
    allConditions_ = conditions;
    lineMatcher_ = std::move(matcher);
  }
  base::Result<std::vector<std::string>> listed =
      symbolSearchHelper_ ? symbolSearchHelper_->GetDocumentUris(conditions)
                          : base::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!listed.ok()) return listed.err;
  const std::vector<std::string>& uris = listed.value;
  if (Ctx.Done()) return Ctx.Err();
  totalFilesToProcess_ = static_cast<int32_t>(uris.size());
  symbolCacheUpdateWaitGroup_.Add(static_cast<int64_t>(uris.size()));
  announced.Release();
  // Queuing waits while the workers are busy: it ends with the client, and
  // with the caller, who may give up on a long Prepare. The caller's files
  // are indexed all the same: what was not queued goes to the backlog.
  auto [queueCtx, stopQueuing] = base::WithCancel(Ctx);
  base::Subscription callerGone = ctx.OnDone(stopQueuing);
  for (size_t i = 0; i < uris.size(); ++i) {
    if (i % kOpenAheadFiles == 0) {
      openAhead(queueCtx, uris, i, std::min(uris.size(), i + kOpenAheadFiles));
    }
    if (queueCtx.Done() || symbolCacheUpdateChan_->Put(queueCtx, uris[i])) {
      callerGone.Reset();
      stopQueuing();
      const int64_t left = static_cast<int64_t>(uris.size() - i);
      if (Ctx.Done() ||
          !addToBacklog({uris.begin() + static_cast<std::ptrdiff_t>(i), uris.end()})) {
        symbolCacheUpdateWaitGroup_.Add(-left);  // the client is stopping
        return base::Error();
      }
      Log.V(base::Verbosity::kStep)
          .Info("Prepare abandoned by its caller; its files are still indexed", "queued",
                static_cast<int64_t>(i), "left", left);
      return ctx.Err();
    }
  }
  callerGone.Reset();
  stopQueuing();
  if (!symbolCacheUpdateWaitGroup_.Wait(ctx)) return ctx.Err();
  // Updates whose server went away were logged and skipped one by one; the
  // Prepare as a whole did not succeed.
  if (base::Error err = Failed()) return err;
  closeOpenedDocuments();
  if (progressStreamActive_)
    Log.V(base::Verbosity::kStep).Info("progress stream closed after Prepare completed");
  return {};
}

base::Result<std::string> LSPServiceClientBase::canonicalURI(const std::string& path) const {
  std::string native = path;
  if (path.rfind("file:", 0) == 0) {
    auto p = base::FileURIToPath(path);
    if (!p.ok()) {
      return base::Error::WrapWithText("parse \"" + path + "\": " + p.err.Message(), p.err);
    }
    native = std::move(p.value);
  }
  if (native.empty()) return base::Error::New("parse \"" + path + "\": no file path");
  // The form discovery stores: the percent-encoded clean absolute path.
  return base::PathToFileURI(base::AbsolutePath(native));
}

base::Error LSPServiceClientBase::NotifyFileChanges(
    const base::Context& ctx, const std::vector<provider::FileChange>& changes) {
  if (!symbolCache_) return {};
  for (const auto& change : changes) {
    if (change.Path.empty()) continue;
    auto uri = canonicalURI(change.Path);
    if (!uri.ok()) {
      Log.Error(uri.err, "unable to parse file change path", "path", change.Path);
      continue;
    }
    ChangedFileKind kind = symbolSearchHelper_ ? symbolSearchHelper_->ClassifyChangedFile(uri.value)
                                               : ChangedFileKind::Candidate;
    if (kind == ChangedFileKind::OutsideProject) {
      Log.V(base::Verbosity::kStep)
          .Info("ignoring file change outside the project", "path", change.Path);
      continue;
    }
    if (kind == ChangedFileKind::NotCandidate) {
      // Not indexed (build output, dependencies): whatever is cached for it
      // goes, nothing is read or sent.
      uint64_t gen = closeAndInvalidate(ctx, uri.value);
      symbolCache_->RemoveAt(uri.value, gen);
      Log.V(base::Verbosity::kStep)
          .Info("dropping file change of a file that is not indexed", "uri", uri.value);
      continue;
    }
    // Counted before the cache entry goes stale, so an evaluation that starts
    // now waits for the new entries.
    symbolCacheUpdateWaitGroup_.Add(1);
    closeAndInvalidate(ctx, uri.value);
    queueCountedUpdate(uri.value);
  }
  return {};
}

}  // namespace base_service_client
