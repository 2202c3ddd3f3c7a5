#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/symbol_text.h"

namespace base_service_client {
namespace {

using nlohmann::json;

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int kDefinitionTasksPerFile = 10;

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
  const std::vector<std::string> patterns{defSymbol.Name};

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
          if (rangeOverlaps(r, defLoc->Range) && symbolSearchHelper_ &&
              symbolSearchHelper_->MatchSymbolByPatterns(cand, patterns)) {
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

std::vector<provider::ConditionsByCap> LSPServiceClientBase::conditionsSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(allConditionsMutex_);
  return allConditions_;
}

std::vector<protocol::WorkspaceSymbol> LSPServiceClientBase::searchContentForWorkspaceSymbols(
    const base::Context& ctx, const std::string& content, const std::string& fileURI) {
  std::vector<protocol::WorkspaceSymbol> out;
  if (!symbolSearchHelper_) return out;
  // One snapshot per file: matching a line is cheap, so the lines are scanned
  // in one pass here rather than on a task per line.
  const std::vector<provider::ConditionsByCap> conditions = conditionsSnapshot();

  bool queried = false;
  std::vector<protocol::DocumentSymbol> docSymbols;
  std::set<std::string> seen;
  std::optional<base::Result<std::string>> absURI;  // computed on the first match

  size_t pos = 0;
  uint32_t lineNo = 0;
  for (; pos < content.size(); ++lineNo) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    size_t withTerminator = (nl == std::string::npos ? end : end + 1) - pos;
    size_t lineStart = pos;
    pos = nl == std::string::npos ? content.size() : nl + 1;
    if (withTerminator >= kMaxLineBytes) {
      // Minified or generated lines are common; skipping one must not hide
      // every symbol after it.
      Log.V(9).Info("skipping long line in symbol search", "uri", fileURI, "line", lineNo, "bytes",
                    withTerminator);
      continue;
    }
    size_t len = end - lineStart;
    if (len > 0 && content[lineStart + len - 1] == '\r') --len;
    const std::string line = content.substr(lineStart, len);
    std::vector<std::vector<int>> matches =
        symbolSearchHelper_->MatchFileContentByConditions(line, conditions);
    if (matches.empty()) continue;
    if (!queried) {
      queried = true;
      auto ds = queryDocumentSymbol(ctx, fileURI, content);
      if (!ds.ok()) {
        Log.Error(ds.err, "queryDocumentSymbol request failed", "uri", fileURI);
      } else {
        docSymbols = std::move(ds.value);
      }
    }
    for (const auto& m : matches) {
      if (m.size() < 2 || m[0] < 0 || m[0] > m[1] || static_cast<size_t>(m[1]) > line.size()) {
        Log.V(7).Info("ignoring match outside its line", "uri", fileURI, "line", lineNo);
        continue;
      }
      const uint32_t s = static_cast<uint32_t>(m[0]), e = static_cast<uint32_t>(m[1]);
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
      cand.Name = line.substr(s, e - s);
      cand.Location.Value = protocol::Location{absURI->value, {{lineNo, s}, {lineNo, e}}};
      auto [sym, found] = findDocumentSymbolAtLocation(fileURI, docSymbols, cand);
      out.push_back(found ? std::move(sym) : std::move(cand));
    }
  }
  return out;
}

void LSPServiceClientBase::populateDocumentSymbolCache(const base::Context& ctx,
                                                       const std::vector<std::string>& uris) {
  for (const std::string& uri : uris) {
    if (ctx.Done()) return;
    if (symbolCache_->GetWorkspaceSymbols(uri).second) {
      Log.V(9).Info("Skipping symbol cache update; symbols already exist for file", "uri", uri);
      continue;
    }
    auto content = ReadURI(uri);
    if (!content.ok()) {
      Log.Error(content.err, "unable to read file", "uri", uri);
      continue;
    }
    std::vector<protocol::WorkspaceSymbol> candidates =
        searchContentForWorkspaceSymbols(ctx, content.value, uri);
    Log.V(9).Info("Found matched symbol by text search", "totalMatchedSymbols", candidates.size(),
                  "uri", uri);

    // Definition lookups: a small pool per file, each thread taking the next
    // candidate; at most kDefinitionTasksPerFile requests of this file in flight.
    std::vector<std::vector<protocol::Location>> defs(candidates.size());
    std::atomic<size_t> next{0};
    auto lookUp = [&] {
      for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        const protocol::Location* loc = LocationOf(candidates[i]);
        if (!loc) {
          Log.V(7).Info("unable to get location from workspace symbol", "workspace symbol",
                        SymbolText(candidates[i]));
          continue;
        }
        defs[i] = getDefinitionForPosition(ctx, uri, *loc, &content.value);
      }
    };
    size_t poolSize = std::min<size_t>(kDefinitionTasksPerFile, candidates.size());
    if (poolSize <= 1) {
      lookUp();
    } else {
      std::vector<std::thread> pool;
      for (size_t t = 0; t + 1 < poolSize; ++t) pool.emplace_back(lookUp);
      lookUp();
      for (auto& t : pool) t.join();
    }

    std::map<std::string, WorkspaceSymbolDefinitionsPair> pairs;
    std::map<std::string, base::Result<std::string>> files;  // each file read once per discovery
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (defs[i].empty()) continue;
      const protocol::WorkspaceSymbol& cand = candidates[i];
      Log.V(11).Info("Found definitions for matched symbol", "totalDefinitions", defs[i].size(),
                     "uri", uri, "matchedSymbol", SymbolText(cand));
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
        if (it == files.end()) it = files.emplace(defURI.value, ReadFile(defPath.value)).first;
        if (!it->second.ok()) {
          Log.Error(it->second.err, "unable to read file", "uri", defURI.value);
          continue;
        }
        auto ds = queryDocumentSymbol(ctx, defURI.value, it->second.value);
        if (!ds.ok()) {
          Log.Error(ds.err, "documentSymbol request failed", "uri", defURI.value);
          continue;
        }
        protocol::WorkspaceSymbol fallback;
        fallback.Name = cand.Name;
        fallback.Location.Value = protocol::Location{d.URI, d.Range};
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
      Log.V(11).Info("Preparing workspace symbol pair", "workspaceSymbol",
                     SymbolText(pair.WorkspaceSymbol), "uri", uri, "definitions",
                     SymbolsText(pair.Definitions));
      std::string key = Key(uri, candLoc->Range.Start.Line, candLoc->Range.Start.Character);
      pairs[key] = std::move(pair);
    }
    std::vector<WorkspaceSymbolDefinitionsPair> list;
    list.reserve(pairs.size());
    for (auto& [k, v] : pairs) list.push_back(std::move(v));
    symbolCache_->SetWorkspaceSymbols(uri, std::move(list));
  }
}

}  // namespace base_service_client
