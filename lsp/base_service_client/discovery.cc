#include "lsp/base_service_client/discovery.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "base/uri.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/code_matches.h"
#include "lsp/base_service_client/rpc_time_limit.h"
#include "lsp/base_service_client/symbol_text.h"

namespace base_service_client {
namespace {

using nlohmann::json;

// A definition's location as a file URI: a file URI is kept as it is (once
// its escapes are known to be sound), a path becomes the URI of its absolute
// form.
base::Result<std::string> ToURI(const std::string& path) {
  if (path.rfind("file://", 0) == 0) {
    auto decoded = base::PercentDecode(path.substr(7));
    if (!decoded.ok())
      return base::Error::WrapWithText("parse \"" + path + "\": " + decoded.err.Message(),
                                       decoded.err);
    return path;
  }
  return base::PathToFileURI(base::AbsolutePath(path));
}

// Whether a symbol carries the name a match was found under. The name is the
// text the rule matched, not a pattern: "$emit" or "User(" is compared as it
// stands. Letter case is ignored, as rule names are matched without regard
// to it.
bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Discovery::Discovery(base::Context ctx, base::Logger log, std::shared_ptr<provider::RPCClient> conn,
                     protocol::ServerCapabilities caps, base::TextUnit unit,
                     std::shared_ptr<SymbolCache> cache, std::shared_ptr<SymbolSearchHelper> helper,
                     DocumentSync& documents)
    : ctx_(std::move(ctx)),
      log_(std::move(log)),
      conn_(std::move(conn)),
      caps_(std::move(caps)),
      unit_(unit),
      cache_(std::move(cache)),
      helper_(std::move(helper)),
      documents_(documents) {}

bool Discovery::rangeOverlaps(const protocol::Range& r1, const protocol::Range& r2) {
  auto atOrBefore = [](const protocol::Position& p, const protocol::Position& q) {
    return p.Line < q.Line || (p.Line == q.Line && p.Character <= q.Character);
  };
  return atOrBefore(r1.Start, r2.End) && atOrBefore(r2.Start, r1.End);
}

std::pair<protocol::WorkspaceSymbol, bool> Discovery::findDocumentSymbolAtLocation(
    const std::string& docURI, const std::vector<protocol::DocumentSymbol>& symbols,
    const protocol::WorkspaceSymbol& defSymbol) {
  const protocol::Location* defLoc = LocationOf(defSymbol);
  if (!defLoc) return {{}, false};
  protocol::WorkspaceSymbol best;
  bool found = false;
  uint64_t bestLen = 0;

  // Depth first, each symbol before its children, in list order.
  std::function<void(const std::vector<protocol::DocumentSymbol>&, const std::string&)> walk =
      [&](const std::vector<protocol::DocumentSymbol>& list, const std::string& container) {
        for (const auto& s : list) {
          const protocol::Range zero{};
          const protocol::Range& r = s.SelectionRange == zero ? s.Range : s.SelectionRange;
          // The candidate (copies of its name, URI and tags) is made only
          // for a symbol at the place: this runs for every match of a file
          // over the file's whole tree.
          if (rangeOverlaps(r, defLoc->Range)) {
            WorkspaceSymbolDefinitionsPair cand;
            cand.WorkspaceSymbol.Name = s.Name;
            cand.WorkspaceSymbol.Kind = s.Kind;
            cand.WorkspaceSymbol.Tags = s.Tags;
            cand.WorkspaceSymbol.ContainerName = container;
            cand.WorkspaceSymbol.Location.Value = protocol::Location{docURI, r};
            uint64_t lines = r.End.Line > r.Start.Line ? r.End.Line - r.Start.Line : 0;
            uint64_t chars =
                r.End.Character > r.Start.Character ? r.End.Character - r.Start.Character : 0;
            uint64_t len = (lines << 32) + chars;
            if ((!found || len < bestLen) && SameName(s.Name, defSymbol.Name)) {
              best = std::move(cand.WorkspaceSymbol);
              bestLen = len;
              found = true;
            }
          }
          walk(s.Children, s.Name);
        }
      };
  walk(symbols, "");
  return {best, found};
}

void Discovery::storeConditions(const std::vector<provider::ConditionsByCap>& conditions) {
  std::shared_ptr<const LineMatcher> matcher =
      helper_ ? helper_->CompileLineMatcher(conditions) : nullptr;
  base::WriterLock lock(conditionsMutex_);
  allConditions_ = conditions;
  lineMatcher_ = std::move(matcher);
}

std::shared_ptr<const LineMatcher> Discovery::lineMatcher() const {
  base::ReaderLock lock(conditionsMutex_);
  return lineMatcher_;
}

std::vector<protocol::WorkspaceSymbol> Discovery::searchContentForWorkspaceSymbols(
    const base::Context& ctx, const std::string& content, const std::string& fileURI,
    std::optional<uint64_t> generation, UnansweredRequests* unanswered, const MatchesFound* found) {
  std::vector<protocol::WorkspaceSymbol> out;
  // The rule set as compiled by the latest Prepare, one snapshot per file.
  // The matcher goes over the whole text at once and hands back only the
  // lines that hold a match, so text naming none of its symbols costs one
  // pass and nothing more.
  const std::shared_ptr<const LineMatcher> matcher = lineMatcher();
  if (!helper_ || !matcher) return out;
  // Lines as the server counts them, so the line of a match is the line of
  // the position asked about. Minified or generated lines are common;
  // skipping one must not hide every symbol after it.
  std::optional<CodeMatches> searched;
  if (!found || found->matcher != matcher) {
    searched.emplace(FindCodeMatches(*matcher, helper_.get(), fileURI, content));
  }
  const CodeMatches& matches = searched ? *searched : found->matches;
  for (const LineMatcher::LongLine& l : matches.longLines) {
    log_.V(base::Verbosity::kFileDetail)
        .Info("skipping long line in symbol search", "uri", fileURI, "line", l.line, "bytes",
              l.bytes);
  }
  for (const LineMatcher::LineMatch& m : matches.outsideLine) {
    log_.V(base::Verbosity::kQuery)
        .Info("ignoring match outside its line", "uri", fileURI, "line", m.line);
  }
  for (const LineMatcher::LineMatch& m : matches.outsideCode) {
    log_.V(base::Verbosity::kSymbolDetail)
        .Info("skipping match outside code", "uri", fileURI, "line", m.line, "start",
              static_cast<uint32_t>(m.match.start));
  }
  if (matches.inCode.empty()) return out;

  bool queried = false;
  DocumentSymbolList docSymbols = std::make_shared<const std::vector<protocol::DocumentSymbol>>();
  std::set<std::string> seen;
  std::optional<base::Result<std::string>> absURI;  // computed on the first match
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  for (size_t next = 0; next < matches.inCode.size();) {
    const uint32_t lineNo = matches.inCode[next].line;
    const std::string_view line = std::string_view(content).substr(matches.inCode[next].lineStart,
                                                                   matches.inCode[next].lineLength);
    kept.clear();
    for (; next < matches.inCode.size() && matches.inCode[next].line == lineNo; ++next) {
      const TextMatch& m = matches.inCode[next].match;
      kept.push_back({static_cast<uint32_t>(m.start), static_cast<uint32_t>(m.end)});
    }
    if (!queried) {
      queried = true;
      auto ds = queryDocumentSymbol(ctx, fileURI, content, generation);
      if (!ds.ok()) {
        if (ds.err.Is(ErrStaleDocument())) return {};
        log_.Error(ds.err, "queryDocumentSymbol request failed", "uri", fileURI);
        if (unanswered && ds.err.Is(ErrNoAnswerInTime())) unanswered->Note(ds.err);
      } else {
        docSymbols = std::move(ds.value);
      }
    }
    for (const auto& [s, e] : kept) {
      if (!seen.insert(std::to_string(lineNo) + ":" + std::to_string(s) + ":" + std::to_string(e))
               .second) {
        continue;
      }
      if (!absURI) {
        auto path = base::FileURIToPath(fileURI);
        absURI =
            path.ok()
                ? base::Result<std::string>(base::PathToFileURI(base::AbsolutePath(path.value)))
                : base::Result<std::string>(path.err);
      }
      if (!absURI->ok()) {
        log_.Error(absURI->err, "unable to get absolute path for file", "uri", fileURI);
        continue;
      }
      protocol::WorkspaceSymbol cand;
      cand.Name = std::string(line.substr(s, e - s));
      cand.Location.Value = protocol::Location{absURI->value, {{lineNo, s}, {lineNo, e}}};
      auto [sym, found] = findDocumentSymbolAtLocation(fileURI, *docSymbols, cand);
      if (found) {
        // The symbol gives the match its name, kind and container; the match
        // keeps its own place. A symbol's selection range may span its whole
        // declaration (overloads do): every match inside it (each signature,
        // a recursive call) is a use of its own, resolved where it stands.
        sym.Location = cand.Location;
        out.push_back(std::move(sym));
      } else {
        out.push_back(std::move(cand));
      }
    }
  }
  return out;
}

void Discovery::populateDocumentSymbolCache(const base::Context& ctx,
                                            const std::vector<std::string>& uris) {
  discover(ctx, uris, false);
}

void Discovery::discover(const base::Context& ctx, const std::vector<std::string>& uris,
                         bool update) {
  for (const std::string& uri : uris) {
    if (ctx.Done()) return;
    if (cache_->GetWorkspaceSymbols(uri).second) {
      log_.V(base::Verbosity::kFileDetail)
          .Info("Skipping symbol cache update; symbols already exist for file", "uri", uri);
      continue;
    }
    // Read before the file: a change announced after this point moves the
    // generation on, and whatever this run finds is then dropped.
    const uint64_t gen = cache_->Generation(uri);
    std::optional<DocumentSync::AheadText> ahead = documents_.takeAheadText(uri, gen);
    base::Result<std::string> content = ahead ? std::move(ahead->text) : ReadURI(uri);
    if (!content.ok()) {
      if (update) {
        logUnusable(uri, content.err);
      } else if (IsSkippedFile(content.err)) {
        log_.V(base::Verbosity::kStep)
            .Info("skipping symbol cache update; not a regular file of a readable size", "uri", uri,
                  "reason", content.err.Message());
      } else {
        log_.Error(content.err, "unable to read file", "uri", uri);
      }
      // Whatever was cached for the file's earlier text no longer holds.
      cache_->RemoveAt(uri, gen);
      continue;
    }
    UnansweredRequests unanswered;
    std::vector<protocol::WorkspaceSymbol> candidates =
        searchContentForWorkspaceSymbols(ctx, content.value, uri, gen, &unanswered,
                                         ahead && ahead->found ? &*ahead->found : nullptr);
    log_.V(base::Verbosity::kFileDetail)
        .Info("Found matched symbol by text search", "totalMatchedSymbols", candidates.size(),
              "uri", uri);

    std::vector<size_t> located;  // candidates with a full location
    std::vector<protocol::Location> where;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const protocol::Location* loc = LocationOf(candidates[i]);
      if (!loc) {
        log_.V(base::Verbosity::kQuery)
            .Info("unable to get location from workspace symbol", "workspace symbol",
                  SymbolText(candidates[i]));
        continue;
      }
      located.push_back(i);
      where.push_back(*loc);
    }
    std::vector<std::vector<protocol::Location>> defs(candidates.size());
    if (cache_->Generation(uri) == gen) {
      auto found = getDefinitionsForLocations(ctx, uri, where, &content.value, gen, &unanswered);
      for (size_t k = 0; k < located.size(); ++k) defs[located[k]] = std::move(found[k]);
    }

    std::map<std::string, WorkspaceSymbolDefinitionsPair> pairs;
    struct defFile {
      uint64_t generation;
      base::Result<std::string> content;
      // Over content, once it has been read.
      std::optional<protocol::DocumentPositions> positions;
    };
    std::map<std::string, defFile> files;  // each file read once per discovery
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (defs[i].empty()) continue;
      const protocol::WorkspaceSymbol& cand = candidates[i];
      log_.V(base::Verbosity::kSymbolDetail)
          .Info("Found definitions for matched symbol", "totalDefinitions", defs[i].size(), "uri",
                uri, "matchedSymbol", SymbolText(cand));
      std::map<std::string, protocol::WorkspaceSymbol> definitions;
      for (const protocol::Location& d : defs[i]) {
        auto defURI = ToURI(d.URI);
        base::Result<std::string> defPath =
            defURI.ok() ? base::FileURIToPath(defURI.value) : base::Result<std::string>(defURI.err);
        if (!defPath.ok() || defPath.value.empty()) {
          log_.Error(defPath.err, "unable to parse definition URI", "uri", d.URI);
          continue;
        }
        auto it = files.find(defURI.value);
        if (it == files.end()) {
          uint64_t defGen = cache_->Generation(defURI.value);
          it = files.emplace(defURI.value, defFile{defGen, ReadFile(defPath.value), std::nullopt})
                   .first;
          if (it->second.content.ok()) {
            it->second.positions.emplace(serverPositions(it->second.content.value));
          }
        }
        if (!it->second.content.ok()) {
          log_.Error(it->second.content.err, "unable to read file", "uri", defURI.value);
          continue;
        }
        auto ds =
            queryDocumentSymbol(ctx, defURI.value, it->second.content.value, it->second.generation);
        if (!ds.ok()) {
          if (ds.err.Is(ErrStaleDocument())) {
            log_.V(base::Verbosity::kDropped)
                .Info("definition file changed during discovery", "uri", defURI.value);
          } else {
            log_.Error(ds.err, "documentSymbol request failed", "uri", defURI.value);
            if (ds.err.Is(ErrNoAnswerInTime())) unanswered.Note(ds.err);
          }
          continue;
        }
        protocol::WorkspaceSymbol fallback;
        fallback.Name = cand.Name;
        // In bytes, like the document symbols it is compared with.
        fallback.Location.Value = protocol::Location{d.URI, it->second.positions->ToBytes(d.Range)};
        auto [sym, found] = findDocumentSymbolAtLocation(defURI.value, *ds.value, fallback);
        protocol::WorkspaceSymbol chosen = found ? std::move(sym) : std::move(fallback);
        const protocol::Location* cl = LocationOf(chosen);
        definitions[Key(cl->URI, cl->Range.Start.Line, cl->Range.Start.Character)] =
            std::move(chosen);
      }
      WorkspaceSymbolDefinitionsPair pair;
      pair.WorkspaceSymbol.Name = cand.Name;
      pair.WorkspaceSymbol.Kind = cand.Kind;
      pair.WorkspaceSymbol.Tags = cand.Tags;
      pair.WorkspaceSymbol.ContainerName = cand.ContainerName;
      const protocol::Location* candLoc = LocationOf(cand);
      pair.WorkspaceSymbol.Location.Value = protocol::Location{uri, candLoc->Range};
      for (auto& [k, v] : definitions) pair.Definitions.push_back(std::move(v));
      log_.V(base::Verbosity::kSymbolDetail)
          .Info("Preparing workspace symbol pair", "workspaceSymbol",
                SymbolText(pair.WorkspaceSymbol), "uri", uri, "definitions",
                SymbolsText(pair.Definitions));
      std::string key = Key(uri, candLoc->Range.Start.Line, candLoc->Range.Start.Character);
      pairs[key] = std::move(pair);
    }
    if (int n = unanswered.Count(); n > 0 && !ctx.Done()) {
      // Stored, the entry would answer for the file as if complete. Left out,
      // the file is still unprocessed: Prepare and evaluations say so, and
      // the next Prepare or change of the file runs discovery on it again.
      log_.Error(unanswered.First(), "file not indexed: language-server requests unanswered", "uri",
                 uri, "unanswered", n);
      if (cache_->Generation(uri) == gen) noteIncomplete(uri, gen, unanswered);
      continue;
    }
    std::vector<WorkspaceSymbolDefinitionsPair> list;
    list.reserve(pairs.size());
    for (auto& [k, v] : pairs) list.push_back(std::move(v));
    if (!cache_->SetWorkspaceSymbolsAt(uri, gen, std::move(list))) {
      log_.V(base::Verbosity::kDropped)
          .Info("dropping symbols of a file that changed during discovery", "uri", uri);
    }
  }
}

void Discovery::recordUnmatched(const std::string& uri, uint64_t gen) {
  if (ctx_.Done()) return;
  log_.V(base::Verbosity::kFileDetail)
      .Info("Found matched symbol by text search", "totalMatchedSymbols", 0, "uri", uri);
  if (!cache_->SetWorkspaceSymbolsAt(uri, gen, {})) {
    log_.V(base::Verbosity::kDropped)
        .Info("dropping symbols of a file that changed during discovery", "uri", uri);
  }
}

// ---------------------------------------------------------------------------
// The update of one file, run by the update queue's workers.

namespace {

// Why an update's file is not discovered, from a look-up by path.
bool Unusable(const std::string& path, const base::Logger& log, const std::string& uri) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      log.V(base::Verbosity::kStep)
          .Info("skipping symbol cache update; file does not exist", "uri", uri);
    } else {
      log.Error(base::Error::New("stat " + path + ": " + base::ErrnoText(errno)),
                "unable to stat file for symbol cache update", "uri", uri);
    }
    return true;
  }
  // A link to a device, a FIFO or a directory named like a source file is
  // never read: it could block a worker for good or never end.
  if (!S_ISREG(st.st_mode)) {
    log.V(base::Verbosity::kStep)
        .Info("skipping symbol cache update; not a regular file", "uri", uri);
    return true;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    log.V(base::Verbosity::kStep)
        .Info("skipping symbol cache update; file too large", "uri", uri, "size",
              static_cast<uint64_t>(st.st_size), "limit", kMaxFileBytes);
    return true;
  }
  return false;
}

}  // namespace

void Discovery::processSymbolCacheUpdate(const std::string& fileURI) {
  if (!cache_ || fileURI.empty()) return;
  auto path = base::FileURIToPath(fileURI);
  if (!path.ok() || path.value.empty()) return;
  if (cache_->GetWorkspaceSymbols(fileURI).second) {
    // Nothing is read for a file cached already; a look-up still says
    // whether it is gone or unusable, and then drops what was cached for it
    // (unless a later change has already moved it on).
    const uint64_t gen = cache_->Generation(fileURI);
    if (Unusable(path.value, log_, fileURI)) {
      cache_->RemoveAt(fileURI, gen);
      return;
    }
  }
  // Any other file is read by discovery, whose read says whether it is gone
  // or unusable: a look-up by path beforehand would cost a system call per
  // file for nothing.
  discover(ctx_, {fileURI}, true);
}

void Discovery::logUnusable(const std::string& uri, const base::Error& err) {
  // The reader refused the file or could not open or read it. It says which
  // but not why it could not open it, nor how large a file it refused was: a
  // look-up by path (on this rare way only) tells them apart, as a look-up
  // before the read would have. A file that looks usable by now failed its
  // read (or changed in between): that failure is logged.
  const auto path = base::FileURIToPath(uri);
  if (path.ok() && Unusable(path.value, log_, uri)) return;
  if (IsSkippedFile(err)) {
    log_.V(base::Verbosity::kStep)
        .Info("skipping symbol cache update; not a regular file of a readable size", "uri", uri,
              "reason", err.Message());
    return;
  }
  log_.Error(err, "unable to read file", "uri", uri);
}

// ---------------------------------------------------------------------------
// Files not indexed in full.

const base::Error& ErrPreparationIncomplete() {
  static const base::Error err = base::Error::New("preparation incomplete");
  return err;
}

void UnansweredRequests::Note(const base::Error& err) {
  base::MutexLock lock(mu_);
  if (count_++ == 0) first_ = err;
}

int UnansweredRequests::Count() const {
  base::MutexLock lock(mu_);
  return count_;
}

base::Error UnansweredRequests::First() const {
  base::MutexLock lock(mu_);
  return first_;
}

void Discovery::clearIncomplete() {
  base::MutexLock lock(incompleteMutex_);
  incomplete_.clear();
}

void Discovery::noteIncomplete(const std::string& uri, uint64_t generation,
                               const UnansweredRequests& unanswered) {
  base::MutexLock lock(incompleteMutex_);
  incomplete_[uri] = incompleteFile{generation, unanswered.Count(), unanswered.First()};
}

base::Error Discovery::incompleteError(int64_t total) const {
  std::map<std::string, incompleteFile> noted;
  {
    base::MutexLock lock(incompleteMutex_);
    noted = incomplete_;
  }
  if (noted.empty() || !cache_) return {};
  // A file changed since, or indexed in full by a later run, no longer counts.
  std::vector<std::string> settled;
  size_t files = 0;
  int64_t requests = 0;
  const std::pair<const std::string, incompleteFile>* first = nullptr;
  for (const auto& entry : noted) {
    const auto& [uri, f] = entry;
    if (cache_->Generation(uri) != f.generation || cache_->GetWorkspaceSymbols(uri).second) {
      settled.push_back(uri);
      continue;
    }
    ++files;
    requests += f.unanswered;
    if (!first) first = &entry;
  }
  if (!settled.empty()) {
    base::MutexLock lock(incompleteMutex_);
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

}  // namespace base_service_client
