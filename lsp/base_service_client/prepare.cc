#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"

namespace base_service_client {
namespace {

// Files opened ahead of their discovery at a time. A document that is opened
// while the server answers requests about others makes the server check its
// open documents again, and one its project did not hold yet makes it build
// the project's program anew; opening a batch before its first request, and
// keeping it open until Prepare ends, lets the checker's work carry over from
// one request to the next. A batch holds up to kOpenAheadFiles files to open
// (their texts wait for discovery) however many files around them need
// nothing, but no more than kReadAheadFiles files in all, so that the server
// gets its first documents, and starts loading the project, while a large
// project is still being read. Only batch boundaries interleave opens with
// requests.
constexpr size_t kOpenAheadFiles = 256;
constexpr size_t kReadAheadFiles = 4096;

// The one form under which the cache knows a file: the file URI of the clean
// absolute path (a path, or a file URI in any spelling: raw spaces, "..",
// "localhost").
base::Result<std::string> CanonicalURI(const std::string& path) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Prepare, file changes, progress, dependencies.

base::Error LSPServiceClientBase::Incomplete() const {
  return discovery_ ? discovery_->incompleteError(-1) : base::Error();
}

void LSPServiceClientBase::reportProgress() {
  int32_t current = filesProcessed_.fetch_add(1) + 1;
  int32_t total = totalFilesToProcess_.load();
  if (!throttledReporter_) return;
  progress::Event ev;
  ev.Stage = progress::Stage(progress::StageProviderPrepare);
  ev.Message = "Preparing " + config_.LspServerName + " provider";
  ev.Current = current;
  ev.Total = total;
  ev.Percent = 0;
  ev.Metadata["providerName"] = config_.LspServerName;
  throttledReporter_->Report(std::move(ev));
}

// What a Prepare cut short answers: a caller that gives up (ctx ends) gets
// ctx's error; one that had given up before the call began starts nothing. A Stop while files are
// still being queued ends the Prepare with success (nil): the client and its cache are gone, so the
// answer promises nothing; a Stop before the file list was made gives the client's context error
// instead.
base::Error LSPServiceClientBase::Prepare(
    const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) {
  if (base::Error err = Failed()) return err;
  // Counted as one outstanding update until the files are counted: an
  // evaluation that arrives while the conditions are stored and the files
  // listed waits for them, instead of reading a cache Prepare is about to
  // fill (an engine may give up on Prepare and evaluate while the call is
  // still running here).
  updates_->Add(1);
  // A caller that gave up before this call began (its deadline passed while
  // the call waited for a thread) may already be evaluating: an evaluation
  // that ran before the count above would read a cache this Prepare is
  // filling, a part of an answer reported as a whole. Nothing is started;
  // the client stays as the previous Prepare left it.
  if (ctx.Done()) {
    updates_->Done();
    return ctx.Err();
  }
  // Texts an earlier, abandoned Prepare read ahead and nobody took.
  documents_->clearAheadTexts();
  // This Prepare's own runs say again which files could not be indexed; a
  // file no longer listed is no longer asked about.
  discovery_->clearIncomplete();
  struct Announced {
    UpdateQueue& updates;
    bool held = true;
    void Release() {
      if (held) updates.Done();
      held = false;
    }
    ~Announced() { Release(); }
  } announced{*updates_};
  discovery_->storeConditions(conditions);
  base::Result<std::vector<std::string>> listed =
      symbolSearchHelper_ ? symbolSearchHelper_->GetDocumentUris(ctx_, conditions)
                          : base::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!listed.ok()) return listed.err;
  const std::vector<std::string>& uris = listed.value;
  if (ctx_.Done()) return ctx_.Err();
  totalFilesToProcess_ = static_cast<int32_t>(uris.size());
  updates_->Add(static_cast<int64_t>(uris.size()));
  announced.Release();
  // Queuing waits while the workers are busy: it ends with the client, and
  // with the caller, who may give up on a long Prepare. The caller's files
  // are indexed all the same: what was not queued goes to the backlog.
  auto [queueCtx, stopQueuing] = base::WithCancel(ctx_);
  base::Subscription callerGone = ctx.OnDone(stopQueuing);
  std::vector<std::optional<uint64_t>> unmatched;
  size_t batchStart = 0;
  size_t batchEnd = 0;
  for (size_t i = 0; i < uris.size(); ++i) {
    if (i == batchEnd) {
      const std::shared_ptr<const LineMatcher> matcher = discovery_->lineMatcher();
      batchStart = i;
      unmatched = documents_->openAhead(
          queueCtx, uris, i, std::min(uris.size(), i + kReadAheadFiles), matcher, kOpenAheadFiles);
      batchEnd = i + unmatched.size();
    }
    // Most files of a project name none of the rule set's symbols: they are
    // recorded here, as the text read ahead showed, instead of being handed
    // one by one to a worker that would only search them again.
    if (const std::optional<uint64_t>& gen = unmatched[i - batchStart]; gen && !queueCtx.Done()) {
      struct Finish {
        LSPServiceClientBase* c;
        ~Finish() {
          c->reportProgress();
          c->updates_->Done();
        }
      } finish{this};
      discovery_->recordUnmatched(uris[i], *gen);
      continue;
    }
    if (queueCtx.Done() || updates_->Put(queueCtx, uris[i])) {
      callerGone.Reset();
      stopQueuing();
      const int64_t left = static_cast<int64_t>(uris.size() - i);
      if (ctx_.Done() ||
          !updates_->addToBacklog({uris.begin() + static_cast<std::ptrdiff_t>(i), uris.end()})) {
        updates_->Add(-left);  // the client is stopping
        return base::Error();
      }
      log_.V(base::Verbosity::kStep)
          .Info("Prepare abandoned by its caller; its files are still indexed", "queued",
                static_cast<int64_t>(i), "left", left);
      return ctx.Err();
    }
  }
  callerGone.Reset();
  stopQueuing();
  if (!updates_->Wait(ctx)) return ctx.Err();
  // Updates whose server went away were logged and skipped one by one; the
  // Prepare as a whole did not succeed.
  if (base::Error err = Failed()) return err;
  // An update that started after the wait (a changed file, another Prepare)
  // may be asking about a document it found open.
  documents_->closeOpenedDocuments(
      [this](const std::function<void()>& step) { return updates_->whenIdle(step); });
  documents_->clearAheadTexts();
  // A file whose requests went unanswered was left out of the cache; its uses
  // are unknown, so the preparation did not succeed either.
  if (base::Error err = discovery_->incompleteError(static_cast<int64_t>(uris.size()))) return err;
  if (progressStreamActive_)
    log_.V(base::Verbosity::kStep).Info("progress stream closed after Prepare completed");
  return {};
}

base::Error LSPServiceClientBase::NotifyFileChanges(
    const base::Context& ctx, const std::vector<provider::FileChange>& changes) {
  if (!symbolCache_) return {};
  for (const auto& change : changes) {
    if (change.Path.empty()) continue;
    auto uri = CanonicalURI(change.Path);
    if (!uri.ok()) {
      log_.Error(uri.err, "unable to parse file change path", "path", change.Path);
      continue;
    }
    ChangedFileKind kind = symbolSearchHelper_ ? symbolSearchHelper_->ClassifyChangedFile(uri.value)
                                               : ChangedFileKind::Candidate;
    if (kind == ChangedFileKind::OutsideProject) {
      log_.V(base::Verbosity::kStep)
          .Info("ignoring file change outside the project", "path", change.Path);
      continue;
    }
    if (kind == ChangedFileKind::NotCandidate) {
      // Not indexed (build output, dependencies): whatever is cached for it
      // goes, nothing is read or sent.
      uint64_t gen = documents_->closeAndInvalidate(ctx, uri.value);
      symbolCache_->RemoveAt(uri.value, gen);
      log_.V(base::Verbosity::kStep)
          .Info("dropping file change of a file that is not indexed", "uri", uri.value);
      continue;
    }
    // Counted before the cache entry goes stale, so an evaluation that starts
    // now waits for the new entries.
    updates_->Add(1);
    documents_->closeAndInvalidate(ctx, uri.value);
    updates_->queueCountedUpdate(uri.value);
  }
  return {};
}

}  // namespace base_service_client
