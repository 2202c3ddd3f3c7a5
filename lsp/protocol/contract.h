// What the client sends a language server and what it relies on in return.
//
// A client's life, in order:
//   "initialize" (request): once, after the child has had its start-up delay,
//     unless the connection was handed over already initialised. Params:
//     processId, rootUri, workspaceFolders, capabilities (workspace:
//     workspaceFolders, diagnostics.refreshSupport; textDocument:
//     definition.linkSupport, documentSymbol.hierarchicalDocumentSymbolSupport)
//     and initializationOptions ({} when the configured text is empty or not
//     JSON). Relied on: a result that decodes as InitializeResult; its
//     capabilities and server info are kept.
//   "initialized" (notification): right after; an empty InitializeParams.
//   "textDocument/didOpen" (notification): before the first query touching a
//     file; uri, languageId, version 0 and the full text from disk.
//   "textDocument/documentSymbol" (request): once per file until a non-empty
//     answer is cached. Relied on: hierarchical document symbols, or flat ones
//     with a location; an empty answer is retried once after 100 ms.
//   "textDocument/definition" (request): per candidate token, at most 10 per
//     file at once, at the token's end position. Relied on: location links,
//     one location, or a list of locations; an empty answer is retried once
//     after 100 ms.
//   "textDocument/didClose" (notification): for a changed file that was
//     opened, so that the next didOpen is taken as fresh text.
//   "workspace/symbol" (request): only when a language layer asks for it and
//     the server declares it. Relied on: a list of workspace symbols.
//   "textDocument/references" (request): only when a language layer asks for
//     it; start position, includeDeclaration false. Relied on: a list of
//     locations.
//
// From the server, "textDocument/publishDiagnostics" is kept per URI; any other
// request or notification is logged and answered as not handled. No "shutdown"
// or "exit" is ever sent: stopping a client kills the child process, whose
// standard error is discarded.
#pragma once

#include <string_view>

namespace protocol {

inline constexpr std::string_view MethodInitialize = "initialize";
inline constexpr std::string_view MethodInitialized = "initialized";
inline constexpr std::string_view MethodTextDocumentDidOpen = "textDocument/didOpen";
inline constexpr std::string_view MethodTextDocumentDidClose = "textDocument/didClose";
inline constexpr std::string_view MethodTextDocumentDocumentSymbol = "textDocument/documentSymbol";
inline constexpr std::string_view MethodTextDocumentDefinition = "textDocument/definition";
inline constexpr std::string_view MethodTextDocumentDeclaration = "textDocument/declaration";
inline constexpr std::string_view MethodTextDocumentReferences = "textDocument/references";
inline constexpr std::string_view MethodWorkspaceSymbol = "workspace/symbol";
inline constexpr std::string_view MethodTextDocumentPublishDiagnostics =
    "textDocument/publishDiagnostics";

}  // namespace protocol
