// The capability records of the language-server protocol: what a server
// declares in its initialize result (ServerCapabilities, its options and
// their unions, the document filters of registration options) and what the
// client declares in its initialize request (ClientCapabilities). The client
// reads nothing of them but ServerCapabilities::Supports; they are decoded in
// full so that a server whose answer does not fit the standard is refused.
// The conventions of the records and their JSON forms are tsprotocol.h's.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "lsp/protocol/record_hooks.h"

namespace protocol {

// ---------------------------------------------------------------------------
// Document filters and their unions.

// The standard's TextDocumentFilter.
struct Msg_TextDocumentFilter {
  // Empty when the filter names no language. A plain string has no separate state for an absent
  // key, and the same goes for the two members below.
  std::string Language;  // "language"
  std::string Scheme;    // "scheme"
  std::string Pattern;   // "pattern"
};

// The standard's NotebookDocumentFilter.
struct Msg_NotebookDocumentFilter {
  // As in the text filter, an empty string stands for a key that was not given.
  std::string NotebookType;  // "notebookType"
  std::string Scheme;        // "scheme"
  std::string Pattern;       // "pattern"
};

// The quoted names follow the order of the types after them, and must be kept in step when an
// alternative is added. They are protocol names, so the Msg_ prefix of the C++ type is dropped.
QF_LSP_UNION(Or_NotebookCellTextDocumentFilter_notebook, "NotebookDocumentFilter string",
             Msg_NotebookDocumentFilter, std::string);

// Selects cells of a notebook: first by the notebook they belong to, then, if given, by the
// language of the cell.
struct NotebookCellTextDocumentFilter {
  // Required in the JSON, and either a full filter object or a bare string. The union type has to
  // be defined above, as it is held by value.
  Or_NotebookCellTextDocumentFilter_notebook Notebook;  // "notebook"
  std::string Language;                                 // "language"
};

// Both alternatives are objects and both may carry "language"; the key "notebook" occurs only in
// the first, "scheme" and "pattern" directly only in the second.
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

// The macro stops at the closing brace, so the semicolon here ends the struct. The structs made
// this way are alike inside but remain distinct types, which lets each be an alternative of its
// own union.
QF_LSP_WORK_DONE_OPTIONS(CallHierarchyOptions);
// The registration twin of the type above. It adds the selector and the id, and both forms appear
// together as alternatives of the matching provider union further down.
QF_LSP_REGISTRATION_OPTIONS(CallHierarchyRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(DocumentColorOptions);
QF_LSP_REGISTRATION_OPTIONS(DocumentColorRegistrationOptions);
QF_LSP_WORK_DONE_OPTIONS(DeclarationOptions);
QF_LSP_REGISTRATION_OPTIONS(DeclarationRegistrationOptions);
// Has no registration twin, and its provider union accordingly offers just these options or a
// boolean. The same holds for the formatting, highlight, hover, inline completion and reference
// options.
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
// The last use of the two macros. They are undefined right after, so a later options struct of
// this shape has to be added above that point or written out.
QF_LSP_REGISTRATION_OPTIONS(TypeHierarchyRegistrationOptions);

#undef QF_LSP_WORK_DONE_OPTIONS
#undef QF_LSP_REGISTRATION_OPTIONS

// Written out rather than made by the macro because it has a second flag beside the progress one.
struct DocumentRangeFormattingOptions {
  bool RangesSupport = false;     // "rangesSupport"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

// Supports treats the mere presence of this record as a yes for "textDocument/documentSymbol",
// whether or not a label is set.
struct DocumentSymbolOptions {
  std::string Label;              // "label"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

// Supports answers true for "workspace/symbol" once this record is present, even with
// ResolveProvider false: that flag is about resolving a symbol found, not about the search.
struct WorkspaceSymbolOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

// The only plain options record here with required booleans, so {} is not a valid form of it while
// it is one of, say, HoverOptions.
struct DiagnosticOptions {
  std::string Identifier;              // "identifier"
  // The false is just the value of a freshly built record. In JSON the key must be there, so a
  // server has to state false explicitly.
  bool InterFileDependencies = false;  // "interFileDependencies" (required)
  bool WorkspaceDiagnostics = false;   // "workspaceDiagnostics" (required)
  bool WorkDoneProgress = false;       // "workDoneProgress"
};

// Repeats the members of DiagnosticOptions instead of deriving from it, so a change to one has to
// be made in the other and in both tables.
struct DiagnosticRegistrationOptions {
  // The type is qualified because the member has the same name: inside the struct the bare name
  // means the member once it is declared.
  protocol::DocumentSelector DocumentSelector;  // "documentSelector"
  std::string Identifier;                       // "identifier"
  // Required in the JSON, as in DiagnosticOptions, and so is the flag below it.
  bool InterFileDependencies = false;           // "interFileDependencies"
  bool WorkspaceDiagnostics = false;            // "workspaceDiagnostics"
  bool WorkDoneProgress = false;                // "workDoneProgress"
  std::string ID;                               // "id"
};

// One entry of a notebook selector's "cells".
struct NotebookCellLanguage {
  std::string Language;  // "language"
};

// Used by the selector form that requires its notebook. It has the same alternatives as the next
// union but is a separate type, with its own entry in the list at the end of this header.
QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item0_notebook,
             "NotebookDocumentFilter string", Msg_NotebookDocumentFilter, std::string);
// Used by the selector form whose notebook may be missing; there it is wrapped in an optional.
QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1_notebook,
             "NotebookDocumentFilter string", Msg_NotebookDocumentFilter, std::string);

// The selector form whose notebook is optional and whose cells are required.
struct Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1 {
  // The optional keeps "no notebook given" apart from a notebook given as an empty string, which
  // the union could hold.
  std::optional<Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1_notebook>
      Notebook;                             // "notebook"
  // An empty list satisfies the requirement as far as the type goes; what the table insists on is
  // the key.
  std::vector<NotebookCellLanguage> Cells;  // "cells" (required)
};

// The selector form whose notebook is required and whose cells are optional.
struct PNotebookSelectorPNotebookDocumentSync {
  // Held directly, without an optional, since this form cannot do without it.
  Or_NotebookDocumentSyncOptions_notebookSelector_Elem_Item0_notebook Notebook;  // "notebook"
  // Has the same type as in the form above, but here the key may be missing. A missing list and an
  // empty one look the same once decoded.
  std::vector<NotebookCellLanguage> Cells;                                       // "cells"
};

// An object with both "notebook" and "cells" fits either alternative, so a reader of this union
// has to be ready to find the same selector in either form.
QF_LSP_UNION(Or_NotebookDocumentSyncOptions_notebookSelector_Elem,
             "Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1 "
             "PNotebookSelectorPNotebookDocumentSync",
             Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1,
             PNotebookSelectorPNotebookDocumentSync);

// The save flag may be left out, but a selector list is required even when a server supports just
// one kind of notebook.
struct NotebookDocumentSyncOptions {
  std::vector<Or_NotebookDocumentSyncOptions_notebookSelector_Elem>
      NotebookSelector;  // "notebookSelector" (required)
  bool Save = false;     // "save"
};

// The same members as the options above plus the id. Unlike the other registration records, it has
// no document selector: the notebook selector takes that place.
struct NotebookDocumentSyncRegistrationOptions {
  std::vector<Or_NotebookDocumentSyncOptions_notebookSelector_Elem>
      NotebookSelector;  // "notebookSelector" (required)
  bool Save = false;     // "save"
  // Empty when the server gave none; this is the member that sets the record apart from
  // NotebookDocumentSyncOptions.
  std::string ID;        // "id"
};

// Nested in CompletionOptions under "completionItem". Its single flag is optional, so an empty
// object is a valid form.
struct ServerCompletionItemOptions {
  bool LabelDetailsSupport = false;  // "labelDetailsSupport"
};

// Every member is optional, so "completionProvider": {} declares completion with no extras. The
// provider is not a union, hence a boolean is not among its forms.
struct CompletionOptions {
  // A list of strings rather than of char, because a trigger may be a character that takes several
  // bytes in UTF-8.
  std::vector<std::string> TriggerCharacters;                 // "triggerCharacters"
  std::vector<std::string> AllCommitCharacters;               // "allCommitCharacters"
  bool ResolveProvider = false;                               // "resolveProvider"
  // An optional record, so that an absent "completionItem" stays distinct from one sent as an
  // empty object.
  std::optional<ServerCompletionItemOptions> CompletionItem;  // "completionItem"
  bool WorkDoneProgress = false;                              // "workDoneProgress"
};

// Like CompletionOptions this is the sole form of its provider: the server sends an object or
// leaves the key out.
struct SignatureHelpOptions {
  std::vector<std::string> TriggerCharacters;    // "triggerCharacters"
  std::vector<std::string> RetriggerCharacters;  // "retriggerCharacters"
  bool WorkDoneProgress = false;                 // "workDoneProgress"
};

// Has the same members as DocumentLinkOptions and WorkspaceSymbolOptions but is a type of its own,
// since each record needs its own table and JSON functions.
struct CodeLensOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

// The presence of the record in ServerCapabilities is the declaration; both flags may be false and
// the feature is still offered.
struct DocumentLinkOptions {
  bool ResolveProvider = false;   // "resolveProvider"
  bool WorkDoneProgress = false;  // "workDoneProgress"
};

// The one options record of a text document provider here without a progress flag, so the
// work-done macro could not have produced it.
struct DocumentOnTypeFormattingOptions {
  // One string and required: a server that offers formatting on typing has to name at least this
  // trigger.
  std::string FirstTriggerCharacter;              // "firstTriggerCharacter" (required)
  // A list despite its singular name, which follows the key on the wire. Further triggers go here,
  // so with "}" as the first, ";" and a newline could be two entries.
  std::vector<std::string> MoreTriggerCharacter;  // "moreTriggerCharacter"
};

// The commands are names chosen by the server, so the list has to be carried as plain strings and
// cannot be checked against a fixed set.
struct ExecuteCommandOptions {
  std::vector<std::string> Commands;  // "commands" (required)
  bool WorkDoneProgress = false;      // "workDoneProgress"
};

// Wrapped in an optional where it is used, so options left out and options sent with the flag
// false remain distinct.
struct FileOperationPatternOptions {
  bool IgnoreCase = false;  // "ignoreCase"
};

struct FileOperationPattern {
  std::string Glob;                                    // "glob" (required)
  // Kept as a string and not as an enum: the struct itself does not limit it to the two values,
  // and empty means that neither was named.
  std::string Matches;                                 // "matches" ("file" or "folder")
  std::optional<FileOperationPatternOptions> Options;  // "options"
};

// Defined after the pattern because it holds one by value and so needs the complete type.
struct FileOperationFilter {
  std::string Scheme;            // "scheme"
  // Its own "glob" is required in turn, so {"pattern": {}} is not a valid filter although
  // "pattern" is there.
  FileOperationPattern Pattern;  // "pattern" (required)
};

// A wrapper around one list, which matches the JSON: the filters sit under a key of their own, not
// directly under the operation's name.
struct FileOperationRegistrationOptions {
  std::vector<FileOperationFilter> Filters;  // "filters" (required)
};

// One optional for each of the six operations, all of one type. An unset one means the server did
// not ask to hear of that operation, while one with an empty filter list is still present.
struct FileOperationOptions {
  std::optional<FileOperationRegistrationOptions> DidCreate;   // "didCreate"
  std::optional<FileOperationRegistrationOptions> WillCreate;  // "willCreate"
  std::optional<FileOperationRegistrationOptions> DidRename;   // "didRename"
  std::optional<FileOperationRegistrationOptions> WillRename;  // "willRename"
  std::optional<FileOperationRegistrationOptions> DidDelete;   // "didDelete"
  std::optional<FileOperationRegistrationOptions> WillDelete;  // "willDelete"
};

// Unlike the provider unions, the second alternative is a string and not an options record. In the
// protocol that string is an id for the registration and counts as a wish to be notified.
QF_LSP_UNION(Or_WorkspaceFoldersServerCapabilities_changeNotifications, "bool string", bool,
             std::string);

// The "workspaceFolders" part of the server's workspace capabilities.
struct WorkspaceFolders5Gn {
  // Separate from the notifications below: a server may support several folders and still leave
  // out "changeNotifications".
  bool Supported = false;  // "supported"
  // The optional adds a third state to the union: not mentioned at all, as against false or an id.
  std::optional<Or_WorkspaceFoldersServerCapabilities_changeNotifications>
      ChangeNotifications;  // "changeNotifications"
};

// The "workspace" part of the server capabilities.
struct Workspace6Gn {
  // On the server side this is a record; the client's member of the same name in
  // WorkspaceClientCapabilities is a plain boolean.
  std::optional<WorkspaceFolders5Gn> WorkspaceFolders;  // "workspaceFolders"
  std::optional<FileOperationOptions> FileOperations;   // "fileOperations"
};

// The usual shape of a provider with both option forms: plain options, registration options, or a
// bare boolean. The option structs must be complete at this point, since the union's variant
// stores them by value.
QF_LSP_UNION(Or_ServerCapabilities_callHierarchyProvider,
             "CallHierarchyOptions CallHierarchyRegistrationOptions bool", CallHierarchyOptions,
             CallHierarchyRegistrationOptions, bool);
// The key is "colorProvider", while the option types are named after document colors; the link
// between the two is made in ServerCapabilities and its table.
QF_LSP_UNION(Or_ServerCapabilities_colorProvider,
             "DocumentColorOptions DocumentColorRegistrationOptions bool", DocumentColorOptions,
             DocumentColorRegistrationOptions, bool);
// Read by Supports for "textDocument/declaration". Either options record counts as a yes, and the
// boolean counts as itself.
QF_LSP_UNION(Or_ServerCapabilities_declarationProvider,
             "DeclarationOptions DeclarationRegistrationOptions bool", DeclarationOptions,
             DeclarationRegistrationOptions, bool);
// Read by Supports for "textDocument/definition". With a single record alternative, an object can
// only mean DefinitionOptions.
QF_LSP_UNION(Or_ServerCapabilities_definitionProvider, "DefinitionOptions bool", DefinitionOptions,
             bool);
// Has no boolean alternative, so "diagnosticProvider": true does not fit; a server has to send an
// object with the two required flags.
QF_LSP_UNION(Or_ServerCapabilities_diagnosticProvider,
             "DiagnosticOptions DiagnosticRegistrationOptions", DiagnosticOptions,
             DiagnosticRegistrationOptions);
QF_LSP_UNION(Or_ServerCapabilities_documentFormattingProvider, "DocumentFormattingOptions bool",
             DocumentFormattingOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_documentHighlightProvider, "DocumentHighlightOptions bool",
             DocumentHighlightOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_documentRangeFormattingProvider,
             "DocumentRangeFormattingOptions bool", DocumentRangeFormattingOptions, bool);
// Read by Supports for "textDocument/documentSymbol", where {"label": "x"} and true give the same
// answer.
QF_LSP_UNION(Or_ServerCapabilities_documentSymbolProvider, "DocumentSymbolOptions bool",
             DocumentSymbolOptions, bool);
QF_LSP_UNION(Or_ServerCapabilities_foldingRangeProvider,
             "FoldingRangeOptions FoldingRangeRegistrationOptions bool", FoldingRangeOptions,
             FoldingRangeRegistrationOptions, bool);
// An object or a boolean. "hoverProvider": {} and "hoverProvider": true both offer hover, and
// false is a valid way to decline it.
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
// The second union without a boolean. Its alternatives share the required "notebookSelector", so
// neither can be left empty.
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
// Read by Supports for "workspace/symbol". No registration form is listed, hence an object can
// only be WorkspaceSymbolOptions.
QF_LSP_UNION(Or_ServerCapabilities_workspaceSymbolProvider, "WorkspaceSymbolOptions bool",
             WorkspaceSymbolOptions, bool);

// What a language server declares in its initialize result.
struct ServerCapabilities {
  // Empty when the server does not name one, in which case the protocol's default, UTF-16, applies
  // to character offsets.
  std::string PositionEncoding;     // "positionEncoding"
  // Held as raw JSON since the protocol allows a number as well as an object here. Null in a
  // freshly built record.
  nlohmann::json TextDocumentSync;  // "textDocumentSync" (any value)
  // From here on an unset optional means that the server did not mention the feature; for a union,
  // that is distinct from a value of false.
  std::optional<Or_ServerCapabilities_notebookDocumentSync>
      NotebookDocumentSync;                                          // "notebookDocumentSync"
  // A record and not a union: the protocol gives this provider no boolean form, so being set is
  // the whole declaration.
  std::optional<CompletionOptions> CompletionProvider;               // "completionProvider"
  std::optional<Or_ServerCapabilities_hoverProvider> HoverProvider;  // "hoverProvider"
  std::optional<SignatureHelpOptions> SignatureHelpProvider;         // "signatureHelpProvider"
  // One of the four providers that Supports consults, together with the definition, document
  // symbol and workspace symbol ones.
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
  // Its shape is not checked any further, so code that comes to use it must test the JSON type
  // first: it may be a boolean, an object or null.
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
  // The key is absent or names a first trigger character; there is no boolean form.
  std::optional<DocumentOnTypeFormattingOptions>
      DocumentOnTypeFormattingProvider;  // "documentOnTypeFormattingProvider"
  // Raw JSON like the code action provider. Supports cannot consult it through its present helper,
  // which expects an optional union.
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
  // Not typed, so a reader has to pick the legend and the request kinds out of the JSON itself.
  nlohmann::json SemanticTokensProvider;  // "semanticTokensProvider" (any value)
  std::optional<Or_ServerCapabilities_monikerProvider> MonikerProvider;  // "monikerProvider"
  std::optional<Or_ServerCapabilities_typeHierarchyProvider>
      TypeHierarchyProvider;  // "typeHierarchyProvider"
  std::optional<Or_ServerCapabilities_inlineValueProvider>
      InlineValueProvider;           // "inlineValueProvider"
  // Raw, although its neighbour for inline values is a typed union; the two cannot be handled
  // alike.
  nlohmann::json InlayHintProvider;  // "inlayHintProvider" (any value)
  // When set it holds an object in one of two forms and not a boolean, so there is no "declared
  // but false" case to consider.
  std::optional<Or_ServerCapabilities_diagnosticProvider>
      DiagnosticProvider;  // "diagnosticProvider"
  std::optional<Or_ServerCapabilities_inlineCompletionProvider>
      InlineCompletionProvider;           // "inlineCompletionProvider"
  // Groups what concerns the workspace as a whole. The workspace symbol provider is not in here
  // but a member of its own above.
  std::optional<Workspace6Gn> Workspace;  // "workspace"
  // Has no fixed shape in the protocol, so a typed member is not possible.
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

// ---------------------------------------------------------------------------
// Client capabilities: the members this system fills are typed; the rest are
// carried as JSON values.

// "full" of semantic token requests, in its object form.
struct FFullPRequests {
  // A record with the flag false still differs from the union's bare false: the first offers full
  // requests without deltas, the second offers none.
  bool Delta = false;  // "delta"
};

// Lets a client say either true or {"delta": true}; only the object form can carry the delta flag.
QF_LSP_UNION(Or_SemanticTokensClientCapabilities_requests_full, "FFullPRequests bool",
             FFullPRequests, bool);

// "range" of semantic token requests, in its object form (no members).
struct FRangePRequests {};

// With a memberless record the object form {} says no more than true does, but both are forms the
// protocol allows and so both are represented.
QF_LSP_UNION(Or_SemanticTokensClientCapabilities_requests_range, "FRangePRequests bool",
             FRangePRequests, bool);

// The typed part of the client's workspace capabilities, with one flag that tells the server
// whether it may ask for a refresh of diagnostics.
struct DiagnosticWorkspaceClientCapabilities {
  bool RefreshSupport = false;  // "refreshSupport"
};

// Mixes typed members with raw JSON ones. A raw member is null until it is filled, whereas a
// boolean starts as false.
struct WorkspaceClientCapabilities {
  bool ApplyEdit = false;                                            // "applyEdit"
  // Nothing checks the shape of what is put here, so whoever fills a raw member has to build the
  // JSON object with the protocol's own key names.
  nlohmann::json WorkspaceEdit;                                      // "workspaceEdit"
  nlohmann::json DidChangeConfiguration;                             // "didChangeConfiguration"
  nlohmann::json DidChangeWatchedFiles;                              // "didChangeWatchedFiles"
  nlohmann::json Symbol;                                             // "symbol"
  nlohmann::json ExecuteCommand;                                     // "executeCommand"
  // A plain yes or no, as is the configuration flag below it; the detailed record of this name
  // belongs to the server's side.
  bool WorkspaceFolders = false;                                     // "workspaceFolders"
  bool Configuration = false;                                        // "configuration"
  nlohmann::json SemanticTokens;                                     // "semanticTokens"
  nlohmann::json CodeLens;                                           // "codeLens"
  nlohmann::json FileOperations;                                     // "fileOperations"
  nlohmann::json InlineValue;                                        // "inlineValue"
  nlohmann::json InlayHint;                                          // "inlayHint"
  // Plural here and in the key, while the text document part uses the singular "diagnostic"; the
  // two are easily mixed up.
  std::optional<DiagnosticWorkspaceClientCapabilities> Diagnostics;  // "diagnostics"
};

// Typed, whereas the capabilities for declaration, type definition and implementation are carried
// as raw JSON.
struct DefinitionClientCapabilities {
  bool DynamicRegistration = false;  // "dynamicRegistration"
  // Tells the server that it may answer with location links instead of plain locations, so it
  // should be set only if the client can decode both.
  bool LinkSupport = false;          // "linkSupport"
};

// Shapes the server's answers to document symbol requests, which is why the flags set here have to
// agree with what the client can decode.
struct DocumentSymbolClientCapabilities {
  bool DynamicRegistration = false;                // "dynamicRegistration"
  // Raw JSON because the value is an object with a list of its own, the kinds the client
  // understands.
  nlohmann::json SymbolKind;                       // "symbolKind"
  // Decides the form of the answer: with true a server may return a tree of symbols with children,
  // with false it should keep to the flat list.
  bool HierarchicalDocumentSymbolSupport = false;  // "hierarchicalDocumentSymbolSupport"
  nlohmann::json TagSupport;                       // "tagSupport"
  bool LabelSupport = false;                       // "labelSupport"
};

// Only definition and document symbols are typed; to fill another member with types, its struct
// has to be defined above, given a table and added to the list below.
struct TextDocumentClientCapabilities {
  nlohmann::json Synchronization;                                  // "synchronization"
  nlohmann::json Completion;                                       // "completion"
  nlohmann::json Hover;                                            // "hover"
  nlohmann::json SignatureHelp;                                    // "signatureHelp"
  nlohmann::json Declaration;                                      // "declaration"
  // An optional record, so leaving it unset says nothing about definitions, while setting it with
  // both flags false mentions the feature without its extras.
  std::optional<DefinitionClientCapabilities> Definition;          // "definition"
  nlohmann::json TypeDefinition;                                   // "typeDefinition"
  nlohmann::json Implementation;                                   // "implementation"
  nlohmann::json References;                                       // "references"
  nlohmann::json DocumentHighlight;                                // "documentHighlight"
  // The client has to set this record before its flags reach the server; an unset optional has no
  // flags to carry.
  std::optional<DocumentSymbolClientCapabilities> DocumentSymbol;  // "documentSymbol"
  nlohmann::json CodeAction;                                       // "codeAction"
  nlohmann::json CodeLens;                                         // "codeLens"
  nlohmann::json DocumentLink;                                     // "documentLink"
  // Named like a server provider, as is its key, though it sits among the client's capabilities.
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
  // The singular counterpart of the workspace member "diagnostics", and raw JSON where that one is
  // typed.
  nlohmann::json Diagnostic;                                       // "diagnostic"
};

// The top of what the client declares. Its two typed parts are optionals, so a client may leave a
// whole area out rather than send it with everything false.
struct ClientCapabilities {
  std::optional<WorkspaceClientCapabilities> Workspace;        // "workspace"
  std::optional<TextDocumentClientCapabilities> TextDocument;  // "textDocument"
  nlohmann::json NotebookDocument;                             // "notebookDocument"
  nlohmann::json Window;                                       // "window"
  // Raw JSON, although settings that matter to the whole session, such as the position encodings
  // the client offers, belong under this key.
  nlohmann::json General;                                      // "general"
  nlohmann::json Experimental;                                 // "experimental"
};

// The single list of types that get JSON functions, used for the declarations below and for the
// definitions in the source file. A new record or union has to be added here; a record needs a
// table there as well. DocumentSelector is not listed because it is an alias for an optional list
// and not a type of its own. The last entry has no semicolon, so that the user of the list can
// supply it.
#define QF_LSP_FOR_EACH_CAPABILITY_RECORD(X)                              \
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
  X(FFullPRequests);                                                      \
  X(FRangePRequests);                                                     \
  X(Or_SemanticTokensClientCapabilities_requests_full);                   \
  X(Or_SemanticTokensClientCapabilities_requests_range);                  \
  X(DiagnosticWorkspaceClientCapabilities);                               \
  X(WorkspaceClientCapabilities);                                         \
  X(DefinitionClientCapabilities);                                        \
  X(DocumentSymbolClientCapabilities);                                    \
  X(TextDocumentClientCapabilities);                                      \
  X(ClientCapabilities)

// Stands after all the types, since each declaration names one of them, and inside their
// namespace, where argument-dependent look-up can find functions that take them.
QF_LSP_FOR_EACH_CAPABILITY_RECORD(QF_LSP_DECLARE_JSON);

}  // namespace protocol
