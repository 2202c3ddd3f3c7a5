#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "base/lines.h"
#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/rpc_time_limit.h"
#include "lsp/base_service_client/symbol_text.h"

namespace base_service_client {
namespace {

using nlohmann::json;

constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

bool LSPServiceClientBase::rangeOverlaps(const protocol::Range& r1, const protocol::Range& r2) {
  auto atOrBefore = [](const protocol::Position& p, const protocol::Position& q) {
    return p.Line < q.Line || (p.Line == q.Line && p.Character <= q.Character);
  };
  return atOrBefore(r1.Start, r2.End) && atOrBefore(r2.Start, r1.End);
}

std::pair<protocol::WorkspaceSymbol, bool> LSPServiceClientBase::findDocumentSymbolAtLocation(
    const std::string& docURI, const std::vector<protocol::DocumentSymbol>& symbols,
    const protocol::WorkspaceSymbol& defSymbol) {
  const protocol::Location* defLoc = LocationOf(defSymbol);
  if (!defLoc) return {{}, false};
  protocol::WorkspaceSymbol best;
  bool found = false;
  uint64_t bestLen = 0;
  if (!symbolSearchHelper_) return {{}, false};
  // The name a symbol must carry, compiled once for the whole tree and only
  // when a symbol lies at the place at all (most trees have none there).
  std::shared_ptr<const SymbolFilter> named;
  auto carriesName = [&](const WorkspaceSymbolDefinitionsPair& cand) {
    if (!named) named = symbolSearchHelper_->CompileSymbolFilter({defSymbol.Name});
    return named->Matches(cand);
  };

  // Depth first, each symbol before its children, in list order.
  std::function<void(const std::vector<protocol::DocumentSymbol>&, const std::string&)> walk =
      [&](const std::vector<protocol::DocumentSymbol>& list, const std::string& container) {
        for (const auto& s : list) {
          const protocol::Range zero{};
          const protocol::Range& r = s.SelectionRange == zero ? s.Range : s.SelectionRange;
          WorkspaceSymbolDefinitionsPair cand;
          cand.WorkspaceSymbol.Name = s.Name;
          cand.WorkspaceSymbol.Kind = s.Kind;
          cand.WorkspaceSymbol.Tags = s.Tags;
          cand.WorkspaceSymbol.ContainerName = container;
          cand.WorkspaceSymbol.Location.Value = protocol::Location{docURI, r};
          if (rangeOverlaps(r, defLoc->Range) && carriesName(cand)) {
            uint64_t lines = r.End.Line > r.Start.Line ? r.End.Line - r.Start.Line : 0;
            uint64_t chars =
                r.End.Character > r.Start.Character ? r.End.Character - r.Start.Character : 0;
            uint64_t len = (lines << 32) + chars;
            if (!found || len < bestLen) {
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

std::shared_ptr<const LineMatcher> LSPServiceClientBase::lineMatcherSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(allConditionsMutex_);
  return lineMatcher_;
}

std::vector<protocol::WorkspaceSymbol> LSPServiceClientBase::searchContentForWorkspaceSymbols(
    const base::Context& ctx, const std::string& content, const std::string& fileURI,
    std::optional<uint64_t> generation, UnansweredRequests* unanswered) {
  std::vector<protocol::WorkspaceSymbol> out;
  // The rule set as compiled by the latest Prepare, one snapshot per file:
  // matching a line is cheap, so the lines are scanned in one pass here rather
  // than on a task per line. Text that names none of its symbols is passed
  // over whole.
  const std::shared_ptr<const LineMatcher> matcher = lineMatcherSnapshot();
  if (!symbolSearchHelper_ || !matcher) return out;
  // Lines as the server counts them, so the line of a match is the line of
  // the position asked about. Minified or generated lines are common;
  // skipping one must not hide every symbol after it.
  std::vector<LineMatcher::LineMatch> found;
  std::vector<LineMatcher::LongLine> longLines;
  matcher->FindLines(content, kMaxLineBytes, &found, &longLines);
  for (const LineMatcher::LongLine& l : longLines) {
    Log.V(base::Verbosity::kFileDetail)
        .Info("skipping long line in symbol search", "uri", fileURI, "line", l.line, "bytes",
              l.bytes);
  }
  if (found.empty()) return out;

  bool queried = false;
  std::vector<protocol::DocumentSymbol> docSymbols;
  std::set<std::string> seen;
  std::optional<base::Result<std::string>> absURI;  // computed on the first match
  // Where uses can be at all (not in comments or plain strings), worked out
  // once for the file and only when a line has a match.
  bool codeKnown = false;
  std::optional<ByteRanges> code;
  auto inCode = [&](size_t begin, size_t end) {
    if (!codeKnown) {
      code = symbolSearchHelper_->CodeRanges(fileURI, content);
      codeKnown = true;
    }
    if (!code) return true;
    const ByteRanges& r = *code;
    // The last range that begins at or before the match.
    auto it =
        std::upper_bound(r.begin(), r.end(), begin,
                         [](size_t b, const std::pair<size_t, size_t>& x) { return b < x.first; });
    return it != r.begin() && std::prev(it)->second >= end;
  };

  std::vector<TextMatch> matches;
  for (size_t next = 0; next < found.size();) {
    const uint32_t lineNo = found[next].line;
    const size_t lineStart = found[next].lineStart;
    const std::string_view line =
        std::string_view(content).substr(lineStart, found[next].lineLength);
    matches.clear();
    for (; next < found.size() && found[next].line == lineNo; ++next) {
      matches.push_back(found[next].match);
    }
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (const TextMatch& m : matches) {
      if (m.start > m.end || m.end > line.size()) {
        Log.V(base::Verbosity::kQuery)
            .Info("ignoring match outside its line", "uri", fileURI, "line", lineNo);
        continue;
      }
      // Nothing can be defined at an empty match.
      if (m.start == m.end) continue;
      const uint32_t s = static_cast<uint32_t>(m.start), e = static_cast<uint32_t>(m.end);
      if (!inCode(lineStart + s, lineStart + e)) {
        Log.V(base::Verbosity::kSymbolDetail)
            .Info("skipping match outside code", "uri", fileURI, "line", lineNo, "start", s);
        continue;
      }
      kept.push_back({s, e});
    }
    if (kept.empty()) continue;
    if (!queried) {
      queried = true;
      auto ds = queryDocumentSymbol(ctx, fileURI, content, generation);
      if (!ds.ok()) {
        if (ds.err.Is(ErrStaleDocument())) return {};
        Log.Error(ds.err, "queryDocumentSymbol request failed", "uri", fileURI);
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
        Log.Error(absURI->err, "unable to get absolute path for file", "uri", fileURI);
        continue;
      }
      protocol::WorkspaceSymbol cand;
      cand.Name = std::string(line.substr(s, e - s));
      cand.Location.Value = protocol::Location{absURI->value, {{lineNo, s}, {lineNo, e}}};
      auto [sym, found] = findDocumentSymbolAtLocation(fileURI, docSymbols, cand);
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

void LSPServiceClientBase::populateDocumentSymbolCache(const base::Context& ctx,
                                                       const std::vector<std::string>& uris) {
  for (const std::string& uri : uris) {
    if (ctx.Done()) return;
    if (symbolCache_->GetWorkspaceSymbols(uri).second) {
      Log.V(base::Verbosity::kFileDetail)
          .Info("Skipping symbol cache update; symbols already exist for file", "uri", uri);
      continue;
    }
    // Read before the file: a change announced after this point moves the
    // generation on, and whatever this run finds is then dropped.
    const uint64_t gen = symbolCache_->Generation(uri);
    std::optional<std::string> ahead = takeAheadText(uri, gen);
    base::Result<std::string> content = ahead ? std::move(*ahead) : ReadURI(uri);
    if (!content.ok()) {
      if (IsSkippedFile(content.err)) {
        Log.V(base::Verbosity::kStep)
            .Info("skipping symbol cache update; not a regular file of a readable size", "uri", uri,
                  "reason", content.err.Message());
      } else {
        Log.Error(content.err, "unable to read file", "uri", uri);
      }
      // Whatever was cached for the file's earlier text no longer holds.
      symbolCache_->RemoveAt(uri, gen);
      continue;
    }
    UnansweredRequests unanswered;
    std::vector<protocol::WorkspaceSymbol> candidates =
        searchContentForWorkspaceSymbols(ctx, content.value, uri, gen, &unanswered);
    Log.V(base::Verbosity::kFileDetail)
        .Info("Found matched symbol by text search", "totalMatchedSymbols", candidates.size(),
              "uri", uri);

    std::vector<size_t> located;  // candidates with a full location
    std::vector<protocol::Location> where;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const protocol::Location* loc = LocationOf(candidates[i]);
      if (!loc) {
        Log.V(base::Verbosity::kQuery)
            .Info("unable to get location from workspace symbol", "workspace symbol",
                  SymbolText(candidates[i]));
        continue;
      }
      located.push_back(i);
      where.push_back(*loc);
    }
    std::vector<std::vector<protocol::Location>> defs(candidates.size());
    if (symbolCache_->Generation(uri) == gen) {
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
      Log.V(base::Verbosity::kSymbolDetail)
          .Info("Found definitions for matched symbol", "totalDefinitions", defs[i].size(), "uri",
                uri, "matchedSymbol", SymbolText(cand));
      std::map<std::string, protocol::WorkspaceSymbol> definitions;
      for (const protocol::Location& d : defs[i]) {
        auto defURI = toURI(d.URI);
        base::Result<std::string> defPath =
            defURI.ok() ? base::FileURIToPath(defURI.value) : base::Result<std::string>(defURI.err);
        if (!defPath.ok() || defPath.value.empty()) {
          Log.Error(defPath.err, "unable to parse definition URI", "uri", d.URI);
          continue;
        }
        auto it = files.find(defURI.value);
        if (it == files.end()) {
          uint64_t defGen = symbolCache_->Generation(defURI.value);
          it = files.emplace(defURI.value, defFile{defGen, ReadFile(defPath.value), std::nullopt})
                   .first;
          if (it->second.content.ok()) {
            it->second.positions.emplace(serverPositions(it->second.content.value));
          }
        }
        if (!it->second.content.ok()) {
          Log.Error(it->second.content.err, "unable to read file", "uri", defURI.value);
          continue;
        }
        auto ds =
            queryDocumentSymbol(ctx, defURI.value, it->second.content.value, it->second.generation);
        if (!ds.ok()) {
          if (ds.err.Is(ErrStaleDocument())) {
            Log.V(base::Verbosity::kDropped)
                .Info("definition file changed during discovery", "uri", defURI.value);
          } else {
            Log.Error(ds.err, "documentSymbol request failed", "uri", defURI.value);
            if (ds.err.Is(ErrNoAnswerInTime())) unanswered.Note(ds.err);
          }
          continue;
        }
        protocol::WorkspaceSymbol fallback;
        fallback.Name = cand.Name;
        // In bytes, like the document symbols it is compared with.
        fallback.Location.Value = protocol::Location{d.URI, it->second.positions->ToBytes(d.Range)};
        auto [sym, found] = findDocumentSymbolAtLocation(defURI.value, ds.value, fallback);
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
      Log.V(base::Verbosity::kSymbolDetail)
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
      Log.Error(unanswered.First(), "file not indexed: language-server requests unanswered", "uri",
                uri, "unanswered", n);
      if (symbolCache_->Generation(uri) == gen) noteIncomplete(uri, gen, unanswered);
      continue;
    }
    std::vector<WorkspaceSymbolDefinitionsPair> list;
    list.reserve(pairs.size());
    for (auto& [k, v] : pairs) list.push_back(std::move(v));
    if (!symbolCache_->SetWorkspaceSymbolsAt(uri, gen, std::move(list))) {
      Log.V(base::Verbosity::kDropped)
          .Info("dropping symbols of a file that changed during discovery", "uri", uri);
    }
  }
}

}  // namespace base_service_client
