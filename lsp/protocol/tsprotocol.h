// The subset of Language Server Protocol 3.17 records that the language-server
// client exchanges with a language server, with their JSON forms.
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

#include "base/decode_error.h"
#include "base/error.h"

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

// ---------------------------------------------------------------------------
// Document filters and their unions.

// The standard's TextDocumentFilter.
struct Msg_TextDocumentFilter {
  std::string Language;  // "language"
  std::string Scheme;    // "scheme"
  std::string Pattern;   // "pattern"
};

// The standard's NotebookDocumentFilter.
struct Msg_NotebookDocumentFilter {
  std::string NotebookType;  // "notebookType"
  std::string Scheme;        // "scheme"
  std::string Pattern;       // "pattern"
};

// Each union names its alternatives (as written in its error texts) in
// kAlternatives and its own name in kName.
#define QF_LSP_UNION(Name, AltText, ...)                       \
  struct Name {                                                \
    static constexpr std::string_view kName = #Name;           \
    static constexpr std::string_view kAlternatives = AltText; \
    std::variant<std::monostate, __VA_ARGS__> Value;           \
  }

QF_LSP_UNION(Or_NotebookCellTextDocumentFilter_notebook, "NotebookDocumentFilter string",
             Msg_NotebookDocumentFilter, std::string);

struct NotebookCellTextDocumentFilter {
  Or_NotebookCellTextDocumentFilter_notebook Notebook;  // "notebook"
  std::string Language;                                 // "language"
};

QF_LSP_UNION(Or_DocumentFilter, "NotebookCellTextDocumentFilter TextDocumentFilter",
             NotebookCellTextDocumentFilter, Msg_TextDocumentFilter);

// "documentSelector" of registration options: a list, or null (nullopt).
using DocumentSelector = std::optional<std::vector<Or_DocumentFilter>>;

// ---------------------------------------------------------------------------
// Server capability options (the alternatives of the capability unions).

// Options whose only member is "workDoneProgress".
#define QF_LSP_WORK_DONE_OPTIONS(Name) \
  struct Name {                        \
    bool WorkDoneProgress = false;     \
  }
// Registration options: "documentSelector" (always written), "workDoneProgress", "id".
#define QF_LSP_REGISTRATION_OPTIONS(Name)        \
  struct Name {                                  \
    protocol::DocumentSelector DocumentSelector; \
    bool WorkDoneProgress = false;               \
    std::string ID;                              \
  }

QF_LSP_WORK_DONE_OPTIONS(CallHierarchyOptions);
QF_LSP_REGISTRATION_OPTIONS(CallHierarchyRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(DocumentColorOptions);
QF_LSP_REGISTRATION_OPTIONS(DocumentColorRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(DeclarationOptions);
QF_LSP_REGISTRATION_OPTIONS(DeclarationRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(DefinitionOptions);
QF_LSP_WORK_DONE_OPTIONS(DocumentFormattingOptions);
QF_LSP_WORK_DONE_OPTIONS(DocumentHighlightOptions);
QF_LSP_WORK_DONE_OPTIONS(FoldingRangeOptions);
QF_LSP_REGISTRATION_OPTIONS(FoldingRangeRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(HoverOptions);
QF_LSP_WORK_DONE_OPTIONS(ImplementationOptions);
QF_LSP_REGISTRATION_OPTIONS(ImplementationRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(InlineCompletionOptions);
QF_LSP_WORK_DONE_OPTIONS(InlineValueOptions);
QF_LSP_REGISTRATION_OPTIONS(InlineValueRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(LinkedEditingRangeOptions);
QF_LSP_REGISTRATION_OPTIONS(LinkedEditingRangeRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(MonikerOptions);
QF_LSP_REGISTRATION_OPTIONS(MonikerRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(ReferenceOptions);
QF_LSP_WORK_DONE_OPTIONS(SelectionRangeOptions);
QF_LSP_REGISTRATION_OPTIONS(SelectionRangeRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(TypeDefinitionOptions);
QF_LSP_REGISTRATION_OPTIONS(TypeDefinitionRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(TypeHierarchyOptions);
QF_LSP_REGISTRATION_OPTIONS(TypeHierarchyRegistrationOptions);

#undef QF_LSP_WORK_DONE_OPTIONS
#undef QF_LSP_REGISTRATION_OPTIONS

struct DocumentRangeFormattingOptions {
  bool RangesSupport = false;     // "rangesSupport"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

struct DocumentSymbolOptions {
  std::string Label;              // "label"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

struct WorkspaceSymbolOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

struct DiagnosticOptions {
  std::string Identifier;              // "identifier"
  bool InterFileDependencies = false;  // "interFileDependencies" (required)
  bool WorkspaceDiagnostics = false;   // "workspaceDiagnostics" (required)
  bool WorkDoneProgress = false;       // "workDoneProgress"
};

struct DiagnosticRegistrationOptions {
  protocol::DocumentSelector DocumentSelector;  // "documentSelector"
  std::string Identifier;                       // "identifier"
  bool InterFileDependencies = false;           // "interFileDependencies"
  bool WorkspaceDiagnostics = false;            // "workspaceDiagnostics"
  bool WorkDoneProgress = false;                // "workDoneProgress"
  std::string ID;                               // "id"
};

// One entry of a notebook selector's "cells".
struct NotebookCellLanguage {
  std::string Language;  // "language"
};

QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item0_notebook,
             "NotebookDocumentFilter string", Msg_NotebookDocumentFilter, std::string);
QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1_notebook,
             "NotebookDocumentFilter string", Msg_NotebookDocumentFilter, std::string);

// The selector form whose notebook is optional and whose cells are required.
struct Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1 {
  std::optional<Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1_notebook>
      Notebook;                             // "notebook"
  std::vector<NotebookCellLanguage> Cells;  // "cells" (required)
};

// The selector form whose notebook is required and whose cells are optional.
struct PNotebookSelectorPNotebookDocumentSync {
  Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item0_notebook Notebook;  // "notebook"
  std::vector<NotebookCellLanguage> Cells;                                       // "cells"
};

QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem,
             "Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1 "
             "PNotebookSelectorPNotebookDocumentSync",
             Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1,
             PNotebookSelectorPNotebookDocumentSync);

struct NotebookDocumentSyncOptions {
  std::vector<Or_NotebookDocumentSyncOptions_notebookSelector_Elem>
      NotebookSelector;  // "notebookSelector" (required)
  bool Save = false;     // "save"
};

struct NotebookDocumentSyncRegistrationOptions {
  std::vector<Or_NotebookDocumentSyncOptions_notebookSelector_Elem>
      NotebookSelector;  // "notebookSelector" (required)
  bool Save = false;     // "save"
  std::string ID;        // "id"
};

struct ServerCompletionItemOptions {
  bool LabelDetailsSupport = false;  // "labelDetailsSupport"
};

struct CompletionOptions {
  std::vector<std::string> TriggerCharacters;                 // "triggerCharacters"
  std::vector<std::string> AllCommitCharacters;               // "allCommitCharacters"
  bool ResolveProvider = false;                               // "resolveProvider"
  std::optional<ServerCompletionItemOptions> CompletionItem;  // "completionItem"
  bool WorkDoneProgress = false;                              // "workDoneProgress"
};

struct SignatureHelpOptions {
  std::vector<std::string> TriggerCharacters;    // "triggerCharacters"
  std::vector<std::string> RetriggerCharacters;  // "retriggerCharacters"
  bool WorkDoneProgress = false;                 // "workDoneProgress"
};

struct CodeLensOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

struct DocumentLinkOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

struct DocumentOnTypeFormattingOptions {
  std::string FirstTriggerCharacter;              // "firstTriggerCharacter" (required)
  std::vector<std::string> MoreTriggerCharacter;  // "moreTriggerCharacter"
};

struct ExecuteCommandOptions {
  std::vector<std::string> Commands;  // "commands" (required)
  bool WorkDoneProgress = false;      // "workDoneProgress"
};

struct FileOperationPatternOptions {
  bool IgnoreCase = false;  // "ignoreCase"
};

struct FileOperationPattern {
  std::string Glob;                                    // "glob" (required)
  std::string Matches;                                 // "matches" ("file" or "folder")
  std::optional<FileOperationPatternOptions> Options;  // "options"
};

struct FileOperationFilter {
  std::string Scheme;            // "scheme"
  FileOperationPattern Pattern;  // "pattern" (required)
};

struct FileOperationRegistrationOptions {
  std::vector<FileOperationFilter> Filters;  // "filters" (required)
};

struct FileOperationOptions {
  std::optional<FileOperationRegistrationOptions> DidCreate;   // "didCreate"
  std::optional<FileOperationRegistrationOptions> WillCreate;  // "willCreate"
  std::optional<FileOperationRegistrationOptions> DidRename;   // "didRename"
  std::optional<FileOperationRegistrationOptions> WillRename;  // "willRename"
  std::optional<FileOperationRegistrationOptions> DidDelete;   // "didDelete"
  std::optional<FileOperationRegistrationOptions> WillDelete;  // "willDelete"
};

QF_LSP_UNION(Or_WorkspaceFoldersServerCapabilities_changeNotifications, "bool string", bool,
             std::string);

// The "workspaceFolders" part of the server's workspace capabilities.
struct WorkspaceFolders5Gn {
  bool Supported = false;  // "supported"
  std::optional<Or_WorkspaceFoldersServerCapabilities_changeNotifications>
      ChangeNotifications;  // "changeNotifications"
};

// The "workspace" part of the server capabilities.
struct Workspace6Gn {
  std::optional<WorkspaceFolders5Gn> WorkspaceFolders;  // "workspaceFolders"
  std::optional<FileOperationOptions> FileOperations;   // "fileOperations"
};

QF_LSP_UNION(Or_ServerCapabilities_callHierarchyProvider,
             "CallHierarchyOptions CallHierarchyRegistrationOptions bool", CallHierarchyOptions,
             CallHierarchyRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_colorProvider,
             "DocumentColorOptions DocumentColorRegistrationOptions bool", DocumentColorOptions,
             DocumentColorRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_declarationProvider,
             "DeclarationOptions DeclarationRegistrationOptions bool", DeclarationOptions,
             DeclarationRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_definitionProvider, "DefinitionOptions bool", DefinitionOptions,
             bool);
QF_LSP_UNION(Or_ServerCapabilities_diagnosticProvider,
             "DiagnosticOptions DiagnosticRegistrationOptions", DiagnosticOptions,
             DiagnosticRegistrationOptions);
QF_LSP_UNION(Or_ServerCapabilities_documentFormattingProvider, "DocumentFormattingOptions bool",
             DocumentFormattingOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_documentHighlightProvider, "DocumentHighlightOptions bool",
             DocumentHighlightOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_documentRangeFormattingProvider,
             "DocumentRangeFormattingOptions bool", DocumentRangeFormattingOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_documentSymbolProvider, "DocumentSymbolOptions bool",
             DocumentSymbolOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_foldingRangeProvider,
             "FoldingRangeOptions FoldingRangeRegistrationOptions bool", FoldingRangeOptions,
             FoldingRangeRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_hoverProvider, "HoverOptions bool", HoverOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_implementationProvider,
             "ImplementationOptions ImplementationRegistrationOptions bool", ImplementationOptions,
             ImplementationRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_inlineCompletionProvider, "InlineCompletionOptions bool",
             InlineCompletionOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_inlineValueProvider,
             "InlineValueOptions InlineValueRegistrationOptions bool", InlineValueOptions,
             InlineValueRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_linkedEditingRangeProvider,
             "LinkedEditingRangeOptions LinkedEditingRangeRegistrationOptions bool",
             LinkedEditingRangeOptions, LinkedEditingRangeRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_monikerProvider,
             "MonikerOptions MonikerRegistrationOptions bool", MonikerOptions,
             MonikerRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_notebookDocumentSync,
             "NotebookDocumentSyncOptions NotebookDocumentSyncRegistrationOptions",
             NotebookDocumentSyncOptions, NotebookDocumentSyncRegistrationOptions);
QF_LSP_UNION(Or_ServerCapabilities_referencesProvider, "ReferenceOptions bool", ReferenceOptions,
             bool);
QF_LSP_UNION(Or_ServerCapabilities_selectionRangeProvider,
             "SelectionRangeOptions SelectionRangeRegistrationOptions bool", SelectionRangeOptions,
             SelectionRangeRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_typeDefinitionProvider,
             "TypeDefinitionOptions TypeDefinitionRegistrationOptions bool", TypeDefinitionOptions,
             TypeDefinitionRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_typeHierarchyProvider,
             "TypeHierarchyOptions TypeHierarchyRegistrationOptions bool", TypeHierarchyOptions,
             TypeHierarchyRegistrationOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_workspaceSymbolProvider, "WorkspaceSymbolOptions bool",
             WorkspaceSymbolOptions, bool);

// What a language server declares in its initialize result.
struct ServerCapabilities {
  std::string PositionEncoding;     // "positionEncoding"
  nlohmann::json TextDocumentSync;  // "textDocumentSync" (any value)
  std::optional<Or_ServerCapabilities_notebookDocumentSync>
      NotebookDocumentSync;                                          // "notebookDocumentSync"
  std::optional<CompletionOptions> CompletionProvider;               // "completionProvider"
  std::optional<Or_ServerCapabilities_hoverProvider> HoverProvider;  // "hoverProvider"
  std::optional<SignatureHelpOptions> SignatureHelpProvider;         // "signatureHelpProvider"
  std::optional<Or_ServerCapabilities_declarationProvider>
      DeclarationProvider;  // "declarationProvider"
  std::optional<Or_ServerCapabilities_definitionProvider>
      DefinitionProvider;  // "definitionProvider"
  std::optional<Or_ServerCapabilities_typeDefinitionProvider>
      TypeDefinitionProvider;  // "typeDefinitionProvider"
  std::optional<Or_ServerCapabilities_implementationProvider>
      ImplementationProvider;  // "implementationProvider"
  std::optional<Or_ServerCapabilities_referencesProvider>
      ReferencesProvider;  // "referencesProvider"
  std::optional<Or_ServerCapabilities_documentHighlightProvider>
      DocumentHighlightProvider;  // "documentHighlightProvider"
  std::optional<Or_ServerCapabilities_documentSymbolProvider>
      DocumentSymbolProvider;                               // "documentSymbolProvider"
  nlohmann::json CodeActionProvider;                        // "codeActionProvider" (any value)
  std::optional<CodeLensOptions> CodeLensProvider;          // "codeLensProvider"
  std::optional<DocumentLinkOptions> DocumentLinkProvider;  // "documentLinkProvider"
  std::optional<Or_ServerCapabilities_colorProvider> ColorProvider;  // "colorProvider"
  std::optional<Or_ServerCapabilities_workspaceSymbolProvider>
      WorkspaceSymbolProvider;  // "workspaceSymbolProvider"
  std::optional<Or_ServerCapabilities_documentFormattingProvider>
      DocumentFormattingProvider;  // "documentFormattingProvider"
  std::optional<Or_ServerCapabilities_documentRangeFormattingProvider>
      DocumentRangeFormattingProvider;  // "documentRangeFormattingProvider"
  std::optional<DocumentOnTypeFormattingOptions>
      DocumentOnTypeFormattingProvider;  // "documentOnTypeFormattingProvider"
  nlohmann::json RenameProvider;         // "renameProvider" (any value)
  std::optional<Or_ServerCapabilities_foldingRangeProvider>
      FoldingRangeProvider;  // "foldingRangeProvider"
  std::optional<Or_ServerCapabilities_selectionRangeProvider>
      SelectionRangeProvider;                                   // "selectionRangeProvider"
  std::optional<ExecuteCommandOptions> ExecuteCommandProvider;  // "executeCommandProvider"
  std::optional<Or_ServerCapabilities_callHierarchyProvider>
      CallHierarchyProvider;  // "callHierarchyProvider"
  std::optional<Or_ServerCapabilities_linkedEditingRangeProvider>
      LinkedEditingRangeProvider;         // "linkedEditingRangeProvider"
  nlohmann::json SemanticTokensProvider;  // "semanticTokensProvider" (any value)
  std::optional<Or_ServerCapabilities_monikerProvider> MonikerProvider;  // "monikerProvider"
  std::optional<Or_ServerCapabilities_typeHierarchyProvider>
      TypeHierarchyProvider;  // "typeHierarchyProvider"
  std::optional<Or_ServerCapabilities_inlineValueProvider>
      InlineValueProvider;           // "inlineValueProvider"
  nlohmann::json InlayHintProvider;  // "inlayHintProvider" (any value)
  std::optional<Or_ServerCapabilities_diagnosticProvider>
      DiagnosticProvider;  // "diagnosticProvider"
  std::optional<Or_ServerCapabilities_inlineCompletionProvider>
      InlineCompletionProvider;           // "inlineCompletionProvider"
  std::optional<Workspace6Gn> Workspace;  // "workspace"
  nlohmann::json Experimental;            // "experimental" (any value)

  // Not on the wire. Set by the client itself when it is handed a connection
  // that is already initialised: every capability is then assumed to work.
  bool AssumeWorks = false;

  // Whether the server declared the method. With AssumeWorks, true for every
  // method. Known methods: "workspace/symbol", "textDocument/definition",
  // "textDocument/declaration", "textDocument/documentSymbol"; any other
  // method answers false.
  bool Supports(std::string_view method) const;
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

// ---------------------------------------------------------------------------
// Client capabilities: the members this system fills are typed; the rest are
// carried as JSON values.

// "full" of semantic token requests, in its object form.
struct FFullPRequests {
  bool Delta = false;  // "delta"
};

QF_LSP_UNION(Or_SemanticTokensClientCapabilities_requests_full, "FFullPRequests bool",
             FFullPRequests, bool);

// "range" of semantic token requests, in its object form (no members).
struct FRangePRequests {};

QF_LSP_UNION(Or_SemanticTokensClientCapabilities_requests_range, "FRangePRequests bool",
             FRangePRequests, bool);

struct DiagnosticWorkspaceClientCapabilities {
  bool RefreshSupport = false;  // "refreshSupport"
};

struct WorkspaceClientCapabilities {
  bool ApplyEdit = false;                                            // "applyEdit"
  nlohmann::json WorkspaceEdit;                                      // "workspaceEdit"
  nlohmann::json DidChangeConfiguration;                             // "didChangeConfiguration"
  nlohmann::json DidChangeWatchedFiles;                              // "didChangeWatchedFiles"
  nlohmann::json Symbol;                                             // "symbol"
  nlohmann::json ExecuteCommand;                                     // "executeCommand"
  bool WorkspaceFolders = false;                                     // "workspaceFolders"
  bool Configuration = false;                                        // "configuration"
  nlohmann::json SemanticTokens;                                     // "semanticTokens"
  nlohmann::json CodeLens;                                           // "codeLens"
  nlohmann::json FileOperations;                                     // "fileOperations"
  nlohmann::json InlineValue;                                        // "inlineValue"
  nlohmann::json InlayHint;                                          // "inlayHint"
  std::optional<DiagnosticWorkspaceClientCapabilities> Diagnostics;  // "diagnostics"
};

struct DefinitionClientCapabilities {
  bool DynamicRegistration = false;  // "dynamicRegistration"
  bool LinkSupport = false;          // "linkSupport"
};

struct DocumentSymbolClientCapabilities {
  bool DynamicRegistration = false;                // "dynamicRegistration"
  nlohmann::json SymbolKind;                       // "symbolKind"
  bool HierarchicalDocumentSymbolSupport = false;  // "hierarchicalDocumentSymbolSupport"
  nlohmann::json TagSupport;                       // "tagSupport"
  bool LabelSupport = false;                       // "labelSupport"
};

struct TextDocumentClientCapabilities {
  nlohmann::json Synchronization;                                  // "synchronization"
  nlohmann::json Completion;                                       // "completion"
  nlohmann::json Hover;                                            // "hover"
  nlohmann::json SignatureHelp;                                    // "signatureHelp"
  nlohmann::json Declaration;                                      // "declaration"
  std::optional<DefinitionClientCapabilities> Definition;          // "definition"
  nlohmann::json TypeDefinition;                                   // "typeDefinition"
  nlohmann::json Implementation;                                   // "implementation"
  nlohmann::json References;                                       // "references"
  nlohmann::json DocumentHighlight;                                // "documentHighlight"
  std::optional<DocumentSymbolClientCapabilities> DocumentSymbol;  // "documentSymbol"
  nlohmann::json CodeAction;                                       // "codeAction"
  nlohmann::json CodeLens;                                         // "codeLens"
  nlohmann::json DocumentLink;                                     // "documentLink"
  nlohmann::json ColorProvider;                                    // "colorProvider"
  nlohmann::json Formatting;                                       // "formatting"
  nlohmann::json RangeFormatting;                                  // "rangeFormatting"
  nlohmann::json OnTypeFormatting;                                 // "onTypeFormatting"
  nlohmann::json Rename;                                           // "rename"
  nlohmann::json FoldingRange;                                     // "foldingRange"
  nlohmann::json SelectionRange;                                   // "selectionRange"
  nlohmann::json PublishDiagnostics;                               // "publishDiagnostics"
  nlohmann::json CallHierarchy;                                    // "callHierarchy"
  nlohmann::json SemanticTokens;                                   // "semanticTokens"
  nlohmann::json LinkedEditingRange;                               // "linkedEditingRange"
  nlohmann::json Moniker;                                          // "moniker"
  nlohmann::json TypeHierarchy;                                    // "typeHierarchy"
  nlohmann::json InlineValue;                                      // "inlineValue"
  nlohmann::json InlayHint;                                        // "inlayHint"
  nlohmann::json Diagnostic;                                       // "diagnostic"
};

struct ClientCapabilities {
  std::optional<WorkspaceClientCapabilities> Workspace;        // "workspace"
  std::optional<TextDocumentClientCapabilities> TextDocument;  // "textDocument"
  nlohmann::json NotebookDocument;                             // "notebookDocument"
  nlohmann::json Window;                                       // "window"
  nlohmann::json General;                                      // "general"
  nlohmann::json Experimental;                                 // "experimental"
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

// The error of a failed union decoding; msg is the whole error text.
using UnmarshalError = base::UnmarshalError;

// Thrown by from_json (and by to_json for a union whose variant is valueless)
// so that nlohmann's get<T>() can report a failure: the program's one decoding
// error, whose what() is the plain error text and whose Cause() keeps the
// error value (an UnmarshalError for a union none of whose alternatives fit).
using DecodeError = base::DecodeError;

// Declares, for one record, the nlohmann hooks and the non-throwing codec.
#define QF_LSP_DECLARE_JSON(T)                           \
  void to_json(nlohmann::json& j, const T& v);           \
  void to_json(nlohmann::ordered_json& j, const T& v);   \
  void from_json(const nlohmann::json& j, T& v);         \
  base::Error DecodeJSON(const nlohmann::json& j, T& v); \
  base::Error EncodeJSON(const T& v, nlohmann::ordered_json& j)

#define QF_LSP_FOR_EACH_RECORD(X)                                         \
  X(Position);                                                            \
  X(Range);                                                               \
  X(Location);                                                            \
  X(LocationLink);                                                        \
  X(TextDocumentIdentifier);                                              \
  X(TextDocumentItem);                                                    \
  X(WorkspaceFolder);                                                     \
  X(Msg_TextDocumentFilter);                                              \
  X(Msg_NotebookDocumentFilter);                                          \
  X(Or_NotebookCellTextDocumentFilter_notebook);                          \
  X(NotebookCellTextDocumentFilter);                                      \
  X(Or_DocumentFilter);                                                   \
  X(CallHierarchyOptions);                                                \
  X(CallHierarchyRegistrationOptions);                                    \
  X(DocumentColorOptions);                                                \
  X(DocumentColorRegistrationOptions);                                    \
  X(DeclarationOptions);                                                  \
  X(DeclarationRegistrationOptions);                                      \
  X(DefinitionOptions);                                                   \
  X(DocumentFormattingOptions);                                           \
  X(DocumentHighlightOptions);                                            \
  X(FoldingRangeOptions);                                                 \
  X(FoldingRangeRegistrationOptions);                                     \
  X(HoverOptions);                                                        \
  X(ImplementationOptions);                                               \
  X(ImplementationRegistrationOptions);                                   \
  X(InlineCompletionOptions);                                             \
  X(InlineValueOptions);                                                  \
  X(InlineValueRegistrationOptions);                                      \
  X(LinkedEditingRangeOptions);                                           \
  X(LinkedEditingRangeRegistrationOptions);                               \
  X(MonikerOptions);                                                      \
  X(MonikerRegistrationOptions);                                          \
  X(ReferenceOptions);                                                    \
  X(SelectionRangeOptions);                                               \
  X(SelectionRangeRegistrationOptions);                                   \
  X(TypeDefinitionOptions);                                               \
  X(TypeDefinitionRegistrationOptions);                                   \
  X(TypeHierarchyOptions);                                                \
  X(TypeHierarchyRegistrationOptions);                                    \
  X(DocumentRangeFormattingOptions);                                      \
  X(DocumentSymbolOptions);                                               \
  X(WorkspaceSymbolOptions);                                              \
  X(DiagnosticOptions);                                                   \
  X(DiagnosticRegistrationOptions);                                       \
  X(NotebookCellLanguage);                                                \
  X(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item0_notebook); \
  X(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1_notebook); \
  X(Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1);         \
  X(PNotebookSelectorPNotebookDocumentSync);                              \
  X(Or_NotebookDocumentSyncOptions_notebookSelector_Elem);                \
  X(NotebookDocumentSyncOptions);                                         \
  X(NotebookDocumentSyncRegistrationOptions);                             \
  X(ServerCompletionItemOptions);                                         \
  X(CompletionOptions);                                                   \
  X(SignatureHelpOptions);                                                \
  X(CodeLensOptions);                                                     \
  X(DocumentLinkOptions);                                                 \
  X(DocumentOnTypeFormattingOptions);                                     \
  X(ExecuteCommandOptions);                                               \
  X(FileOperationPatternOptions);                                         \
  X(FileOperationPattern);                                                \
  X(FileOperationFilter);                                                 \
  X(FileOperationRegistrationOptions);                                    \
  X(FileOperationOptions);                                                \
  X(Or_WorkspaceFoldersServerCapabilities_changeNotifications);           \
  X(WorkspaceFolders5Gn);                                                 \
  X(Workspace6Gn);                                                        \
  X(Or_ServerCapabilities_callHierarchyProvider);                         \
  X(Or_ServerCapabilities_colorProvider);                                 \
  X(Or_ServerCapabilities_declarationProvider);                           \
  X(Or_ServerCapabilities_definitionProvider);                            \
  X(Or_ServerCapabilities_diagnosticProvider);                            \
  X(Or_ServerCapabilities_documentFormattingProvider);                    \
  X(Or_ServerCapabilities_documentHighlightProvider);                     \
  X(Or_ServerCapabilities_documentRangeFormattingProvider);               \
  X(Or_ServerCapabilities_documentSymbolProvider);                        \
  X(Or_ServerCapabilities_foldingRangeProvider);                          \
  X(Or_ServerCapabilities_hoverProvider);                                 \
  X(Or_ServerCapabilities_implementationProvider);                        \
  X(Or_ServerCapabilities_inlineCompletionProvider);                      \
  X(Or_ServerCapabilities_inlineValueProvider);                           \
  X(Or_ServerCapabilities_linkedEditingRangeProvider);                    \
  X(Or_ServerCapabilities_monikerProvider);                               \
  X(Or_ServerCapabilities_notebookDocumentSync);                          \
  X(Or_ServerCapabilities_referencesProvider);                            \
  X(Or_ServerCapabilities_selectionRangeProvider);                        \
  X(Or_ServerCapabilities_typeDefinitionProvider);                        \
  X(Or_ServerCapabilities_typeHierarchyProvider);                         \
  X(Or_ServerCapabilities_workspaceSymbolProvider);                       \
  X(ServerCapabilities);                                                  \
  X(PServerInfoMsg_initialize);                                           \
  X(InitializeResult);                                                    \
  X(FFullPRequests);                                                      \
  X(FRangePRequests);                                                     \
  X(Or_SemanticTokensClientCapabilities_requests_full);                   \
  X(Or_SemanticTokensClientCapabilities_requests_range);                  \
  X(DiagnosticWorkspaceClientCapabilities);                               \
  X(WorkspaceClientCapabilities);                                         \
  X(DefinitionClientCapabilities);                                        \
  X(DocumentSymbolClientCapabilities);                                    \
  X(TextDocumentClientCapabilities);                                      \
  X(ClientCapabilities);                                                  \
  X(Msg_XInitializeParams_clientInfo);                                    \
  X(InitializeParams);                                                    \
  X(DidOpenTextDocumentParams);                                           \
  X(DidCloseTextDocumentParams);                                          \
  X(DocumentSymbolParams);                                                \
  X(TextDocumentPositionParams);                                          \
  X(WorkspaceSymbolParams);                                               \
  X(ReferenceContext);                                                    \
  X(ReferenceParams);                                                     \
  X(PLocationMsg_workspace_symbol);                                       \
  X(OrPLocation_workspace_symbol);                                        \
  X(WorkspaceSymbol);                                                     \
  X(SymbolInformation);                                                   \
  X(DocumentSymbol);                                                      \
  X(CodeDescription);                                                     \
  X(DiagnosticRelatedInformation);                                        \
  X(Diagnostic);                                                          \
  X(PublishDiagnosticsParams)

QF_LSP_FOR_EACH_RECORD(QF_LSP_DECLARE_JSON);
#undef QF_LSP_DECLARE_JSON
#undef QF_LSP_UNION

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
