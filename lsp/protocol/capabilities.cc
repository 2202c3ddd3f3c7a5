/*
 * Answers whether a server declared a given method, and gives the capability records their JSON
 * form. Supports picks the provider member that belongs to a method, and declared reduces that
 * member, a union, to yes or no. The tables below pair JSON keys with struct members and mark them
 * required or optional; Codec is built over the Traits they fill in, and the last expansion ties
 * the records of the header's list to that Codec. The tables must therefore stand before it, and a
 * member added to a struct in the header needs an entry here as well.
 */
#include "lsp/protocol/capabilities.h"

#include <tuple>
#include <type_traits>
#include <variant>

#include "lsp/protocol/record_codec.h"

namespace protocol {

// ---------------------------------------------------------------------------
// Capability test.

namespace {

// Absent, or a union without value: false. A boolean: itself. An options record: true.
template <typename U>
bool declared(const std::optional<U>& member) {
  // The test for an absent member has to come first, since the second test dereferences the
  // optional. A valueless variant must be caught before the visit, because std::visit throws
  // std::bad_variant_access on one.
  if (!member || member->Value.valueless_by_exception()) return false;
  // The lambda is instantiated for each alternative of the union, so the choice is made with if
  // constexpr: a plain if would also compile "return alt" for an options record, which does not
  // convert to bool.
  return std::visit(
      [](const auto& alt) -> bool {
        using A = std::decay_t<decltype(alt)>;
        // The optional is engaged but its union holds none of the protocol's alternatives, which
        // says no more than an absent member does.
        if constexpr (std::is_same_v<A, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<A, bool>) {
          // Presence alone is not enough: a server may send "definitionProvider": false, which
          // arrives as an engaged optional holding a bool and must answer false.
          return alt;
        } else {
          // The record's contents are not looked at. With "definitionProvider":
          // {"workDoneProgress": false} the answer is still true, as the flag inside concerns
          // progress reports and not the feature itself.
          return true;
        }
      },
      member->Value);
}

}  // namespace

// Names are compared exactly, case included. A further method needs a line here and a provider
// member of a union type: one held as raw JSON, such as RenameProvider, has no Value and does not
// fit declared.
bool ServerCapabilities::Supports(std::string_view method) const {
  // Must precede the look-ups: on an already initialised connection the provider members may still
  // be at their defaults, and those would answer false.
  if (AssumeWorks) return true;
  if (method == "workspace/symbol") return declared(WorkspaceSymbolProvider);
  if (method == "textDocument/definition") return declared(DefinitionProvider);
  if (method == "textDocument/declaration") return declared(DeclarationProvider);
  if (method == "textDocument/documentSymbol") return declared(DocumentSymbolProvider);
  // False here also covers methods whose provider is decoded but not consulted:
  // "textDocument/hover" ends up here even if HoverProvider is set.
  return false;
}

// ---------------------------------------------------------------------------
// Member tables.

// A named namespace, not an unnamed one: the compiler may give the codec's
// templates instantiated for this file's tables weak linkage, and two files' unnamed
// namespaces mangle alike, so the linker could take one file's instantiation for the
// other's.
namespace capability_tables {

// Left without a definition: a type that gets no specialisation from a table stays incomplete, so
// code that needs its table fails to compile instead of running with an empty one.
template <typename T>
struct Traits;

using Codec = internal::Codec<Traits>;

// Short names for the tables only. They are undefined after the last table, because one-letter
// macros would otherwise rewrite any later use of the same letter as a name.
#define RECORD QF_LSP_RECORD
#define R QF_LSP_REQ
#define O QF_LSP_OPT

// An entry gives the key on the wire first and the struct member second, so "language" belongs to
// Language. A slip in the key compiles without complaint; a slip in the member name does not.
RECORD(Msg_TextDocumentFilter, O("language", Language), O("scheme", Scheme), O("pattern", Pattern));
RECORD(Msg_NotebookDocumentFilter, O("notebookType", NotebookType), O("scheme", Scheme),
       O("pattern", Pattern));
// The required "notebook" separates this filter from a text document filter: {"language":
// "python"} lacks it and so fits only Msg_TextDocumentFilter.
RECORD(NotebookCellTextDocumentFilter, R("notebook", Notebook), O("language", Language));

// RECORD and O inside the body are expanded where this macro is used, not here, so they have to
// stay defined until its last use.
#define WORK_DONE_OPTIONS(T) RECORD(T, O("workDoneProgress", WorkDoneProgress))
// "documentSelector" is required as a key although its value may be null, which the header's
// DocumentSelector holds as nullopt.
#define REGISTRATION_OPTIONS(T)                                                               \
  RECORD(T, R("documentSelector", DocumentSelector), O("workDoneProgress", WorkDoneProgress), \
         O("id", ID))

// The macro chosen for a type here must match the one that defines it in the header: the
// registration form names DocumentSelector and ID, which the plain structs lack.
WORK_DONE_OPTIONS(CallHierarchyOptions);
REGISTRATION_OPTIONS(CallHierarchyRegistrationOptions);
WORK_DONE_OPTIONS(DocumentColorOptions);
REGISTRATION_OPTIONS(DocumentColorRegistrationOptions);
WORK_DONE_OPTIONS(DeclarationOptions);
REGISTRATION_OPTIONS(DeclarationRegistrationOptions);
WORK_DONE_OPTIONS(DefinitionOptions);
WORK_DONE_OPTIONS(DocumentFormattingOptions);
WORK_DONE_OPTIONS(DocumentHighlightOptions);
WORK_DONE_OPTIONS(FoldingRangeOptions);
REGISTRATION_OPTIONS(FoldingRangeRegistrationOptions);
WORK_DONE_OPTIONS(HoverOptions);
WORK_DONE_OPTIONS(ImplementationOptions);
REGISTRATION_OPTIONS(ImplementationRegistrationOptions);
WORK_DONE_OPTIONS(InlineCompletionOptions);
WORK_DONE_OPTIONS(InlineValueOptions);
REGISTRATION_OPTIONS(InlineValueRegistrationOptions);
WORK_DONE_OPTIONS(LinkedEditingRangeOptions);
REGISTRATION_OPTIONS(LinkedEditingRangeRegistrationOptions);
WORK_DONE_OPTIONS(MonikerOptions);
REGISTRATION_OPTIONS(MonikerRegistrationOptions);
WORK_DONE_OPTIONS(ReferenceOptions);
WORK_DONE_OPTIONS(SelectionRangeOptions);
REGISTRATION_OPTIONS(SelectionRangeRegistrationOptions);
WORK_DONE_OPTIONS(TypeDefinitionOptions);
REGISTRATION_OPTIONS(TypeDefinitionRegistrationOptions);
WORK_DONE_OPTIONS(TypeHierarchyOptions);
REGISTRATION_OPTIONS(TypeHierarchyRegistrationOptions);

RECORD(DocumentRangeFormattingOptions, O("rangesSupport", RangesSupport),
       O("workDoneProgress", WorkDoneProgress));
RECORD(DocumentSymbolOptions, O("label", Label), O("workDoneProgress", WorkDoneProgress));
RECORD(WorkspaceSymbolOptions, O("resolveProvider", ResolveProvider),
       O("workDoneProgress", WorkDoneProgress));
RECORD(DiagnosticOptions, O("identifier", Identifier),
       R("interFileDependencies", InterFileDependencies),
       R("workspaceDiagnostics", WorkspaceDiagnostics), O("workDoneProgress", WorkDoneProgress));
// Written out because neither macro fits: it has the four entries of DiagnosticOptions plus
// "documentSelector" and "id".
RECORD(DiagnosticRegistrationOptions, R("documentSelector", DocumentSelector),
       O("identifier", Identifier), R("interFileDependencies", InterFileDependencies),
       R("workspaceDiagnostics", WorkspaceDiagnostics), O("workDoneProgress", WorkDoneProgress),
       O("id", ID));
RECORD(NotebookCellLanguage, R("language", Language));
// The two selector forms mirror each other: "cells" is required here and "notebook" in the next
// table, so an object with neither key fits neither form.
RECORD(Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1, O("notebook", Notebook),
       R("cells", Cells));
RECORD(PNotebookSelectorPNotebookDocumentSync, R("notebook", Notebook), O("cells", Cells));
RECORD(NotebookDocumentSyncOptions, R("notebookSelector", NotebookSelector), O("save", Save));
// Differs from the table above only by the optional "id", so an object without "id" satisfies
// both.
RECORD(NotebookDocumentSyncRegistrationOptions, R("notebookSelector", NotebookSelector),
       O("save", Save), O("id", ID));
RECORD(ServerCompletionItemOptions, O("labelDetailsSupport", LabelDetailsSupport));
RECORD(CompletionOptions, O("triggerCharacters", TriggerCharacters),
       O("allCommitCharacters", AllCommitCharacters), O("resolveProvider", ResolveProvider),
       O("completionItem", CompletionItem), O("workDoneProgress", WorkDoneProgress));
RECORD(SignatureHelpOptions, O("triggerCharacters", TriggerCharacters),
       O("retriggerCharacters", RetriggerCharacters), O("workDoneProgress", WorkDoneProgress));
RECORD(CodeLensOptions, O("resolveProvider", ResolveProvider),
       O("workDoneProgress", WorkDoneProgress));
RECORD(DocumentLinkOptions, O("resolveProvider", ResolveProvider),
       O("workDoneProgress", WorkDoneProgress));
RECORD(DocumentOnTypeFormattingOptions, R("firstTriggerCharacter", FirstTriggerCharacter),
       O("moreTriggerCharacter", MoreTriggerCharacter));
RECORD(ExecuteCommandOptions, R("commands", Commands), O("workDoneProgress", WorkDoneProgress));
RECORD(FileOperationPatternOptions, O("ignoreCase", IgnoreCase));
RECORD(FileOperationPattern, R("glob", Glob), O("matches", Matches), O("options", Options));
RECORD(FileOperationFilter, O("scheme", Scheme), R("pattern", Pattern));
RECORD(FileOperationRegistrationOptions, R("filters", Filters));
RECORD(FileOperationOptions, O("didCreate", DidCreate), O("willCreate", WillCreate),
       O("didRename", DidRename), O("willRename", WillRename), O("didDelete", DidDelete),
       O("willDelete", WillDelete));
RECORD(WorkspaceFolders5Gn, O("supported", Supported),
       O("changeNotifications", ChangeNotifications));
RECORD(Workspace6Gn, O("workspaceFolders", WorkspaceFolders), O("fileOperations", FileOperations));
// Every entry is optional, so a server may answer with an empty object; Supports then says false
// for each method. AssumeWorks has no entry on purpose of its role: it is no protocol member, and
// a server cannot switch it on through its answer.
RECORD(ServerCapabilities, O("positionEncoding", PositionEncoding),
       O("textDocumentSync", TextDocumentSync), O("notebookDocumentSync", NotebookDocumentSync),
       O("completionProvider", CompletionProvider), O("hoverProvider", HoverProvider),
       O("signatureHelpProvider", SignatureHelpProvider),
       O("declarationProvider", DeclarationProvider), O("definitionProvider", DefinitionProvider),
       O("typeDefinitionProvider", TypeDefinitionProvider),
       O("implementationProvider", ImplementationProvider),
       O("referencesProvider", ReferencesProvider),
       O("documentHighlightProvider", DocumentHighlightProvider),
       O("documentSymbolProvider", DocumentSymbolProvider),
       O("codeActionProvider", CodeActionProvider), O("codeLensProvider", CodeLensProvider),
       O("documentLinkProvider", DocumentLinkProvider), O("colorProvider", ColorProvider),
       O("workspaceSymbolProvider", WorkspaceSymbolProvider),
       O("documentFormattingProvider", DocumentFormattingProvider),
       O("documentRangeFormattingProvider", DocumentRangeFormattingProvider),
       O("documentOnTypeFormattingProvider", DocumentOnTypeFormattingProvider),
       O("renameProvider", RenameProvider), O("foldingRangeProvider", FoldingRangeProvider),
       O("selectionRangeProvider", SelectionRangeProvider),
       O("executeCommandProvider", ExecuteCommandProvider),
       O("callHierarchyProvider", CallHierarchyProvider),
       O("linkedEditingRangeProvider", LinkedEditingRangeProvider),
       O("semanticTokensProvider", SemanticTokensProvider), O("monikerProvider", MonikerProvider),
       O("typeHierarchyProvider", TypeHierarchyProvider),
       O("inlineValueProvider", InlineValueProvider), O("inlayHintProvider", InlayHintProvider),
       O("diagnosticProvider", DiagnosticProvider),
       O("inlineCompletionProvider", InlineCompletionProvider), O("workspace", Workspace),
       O("experimental", Experimental));
RECORD(FFullPRequests, O("delta", Delta));
// A table without entries is still needed, since the type is in the header's list and its JSON
// functions need a Traits specialisation.
RECORD(FRangePRequests);
RECORD(DiagnosticWorkspaceClientCapabilities, O("refreshSupport", RefreshSupport));
RECORD(WorkspaceClientCapabilities, O("applyEdit", ApplyEdit), O("workspaceEdit", WorkspaceEdit),
       O("didChangeConfiguration", DidChangeConfiguration),
       O("didChangeWatchedFiles", DidChangeWatchedFiles), O("symbol", Symbol),
       O("executeCommand", ExecuteCommand), O("workspaceFolders", WorkspaceFolders),
       O("configuration", Configuration), O("semanticTokens", SemanticTokens),
       O("codeLens", CodeLens), O("fileOperations", FileOperations), O("inlineValue", InlineValue),
       O("inlayHint", InlayHint), O("diagnostics", Diagnostics));
RECORD(DefinitionClientCapabilities, O("dynamicRegistration", DynamicRegistration),
       O("linkSupport", LinkSupport));
RECORD(DocumentSymbolClientCapabilities, O("dynamicRegistration", DynamicRegistration),
       O("symbolKind", SymbolKind),
       O("hierarchicalDocumentSymbolSupport", HierarchicalDocumentSymbolSupport),
       O("tagSupport", TagSupport), O("labelSupport", LabelSupport));
RECORD(TextDocumentClientCapabilities, O("synchronization", Synchronization),
       O("completion", Completion), O("hover", Hover), O("signatureHelp", SignatureHelp),
       O("declaration", Declaration), O("definition", Definition),
       O("typeDefinition", TypeDefinition), O("implementation", Implementation),
       O("references", References), O("documentHighlight", DocumentHighlight),
       O("documentSymbol", DocumentSymbol), O("codeAction", CodeAction), O("codeLens", CodeLens),
       O("documentLink", DocumentLink), O("colorProvider", ColorProvider),
       O("formatting", Formatting), O("rangeFormatting", RangeFormatting),
       O("onTypeFormatting", OnTypeFormatting), O("rename", Rename),
       O("foldingRange", FoldingRange), O("selectionRange", SelectionRange),
       O("publishDiagnostics", PublishDiagnostics), O("callHierarchy", CallHierarchy),
       O("semanticTokens", SemanticTokens), O("linkedEditingRange", LinkedEditingRange),
       O("moniker", Moniker), O("typeHierarchy", TypeHierarchy), O("inlineValue", InlineValue),
       O("inlayHint", InlayHint), O("diagnostic", Diagnostic));
RECORD(ClientCapabilities, O("workspace", Workspace), O("textDocument", TextDocument),
       O("notebookDocument", NotebookDocument), O("window", Window), O("general", General),
       O("experimental", Experimental));
#undef WORK_DONE_OPTIONS
#undef REGISTRATION_OPTIONS
#undef R
#undef O
#undef RECORD

}  // namespace capability_tables

using capability_tables::Codec;

// The list separates its entries with semicolons and leaves the last one bare, and none is added
// here. Unions are in the list too, although they have no table above.
QF_LSP_FOR_EACH_CAPABILITY_RECORD(QF_LSP_DEFINE_JSON)

}  // namespace protocol
