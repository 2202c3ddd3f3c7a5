#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/protocol/contract.h"

namespace base_service_client {
namespace {

using nlohmann::json;

// The files a query's positions lie in, each read once, with their position
// converters.
class answerFiles {
 public:
  explicit answerFiles(base::TextUnit unit) : unit_(unit) {}

  // The converter of uri's file; nullptr when the file can't be read, whose
  // positions then stay as they are.
  const protocol::DocumentPositions* For(const std::string& uri) {
    auto it = files_.find(uri);
    if (it == files_.end()) {
      auto f = std::make_unique<file>();
      auto text = ReadURI(uri);
      if (text.ok()) {
        f->text = std::move(text.value);
        f->positions.emplace(f->text, unit_);
      }
      it = files_.emplace(uri, std::move(f)).first;
    }
    return it->second->positions ? &*it->second->positions : nullptr;
  }

 private:
  struct file {
    std::string text;
    std::optional<protocol::DocumentPositions> positions;  // over text
  };
  const base::TextUnit unit_;
  std::map<std::string, std::unique_ptr<file>> files_;
};

// How many pairs ahead of the one being matched the names are fetched.
constexpr size_t kPrefetchAhead = 8;

// Starts loading the names a filter tests of pairs[i] (its definitions' first
// record, or the symbol itself). A pair's definitions are a block of their
// own on the heap, so a walk over the cache would otherwise wait for memory
// once per pair; the pair records themselves are read in order, which the
// processor fetches ahead by itself.
inline void prefetchNames(const WorkspaceSymbolDefinitionsPair* pairs, size_t i, size_t n) {
  if (i >= n) return;
  const WorkspaceSymbolDefinitionsPair& p = pairs[i];
  if (!p.Definitions.empty()) {
    __builtin_prefetch(&p.Definitions.front().Name);
  }
}

}  // namespace

base::Error LSPServiceClientBase::ReadyToEvaluate(const base::Context& ctx) const {
  if (!updates_->Wait(ctx)) return ctx.Err();
  // A cache whose server went away may lack any file: no answer is honest.
  if (base::Error err = Failed()) return err;
  // Nor is one from a cache that lacks a file the server did not answer for.
  return Incomplete();
}

base::Result<provider::ProviderEvaluateResponse> LSPServiceClientBase::Evaluate(
    const base::Context& ctx, const std::string& cap, const std::string&) {
  if (base::Error err = ReadyToEvaluate(ctx)) return err;
  return base::Error::New("capability '" + cap + "' not supported");
}

// ---------------------------------------------------------------------------
// Declarations and references.

std::vector<protocol::WorkspaceSymbol> LSPServiceClientBase::GetAllDeclarations(
    const base::Context& ctx, const std::string& query, bool useWorkspaceSymbol,
    const std::function<bool(const std::string& uri)>& considerFile) {
  if (useWorkspaceSymbol && capabilities_.Supports(protocol::MethodWorkspaceSymbol)) {
    protocol::WorkspaceSymbolParams p;
    p.Query = query;
    json params = p;
    std::string raw;
    base::Error err = conn_->Call(ctx, protocol::MethodWorkspaceSymbol, params)->Await(ctx, &raw);
    base::Result<std::vector<protocol::WorkspaceSymbol>> symbols;
    if (!err) {
      symbols =
          protocol::Unmarshal<std::vector<protocol::WorkspaceSymbol>>(raw.empty() ? "null" : raw);
      err = symbols.err;
    }
    if (err) {
      log_.Error(err, "workspace/symbol request failed", "query", query);
    } else if (!symbols.value.empty()) {
      log_.V(base::Verbosity::kQuery)
          .Info("workspace/symbol request returned symbols", "totalSymbols", symbols.value.size(),
                "query", query);
      answerFiles files(positionUnit_);
      for (protocol::WorkspaceSymbol& ws : symbols.value) {
        auto* loc = std::get_if<protocol::Location>(&ws.Location.Value);
        if (!loc) continue;
        if (const protocol::DocumentPositions* pos = files.For(loc->URI)) {
          loc->Range = pos->ToBytes(loc->Range);
        }
      }
      return symbols.value;
    }
  }
  std::vector<protocol::WorkspaceSymbol> out;
  {
    const CachedDeclarations found = FindCachedDeclarations(ctx, query, considerFile);
    out.reserve(found.symbols.size());
    for (const protocol::WorkspaceSymbol* s : found.symbols) out.push_back(*s);
  }
  return out;
}

LSPServiceClientBase::CachedDeclarations LSPServiceClientBase::FindCachedDeclarations(
    const base::Context& ctx, const std::string& query,
    const std::function<bool(const std::string& uri)>& considerFile) {
  CachedDeclarations out;
  if (!symbolCache_ || !symbolSearchHelper_) {
    log_.V(base::Verbosity::kQuery)
        .Info("Returning symbols from symbol cache", "totalSymbols", 0, "query", query);
    return out;
  }
  // Compiled once for the whole cache.
  const std::shared_ptr<const SymbolFilter> filter =
      symbolSearchHelper_->CompileSymbolFilter({query});
  // The snapshot shares the stored lists, so matching holds no lock; it keeps
  // them alive as long as the answer points into them. It is made once per
  // change of the cache, not per query.
  out.lists = symbolCache_->SharedSnapshot();
  auto considered = [&considerFile](const WorkspaceSymbolDefinitionsPair& pair) {
    if (!considerFile) return true;
    const auto* loc = std::get_if<protocol::Location>(&pair.WorkspaceSymbol.Location.Value);
    return !loc || considerFile(loc->URI);
  };
  for (const auto& [uri, list] : *out.lists) {
    // A caller that gave up gets no partial answer (one look per file).
    if (ctx.Done()) {
      out.symbols.clear();
      return out;
    }
    const WorkspaceSymbolDefinitionsPair* const pairs = list->data();
    const size_t n = list->size();
    // Both tests are asked of every pair that is kept; the cheaper one for
    // this file goes first. A file the caller considers (its pairs name it)
    // is matched first, so that its pairs' file is looked at only for the
    // matches; a file it leaves out is passed over before any match.
    if (!considerFile || considerFile(uri)) {
      for (size_t i = 0; i < n; ++i) {
        prefetchNames(pairs, i + kPrefetchAhead, n);
        if (filter->Matches(pairs[i]) && considered(pairs[i])) {
          out.symbols.push_back(&pairs[i].WorkspaceSymbol);
        }
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (considered(pairs[i]) && filter->Matches(pairs[i])) {
          out.symbols.push_back(&pairs[i].WorkspaceSymbol);
        }
      }
    }
  }
  log_.V(base::Verbosity::kQuery)
      .Info("Returning symbols from symbol cache", "totalSymbols", out.symbols.size(), "query",
            query);
  return out;
}

std::vector<protocol::Location> LSPServiceClientBase::GetAllReferences(
    const base::Context& ctx, const protocol::Location& location) {
  protocol::ReferenceParams p;
  p.TextDocument.URI = location.URI;
  answerFiles files(positionUnit_);
  const protocol::DocumentPositions* at = files.For(location.URI);
  p.Position = at ? at->ToServer(location.Range.Start) : location.Range.Start;
  p.Context.IncludeDeclaration = false;
  json params = p;
  std::string raw;
  base::Error err =
      conn_->Call(ctx, protocol::MethodTextDocumentReferences, params)->Await(ctx, &raw);
  base::Result<std::vector<protocol::Location>> locs;
  if (!err) {
    locs = protocol::Unmarshal<std::vector<protocol::Location>>(raw.empty() ? "null" : raw);
    err = locs.err;
  }
  if (err) {
    log_.Error(err, "textDocument/references request failed", "uri", location.URI);
    return {};
  }
  for (protocol::Location& l : locs.value) {
    if (const protocol::DocumentPositions* pos = files.For(l.URI)) l.Range = pos->ToBytes(l.Range);
  }
  log_.V(base::Verbosity::kQuery)
      .Info("textDocument/references request returned locations", "totalLocations",
            locs.value.size(), "uri", location.URI);
  return locs.value;
}

}  // namespace base_service_client
