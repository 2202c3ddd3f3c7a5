#include <nlohmann/json.hpp>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/client_files.h"
#include "lsp/protocol/contract.h"

namespace base_service_client {
namespace {

using nlohmann::json;

constexpr auto kRetryWait = std::chrono::milliseconds(100);

}  // namespace

// ---------------------------------------------------------------------------
// Documents and queries to the server.

base::Result<std::string> LSPServiceClientBase::toURI(const std::string& path) const {
  if (path.rfind("file://", 0) == 0) {
    auto decoded = base::PercentDecode(path.substr(7));
    if (!decoded.ok())
      return base::Error::WrapWithText("parse \"" + path + "\": " + decoded.err.Message(),
                                       decoded.err);
    return path;
  }
  return base::PathToFileURI(base::AbsolutePath(path));
}

base::Error LSPServiceClientBase::didOpen(const base::Context& ctx, const std::string& uri,
                                          const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    if (!openedFiles_.insert(uri).second) return {};
  }
  protocol::DidOpenTextDocumentParams p;
  p.TextDocument.URI = uri;
  p.TextDocument.LanguageID = symbolSearchHelper_ ? symbolSearchHelper_->GetLanguageID(uri) : "";
  p.TextDocument.Version = 0;
  p.TextDocument.Text = text;
  json params;
  try {
    params = p;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return Conn->Notify(ctx, protocol::MethodTextDocumentDidOpen, params);
}

base::Error LSPServiceClientBase::didClose(const base::Context& ctx, const std::string& uri) {
  {
    std::lock_guard<std::mutex> lock(openedFilesMutex_);
    if (openedFiles_.erase(uri) == 0) return {};
  }
  protocol::DidCloseTextDocumentParams p;
  p.TextDocument.URI = uri;
  json params = p;
  return Conn->Notify(ctx, protocol::MethodTextDocumentDidClose, params);
}

size_t LSPServiceClientBase::openedFilesCount() const {
  std::lock_guard<std::mutex> lock(openedFilesMutex_);
  return openedFiles_.size();
}

base::Result<std::vector<protocol::DocumentSymbol>> LSPServiceClientBase::queryDocumentSymbol(
    const base::Context& ctx, const std::string& uri, const std::string& content) {
  if (auto [list, ok] = symbolCache_->GetDocumentSymbols(uri); ok) return *list;
  if (base::Error err = didOpen(ctx, uri, content))
    Log.Error(err, "didOpen request failed", "uri", uri);

  protocol::DocumentSymbolParams p;
  p.TextDocument.URI = uri;
  json params = p;
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) base::SleepFor(ctx, kRetryWait);
    std::string raw;
    base::Error err =
        Conn->Call(ctx, protocol::MethodTextDocumentDocumentSymbol, params)->Await(ctx, &raw);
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
      symbolCache_->SetDocumentSymbols(uri, symbols);
      Log.V(11).Info("Returning document symbols", "uri", uri, "totalDocumentSymbols",
                     symbols.size());
      return symbols;
    }
    if (ctx.Done()) return ctx.Err();
  }
  Log.V(7).Info("textDocument/documentSymbol failed", "uri", uri, "error", lastErr);
  return std::vector<protocol::DocumentSymbol>{};
}

namespace {
// The three reply shapes of textDocument/definition, tried in order.
std::vector<protocol::Location> ReadDefinitionResult(const std::string& raw) {
  json j;
  try {
    j = json::parse(raw);
  } catch (const std::exception&) {
    return {};
  }
  auto links = protocol::FromJSON<std::vector<protocol::LocationLink>>(j);
  if (links.ok()) {
    if (links.value.empty()) return {};
    if (!links.value[0].TargetURI.empty()) {
      std::vector<protocol::Location> out;
      for (const auto& l : links.value)
        out.push_back(protocol::Location{l.TargetURI, l.TargetRange});
      return out;
    }
  }
  auto one = protocol::FromJSON<protocol::Location>(j);
  if (one.ok() && !one.value.URI.empty()) return {one.value};
  auto list = protocol::FromJSON<std::vector<protocol::Location>>(j);
  if (list.ok()) return list.value;
  return {};
}
}  // namespace

std::vector<protocol::Location> LSPServiceClientBase::getDefinitionForPosition(
    const base::Context& ctx, const std::string& uri, const protocol::Location& location,
    const std::string* content) {
  if (!ServerCapabilities.Supports(protocol::MethodTextDocumentDefinition)) return {};
  std::string text;
  if (!content) {
    auto read = ReadURI(uri);
    if (!read.ok()) {
      Log.Error(read.err, "unable to read file for getting definitions", "uri", uri);
      return {};
    }
    text = std::move(read.value);
    content = &text;
  }
  if (base::Error err = didOpen(ctx, uri, *content))
    Log.Error(err, "didOpen request failed", "uri", uri);

  protocol::TextDocumentPositionParams p;
  p.TextDocument.URI = uri;
  p.Position = location.Range.End;
  json params = p;
  base::Error lastErr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) base::SleepFor(ctx, kRetryWait);
    std::string raw;
    base::Error err =
        Conn->Call(ctx, protocol::MethodTextDocumentDefinition, params)->Await(ctx, &raw);
    if (err) {
      lastErr = err;
    } else if (raw.empty()) {
      lastErr = base::Error::New("textDocument/definition returned zero locations");
    } else {
      auto locs = ReadDefinitionResult(raw);
      if (!locs.empty()) return locs;
    }
    if (ctx.Done()) return {};
  }
  if (lastErr) Log.Error(lastErr, "textDocument/definition request failed", "uri", uri);
  return {};
}

}  // namespace base_service_client
