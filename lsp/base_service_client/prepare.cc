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

const base::Error& ErrPreparationIncomplete() {
  static const base::Error err = base::Error::New("preparation incomplete");
  return err;
}

void UnansweredRequests::Note(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_++ == 0) first_ = err;
}

int UnansweredRequests::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

base::Error UnansweredRequests::First() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

void LSPServiceClientBase::noteIncomplete(const std::string& uri, uint64_t generation,
                                          const UnansweredRequests& unanswered) {
  std::lock_guard<std::mutex> lock(incompleteMutex_);
  incomplete_[uri] = incompleteFile{generation, unanswered.Count(), unanswered.First()};
}

base::Error LSPServiceClientBase::incompleteError(int64_t total) const {
  std::map<std::string, incompleteFile> noted;
  {
    std::lock_guard<std::mutex> lock(incompleteMutex_);
    noted = incomplete_;
  }
  if (noted.empty() || !symbolCache_) return {};
  // A file changed since, or indexed in full by a later run, no longer counts.
  std::vector<std::string> settled;
  size_t files = 0;
  int64_t requests = 0;
  const std::pair<const std::string, incompleteFile>* first = nullptr;
  for (const auto& entry : noted) {
    const auto& [uri, f] = entry;
    if (symbolCache_->Generation(uri) != f.generation ||
        symbolCache_->GetWorkspaceSymbols(uri).second) {
      settled.push_back(uri);
      continue;
    }
    ++files;
    requests += f.unanswered;
    if (!first) first = &entry;
  }
  if (!settled.empty()) {
    std::lock_guard<std::mutex> lock(incompleteMutex_);
    for (const std::string& uri : settled) {
      auto it = incomplete_.find(uri);
      if (it != incomplete_.end() && it->second.generation == noted[uri].generation) {
        incomplete_.erase(it);
      }
    }
  }
  if (!first) return {};
  std::string text = "preparation incomplete: " + std::to_string(files);
  if (total >= 0) text += " of " + std::to_string(total);
  text += ((total >= 0 ? total : static_cast<int64_t>(files)) == 1 ? " file" : " files");
  text += " could not be indexed (" + std::to_string(requests) + " language-server " +
          (requests == 1 ? "request" : "requests") + " unanswered; first " + first->first + ": " +
          first->second.first.Message() + ")";
  return base::Error::WrapWithText(std::move(text), ErrPreparationIncomplete());
}

base::Error LSPServiceClientBase::Incomplete() const { return incompleteError(-1); }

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
    // Discovery takes this text instead of reading the file again.
    struct HandOver {
      LSPServiceClientBase* c;
      const std::string& uri;
      uint64_t gen;
      std::string& text;
      ~HandOver() {
        std::lock_guard<std::mutex> lock(c->aheadTextsMutex_);
        c->aheadTexts_[uri] = {gen, std::move(text)};
      }
    } handOver{this, uri, gen, content.value};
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

std::optional<std::string> LSPServiceClientBase::takeAheadText(const std::string& uri,
                                                               uint64_t gen) {
  std::lock_guard<std::mutex> lock(aheadTextsMutex_);
  auto it = aheadTexts_.find(uri);
  if (it == aheadTexts_.end()) return std::nullopt;
  std::optional<std::string> text;
  if (it->second.first == gen) text = std::move(it->second.second);
  aheadTexts_.erase(it);
  return text;
}

void LSPServiceClientBase::closeOpenedDocuments() {
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    open.assign(openedFiles_.begin(), openedFiles_.end());
  }
  for (const std::string& uri : open) {
    // An update that started after the wait (a changed file, another
    // Prepare) may be asking about a document it just opened; the server
    // answers only about open documents, so leave the rest open for the next
    // complete Prepare to close.
    if (updates_->outstanding() > 0) return;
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
  updates_->Add(1);
  {
    // Texts an earlier, abandoned Prepare read ahead and nobody took.
    std::lock_guard<std::mutex> lock(aheadTextsMutex_);
    aheadTexts_.clear();
  }
  // This Prepare's own runs say again which files could not be indexed; a
  // file no longer listed is no longer asked about.
  {
    std::lock_guard<std::mutex> lock(incompleteMutex_);
    incomplete_.clear();
  }
  struct Announced {
    UpdateQueue& updates;
    bool held = true;
    void Release() {
      if (held) updates.Done();
      held = false;
    }
    ~Announced() { Release(); }
  } announced{*updates_};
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
  updates_->Add(static_cast<int64_t>(uris.size()));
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
    if (queueCtx.Done() || updates_->Put(queueCtx, uris[i])) {
      callerGone.Reset();
      stopQueuing();
      const int64_t left = static_cast<int64_t>(uris.size() - i);
      if (Ctx.Done() ||
          !updates_->addToBacklog({uris.begin() + static_cast<std::ptrdiff_t>(i), uris.end()})) {
        updates_->Add(-left);  // the client is stopping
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
  if (!updates_->Wait(ctx)) return ctx.Err();
  // Updates whose server went away were logged and skipped one by one; the
  // Prepare as a whole did not succeed.
  if (base::Error err = Failed()) return err;
  closeOpenedDocuments();
  {
    std::lock_guard<std::mutex> lock(aheadTextsMutex_);
    aheadTexts_.clear();
  }
  // A file whose requests went unanswered was left out of the cache; its uses
  // are unknown, so the preparation did not succeed either.
  if (base::Error err = incompleteError(static_cast<int64_t>(uris.size()))) return err;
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
    updates_->Add(1);
    closeAndInvalidate(ctx, uri.value);
    updates_->queueCountedUpdate(uri.value);
  }
  return {};
}

}  // namespace base_service_client
