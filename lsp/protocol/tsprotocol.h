// The subset of Language Server Protocol 3.17 records that the language-server
// client exchanges with a language server, with their JSON forms.
// The capability records of the initialisation, which the client declares and
// reads only through ServerCapabilities::Supports, are in capabilities.h
// (included here).
//
// Conventions:
// - Members carry the standard's JSON names (given beside each member).
// - Optional members are left out of the JSON when empty (zero number, false,
//   empty string or list, absent std::optional, JSON null); required members
//   are always written.
// - Optional object members are std::optional; members of the standard's "any"
//   type, and a few union-typed capability members this system never inspects,
//   are nlohmann::json and travel unchanged.
// - A union is a record with one member, Value: std::monostate when absent,
//   otherwise one of the alternatives. Decoding tries the alternatives in the
//   order of the variant and keeps the first that decodes; when none does, the
//   decoding fails with UnmarshalError "unmarshal failed to match one of [...]".
//   A record alternative accepts every JSON object (unknown keys are ignored),
//   so the first record alternative wins for every object.
// - Decoding ignores unknown keys, leaves missing members (and JSON nulls) empty,
//   and fails when a member's JSON type does not fit; such a failure fails the
//   whole enclosing decoding.
//
// Use Unmarshal / FromJSON to decode without exceptions. The nlohmann hooks
// (to_json / from_json, so `json j = rec;` and `j.get<T>()` work) are declared
// for every record; from_json reports failure by throwing DecodeError, a
// nlohmann::json::exception whose what() is the plain error text.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "lsp/protocol/capabilities.h"
#include "lsp/protocol/record_hooks.h"

namespace protocol {

using DocumentURI = std::string;
using URI = std::string;

// ---------------------------------------------------------------------------
// Enumerations (unsigned 32-bit on the wire). ToString / operator<< give the
// names below; a value without a name prints "<Enumeration>(<number>)".

enum class SymbolKind : uint32_t {
  File = 1,
  Module = 2,
  Namespace = 3,
  Package = 4,
  Class = 5,
  Method = 6,
  Property = 7,
  Field = 8,
  Constructor = 9,
  Enum = 10,
  Interface = 11,
  Function = 12,
  Variable = 13,
  Constant = 14,
  String = 15,
  Number = 16,
  Boolean = 17,
  Array = 18,
  Object = 19,
  Key = 20,
  Null = 21,
  EnumMember = 22,
  Struct = 23,
  Event = 24,
  Operator = 25,
  TypeParameter = 26,
};

enum class SymbolTag : uint32_t { Deprecated = 1 };

enum class DiagnosticSeverity : uint32_t { Error = 1, Warning = 2, Information = 3, Hint = 4 };

enum class DiagnosticTag : uint32_t { Unnecessary = 1, Deprecated = 2 };

enum class CompletionItemKind : uint32_t {
  Text = 1,
  Method = 2,
  Function = 3,
  Constructor = 4,
  Field = 5,
  Variable = 6,
  Class = 7,
  Interface = 8,
  Module = 9,
  Property = 10,
  Unit = 11,
  Value = 12,
  Enum = 13,
  Keyword = 14,
  Snippet = 15,
  Color = 16,
  File = 17,
  Reference = 18,
  Folder = 19,
  EnumMember = 20,
  Constant = 21,
  Struct = 22,
  Event = 23,
  Operator = 24,
  TypeParameter = 25,
};

std::string ToString(SymbolKind v);          // 12 -> "Function", 0 -> "SymbolKind(0)"
std::string ToString(DiagnosticSeverity v);  // 1 -> "Error"
std::string ToString(DiagnosticTag v);       // 1 -> "Unnecessary", 2 -> "DiagnosticTag(2)"
std::string ToString(CompletionItemKind v);  // 3 -> "func"
std::ostream& operator<<(std::ostream& os, SymbolKind v);
std::ostream& operator<<(std::ostream& os, DiagnosticSeverity v);
std::ostream& operator<<(std::ostream& os, DiagnosticTag v);
std::ostream& operator<<(std::ostream& os, CompletionItemKind v);

// ---------------------------------------------------------------------------
// Basic structures.

struct Position {
  uint32_t Line = 0;       // "line"
  uint32_t Character = 0;  // "character"
  bool operator==(const Position&) const = default;
};

struct Range {
  Position Start;  // "start"
  Position End;    // "end"
  bool operator==(const Range&) const = default;
};

struct Location {
  DocumentURI URI;        // "uri"
  protocol::Range Range;  // "range"
  bool operator==(const Location&) const = default;
};

struct LocationLink {
  std::optional<Range> OriginSelectionRange;  // "originSelectionRange"
  DocumentURI TargetURI;                      // "targetUri"
  Range TargetRange;                          // "targetRange"
  Range TargetSelectionRange;                 // "targetSelectionRange"
};

struct TextDocumentIdentifier {
  DocumentURI URI;  // "uri"
};

struct TextDocumentItem {
  DocumentURI URI;         // "uri"
  std::string LanguageID;  // "languageId"
  int32_t Version = 0;     // "version" (always written, also 0)
  std::string Text;        // "text"
};

struct WorkspaceFolder {
  protocol::URI URI;  // "uri"
  std::string Name;   // "name"
};

// "serverInfo" of the initialize result.
struct PServerInfoMsg_initialize {
  std::string Name;     // "name" (required)
  std::string Version;  // "version"
};

struct InitializeResult {
  ServerCapabilities Capabilities;                      // "capabilities"
  std::optional<PServerInfoMsg_initialize> ServerInfo;  // "serverInfo"
};

// "clientInfo" of the initialize request.
struct Msg_XInitializeParams_clientInfo {
  std::string Name;     // "name" (required)
  std::string Version;  // "version"
};

// Parameters of "initialize" (and, left empty, of "initialized"). An empty
// record encodes as
// {"processId":0,"rootUri":"","capabilities":{},"extendedClientCapabilities":null}.
struct InitializeParams {
  int32_t ProcessID = 0;  // "processId" (always written, as an integer)
  std::optional<Msg_XInitializeParams_clientInfo> ClientInfo;  // "clientInfo"
  std::string Locale;                                          // "locale"
  std::string RootPath;                                        // "rootPath"
  DocumentURI RootURI;                   // "rootUri" (always written, as a string)
  ClientCapabilities Capabilities;       // "capabilities" (always written)
  nlohmann::json InitializationOptions;  // "initializationOptions" (any value)
  std::string Trace;                     // "trace"
  // "extendedClientCapabilities": always written; null while not set. (The
  // member keeps its historical spelling.)
  std::optional<std::map<std::string, nlohmann::json>> ExtendedClientCapilities;
  nlohmann::json WorkDoneToken;                   // "workDoneToken" (never set here)
  std::vector<WorkspaceFolder> WorkspaceFolders;  // "workspaceFolders"
};

// ---------------------------------------------------------------------------
// Requests and notifications the client sends.

struct DidOpenTextDocumentParams {
  TextDocumentItem TextDocument;  // "textDocument"
};

struct DidCloseTextDocumentParams {
  TextDocumentIdentifier TextDocument;  // "textDocument"
};

struct DocumentSymbolParams {
  nlohmann::json WorkDoneToken;         // "workDoneToken"
  nlohmann::json PartialResultToken;    // "partialResultToken"
  TextDocumentIdentifier TextDocument;  // "textDocument"
};

struct TextDocumentPositionParams {
  TextDocumentIdentifier TextDocument;  // "textDocument"
  protocol::Position Position;          // "position"
};

struct WorkspaceSymbolParams {
  std::string Query;                  // "query"
  nlohmann::json WorkDoneToken;       // "workDoneToken"
  nlohmann::json PartialResultToken;  // "partialResultToken"
};

struct ReferenceContext {
  bool IncludeDeclaration = false;  // "includeDeclaration" (always written)
};

struct ReferenceParams {
  ReferenceContext Context;             // "context"
  TextDocumentIdentifier TextDocument;  // "textDocument"
  protocol::Position Position;          // "position"
  nlohmann::json WorkDoneToken;         // "workDoneToken"
  nlohmann::json PartialResultToken;    // "partialResultToken"
};

// ---------------------------------------------------------------------------
// Results and notifications the client reads.

// A location that holds only a URI (a workspace symbol whose range the server
// resolves later).
struct PLocationMsg_workspace_symbol {
  DocumentURI URI;  // "uri"
};

// The location of a workspace symbol. Location is tried first and accepts any
// object, so an object holding only a uri decodes as a Location with a zero
// range.
QF_LSP_UNION(OrPLocation_workspace_symbol, "Location PLocationMsg_workspace_symbol", Location,
             PLocationMsg_workspace_symbol);

struct WorkspaceSymbol {
  OrPLocation_workspace_symbol Location;  // "location" (null when absent)
  nlohmann::json Data;                    // "data"
  std::string Name;                       // "name"
  SymbolKind Kind{};                      // "kind"
  std::vector<SymbolTag> Tags;            // "tags"
  std::string ContainerName;              // "containerName"
};

// The flat form of a document symbol (also a legacy workspace/symbol result).
struct SymbolInformation {
  std::string Name;             // "name"
  SymbolKind Kind{};            // "kind"
  std::vector<SymbolTag> Tags;  // "tags"
  std::string ContainerName;    // "containerName"
  bool Deprecated = false;      // "deprecated"
  protocol::Location Location;  // "location"
};

struct DocumentSymbol {
  std::string Name;                      // "name"
  std::string Detail;                    // "detail"
  SymbolKind Kind{};                     // "kind"
  std::vector<SymbolTag> Tags;           // "tags"
  bool Deprecated = false;               // "deprecated"
  protocol::Range Range;                 // "range"
  protocol::Range SelectionRange;        // "selectionRange"
  std::vector<DocumentSymbol> Children;  // "children"
};

struct CodeDescription {
  URI Href;  // "href"
};

struct DiagnosticRelatedInformation {
  protocol::Location Location;  // "location"
  std::string Message;          // "message"
};

struct Diagnostic {
  protocol::Range Range;                                         // "range"
  DiagnosticSeverity Severity{};                                 // "severity"
  nlohmann::json Code;                                           // "code" (number or string)
  std::optional<protocol::CodeDescription> CodeDescription;      // "codeDescription"
  std::string Source;                                            // "source"
  std::string Message;                                           // "message"
  std::vector<DiagnosticTag> Tags;                               // "tags"
  std::vector<DiagnosticRelatedInformation> RelatedInformation;  // "relatedInformation"
  nlohmann::json Data;                                           // "data"
};

struct PublishDiagnosticsParams {
  DocumentURI URI;                      // "uri"
  int32_t Version = 0;                  // "version"
  std::vector<Diagnostic> Diagnostics;  // "diagnostics"
};

// ---------------------------------------------------------------------------
// JSON encoding and decoding.

#define QF_LSP_FOR_EACH_RECORD(X)      \
  X(Position);                         \
  X(Range);                            \
  X(Location);                         \
  X(LocationLink);                     \
  X(TextDocumentIdentifier);           \
  X(TextDocumentItem);                 \
  X(WorkspaceFolder);                  \
  X(PServerInfoMsg_initialize);        \
  X(InitializeResult);                 \
  X(Msg_XInitializeParams_clientInfo); \
  X(InitializeParams);                 \
  X(DidOpenTextDocumentParams);        \
  X(DidCloseTextDocumentParams);       \
  X(DocumentSymbolParams);             \
  X(TextDocumentPositionParams);       \
  X(WorkspaceSymbolParams);            \
  X(ReferenceContext);                 \
  X(ReferenceParams);                  \
  X(PLocationMsg_workspace_symbol);    \
  X(OrPLocation_workspace_symbol);     \
  X(WorkspaceSymbol);                  \
  X(SymbolInformation);                \
  X(DocumentSymbol);                   \
  X(CodeDescription);                  \
  X(DiagnosticRelatedInformation);     \
  X(Diagnostic);                       \
  X(PublishDiagnosticsParams)

QF_LSP_FOR_EACH_RECORD(QF_LSP_DECLARE_JSON);

// Decodes a JSON value into a record (or a list of records) of type T.
// Never throws.
template <typename T>
base::Result<T> FromJSON(const nlohmann::json& j);

// Parses JSON text and decodes it as T. Invalid JSON fails with the parser's
// message; never throws.
template <typename T>
base::Result<T> Unmarshal(std::string_view text);

// Encodes a record (or a list of records) as JSON text, members in the
// standard's order.
template <typename T>
base::Result<std::string> Marshal(const T& v);

// ---------------------------------------------------------------------------
// Implementation of the templates above.

namespace internal {
base::Error ParseJSON(std::string_view text, nlohmann::json& out);
base::Error NotAnArray(const nlohmann::json& j);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace internal

template <typename T>
base::Result<T> FromJSON(const nlohmann::json& j) {
  T out{};
  if constexpr (internal::IsVector<T>::value) {
    if (j.is_null()) return out;
    if (!j.is_array()) return internal::NotAnArray(j);
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (base::Error err = DecodeJSON(j[i], out[i])) return err;
    }
  } else {
    if (base::Error err = DecodeJSON(j, out)) return err;
  }
  return out;
}

template <typename T>
base::Result<T> Unmarshal(std::string_view text) {
  nlohmann::json j;
  if (base::Error err = internal::ParseJSON(text, j)) return err;
  return FromJSON<T>(j);
}

template <typename T>
base::Result<std::string> Marshal(const T& v) {
  nlohmann::ordered_json j;
  if constexpr (internal::IsVector<T>::value) {
    j = nlohmann::ordered_json::array();
    for (const auto& e : v) {
      nlohmann::ordered_json ej;
      if (base::Error err = EncodeJSON(e, ej)) return err;
      j.push_back(std::move(ej));
    }
  } else {
    if (base::Error err = EncodeJSON(v, j)) return err;
  }
  return j.dump();
}

}  // namespace protocol
