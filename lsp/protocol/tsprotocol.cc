#include "lsp/protocol/tsprotocol.h"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.h"

namespace protocol {

// ---------------------------------------------------------------------------
// Enumeration texts.

namespace {

std::string enumText(std::string_view enumName, uint32_t v, const std::string_view* names,
                     size_t count) {
  if (v >= 1 && v <= count && !names[v - 1].empty()) return std::string(names[v - 1]);
  return std::string(enumName) + "(" + std::to_string(v) + ")";
}

constexpr std::string_view kSymbolKindNames[] = {
    "File",       "Module",      "Namespace", "Package",   "Class",        "Method",   "Property",
    "Field",      "Constructor", "Enum",      "Interface", "Function",     "Variable", "Constant",
    "String",     "Number",      "Boolean",   "Array",     "Object",       "Key",      "Null",
    "EnumMember", "Struct",      "Event",     "Operator",  "TypeParameter"};
constexpr std::string_view kDiagnosticSeverityNames[] = {"Error", "Warning", "Information", "Hint"};
// Value 2 (Deprecated) has no text of its own.
constexpr std::string_view kDiagnosticTagNames[] = {"Unnecessary"};
constexpr std::string_view kCompletionItemKindNames[] = {
    "text",      "method",  "func",     "constructor", "field",  "var",        "type",
    "interface", "package", "property", "unit",        "value",  "enum",       "keyword",
    "snippet",   "color",   "file",     "reference",   "folder", "enumMember", "const",
    "struct",    "event",   "operator", "typeParam"};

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
// Capability test.

namespace {

// Absent, or a union without value: false. A boolean: itself. An options record: true.
template <typename U>
bool declared(const std::optional<U>& member) {
  if (!member || member->Value.valueless_by_exception()) return false;
  return std::visit(
      [](const auto& alt) -> bool {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<A, bool>) {
          return alt;
        } else {
          return true;
        }
      },
      member->Value);
}

}  // namespace

bool ServerCapabilities::Supports(std::string_view method) const {
  if (AssumeWorks) return true;
  if (method == "workspace/symbol") return declared(WorkspaceSymbolProvider);
  if (method == "textDocument/definition") return declared(DefinitionProvider);
  if (method == "textDocument/declaration") return declared(DeclarationProvider);
  if (method == "textDocument/documentSymbol") return declared(DocumentSymbolProvider);
  return false;
}

// ---------------------------------------------------------------------------
// Member tables.

namespace {

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*ptr;
  bool required;
};

template <typename C, typename M>
constexpr Field<C, M> Req(std::string_view key, M C::*ptr) {
  return {key, ptr, true};
}
template <typename C, typename M>
constexpr Field<C, M> Opt(std::string_view key, M C::*ptr) {
  return {key, ptr, false};
}

template <typename T>
struct Traits;

#define RECORD(T, ...)                            \
  template <>                                     \
  struct Traits<T> {                              \
    static constexpr std::string_view kName = #T; \
    static auto Fields() {                        \
      using S = T;                                \
      (void)sizeof(S);                            \
      return std::make_tuple(__VA_ARGS__);        \
    }                                             \
  }

#define R(key, member) Req(key, &S::member)
#define O(key, member) Opt(key, &S::member)

RECORD(Position, R("line", Line), R("character", Character));
RECORD(Range, R("start", Start), R("end", End));
RECORD(Location, R("uri", URI), R("range", Range));
RECORD(LocationLink, O("originSelectionRange", OriginSelectionRange), R("targetUri", TargetURI),
       R("targetRange", TargetRange), R("targetSelectionRange", TargetSelectionRange));
RECORD(TextDocumentIdentifier, R("uri", URI));
RECORD(TextDocumentItem, R("uri", URI), R("languageId", LanguageID), R("version", Version),
       R("text", Text));
RECORD(WorkspaceFolder, R("uri", URI), R("name", Name));
RECORD(Msg_TextDocumentFilter, O("language", Language), O("scheme", Scheme), O("pattern", Pattern));
RECORD(Msg_NotebookDocumentFilter, O("notebookType", NotebookType), O("scheme", Scheme),
       O("pattern", Pattern));
RECORD(NotebookCellTextDocumentFilter, R("notebook", Notebook), O("language", Language));

#define WORK_DONE_OPTIONS(T) RECORD(T, O("workDoneProgress", WorkDoneProgress))
#define REGISTRATION_OPTIONS(T)                                                               \
  RECORD(T, R("documentSelector", DocumentSelector), O("workDoneProgress", WorkDoneProgress), \
         O("id", ID))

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
RECORD(DiagnosticRegistrationOptions, R("documentSelector", DocumentSelector),
       O("identifier", Identifier), R("interFileDependencies", InterFileDependencies),
       R("workspaceDiagnostics", WorkspaceDiagnostics), O("workDoneProgress", WorkDoneProgress),
       O("id", ID));
RECORD(NotebookCellLanguage, R("language", Language));
RECORD(Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1, O("notebook", Notebook),
       R("cells", Cells));
RECORD(PNotebookSelectorPNotebookDocumentSync, R("notebook", Notebook), O("cells", Cells));
RECORD(NotebookDocumentSyncOptions, R("notebookSelector", NotebookSelector), O("save", Save));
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
RECORD(PServerInfoMsg_initialize, R("name", Name), O("version", Version));
RECORD(InitializeResult, R("capabilities", Capabilities), O("serverInfo", ServerInfo));
RECORD(FFullPRequests, O("delta", Delta));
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
RECORD(Msg_XInitializeParams_clientInfo, R("name", Name), O("version", Version));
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
RECORD(WorkspaceSymbol, R("location", Location), O("data", Data), R("name", Name), R("kind", Kind),
       O("tags", Tags), O("containerName", ContainerName));
RECORD(SymbolInformation, R("name", Name), R("kind", Kind), O("tags", Tags),
       O("containerName", ContainerName), O("deprecated", Deprecated), R("location", Location));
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

#undef WORK_DONE_OPTIONS
#undef REGISTRATION_OPTIONS
#undef R
#undef O
#undef RECORD

// ---------------------------------------------------------------------------
// The codec.

template <typename T>
concept Record = requires {
  Traits<T>::kName;
};
template <typename T>
concept Union = requires {
  T::kAlternatives;
  T::kName;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVec : std::false_type {};
template <typename T>
struct IsVec<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

// Where a value sits, for error texts: a record's member, or the top level.
struct Where {
  std::string_view record;
  std::string_view key;
  std::string Text() const {
    if (record.empty()) return "value";
    return std::string(record) + "." + std::string(key);
  }
};

template <typename T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_enum_v<T>) {
    return "uint32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVec<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return std::string(Traits<T>::kName);
  } else if constexpr (Union<T>) {
    return std::string(T::kName);
  } else {
    return "any";
  }
}

std::string jsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

template <typename T>
base::Error typeError(const nlohmann::json& j, const Where& where) {
  std::string value = jsonKind(j);
  if (j.is_number()) value += " " + j.dump();
  return base::Error::New("json: cannot unmarshal " + value + " into " + where.Text() +
                          " of type " + typeName<T>());
}

template <typename T>
base::Error decode(const nlohmann::json& j, T& out, const Where& where);

template <typename U, size_t I = 1>
bool tryAlternatives(const nlohmann::json& j, U& out) {
  using V = decltype(U::Value);
  if constexpr (I >= std::variant_size_v<V>) {
    return false;
  } else {
    std::variant_alternative_t<I, V> alt{};
    if (!decode(j, alt, Where{U::kName, "Value"})) {
      out.Value.template emplace<I>(std::move(alt));
      return true;
    }
    return tryAlternatives<U, I + 1>(j, out);
  }
}

template <typename T>
base::Error decodeRecord(const nlohmann::json& j, T& out) {
  base::Error err;
  std::apply(
      [&](const auto&... field) {
        (void)((
                   err =
                       [&] {
                         auto it = j.find(std::string(field.key));
                         if (it == j.end()) return base::Error();
                         return decode(*it, out.*(field.ptr), Where{Traits<T>::kName, field.key});
                       }(),
                   !err) &&
               ...);
      },
      Traits<T>::Fields());
  return err;
}

template <typename I>
base::Error decodeInteger(const nlohmann::json& j, I& out, const Where& where) {
  using Lim = std::numeric_limits<I>;
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(Lim::max())) return typeError<I>(j, where);
    out = static_cast<I>(v);
    return base::Error();
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < static_cast<int64_t>(Lim::min()) || v > static_cast<int64_t>(Lim::max())) {
      return typeError<I>(j, where);
    }
    out = static_cast<I>(v);
    return base::Error();
  }
  return typeError<I>(j, where);
}

template <typename T>
base::Error decode(const nlohmann::json& j, T& out, const Where& where) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return base::Error();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return base::Error();
    }
    typename T::value_type v{};
    if (base::Error err = decode(j, v, where)) return err;
    out = std::move(v);
    return base::Error();
  } else if constexpr (Union<T>) {
    if (j.is_null()) {
      out.Value = std::monostate{};
      return base::Error();
    }
    if (tryAlternatives(j, out)) return base::Error();
    return base::Error(std::make_shared<UnmarshalError>("unmarshal failed to match one of [" +
                                                        std::string(T::kAlternatives) + "]"));
  } else {
    // A null leaves any other member as it is (empty in a fresh record).
    if (j.is_null()) return base::Error();
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return typeError<T>(j, where);
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return typeError<T>(j, where);
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
      return decodeInteger(j, out, where);
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> v{};
      if (base::Error err = decodeInteger(j, v, where)) return err;
      out = static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return typeError<T>(j, where);
      out = j.get<T>();
    } else if constexpr (IsVec<T>::value) {
      if (!j.is_array()) return typeError<T>(j, where);
      T v(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        if (base::Error err = decode(j[i], v[i], where)) return err;
      }
      out = std::move(v);
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return typeError<T>(j, where);
      T m;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (base::Error err = decode(it.value(), m[it.key()], where)) return err;
      }
      out = std::move(m);
    } else {
      static_assert(Record<T>, "no JSON rule for this member type");
      if (!j.is_object()) return typeError<T>(j, where);
      return decodeRecord(j, out);
    }
    return base::Error();
  }
}

// Encoding into either JSON flavour (ordered_json keeps the standard's member order).
template <typename J>
J convertAny(const nlohmann::json& v) {
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    return v;
  } else {
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        J out = J::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convertAny<J>(it.value());
        return out;
      }
      case nlohmann::json::value_t::array: {
        J out = J::array();
        for (const auto& e : v) out.push_back(convertAny<J>(e));
        return out;
      }
      case nlohmann::json::value_t::string:
        return J(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::boolean:
        return J(v.get<bool>());
      case nlohmann::json::value_t::number_integer:
        return J(v.get<int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return J(v.get<uint64_t>());
      case nlohmann::json::value_t::number_float:
        return J(v.get<double>());
      default:
        return J();
    }
  }
}

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVec<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records and unions are written whenever they are members
  }
}

// Nesting of the value being encoded on this thread: records, lists and maps
// each add a level. Records can nest without bound (document symbols and
// their children), so encoding stops at the same depth decoding allows.
thread_local size_t encodeDepth = 0;

struct EncodeLevel {
  EncodeLevel() { ++encodeDepth; }
  ~EncodeLevel() { --encodeDepth; }
  EncodeLevel(const EncodeLevel&) = delete;
  EncodeLevel& operator=(const EncodeLevel&) = delete;
  bool TooDeep() const { return encodeDepth > base::kMaxJSONDepth; }
};

base::Error tooDeep() {
  return base::Error::New("json: nesting deeper than " + std::to_string(base::kMaxJSONDepth) +
                          " levels");
}

template <typename J, typename T>
base::Error encode(const T& v, J& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!base::JSONDepthWithin(v,
                               base::kMaxJSONDepth - std::min(encodeDepth, base::kMaxJSONDepth))) {
      return tooDeep();
    }
    out = convertAny<J>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out = nullptr;
      return base::Error();
    }
    return encode(*v, out);
  } else if constexpr (Union<T>) {
    if (v.Value.valueless_by_exception()) {
      return base::Error::New("type " + std::string(T::kName) + " not one of [" +
                              std::string(T::kAlternatives) + "]");
    }
    return std::visit(
        [&](const auto& alt) -> base::Error {
          if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>) {
            out = nullptr;
            return base::Error();
          } else {
            return encode(alt, out);
          }
        },
        v.Value);
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (IsVec<T>::value) {
    EncodeLevel level;
    if (level.TooDeep()) return tooDeep();
    out = J::array();
    for (const auto& e : v) {
      J ej;
      if (base::Error err = encode(e, ej)) return err;
      out.push_back(std::move(ej));
    }
  } else if constexpr (IsStringMap<T>::value) {
    EncodeLevel level;
    if (level.TooDeep()) return tooDeep();
    out = J::object();
    for (const auto& [k, e] : v) {
      J ej;
      if (base::Error err = encode(e, ej)) return err;
      out[k] = std::move(ej);
    }
  } else {
    static_assert(Record<T>, "no JSON rule for this member type");
    EncodeLevel level;
    if (level.TooDeep()) return tooDeep();
    out = J::object();
    base::Error err;
    std::apply(
        [&](const auto&... field) {
          (void)((
                     err =
                         [&] {
                           const auto& member = v.*(field.ptr);
                           if (!field.required && isEmpty(member)) return base::Error();
                           J ej;
                           if (base::Error e = encode(member, ej)) return e;
                           out[std::string(field.key)] = std::move(ej);
                           return base::Error();
                         }(),
                     !err) &&
                 ...);
        },
        Traits<T>::Fields());
    return err;
  }
  return base::Error();
}

}  // namespace

// Decoding recurses along the value (document symbols nest through their
// children), so a value from outside is measured first, without recursion.
template <typename T>
base::Error decodeTop(const nlohmann::json& j, T& v) {
  if (!base::JSONDepthWithin(j)) return tooDeep();
  return decode(j, v, Where{});
}

// ---------------------------------------------------------------------------
// Public entry points.

namespace internal {

base::Error ParseJSON(std::string_view text, nlohmann::json& out) {
  // Depth-limited, and unpaired surrogate escapes read as U+FFFD.
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  if (!v.ok()) return v.err;
  out = std::move(v.value);
  return base::Error();
}

base::Error NotAnArray(const nlohmann::json& j) {
  return base::Error::New("json: cannot unmarshal " + jsonKind(j) + " into value of type array");
}

}  // namespace internal

#define QF_LSP_DEFINE_JSON(T)                                                       \
  void to_json(nlohmann::json& j, const T& v) {                                     \
    if (base::Error err = encode(v, j)) throw DecodeError(err);                     \
  }                                                                                 \
  void to_json(nlohmann::ordered_json& j, const T& v) {                             \
    if (base::Error err = encode(v, j)) throw DecodeError(err);                     \
  }                                                                                 \
  void from_json(const nlohmann::json& j, T& v) {                                   \
    if (base::Error err = decodeTop(j, v)) throw DecodeError(err);                  \
  }                                                                                 \
  base::Error DecodeJSON(const nlohmann::json& j, T& v) { return decodeTop(j, v); } \
  base::Error EncodeJSON(const T& v, nlohmann::ordered_json& j) { return encode(v, j); }

QF_LSP_FOR_EACH_RECORD(QF_LSP_DEFINE_JSON)

#undef QF_LSP_DEFINE_JSON

}  // namespace protocol
