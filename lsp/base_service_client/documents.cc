#include "lsp/base_service_client/documents.h"

#include <atomic>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/code_matches.h"
#include "lsp/protocol/contract.h"

namespace base_service_client {

using nlohmann::json;

namespace {

// Below this many files a batch is read by the caller alone: a thread costs
// more than it saves.
constexpr size_t kParallelReadMinFiles = 8;

}  // namespace

const base::Error& ErrStaleDocument() {
  static const base::Error err = base::Error::New("the file changed since it was read");
  return err;
}

DocumentSync::DocumentSync(base::Context ctx, base::Logger log,
                           std::shared_ptr<provider::RPCClient> conn,
                           std::shared_ptr<SymbolCache> cache,
                           std::shared_ptr<SymbolSearchHelper> helper)
    : ctx_(std::move(ctx)),
      log_(std::move(log)),
      conn_(std::move(conn)),
      cache_(std::move(cache)),
      helper_(std::move(helper)) {}

std::shared_ptr<base::Mutex> DocumentSync::documentLock(const std::string& uri) {
  base::MutexLock lock(openedFilesMutex_);
  auto& m = documentLocks_[uri];
  if (!m) m = std::make_shared<base::Mutex>();
  return m;
}

base::Error DocumentSync::didOpen(const base::Context& ctx, const std::string& uri,
                                  const std::string& text, std::optional<uint64_t> generation) {
  // The URI's lock is held until the notification is written: a thread that
  // finds the document open may send requests about it at once, so it must
  // never see it open before the server does.
  std::shared_ptr<base::Mutex> docLock = documentLock(uri);
  base::MutexLock sending(*docLock);
  {
    base::MutexLock lock(openedFilesMutex_);
    if (openedFiles_.count(uri)) return {};
  }
  // Text read before the last change of the file must not become the
  // server's copy: the change's update opens the file with its new text.
  if (generation && cache_ && cache_->Generation(uri) != *generation) {
    return ErrStaleDocument();
  }
  {
    base::MutexLock lock(openedFilesMutex_);
    openedFiles_.insert(uri);
  }
  protocol::DidOpenTextDocumentParams p;
  p.TextDocument.URI = uri;
  p.TextDocument.LanguageID = helper_ ? helper_->GetLanguageID(uri) : "";
  p.TextDocument.Version = 0;
  // The wire needs UTF-8; a stray byte (a Latin-1 comment) must not keep the
  // whole file from the server. Each such byte becomes one replacement
  // character (three bytes), so byte offsets after it shift on its line: the
  // positions sent and received are converted on this replaced text, never on
  // the raw bytes.
  p.TextDocument.Text = base::ToValidUTF8PerByte(text);
  json params;
  try {
    params = p;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return conn_->Notify(ctx, protocol::MethodTextDocumentDidOpen, params);
}

base::Error DocumentSync::didClose(const base::Context& ctx, const std::string& uri) {
  std::shared_ptr<base::Mutex> docLock = documentLock(uri);
  base::MutexLock sending(*docLock);
  return closeLocked(ctx, uri);
}

base::Error DocumentSync::closeLocked(const base::Context& ctx, const std::string& uri) {
  {
    base::MutexLock lock(openedFilesMutex_);
    if (openedFiles_.erase(uri) == 0) return {};
  }
  protocol::DidCloseTextDocumentParams p;
  p.TextDocument.URI = uri;
  json params = p;
  return conn_->Notify(ctx, protocol::MethodTextDocumentDidClose, params);
}

uint64_t DocumentSync::closeAndInvalidate(const base::Context& ctx, const std::string& uri) {
  // Under the URI's lock, so that no didOpen of text read before this change
  // can slip in between the close and the new generation.
  std::shared_ptr<base::Mutex> docLock = documentLock(uri);
  base::MutexLock sending(*docLock);
  if (base::Error err = closeLocked(ctx, uri)) {
    log_.Error(err, "didClose request failed", "uri", uri);
  }
  return cache_->Invalidate(uri);
}

size_t DocumentSync::openedFilesCount() const {
  base::MutexLock lock(openedFilesMutex_);
  return openedFiles_.size();
}

std::vector<std::optional<uint64_t>> DocumentSync::openAhead(
    const base::Context& ctx, const std::vector<std::string>& uris, size_t from, size_t to,
    const std::shared_ptr<const LineMatcher>& matcher, size_t maxOpen) {
  const size_t count = to - from;
  std::vector<std::optional<uint64_t>> unmatched(count);
  // Files found to need discovery so far: once maxOpen of them are kept, no
  // thread takes another file, and the batch ends after the last one taken.
  std::atomic<size_t> kept{0};
  // Texts that may match, with the generation they were read at and the
  // matches found: at most one batch, opened below in the order of the list.
  std::vector<std::optional<std::pair<uint64_t, AheadText>>> matching(count);
  // Reading and testing the files is most of a Prepare's own time, and most
  // files name no symbol at all: two threads take the next file of the batch
  // each, so the reads overlap as a code-search tool's do. Each writes only
  // the entries of the files it took.
  std::atomic<size_t> next{0};
  // Which files a thread took, each then read and tested in full (no file is
  // taken once ctx has ended): the batch covers the files up to the last of
  // them.
  std::unique_ptr<bool[]> taken(new bool[count]());
  auto scan = [&] {
    for (size_t k = next.fetch_add(1, std::memory_order_relaxed); k < count && !ctx.Done();
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      taken[k] = true;
      const std::string& uri = uris[from + k];
      if (cache_->GetWorkspaceSymbols(uri).second) continue;  // discovery skips it
      const uint64_t gen = cache_->Generation(uri);
      // Unreadable files are left to discovery, which says why.
      auto content = ReadURI(uri);
      if (!content.ok()) continue;
      // Text that uses none of the rule set's symbols is never asked about:
      // the verdict goes back to the caller, and the text is dropped here.
      // The test is discovery's own, not a cheaper guess: a file whose only
      // mention of a name is in a comment, a plain string or inside a longer
      // word would be opened for nothing, and each open costs the server an
      // update of its project.
      // The matches are kept with the text: discovery then asks about them
      // without searching the text again.
      std::optional<MatchesFound> found;
      if (matcher) {
        if (matcher->MayMatch(content.value)) {
          found.emplace(
              MatchesFound{matcher, FindCodeMatches(*matcher, helper_.get(), uri, content.value)});
        }
        if (!found || found->matches.inCode.empty()) {
          unmatched[k] = gen;
          continue;
        }
      }
      matching[k].emplace(gen, AheadText{std::move(content.value), std::move(found)});
      if (kept.fetch_add(1, std::memory_order_relaxed) + 1 >= maxOpen) {
        // Both threads stop taking files; the indexes handed out beyond the
        // last one taken are given back below.
        next.store(count, std::memory_order_relaxed);
      }
    }
  };
  std::thread helper;
  if (count >= kParallelReadMinFiles) {
    try {
      helper = std::thread([&] {
        // A file the helper could not finish keeps no verdict: discovery
        // reads it again, which is always correct.
        try {
          scan();
        } catch (const std::exception& e) {
          log_.Error(base::Error::New(e.what()), "reading files ahead of discovery failed");
        }
      });
    } catch (const std::system_error& e) {
      // No thread to be had: the caller reads the whole batch alone.
      log_.V(base::Verbosity::kStep).Info("reading ahead on one thread", "reason", e.what());
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{helper};
  scan();
  if (helper.joinable()) helper.join();
  // Every file up to the last one taken was taken too (the indexes are
  // handed out in order); a batch covers at least its first file.
  size_t covered = count;
  while (covered > 1 && !taken[covered - 1]) --covered;
  unmatched.resize(covered);

  size_t opened = 0;
  for (size_t k = 0; k < covered; ++k) {
    if (!matching[k]) continue;
    const std::string& uri = uris[from + k];
    auto& [gen, ahead] = *matching[k];
    // Discovery takes this text instead of reading the file again.
    struct HandOver {
      DocumentSync* d;
      const std::string& uri;
      uint64_t gen;
      AheadText& ahead;
      ~HandOver() {
        base::MutexLock lock(d->aheadTextsMutex_);
        d->aheadTexts_[uri] = {gen, std::move(ahead)};
      }
    } handOver{this, uri, gen, ahead};
    // Sent under the client's context: a caller giving up stops the batch,
    // never a notification half-way.
    if (base::Error err = didOpen(ctx_, uri, ahead.text, gen)) {
      if (!err.Is(ErrStaleDocument())) log_.Error(err, "didOpen request failed", "uri", uri);
      continue;
    }
    ++opened;
  }
  log_.V(base::Verbosity::kFileDetail)
      .Info("opened documents ahead of discovery", "files", static_cast<int64_t>(covered), "opened",
            static_cast<int64_t>(opened));
  return unmatched;
}

std::optional<DocumentSync::AheadText> DocumentSync::takeAheadText(const std::string& uri,
                                                                   uint64_t gen) {
  base::MutexLock lock(aheadTextsMutex_);
  auto it = aheadTexts_.find(uri);
  if (it == aheadTexts_.end()) return std::nullopt;
  std::optional<AheadText> ahead;
  if (it->second.first == gen) ahead = std::move(it->second.second);
  aheadTexts_.erase(it);
  return ahead;
}

void DocumentSync::clearAheadTexts() {
  base::MutexLock lock(aheadTextsMutex_);
  aheadTexts_.clear();
}

void DocumentSync::closeOpenedDocuments(const IdleStep& whenIdle) {
  std::vector<std::string> open;
  {
    base::MutexLock lock(openedFilesMutex_);
    open.assign(openedFiles_.begin(), openedFiles_.end());
  }
  for (const std::string& uri : open) {
    // The check that no update runs and the close are one step: an update
    // that started between them could find the document open, and then ask
    // about it once it is closed.
    base::Error err;
    if (!whenIdle([&] { err = didClose(ctx_, uri); })) return;
    if (err) {
      if (ctx_.Done()) return;
      log_.Error(err, "didClose request failed", "uri", uri);
    }
  }
}

}  // namespace base_service_client
