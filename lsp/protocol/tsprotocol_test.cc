/*
 * Checks the JSON text that records encode to, the values they decode to and the wording of
 * failures. mustDecode and mustMarshal wrap the library calls for cases meant to succeed; cases
 * meant to fail call Unmarshal, FromJSON or Marshal directly and look at the error. Several tests
 * run a table of cases through one loop and stream the input or case name into the check, so a
 * failure tells which row broke. Encoded texts are compared character by character, which also
 * fixes member order and which empty members are left out.
 */
#include "lsp/protocol/tsprotocol.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lsp/protocol/contract.h"

namespace protocol {
namespace {

using nlohmann::json;

// T has to be named at the call, as it appears only in the return type. The check is EXPECT_TRUE
// because gtest's ASSERT macros return without a value and so fit only void functions; after a
// failed decoding the test runs on with whatever value the result holds.
template <typename T>
T mustDecode(std::string_view text) {
  base::Result<T> r = Unmarshal<T>(text);
  EXPECT_TRUE(r.ok()) << r.err.Message() << " in " << text;
  return r.value;
}

// Goes through Marshal and therefore ordered_json, so the text has its members in table order and
// not sorted by key.
template <typename T>
std::string mustMarshal(const T& v) {
  base::Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value;
}

TEST(InitializeParamsTest, EmptyParamsOfInitialized) {
  InitializeParams p;
  // Only the four required members appear. The empty optional ones, such as clientInfo and
  // workspaceFolders, leave no key behind.
  EXPECT_EQ(mustMarshal(p),
            R"({"processId":0,"rootUri":"","capabilities":{},"extendedClientCapabilities":null})");
  // json sorts its keys, so this comparison is about values alone; the text comparison above is
  // the one that fixes the order.
  json j = p;  // the nlohmann hook gives the same value
  EXPECT_EQ(j, json::parse(R"({"processId":0,"rootUri":"","capabilities":{},
                               "extendedClientCapabilities":null})"));
}

TEST(InitializeParamsTest, ParamsOfInitialize) {
  InitializeParams p;
  p.ProcessID = 4242;
  p.RootURI = "file:///work/app";
  p.WorkspaceFolders = {{"file:///work/app", "app"}};
  // An empty object is not JSON null, so it counts as set and is written as {}.
  p.InitializationOptions = json::object();
  ClientCapabilities& caps = p.Capabilities;
  // Workspace must be given a value before its members are reached through ->; on an empty
  // std::optional that access is undefined.
  caps.Workspace.emplace();
  caps.Workspace->WorkspaceFolders = true;
  caps.Workspace->Diagnostics = DiagnosticWorkspaceClientCapabilities{true};
  caps.TextDocument.emplace();
  // The first flag is false and disappears from the text; the second is written as linkSupport.
  caps.TextDocument->Definition = DefinitionClientCapabilities{false, true};
  caps.TextDocument->DocumentSymbol.emplace();
  caps.TextDocument->DocumentSymbol->HierarchicalDocumentSymbolSupport = true;
  // The text follows the order of the tables, not of the assignments above: initializationOptions
  // comes after capabilities, although it was set before them.
  EXPECT_EQ(mustMarshal(p),
            R"({"processId":4242,"rootUri":"file:///work/app","capabilities":{"workspace":)"
            R"({"workspaceFolders":true,"diagnostics":{"refreshSupport":true}},"textDocument":)"
            R"({"definition":{"linkSupport":true},"documentSymbol":)"
            R"({"hierarchicalDocumentSymbolSupport":true}}},"initializationOptions":{},)"
            R"("extendedClientCapabilities":null,"workspaceFolders":[{"uri":"file:///work/app",)"
            R"("name":"app"}]})");
  // And it reads back the same.
  InitializeParams back = mustDecode<InitializeParams>(mustMarshal(p));
  EXPECT_EQ(back.ProcessID, 4242);
  // The size is asserted, not just expected, because the next line indexes the vector.
  ASSERT_EQ(back.WorkspaceFolders.size(), 1u);
  EXPECT_EQ(back.WorkspaceFolders[0].Name, "app");
  // Both levels are optional, so they are tested together before the next check dereferences them.
  ASSERT_TRUE(back.Capabilities.TextDocument && back.Capabilities.TextDocument->Definition);
  EXPECT_TRUE(back.Capabilities.TextDocument->Definition->LinkSupport);
  // The member was written as null, and null reads back as an absent optional and not as an empty
  // map.
  EXPECT_FALSE(back.ExtendedClientCapilities.has_value());
}

// Compares the texts of records in which required members are left at zero, false or empty. Losing
// one of these keys would change the request the server sees.
TEST(SentRecordsTest, RequiredMembersAlwaysWritten) {
  struct Case {
    const char* name;
    // Owns its text because it is computed while the table is built; want can stay a pointer since
    // it refers to a literal.
    std::string got;
    const char* want;
  };
  DidOpenTextDocumentParams open;
  // Version is 0 on purpose: an optional number would be dropped at that value.
  open.TextDocument = {"file:///a.ts", "typescript", 0, "let a = 1;"};
  DidCloseTextDocumentParams close;
  close.TextDocument.URI = "file:///a.ts";
  DocumentSymbolParams symbols;
  symbols.TextDocument.URI = "file:///a.ts";
  TextDocumentPositionParams pos;
  pos.TextDocument.URI = "file:///a.ts";
  pos.Position = {3, 7};
  // Context and Position are left at their defaults, so false and 0/0 have to show up in the text.
  ReferenceParams refs;
  refs.TextDocument.URI = "file:///a.ts";
  // OriginSelectionRange stays absent and must leave no key, while the two untouched required
  // ranges are written out with zeros.
  LocationLink link;
  link.TargetURI = "file:///b.ts";
  for (const Case& c : std::vector<Case>{
           {"didOpen keeps version 0", mustMarshal(open),
            R"({"textDocument":{"uri":"file:///a.ts","languageId":"typescript","version":0,)"
            R"("text":"let a = 1;"}})"},
           {"didClose", mustMarshal(close), R"({"textDocument":{"uri":"file:///a.ts"}})"},
           {"documentSymbol without tokens", mustMarshal(symbols),
            R"({"textDocument":{"uri":"file:///a.ts"}})"},
           {"definition", mustMarshal(pos),
            R"({"textDocument":{"uri":"file:///a.ts"},"position":{"line":3,"character":7}})"},
           {"empty query", mustMarshal(WorkspaceSymbolParams{}), R"({"query":""})"},
           {"references with includeDeclaration false", mustMarshal(refs),
            R"({"context":{"includeDeclaration":false},"textDocument":{"uri":"file:///a.ts"},)"
            R"("position":{"line":0,"character":0}})"},
           {"link without origin", mustMarshal(link),
            R"({"targetUri":"file:///b.ts","targetRange":{"start":{"line":0,"character":0},)"
            R"("end":{"line":0,"character":0}},"targetSelectionRange":{"start":{"line":0,)"
            R"("character":0},"end":{"line":0,"character":0}}})"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Wraps the given capabilities object in an initialize result, so the cases decode along the same
// path as a server's answer. The argument must be a complete JSON value: {} becomes
// {"capabilities":{}}.
ServerCapabilities capsOf(std::string_view capabilities) {
  return mustDecode<InitializeResult>(R"({"capabilities":)" + std::string(capabilities) + "}")
      .Capabilities;
}

// A provider counts as declared when it is true or an object, even an empty one; false, null and a
// missing key count as not declared. The last rows show that a provider set to true does not make
// Supports answer yes for hover or references.
TEST(SupportsTest, DeclaredCapabilities) {
  struct Case {
    const char* caps;
    std::string_view method;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"definitionProvider":true})", MethodTextDocumentDefinition, true},
           {R"({"definitionProvider":{}})", MethodTextDocumentDefinition, true},
           {R"({"definitionProvider":{"workDoneProgress":true}})", MethodTextDocumentDefinition,
            true},
           {R"({"definitionProvider":false})", MethodTextDocumentDefinition, false},
           {R"({"definitionProvider":null})", MethodTextDocumentDefinition, false},
           {R"({})", MethodTextDocumentDefinition, false},
           {R"({"declarationProvider":{"id":"d1","documentSelector":null}})",
            MethodTextDocumentDeclaration, true},
           {R"({"declarationProvider":false})", MethodTextDocumentDeclaration, false},
           {R"({"documentSymbolProvider":{"label":"ts"}})", MethodTextDocumentDocumentSymbol, true},
           {R"({"documentSymbolProvider":true})", MethodTextDocumentDocumentSymbol, true},
           {R"({"workspaceSymbolProvider":{"resolveProvider":true}})", MethodWorkspaceSymbol, true},
           {R"({"workspaceSymbolProvider":false})", MethodWorkspaceSymbol, false},
           {R"({"workspaceSymbolProvider":true})", MethodTextDocumentDefinition, false},
           // Declared but not a method the test knows.
           {R"({"hoverProvider":true,"referencesProvider":true})", "textDocument/hover", false},
           {R"({"referencesProvider":true})", MethodTextDocumentReferences, false},
       }) {
    // The input and the method are both printed, since the same capabilities can be paired with
    // different methods.
    EXPECT_EQ(capsOf(c.caps).Supports(c.method), c.want) << c.caps << " " << c.method;
  }
}

// AssumeWorks overrides both an explicit false and a method that Supports otherwise answers no to.
TEST(SupportsTest, AssumeWorksAnswersYesToAnything) {
  ServerCapabilities caps;
  // A union holding false is still a present member, so this tests a declared "no" and not a
  // missing provider.
  caps.DefinitionProvider = Or_ServerCapabilities_definitionProvider{false};
  EXPECT_FALSE(caps.Supports(MethodTextDocumentDefinition));
  caps.AssumeWorks = true;
  EXPECT_TRUE(caps.Supports(MethodTextDocumentDefinition));
  EXPECT_TRUE(caps.Supports("textDocument/hover"));
  // Not a wire member.
  EXPECT_EQ(mustMarshal(caps), R"({"definitionProvider":false})");
}

// Follows unions at several depths and checks which alternative holds the value after decoding. A
// change in the order of a variant's alternatives would show up here.
TEST(UnionTest, FirstFittingAlternativeWins) {
  ServerCapabilities caps = capsOf(R"({
    "declarationProvider": {"id": "d1", "documentSelector": null},
    "callHierarchyProvider": {"documentSelector": [{"language": "ts"}], "id": "c"},
    "hoverProvider": true,
    "workspace": {"workspaceFolders": {"supported": true, "changeNotifications": "wsf-id"}}
  })");
  ASSERT_TRUE(caps.DeclarationProvider);
  // The object carries the id and documentSelector of a registration, yet the plain options record
  // comes first and takes any object; it ignores both keys as unknown.
  EXPECT_TRUE(std::holds_alternative<DeclarationOptions>(caps.DeclarationProvider->Value));
  // A registration-options object decodes as the plain options record.
  ASSERT_TRUE(caps.CallHierarchyProvider);
  EXPECT_TRUE(std::holds_alternative<CallHierarchyOptions>(caps.CallHierarchyProvider->Value));
  ASSERT_TRUE(caps.HoverProvider);
  // true is no object, so the record alternative fails and decoding moves on to bool.
  EXPECT_EQ(std::get<bool>(caps.HoverProvider->Value), true);
  // Three optionals lie on the way to the union, and && stops at the first empty one before the
  // next is dereferenced.
  ASSERT_TRUE(caps.Workspace && caps.Workspace->WorkspaceFolders &&
              caps.Workspace->WorkspaceFolders->ChangeNotifications);
  EXPECT_EQ(std::get<std::string>(caps.Workspace->WorkspaceFolders->ChangeNotifications->Value),
            "wsf-id");
  // The same member as above, now holding a boolean, so both alternatives of the union are
  // reached. The temporary returned by capsOf lives until the comparison is done, so the reference
  // from std::get stays valid.
  EXPECT_EQ(
      std::get<bool>(capsOf(R"({"workspace":{"workspaceFolders":{"changeNotifications":true}}})")
                         .Workspace->WorkspaceFolders->ChangeNotifications->Value),
      true);

  // A text-document filter decodes as a notebook-cell filter.
  auto filters = mustDecode<std::vector<Or_DocumentFilter>>(R"([{"language":"ts"}, null])");
  ASSERT_EQ(filters.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<NotebookCellTextDocumentFilter>(filters[0].Value));
  EXPECT_EQ(std::get<NotebookCellTextDocumentFilter>(filters[0].Value).Language, "ts");
  // A null element keeps its place in the list as a union without a value; it is neither skipped
  // nor an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(filters[1].Value));

  auto notebook = mustDecode<NotebookDocumentSyncOptions>(
      R"({"notebookSelector":[{"notebook":"jupyter","cells":[{"language":"python"}]}]})");
  ASSERT_EQ(notebook.NotebookSelector.size(), 1u);
  // std::get throws when another alternative is held, which gtest reports as a failure of this
  // test. item refers into notebook, which has to outlive it.
  const auto& item = std::get<Lit_NotebookDocumentSyncOptions_notebookSelector_Elem_Item1>(
      notebook.NotebookSelector[0].Value);
  ASSERT_TRUE(item.Notebook);
  EXPECT_EQ(std::get<std::string>(item.Notebook->Value), "jupyter");
  ASSERT_EQ(item.Cells.size(), 1u);
}

// A single bad member, however deep, makes the whole initialize result fail. Two kinds of message
// are covered: a union reports its list of alternatives without saying where it sits, and a plain
// member reports the record and key directly around it, as in ExecuteCommandOptions.commands, not
// the full path from the top.
TEST(UnionTest, OneMistypedMemberFailsTheWholeResult) {
  struct Case {
    const char* result;
    const char* want;
    // True when the error value must be an UnmarshalError, and false for the plain type errors
    // further down the table.
    bool unionError;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"capabilities":{"workspaceSymbolProvider":"yes"}})",
            "unmarshal failed to match one of [WorkspaceSymbolOptions bool]", true},
           {R"({"capabilities":{"definitionProvider":1}})",
            "unmarshal failed to match one of [DefinitionOptions bool]", true},
           // The record alternative type-checks its own members.
           {R"({"capabilities":{"definitionProvider":{"workDoneProgress":"yes"}}})",
            "unmarshal failed to match one of [DefinitionOptions bool]", true},
           {R"({"capabilities":{"hoverProvider":[]}})",
            "unmarshal failed to match one of [HoverOptions bool]", true},
           {R"({"capabilities":{"notebookDocumentSync":true}})",
            "unmarshal failed to match one of [NotebookDocumentSyncOptions "
            "NotebookDocumentSyncRegistrationOptions]",
            true},
           {R"({"capabilities":{"diagnosticProvider":{"interFileDependencies":"x"}}})",
            "unmarshal failed to match one of [DiagnosticOptions DiagnosticRegistrationOptions]",
            true},
           {R"({"capabilities":{"workspace":{"workspaceFolders":{"changeNotifications":5}}}})",
            "unmarshal failed to match one of [bool string]", true},
           {R"({"capabilities":{"positionEncoding":16}})",
            "json: cannot unmarshal number 16 into ServerCapabilities.positionEncoding of type "
            "string",
            false},
           {R"({"capabilities":{"completionProvider":"x"}})",
            "json: cannot unmarshal string into ServerCapabilities.completionProvider of type "
            "CompletionOptions",
            false},
           {R"({"capabilities":{"executeCommandProvider":{"commands":[1]}}})",
            "json: cannot unmarshal number 1 into ExecuteCommandOptions.commands of type string",
            false},
           {R"({"capabilities":{},"serverInfo":{"name":5}})",
            "json: cannot unmarshal number 5 into PServerInfoMsg_initialize.name of type string",
            false},
           {R"({"capabilities":"none"})",
            "json: cannot unmarshal string into InitializeResult.capabilities of type "
            "ServerCapabilities",
            false},
           {R"([])", "json: cannot unmarshal array into value of type InitializeResult", false},
       }) {
    base::Result<InitializeResult> r = Unmarshal<InitializeResult>(c.result);
    // Stops here on success, as the checks below need an error to look at.
    ASSERT_FALSE(r.ok()) << c.result;
    EXPECT_EQ(r.err.Message(), c.want) << c.result;
    // As gives null when the error is of another type, so the pointer doubles as the test for a
    // union failure.
    const UnmarshalError* u = r.err.As<UnmarshalError>();
    EXPECT_EQ(u != nullptr, c.unionError) << c.result;
    if (u) {
      EXPECT_EQ(u->msg, c.want);
    }
  }
}

// Encoding writes just the held alternative, without any marker of which one it is.
TEST(UnionTest, EncodesTheHeldAlternative) {
  ServerCapabilities caps;
  caps.DefinitionProvider = Or_ServerCapabilities_definitionProvider{true};
  // The optional is present but its union is empty, so the key is written with null; an absent
  // optional would leave the key out.
  caps.DocumentSymbolProvider = Or_ServerCapabilities_documentSymbolProvider{};  // no value
  caps.DeclarationProvider.emplace();
  // The absent selector still appears as null, whereas the false beside it is dropped.
  caps.DeclarationProvider->Value = DeclarationRegistrationOptions{std::nullopt, false, "d1"};
  // emplace returns a reference to the new value, which lets the nested optionals be filled in one
  // chain.
  caps.Workspace.emplace().WorkspaceFolders.emplace().ChangeNotifications.emplace().Value =
      std::string("id");
  EXPECT_EQ(mustMarshal(caps), R"({"declarationProvider":{"documentSelector":null,"id":"d1"},)"
                               R"("definitionProvider":true,"documentSymbolProvider":null,)"
                               R"("workspace":{"workspaceFolders":{"changeNotifications":"id"}}})");
}

// Decodes a broad answer in which providers come as booleans, objects and a number. It also holds
// a key no record knows, someFutureCapability, which must not disturb the rest.
TEST(InitializeResultTest, TypicalServerAnswer) {
  // The literal needs the delimiter J because the text itself contains a parenthesis followed by a
  // quote, in "retriggerCharacters", which would end a plain raw string early.
  InitializeResult r = mustDecode<InitializeResult>(R"J({
    "capabilities": {
      "textDocumentSync": 2,
      "completionProvider": {"triggerCharacters": [".", "\""], "resolveProvider": true,
                             "completionItem": {"labelDetailsSupport": true}},
      "codeActionProvider": {"codeActionKinds": ["source.organizeImports"]},
      "codeLensProvider": {"resolveProvider": true},
      "definitionProvider": true,
      "documentFormattingProvider": true,
      "documentHighlightProvider": true,
      "documentSymbolProvider": true,
      "executeCommandProvider": {"commands": ["_typescript.applyWorkspaceEdit"]},
      "hoverProvider": true,
      "renameProvider": {"prepareProvider": true},
      "referencesProvider": true,
      "selectionRangeProvider": true,
      "signatureHelpProvider": {"triggerCharacters": ["(", ","], "retriggerCharacters": [")"]},
      "workspaceSymbolProvider": true,
      "implementationProvider": true,
      "typeDefinitionProvider": true,
      "foldingRangeProvider": true,
      "semanticTokensProvider": {"documentSelector": null, "legend": {"tokenTypes": []},
                                 "full": true, "range": true},
      "inlayHintProvider": true,
      "callHierarchyProvider": true,
      "linkedEditingRangeProvider": false,
      "workspace": {"fileOperations": {"willRename": {"filters": [
        {"scheme": "file", "pattern": {"glob": "**/*.{ts,js}", "matches": "file"}}]}}},
      "someFutureCapability": {"x": 1}
    },
    "serverInfo": {"name": "typescript-language-server", "version": "5.0.0"}
  })J");
  const ServerCapabilities& caps = r.Capabilities;
  EXPECT_TRUE(caps.Supports(MethodTextDocumentDefinition));
  EXPECT_TRUE(caps.Supports(MethodWorkspaceSymbol));
  EXPECT_TRUE(caps.Supports(MethodTextDocumentDocumentSymbol));
  // The answer has no declarationProvider, so this is the one method of the four that must be
  // refused.
  EXPECT_FALSE(caps.Supports(MethodTextDocumentDeclaration));
  EXPECT_EQ(caps.TextDocumentSync, 2);
  // caps is const, and the const operator[] of nlohmann::json requires the key to exist; the input
  // above provides "full".
  EXPECT_EQ(caps.SemanticTokensProvider["full"], true);
  ASSERT_TRUE(caps.CompletionProvider);
  EXPECT_EQ(caps.CompletionProvider->TriggerCharacters, (std::vector<std::string>{".", "\""}));
  ASSERT_TRUE(caps.Workspace && caps.Workspace->FileOperations &&
              caps.Workspace->FileOperations->WillRename);
  // Filters.at(0) throws on an empty list instead of reading out of bounds, so no separate size
  // check is needed.
  EXPECT_EQ(caps.Workspace->FileOperations->WillRename->Filters.at(0).Pattern.Glob, "**/*.{ts,js}");
  ASSERT_TRUE(r.ServerInfo);
  EXPECT_EQ(r.ServerInfo->Name, "typescript-language-server");
  EXPECT_EQ(r.ServerInfo->Version, "5.0.0");
}

// The three elements give the location as an object with only a uri, as null, and as a full
// location with a range.
TEST(WorkspaceSymbolTest, LocationUnion) {
  auto symbols = mustDecode<std::vector<WorkspaceSymbol>>(R"([
    {"name": "a", "kind": 12, "location": {"uri": "file:///a.ts"}, "data": {"k": 1}},
    {"name": "b", "kind": 13, "location": null, "containerName": "m", "tags": [1]},
    {"name": "c", "kind": 5, "location": {"uri": "file:///c.ts",
      "range": {"start": {"line": 1, "character": 2}, "end": {"line": 1, "character": 5}}}}
  ])");
  ASSERT_EQ(symbols.size(), 3u);
  const Location& a = std::get<Location>(symbols[0].Location.Value);
  EXPECT_EQ(a.URI, "file:///a.ts");
  // The range was missing from the input and stays at zeros. A caller cannot tell this from a real
  // range at the start of the file.
  EXPECT_EQ(a.Range, Range{});
  EXPECT_EQ(symbols[0].Kind, SymbolKind::Function);
  EXPECT_EQ(symbols[0].Data["k"], 1);
  // Null leaves the union empty; it is not tried as a Location with empty members.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(symbols[1].Location.Value));
  EXPECT_EQ(symbols[1].Tags, std::vector<SymbolTag>{SymbolTag::Deprecated});
  // Shows that the range is kept when the server sends one, unlike in the first element.
  EXPECT_EQ(std::get<Location>(symbols[2].Location.Value).Range, (Range{{1, 2}, {1, 5}}));

  // A string is not an object, so both record alternatives reject it and the union's own error
  // comes back.
  EXPECT_EQ(
      Unmarshal<WorkspaceSymbol>(R"({"name":"x","kind":1,"location":"file:///x"})").err.Message(),
      "unmarshal failed to match one of [Location PLocationMsg_workspace_symbol]");
  // The location is always written, as null when it holds nothing.
  EXPECT_EQ(mustMarshal(WorkspaceSymbol{}), R"({"location":null,"name":"","kind":0})");
}

// A definition result may arrive as links, as locations or as one location. As unknown keys are
// ignored and missing ones left empty, decoding with the wrong list type can succeed, so success
// alone does not identify the shape.
TEST(ResultShapesTest, DefinitionAndSymbolResults) {
  const char* locations =
      R"([{"uri":"file:///b.ts","range":{"start":{"line":4,"character":0},
          "end":{"line":4,"character":9}}}])";
  // Locations read as links give links without a target: the caller's cue to
  // try the other shapes.
  auto asLinks = mustDecode<std::vector<LocationLink>>(locations);
  ASSERT_EQ(asLinks.size(), 1u);
  // The input's uri and range are unknown keys to LocationLink, which leaves one element with
  // every member empty.
  EXPECT_EQ(asLinks[0].TargetURI, "");
  auto asLocations = mustDecode<std::vector<Location>>(locations);
  EXPECT_EQ(asLocations.at(0).Range.End.Character, 9u);
  // For a list type, null means no results and gives an empty vector, not an error.
  EXPECT_TRUE(mustDecode<std::vector<LocationLink>>("null").empty());
  // A single object is not accepted as a list of one; a caller has to decode it as a plain
  // Location, as the next line does.
  EXPECT_FALSE(Unmarshal<std::vector<Location>>(R"({"uri":"x"})").ok());
  EXPECT_EQ(mustDecode<Location>(R"({"uri":"file:///one.ts"})").URI, "file:///one.ts");

  auto links = mustDecode<std::vector<LocationLink>>(
      R"([{"targetUri":"file:///d.ts","targetRange":{"start":{"line":1,"character":0},
          "end":{"line":3,"character":1}},"targetSelectionRange":{"start":{"line":1,
          "character":9},"end":{"line":1,"character":12}},"originSelectionRange":{
          "start":{"line":0,"character":0},"end":{"line":0,"character":3}}}])");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].TargetRange.End.Line, 3u);
  // The key comes last in the input though first in the record's table: the order of keys does not
  // matter when reading.
  ASSERT_TRUE(links[0].OriginSelectionRange);

  auto symbols = mustDecode<std::vector<DocumentSymbol>>(R"([{
    "name": "Widget", "detail": "class", "kind": 5,
    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 9, "character": 1}},
    "selectionRange": {"start": {"line": 0, "character": 6}, "end": {"line": 0, "character": 12}},
    "children": [{"name": "render", "kind": 6,
      "range": {"start": {"line": 2, "character": 2}, "end": {"line": 4, "character": 3}},
      "selectionRange": {"start": {"line": 2, "character": 2}, "end": {"line": 2, "character": 8}},
      "children": [{"name": "x", "kind": 13,
        "range": {"start": {"line": 3, "character": 4}, "end": {"line": 3, "character": 9}},
        "selectionRange": {"start": {"line": 3, "character": 4}, "end": {"line": 3, "character": 5}}}]}]
  }])");
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].Kind, SymbolKind::Class);
  // The size is asserted at each level of the tree before the next line indexes into it.
  ASSERT_EQ(symbols[0].Children.size(), 1u);
  ASSERT_EQ(symbols[0].Children[0].Children.size(), 1u);
  EXPECT_EQ(symbols[0].Children[0].Children[0].Name, "x");
  // The outer symbol's own value, checked after its children were decoded: 12, where the children
  // have 8 and 5.
  EXPECT_EQ(symbols[0].SelectionRange.End.Character, 12u);
}

TEST(DiagnosticsTest, PublishedDiagnostics) {
  // The first diagnostic has a number as its code and the second a string; the second also leaves
  // severity and source out.
  auto p = mustDecode<PublishDiagnosticsParams>(R"({
    "uri": "file:///a.ts", "version": 3,
    "diagnostics": [
      {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
       "severity": 1, "code": 2304, "source": "typescript", "message": "Cannot find name"},
      {"range": {"start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 1}},
       "code": "no-unused", "message": "unused", "tags": [1, 2], "data": [1, "x"]}
    ]})");
  EXPECT_EQ(p.URI, "file:///a.ts");
  EXPECT_EQ(p.Version, 3);
  ASSERT_EQ(p.Diagnostics.size(), 2u);
  EXPECT_EQ(p.Diagnostics[0].Severity, DiagnosticSeverity::Error);
  // Code is a JSON value, so it compares directly with a number here and with a string in the next
  // check.
  EXPECT_EQ(p.Diagnostics[0].Code, 2304);
  EXPECT_EQ(p.Diagnostics[1].Code, "no-unused");
  // The tags arrive as the numbers 1 and 2 and are stored as enumerators; 2 is kept even though
  // ToString has no name for it.
  EXPECT_EQ(p.Diagnostics[1].Tags,
            (std::vector<DiagnosticTag>{DiagnosticTag::Unnecessary, DiagnosticTag::Deprecated}));
  // Round trip keeps the any-valued members as they came.
  auto again = mustDecode<PublishDiagnosticsParams>(mustMarshal(p));
  EXPECT_EQ(again.Diagnostics[1].Data, json::parse(R"([1,"x"])"));

  // Both inputs are valid JSON that fails on a member's type: a string where a list belongs, then
  // a number where a string belongs.
  EXPECT_FALSE(Unmarshal<PublishDiagnosticsParams>(R"({"uri":"u","diagnostics":"x"})").ok());
  EXPECT_FALSE(Unmarshal<PublishDiagnosticsParams>(R"({"uri":7})").ok());
}

// Numbers must be whole and fit the member: the first two rows are the largest uint32_t,
// 4294967295, and one above it. Strings and booleans are not converted to numbers. Null, for a
// member or for the whole record, reads as empty.
TEST(TypeRulesTest, NumbersNullsAndUnknownKeys) {
  struct Case {
    const char* position;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"line":4294967295,"character":0})", true},
           {R"({"line":4294967296,"character":0})", false},
           {R"({"line":-1,"character":0})", false},
           {R"({"line":1.5,"character":0})", false},
           {R"({"line":"1","character":0})", false},
           {R"({"line":true,"character":0})", false},
           {R"({"line":null,"character":null,"extra":{"deep":[1]}})", true},
           {R"({})", true},
           {R"(null)", true},
           {R"("pos")", false},
       }) {
    EXPECT_EQ(Unmarshal<Position>(c.position).ok(), c.ok) << c.position;
  }
  // The same limits for a signed member: -2147483648 is the lowest int32_t, and 2147483648 is one
  // above the highest.
  EXPECT_TRUE(Unmarshal<PublishDiagnosticsParams>(R"({"uri":"u","version":-2147483648})").ok());
  EXPECT_FALSE(Unmarshal<PublishDiagnosticsParams>(R"({"uri":"u","version":2147483648})").ok());
  // An enumeration takes any unsigned 32-bit number, named or not.
  EXPECT_EQ(mustDecode<DocumentSymbol>(R"({"kind":99})").Kind, static_cast<SymbolKind>(99));
}

// Compares the two ways to decode: get<T>() reports failure by throwing, while Unmarshal returns
// it in the result.
TEST(JSONHooksTest, ThrowOnlyThroughNlohmann) {
  json good = json::parse(R"({"uri":"file:///a.ts","range":{"start":{"line":1,"character":2},
                             "end":{"line":1,"character":3}}})");
  Location loc = good.get<Location>();
  EXPECT_EQ(loc.Range.Start.Character, 2u);
  json bad = json::parse(R"({"capabilities":{"workspaceSymbolProvider":"yes"}})");
  try {
    (void)bad.get<InitializeResult>();
    // Reached only if get returned normally; without it the test would pass when nothing is
    // thrown.
    FAIL() << "no exception";
  } catch (const nlohmann::json::exception& e) {
    // The text equals the message Unmarshal gives for the same input, without the
    // "[json.exception" prefix of nlohmann's own errors.
    EXPECT_STREQ(e.what(), "unmarshal failed to match one of [WorkspaceSymbolOptions bool]");
    // The handler catches nlohmann's base class, as a caller knowing only that library would, so
    // the cast is needed to reach Cause().
    const auto* de = dynamic_cast<const DecodeError*>(&e);
    ASSERT_NE(de, nullptr);
    EXPECT_NE(de->Cause().As<UnmarshalError>(), nullptr);
  }
  base::Result<Location> notJSON = Unmarshal<Location>("{\"uri\":");
  ASSERT_FALSE(notJSON.ok());
  // The input is seven characters long, so offset 7 is the position just after its end.
  EXPECT_EQ(notJSON.err.Message(), "json: unexpected end of JSON input at offset 7");
}

// Answers from outside may nest without bound; decoding and encoding refuse
// what is too deep with an error instead of running out of stack.
TEST(HostileInputTest, DeepNestingFailsThatValueOnly) {
  const int kDeep = 20000;
  std::string symbols;
  // One round opens two levels, an array and an object, so the text nests 40000 deep.
  for (int i = 0; i < kDeep; ++i) symbols += R"([{"name":"a","kind":12,"children":)";
  symbols += "[]";
  for (int i = 0; i < kDeep; ++i) symbols += "}]";
  auto text = Unmarshal<std::vector<DocumentSymbol>>(symbols);
  ASSERT_FALSE(text.ok());
  // Two levels per round put the limit of 512 after 256 rounds. A round is 34 characters, and 256
  // * 34 = 8704 is where the bracket opening level 513 stands.
  EXPECT_EQ(text.err.Message(), "json: nesting deeper than 512 levels at offset 8704");
  // The same value parsed elsewhere without a limit.
  json parsed = json::parse(symbols);
  auto tree = FromJSON<std::vector<DocumentSymbol>>(parsed);
  ASSERT_FALSE(tree.ok());
  // No offset this time: the depth was measured on a parsed value, which has no text position.
  EXPECT_EQ(tree.err.Message(), "json: nesting deeper than 512 levels");
  // The throwing path has to refuse the depth as well, because get<T>() calls from_json without
  // going through FromJSON.
  EXPECT_THROW((void)parsed.get<std::vector<DocumentSymbol>>(), nlohmann::json::exception);

  // Nests inside an "any" member, where no record recurses. The limit has to apply to plain JSON
  // values too.
  std::string data = std::string(100000, '[') + std::string(100000, ']');
  auto diag = Unmarshal<PublishDiagnosticsParams>(
      R"({"uri":"file:///a.ts","diagnostics":[{"message":"m","data":)" + data + "}]}");
  EXPECT_FALSE(diag.ok());
  json diag_tree = json::parse(R"({"message":"m","data":)" + data + "}");
  // The same member in an already parsed value, so the refusal comes from the decoder and not from
  // the parser.
  EXPECT_FALSE(FromJSON<Diagnostic>(diag_tree).ok());

  // Moderate nesting still decodes.
  auto shallow = Unmarshal<Diagnostic>(R"({"message":"m","data":)" + std::string(100, '[') +
                                       std::string(100, ']') + "}");
  EXPECT_TRUE(shallow.ok()) << shallow.err.Message();

  // A record tree built in code that is too deep fails to encode.
  DocumentSymbol root;
  // at points to the newest symbol. Each Children vector receives exactly one element, so no later
  // insertion moves a symbol that at points to.
  DocumentSymbol* at = &root;
  for (int i = 0; i < 1000; ++i) {
    at->Children.emplace_back();
    at = &at->Children.back();
  }
  // Each child adds an array and an object, so 1000 children come to about 2000 levels. The limit
  // thus guards encoding as well as decoding.
  auto encoded = Marshal(root);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.err.Message(), "json: nesting deeper than 512 levels");
  Diagnostic deep_data;
  // Cuts the last 1000 opening and the first 1000 closing brackets out of data, which gives a
  // balanced value 1000 levels deep.
  deep_data.Data = json::parse(data.substr(99000, 2000));
  EXPECT_FALSE(Marshal(deep_data).ok());
}

TEST(HostileInputTest, UnpairedSurrogatesReadAsReplacement) {
  auto p = Unmarshal<PublishDiagnosticsParams>(
      R"({"uri":"file:///a.ts","diagnostics":[{"message":"bad \ud800 text"}]})");
  ASSERT_TRUE(p.ok()) << p.err.Message();
  ASSERT_EQ(p.value.Diagnostics.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The text around the bad escape is kept, and the message is not
  // rejected.
  EXPECT_EQ(p.value.Diagnostics[0].Message, "bad \xEF\xBF\xBD text");
}

// The rows sit at the edges of the name tables: the first and last named values, and the numbers
// just outside, such as 0 and 27 for SymbolKind and 26 for CompletionItemKind.
TEST(EnumerationTextTest, NamesAndFallbacks) {
  struct Case {
    std::string got;
    const char* want;
  };
  std::ostringstream streamed;
  // Covers operator<<, which must print the same names as ToString and not the underlying numbers.
  streamed << SymbolKind::Function << " " << DiagnosticSeverity::Hint;
  for (const Case& c : std::vector<Case>{
           {ToString(SymbolKind::Function), "Function"},
           {ToString(static_cast<SymbolKind>(0)), "SymbolKind(0)"},
           {ToString(static_cast<SymbolKind>(27)), "SymbolKind(27)"},
           {ToString(SymbolKind::File), "File"},
           {ToString(SymbolKind::TypeParameter), "TypeParameter"},
           {ToString(CompletionItemKind::Function), "func"},
           {ToString(CompletionItemKind::TypeParameter), "typeParam"},
           {ToString(static_cast<CompletionItemKind>(26)), "CompletionItemKind(26)"},
           {ToString(DiagnosticTag::Unnecessary), "Unnecessary"},
           {ToString(DiagnosticTag::Deprecated), "DiagnosticTag(2)"},
           {ToString(DiagnosticSeverity::Information), "Information"},
           {ToString(static_cast<DiagnosticSeverity>(5)), "DiagnosticSeverity(5)"},
           {streamed.str(), "Function Hint"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace protocol
