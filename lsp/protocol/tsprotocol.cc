/*
 * Gives the protocol records their JSON form and the enumerations their texts. Each record has a
 * member table pairing JSON keys with struct members, and the hooks generated at the end hand
 * those tables, through Codec, to the shared encoder and decoder. The tables must stand before the
 * hooks, which instantiate the codec for the listed records. The two internal functions serve the
 * header's templates: Unmarshal parses through ParseJSON before decoding, and FromJSON reports
 * through NotAnArray.
 */
#include "lsp/protocol/tsprotocol.h"

#include <string>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "lsp/protocol/record_codec.h"

namespace protocol {

// ---------------------------------------------------------------------------
// Enumeration texts.

namespace {

// names[i] is the text of value i + 1, since the enumerations start at 1. Zero, a value past the
// count, or one whose slot is empty gets the fallback: 27 with "SymbolKind" gives
// "SymbolKind(27)".
std::string enumText(std::string_view enumName, uint32_t v, const std::string_view* names,
                     size_t count) {
  // The v >= 1 test must come first: for 0, v - 1 would wrap to the largest uint32_t and index far
  // outside the table.
  if (v >= 1 && v <= count && !names[v - 1].empty()) return std::string(names[v - 1]);
  return std::string(enumName) + "(" + std::to_string(v) + ")";
}

// The order is the numbering: index 11 is Function, value 12. An entry inserted or dropped in the
// middle shifts the names after it.
constexpr std::string_view kSymbolKindNames[] = {
    "File",       "Module",      "Namespace", "Package",   "Class",        "Method",   "Property",
    "Field",      "Constructor", "Enum",      "Interface", "Function",     "Variable", "Constant",
    "String",     "Number",      "Boolean",   "Array",     "Object",       "Key",      "Null",
    "EnumMember", "Struct",      "Event",     "Operator",  "TypeParameter"};
constexpr std::string_view kDiagnosticSeverityNames[] = {"Error", "Warning", "Information", "Hint"};
// Value 2 (Deprecated) has no text of its own.
constexpr std::string_view kDiagnosticTagNames[] = {"Unnecessary"};
// These texts differ from the enumerator names: Function (3) reads "func", Class (7) "type" and
// Module (9) "package".
constexpr std::string_view kCompletionItemKindNames[] = {
    "text",      "method",  "func",     "constructor", "field",  "var",        "type",
    "interface", "package", "property", "unit",        "value",  "enum",       "keyword",
    "snippet",   "color",   "file",     "reference",   "folder", "enumMember", "const",
    "struct",    "event",   "operator", "typeParam"};

// Takes the count from the array's own type, so the bound checked above follows the table when
// entries are added.
template <size_t N>
std::string enumText(std::string_view enumName, uint32_t v, const std::string_view (&names)[N]) {
  return enumText(enumName, v, names, N);
}

}  // namespace

std::string ToString(SymbolKind v) {
  return enumText("SymbolKind", static_cast<uint32_t>(v), kSymbolKindNames);
}
std::string ToString(DiagnosticSeverity v) {
  return enumText("DiagnosticSeverity", static_cast<uint32_t>(v), kDiagnosticSeverityNames);
}
std::string ToString(DiagnosticTag v) {
  return enumText("DiagnosticTag", static_cast<uint32_t>(v), kDiagnosticTagNames);
}
std::string ToString(CompletionItemKind v) {
  return enumText("CompletionItemKind", static_cast<uint32_t>(v), kCompletionItemKindNames);
}
std::ostream& operator<<(std::ostream& os, SymbolKind v) { return os << ToString(v); }
std::ostream& operator<<(std::ostream& os, DiagnosticSeverity v) { return os << ToString(v); }
std::ostream& operator<<(std::ostream& os, DiagnosticTag v) { return os << ToString(v); }
std::ostream& operator<<(std::ostream& os, CompletionItemKind v) { return os << ToString(v); }

// ---------------------------------------------------------------------------
// Member tables.

// A named namespace, not an unnamed one: the compiler may give the codec's
// templates instantiated for this file's tables weak linkage, and two files' unnamed
// namespaces mangle alike, so the linker could take one file's instantiation for the
// other's.
namespace record_tables {

// Left undefined in general, so only types with a RECORD entry below have a table.
template <typename T>
struct Traits;

using Codec = internal::Codec<Traits>;

// Plain token replacements: any later R or O would be replaced too, hence the #undefs right after
// the last table.
#define RECORD QF_LSP_RECORD
#define R QF_LSP_REQ
#define O QF_LSP_OPT

// Entry order is the member order of the encoded text. R members are written even when zero or
// empty, so an empty Position encodes as {"line":0,"character":0}; O members are then left out. On
// reading, a missing R member is no error.
RECORD(Position, R("line", Line), R("character", Character));
RECORD(Range, R("start", Start), R("end", End));
// Range expands to &S::Range here, so it names the member of Location and not the type.
RECORD(Location, R("uri", URI), R("range", Range));
RECORD(LocationLink, O("originSelectionRange", OriginSelectionRange), R("targetUri", TargetURI),
       R("targetRange", TargetRange), R("targetSelectionRange", TargetSelectionRange));
RECORD(TextDocumentIdentifier, R("uri", URI));
// Version is required here, so version 0 is still sent; in PublishDiagnosticsParams below it is
// optional and 0 is dropped.
RECORD(TextDocumentItem, R("uri", URI), R("languageId", LanguageID), R("version", Version),
       R("text", Text));
RECORD(WorkspaceFolder, R("uri", URI), R("name", Name));
RECORD(PServerInfoMsg_initialize, R("name", Name), O("version", Version));
RECORD(InitializeResult, R("capabilities", Capabilities), O("serverInfo", ServerInfo));
RECORD(Msg_XInitializeParams_clientInfo, R("name", Name), O("version", Version));
// ExtendedClientCapilities is a std::optional under R, so it is written as null when unset, while
// ClientInfo, under O, is omitted.
RECORD(InitializeParams, R("processId", ProcessID), O("clientInfo", ClientInfo),
       O("locale", Locale), O("rootPath", RootPath), R("rootUri", RootURI),
       R("capabilities", Capabilities), O("initializationOptions", InitializationOptions),
       O("trace", Trace), R("extendedClientCapabilities", ExtendedClientCapilities),
       O("workDoneToken", WorkDoneToken), O("workspaceFolders", WorkspaceFolders));
RECORD(DidOpenTextDocumentParams, R("textDocument", TextDocument));
RECORD(DidCloseTextDocumentParams, R("textDocument", TextDocument));
RECORD(DocumentSymbolParams, O("workDoneToken", WorkDoneToken),
       O("partialResultToken", PartialResultToken), R("textDocument", TextDocument));
RECORD(TextDocumentPositionParams, R("textDocument", TextDocument), R("position", Position));
RECORD(WorkspaceSymbolParams, R("query", Query), O("workDoneToken", WorkDoneToken),
       O("partialResultToken", PartialResultToken));
RECORD(ReferenceContext, R("includeDeclaration", IncludeDeclaration));
RECORD(ReferenceParams, R("context", Context), R("textDocument", TextDocument),
       R("position", Position), O("workDoneToken", WorkDoneToken),
       O("partialResultToken", PartialResultToken));
RECORD(PLocationMsg_workspace_symbol, R("uri", URI));
// Location is a union under R: one that holds nothing is written as null.
RECORD(WorkspaceSymbol, R("location", Location), O("data", Data), R("name", Name), R("kind", Kind),
       O("tags", Tags), O("containerName", ContainerName));
RECORD(SymbolInformation, R("name", Name), R("kind", Kind), O("tags", Tags),
       O("containerName", ContainerName), O("deprecated", Deprecated), R("location", Location));
// Children holds further DocumentSymbols, so encoding and decoding recurse through this one table.
RECORD(DocumentSymbol, R("name", Name), O("detail", Detail), R("kind", Kind), O("tags", Tags),
       O("deprecated", Deprecated), R("range", Range), R("selectionRange", SelectionRange),
       O("children", Children));
RECORD(CodeDescription, R("href", Href));
RECORD(DiagnosticRelatedInformation, R("location", Location), R("message", Message));
RECORD(Diagnostic, R("range", Range), O("severity", Severity), O("code", Code),
       O("codeDescription", CodeDescription), O("source", Source), R("message", Message),
       O("tags", Tags), O("relatedInformation", RelatedInformation), O("data", Data));
RECORD(PublishDiagnosticsParams, R("uri", URI), O("version", Version),
       R("diagnostics", Diagnostics));

#undef R
#undef O
#undef RECORD

}  // namespace record_tables

using record_tables::Codec;

// ---------------------------------------------------------------------------
// Public entry points.

namespace internal {

// out is assigned only after a successful parse; on failure it keeps what the caller had in it.
base::Error ParseJSON(std::string_view text, nlohmann::json& out) {
  // Depth-limited, and unpaired surrogate escapes read as U+FFFD.
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  if (!v.ok()) return v.err;
  out = std::move(v.value);
  return base::Error();
}

// Called by FromJSON when a list was asked for and the value is neither an array nor null, which
// reads as an empty list.
base::Error NotAnArray(const nlohmann::json& j) {
  return base::Error::New("json: cannot unmarshal " + base::record::detail::TypedKind(j) +
                          " into value of type array");
}

}  // namespace internal

// A record added to the header's list also needs a RECORD entry above.
// OrPLocation_workspace_symbol has none because it is a union, which carries its name and
// alternatives in the struct itself.
QF_LSP_FOR_EACH_RECORD(QF_LSP_DEFINE_JSON)

#undef QF_LSP_DEFINE_JSON

}  // namespace protocol
