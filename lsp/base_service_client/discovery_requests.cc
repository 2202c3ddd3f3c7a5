#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "lsp/base_service_client/client_files.h"
#include "lsp/base_service_client/discovery.h"
#include "lsp/base_service_client/rpc_time_limit.h"
#include "lsp/protocol/contract.h"

namespace base_service_client {
namespace {

using nlohmann::json;

constexpr auto kRetryWait = std::chrono::milliseconds(100);
// Definition requests of one file in flight at once.
constexpr size_t kDefinitionRequestsInFlight = 10;

}  // namespace

// ---------------------------------------------------------------------------
// The document-symbol and definition requests of discovery.

base::Result<DocumentSymbolList> Discovery::queryDocumentSymbol(
    const base::Context& ctx, const std::string& uri, const std::string& content,
    std::optional<uint64_t> generation) {
  if (auto [list, ok] = cache_->GetDocumentSymbols(uri); ok && list) return list;
  const uint64_t gen = generation ? *generation : cache_->Generation(uri);
  if (base::Error err = documents_.didOpen(ctx, uri, content, gen)) {
    // Symbols of text that has changed since would be dropped anyway.
    if (err.Is(ErrStaleDocument())) return err;
    log_.Error(err, "didOpen request failed", "uri", uri);
  }

  protocol::DocumentSymbolParams p;
  p.TextDocument.URI = uri;
  json params = p;
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A cancelled wait needs no check here: the call below fails with it.
    if (attempt > 0) (void)base::SleepFor(ctx, kRetryWait);
    std::string raw;
    base::Error err =
        conn_->Call(ctx, protocol::MethodTextDocumentDocumentSymbol, params)->Await(ctx, &raw);
    std::vector<protocol::DocumentSymbol> symbols;
    if (err) {
      lastErr = err;
    } else {
      // Each item is a DocumentSymbol, or flat symbol information whose
      // location range stands in for the symbol's range.
      json items;
      try {
        items = raw.empty() ? json() : json::parse(raw);
      } catch (const std::exception& e) {
        lastErr = base::Error::New(e.what());
        items = json();
      }
      if (!items.is_null() && !items.is_array()) {
        lastErr = base::Error::New("cannot unmarshal " + std::string(items.type_name()) +
                                   " into a list of document symbols");
      } else if (items.is_array()) {
        for (const auto& item : items) {
          auto ds = protocol::FromJSON<protocol::DocumentSymbol>(item);
          if (!ds.ok()) {
            lastErr = ds.err;
            symbols.clear();
            break;
          }
          if (item.is_object() && item.contains("location") && !item["location"].is_null()) {
            auto loc = protocol::FromJSON<protocol::Location>(item["location"]);
            if (!loc.ok()) {
              lastErr = loc.err;
              symbols.clear();
              break;
            }
            ds.value.Range = loc.value.Range;
          }
          symbols.push_back(std::move(ds.value));
        }
        if (symbols.empty() && !items.empty() && lastErr) {
          // decode failure recorded above
        } else if (symbols.empty()) {
          lastErr = base::Error::New("textDocument/documentSymbol returned zero symbols");
        }
      } else {
        lastErr = base::Error::New("textDocument/documentSymbol returned zero symbols");
      }
    }
    if (!symbols.empty()) {
      // Kept, and compared with text matches, in bytes.
      const protocol::DocumentPositions positions = serverPositions(content);
      for (protocol::DocumentSymbol& ds : symbols) positions.ToBytes(ds);
      cache_->SetDocumentSymbolsAt(uri, gen, symbols);
      log_.V(base::Verbosity::kSymbolDetail)
          .Info("Returning document symbols", "uri", uri, "totalDocumentSymbols", symbols.size());
      return DocumentSymbolList(
          std::make_shared<const std::vector<protocol::DocumentSymbol>>(std::move(symbols)));
    }
    if (ctx.Done()) return ctx.Err();
  }
  log_.V(base::Verbosity::kQuery)
      .Info("textDocument/documentSymbol failed", "uri", uri, "error", lastErr);
  // No answer is not an answer without symbols: what the document holds is
  // unknown.
  if (lastErr.Is(ErrNoAnswerInTime())) return lastErr;
  return DocumentSymbolList(std::make_shared<const std::vector<protocol::DocumentSymbol>>());
}

namespace {
// The three reply shapes of textDocument/definition, tried in order; nothing
// when the answer is none of them (null is an empty list).
std::optional<std::vector<protocol::Location>> ReadDefinitionResult(const std::string& raw) {
  json j;
  try {
    j = json::parse(raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (j.is_null()) return std::vector<protocol::Location>{};
  auto links = protocol::FromJSON<std::vector<protocol::LocationLink>>(j);
  if (links.ok()) {
    if (links.value.empty()) return std::vector<protocol::Location>{};
    if (!links.value[0].TargetURI.empty()) {
      std::vector<protocol::Location> out;
      for (const auto& l : links.value)
        out.push_back(protocol::Location{l.TargetURI, l.TargetRange});
      return out;
    }
  }
  auto one = protocol::FromJSON<protocol::Location>(j);
  if (one.ok() && !one.value.URI.empty()) return std::vector<protocol::Location>{one.value};
  auto list = protocol::FromJSON<std::vector<protocol::Location>>(j);
  if (list.ok()) return list.value;
  return std::nullopt;
}

// One definition answer: the locations when the server answered (an empty
// list included: null and [] are answers, not failures), else the error.
base::Result<std::vector<protocol::Location>> DefinitionAnswer(const base::Error& callErr,
                                                               const std::string& raw) {
  if (callErr) return callErr;
  if (raw.empty()) return base::Error::New("textDocument/definition returned zero locations");
  auto locs = ReadDefinitionResult(raw);
  if (!locs) return base::Error::New("textDocument/definition returned an unreadable answer");
  return std::move(*locs);
}

json DefinitionParams(const std::string& uri, const protocol::Position& position) {
  protocol::TextDocumentPositionParams p;
  p.TextDocument.URI = uri;
  p.Position = position;
  return p;
}
}  // namespace

std::vector<protocol::Location> Discovery::getDefinitionForPosition(
    const base::Context& ctx, const std::string& uri, const protocol::Location& location,
    const std::string* content) {
  return getDefinitionsForLocations(ctx, uri, {location}, content, std::nullopt).front();
}

std::vector<std::vector<protocol::Location>> Discovery::getDefinitionsForLocations(
    const base::Context& ctx, const std::string& uri,
    const std::vector<protocol::Location>& locations, const std::string* content,
    std::optional<uint64_t> generation, UnansweredRequests* unanswered) {
  std::vector<std::vector<protocol::Location>> out(locations.size());
  if (locations.empty() || !caps_.Supports(protocol::MethodTextDocumentDefinition)) {
    return out;
  }
  std::string text;
  const uint64_t gen = generation ? *generation : cache_->Generation(uri);
  if (!content) {
    auto read = ReadURI(uri);
    if (!read.ok()) {
      log_.Error(read.err, "unable to read file for getting definitions", "uri", uri);
      return out;
    }
    text = std::move(read.value);
    content = &text;
  }
  if (base::Error err = documents_.didOpen(ctx, uri, *content, gen)) {
    if (err.Is(ErrStaleDocument())) return out;
    log_.Error(err, "didOpen request failed", "uri", uri);
  }

  const protocol::DocumentPositions positions = serverPositions(*content);
  // The server is asked once per distinct position: matches of different
  // conditions, or of one symbol found twice, often end at the same place,
  // and the answer is a function of the document and the position alone.
  std::vector<size_t> distinct;  // the first location asked at each position
  std::vector<size_t> sameAs(locations.size());
  {
    std::map<std::pair<uint32_t, uint32_t>, size_t> first;
    for (size_t i = 0; i < locations.size(); ++i) {
      const protocol::Position& at = locations[i].Range.End;
      auto [it, added] = first.emplace(std::make_pair(at.Line, at.Character), i);
      if (added) distinct.push_back(i);
      sameAs[i] = it->second;
    }
  }
  auto copyRepeats = [&] {
    for (size_t i = 0; i < locations.size(); ++i) {
      if (sameAs[i] != i) out[i] = out[sameAs[i]];
    }
  };
  // The requests of a window are all in flight at once on this thread; their
  // answers are awaited in order. A request that failed is asked once more,
  // after a short wait; an answer, even an empty one, is final.
  for (size_t from = 0; from < distinct.size(); from += kDefinitionRequestsInFlight) {
    const size_t to = std::min(distinct.size(), from + kDefinitionRequestsInFlight);
    std::vector<size_t> pending(distinct.begin() + static_cast<std::ptrdiff_t>(from),
                                distinct.begin() + static_cast<std::ptrdiff_t>(to));
    for (int attempt = 0; attempt < 2 && !pending.empty(); ++attempt) {
      if (attempt > 0 && base::SleepFor(ctx, kRetryWait)) {
        copyRepeats();
        return out;
      }
      std::vector<std::shared_ptr<provider::AsyncCall>> calls;
      calls.reserve(pending.size());
      for (size_t i : pending) {
        calls.push_back(
            conn_->Call(ctx, protocol::MethodTextDocumentDefinition,
                        DefinitionParams(uri, positions.ToServer(locations[i].Range.End))));
      }
      std::vector<size_t> failed;
      for (size_t k = 0; k < pending.size(); ++k) {
        std::string raw;
        base::Error err = calls[k]->Await(ctx, &raw);
        auto answer = DefinitionAnswer(err, raw);
        if (answer.ok()) {
          out[pending[k]] = std::move(answer.value);
          continue;
        }
        if (ctx.Done()) {
          copyRepeats();
          return out;
        }
        if (attempt == 0) {
          failed.push_back(pending[k]);
        } else {
          log_.Error(answer.err, "textDocument/definition request failed", "uri", uri);
          if (unanswered && answer.err.Is(ErrNoAnswerInTime())) unanswered->Note(answer.err);
        }
      }
      pending = std::move(failed);
    }
  }
  copyRepeats();
  return out;
}

}  // namespace base_service_client
