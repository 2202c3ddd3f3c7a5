// Discovery, queries, update workers, Prepare, file changes and dependencies,
// against the scripted fake language server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "lsp/base_service_client/evaluator.h"
#include "lsp/base_service_client/test_util.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

// Builds the JSON form of an LSP range: zero-based line and character, with the end just past the
// last character. The columns go out as written, so a caller has to count them in the unit the
// scripted server uses, not necessarily in bytes.
json Rng(int l1, int c1, int l2, int c2) {
  return {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}};
}

// The parsed counterpart of Rng, for the values the client hands back. Cached and returned ranges
// are in bytes, so on a line with non-ASCII text the PR of a place can differ from its Rng.
protocol::Range PR(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  return {{l1, c1}, {l2, c2}};
}

// Matches on the document's URI alone, so every documentSymbol request for that file gets the same
// result unless extra limits the rule.
json DocSymbolRule(const std::string& uri, json result, json extra = json::object()) {
  json r = {{"method", "textDocument/documentSymbol"},
            {"match", {{"textDocument", {{"uri", uri}}}}},
            {"result", result}};
  // Keys of extra are added to the rule and replace those of the same name. {"times": 1} makes a
  // rule that serves one request and then leaves the next to a later rule for the same file.
  r.update(extra);
  return r;
}

// The rule names no position, so each definition request for the file gets the same answer
// wherever it points. Tests that must prove the exact position build their own rules with a
// "position" in the match.
json DefinitionRule(const std::string& uri, json result) {
  return {{"method", "textDocument/definition"},
          {"match", {{"textDocument", {{"uri", uri}}}}},
          {"result", result}};
}

// A project where a.ts uses getUser, declared in lib.ts.
struct Project {
  FakeServer fs;
  std::string a, lib;
  // A null defResult selects the default answer, so this fixture cannot script a null reply to a
  // definition request; pass an empty array for "no definition". The server is declared first and
  // therefore exists when Script writes into its project.
  explicit Project(json extraRules = json::array(), json defResult = nullptr) {
    fs.SetScript(Script(extraRules, defResult));
  }

  // Besides returning the rules, this fills in a and lib and writes both files, so those members
  // are usable only once it has run.
  json Script(json extraRules, json defResult) {
    a = fs.project.URI("a.ts");
    lib = fs.project.URI("lib.ts");
    fs.project.Write("a.ts", "import { getUser } from './lib';\nconst x = getUser();\n");
    fs.project.Write("lib.ts", "export function getUser() {\n  return 1;\n}\n");
    // In "export function getUser()" the name starts after 7 + 9 characters, at 16, and ends at
    // 23. The default points at the name and not at the whole function.
    if (defResult.is_null()) defResult = {{"uri", lib}, {"range", Rng(0, 16, 0, 23)}};
    // The caller's rules come before the default ones, so that they can answer a request which a
    // default rule would match as well.
    json rules = extraRules;
    rules.push_back(DefinitionRule(a, defResult));
    rules.push_back(DocSymbolRule(lib, json::array({{{"name", "getUser"},
                                                     {"kind", 12},
                                                     {"range", Rng(0, 0, 2, 1)},
                                                     {"selectionRange", Rng(0, 16, 0, 23)}}})));
    return {{"rules", rules}};
  }
};

std::shared_ptr<LSPServiceClientBase> MustStart(FakeServer& fs,
                                                std::shared_ptr<SymbolSearchHelper> h = nullptr) {
  auto r = fs.Start({}, FakeServer::NoDelay(), h);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return r.value;
}

// Follows one use from the text match to the stored pair: the match supplies the use's place, the
// definition request supplies the place in lib.ts, and the document symbols of lib.ts supply the
// name and kind of the declaration.
TEST(Discovery, PairsResolveToTheDeclaringSymbol) {
  Project p;
  auto c = MustStart(p.fs);
  // Conditions reach the text search through Prepare; the project is indexed.
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  auto [pairs, ok] = c->symbolCache()->GetWorkspaceSymbols(p.a);
  ASSERT_TRUE(ok);
  // The two uses are the import at 0:9-16 and the call at 1:10-17. An import counts as a use like
  // any other match of the text.
  ASSERT_EQ(pairs->size(), 2u);
  for (const auto& pair : *pairs) {
    EXPECT_EQ(pair.WorkspaceSymbol.Name, "getUser");
    auto* loc = std::get_if<protocol::Location>(&pair.WorkspaceSymbol.Location.Value);
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->URI, p.a);
    ASSERT_EQ(pair.Definitions.size(), 1u);
    const auto& d = pair.Definitions[0];
    EXPECT_EQ(d.Name, "getUser");
    EXPECT_EQ(d.Kind, protocol::SymbolKind::Function);
    auto* dl = std::get_if<protocol::Location>(&d.Location.Value);
    ASSERT_NE(dl, nullptr);
    EXPECT_EQ(dl->URI, p.lib);
    EXPECT_EQ(dl->Range, PR(0, 16, 0, 23));
  }
  // Definition requests carry the end of each match, for the file itself.
  std::set<std::pair<int, int>> positions;
  for (auto& m : p.fs.Received("textDocument/definition")) {
    // lib.ts contains the text getUser too, so it is indexed as well and may send definition
    // requests of its own. They are left out here.
    if (m["params"]["textDocument"]["uri"] != p.a) continue;
    positions.insert({m["params"]["position"]["line"].get<int>(),
                      m["params"]["position"]["character"].get<int>()});
  }
  // The end of the match is sent, not its start: 9 + 7 = 16 on the import line and 10 + 7 = 17 on
  // the call line. The set folds repeated requests, so this checks where the client asked and not
  // how often.
  EXPECT_EQ(positions, (std::set<std::pair<int, int>>{{0, 16}, {1, 17}}));
  // Each file announced once however many candidates point into it.
  auto opens = p.fs.Received("textDocument/didOpen");
  // Counts per file, each starting at zero through operator[]. lib.ts is both indexed itself and
  // the target of two definitions, so it would show more than 1 if each lookup announced it again.
  std::map<std::string, int> perURI;
  for (auto& m : opens) perURI[m["params"]["textDocument"]["uri"]]++;
  EXPECT_EQ(perURI[p.a], 1);
  EXPECT_EQ(perURI[p.lib], 1);
  for (auto& m : opens) {
    EXPECT_EQ(m["params"]["textDocument"]["languageId"], "typescript");
    EXPECT_EQ(m["params"]["textDocument"]["version"], 0);
  }
  c->Stop();
}

// Counts how often each text is searched with the rule set.
class CountingSearches : public defaultSymbolSearchHelper {
 public:
  using defaultSymbolSearchHelper::defaultSymbolSearchHelper;
  // Wraps the matcher the default helper compiles, so the matches stay the real ones and only the
  // counting is added.
  std::shared_ptr<const LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>& conds) override {
    return std::make_shared<counting>(this, defaultSymbolSearchHelper::CompileLineMatcher(conds));
  }
  // Returns a copy made under the lock, so the caller can walk it while searches may still be
  // running on other threads.
  std::map<std::string, int> Searches() {
    std::lock_guard<std::mutex> l(mu_);
    return searches_;
  }

 private:
  struct counting : LineMatcher {
    counting(CountingSearches* h, std::shared_ptr<const LineMatcher> real)
        : h(h), real(std::move(real)) {}
    // Passed through uncounted: this only tells whether a text may match at all, and the test is
    // about the full search for matches.
    bool MayMatch(std::string_view t) const override { return real->MayMatch(t); }
    void Find(std::string_view t, std::vector<TextMatch>* out) const override {
      real->Find(t, out);
    }
    // The search that goes through a whole text line by line, and the one that is counted. The key
    // is the text itself, so two files with equal content would share one count; the files of
    // Project differ.
    void FindLines(std::string_view t, size_t maxLineBytes, std::vector<LineMatch>* out,
                   std::vector<LongLine>* longLines) const override {
      {
        // The lock covers the count only and is released before the real search, so files searched
        // on several threads do not wait for each other's scan.
        std::lock_guard<std::mutex> l(h->mu_);
        ++h->searches_[std::string(t)];
      }
      real->FindLines(t, maxLineBytes, out, longLines);
    }
    // Not owned. The helper has to outlive every matcher it compiled, which holds in the test
    // because its local shared_ptr lives until the client has been stopped.
    CountingSearches* h;
    std::shared_ptr<const LineMatcher> real;
  };
  std::mutex mu_;
  std::map<std::string, int> searches_;
};

// A file read ahead of its discovery is searched once: discovery asks about
// the matches found when it was read.
TEST(Prepare, EachFileIsSearchedOnce) {
  Project p;
  provider::InitConfig cfg;
  // The helper lists the project's files from its own configuration, so it needs the project's
  // path here. With an empty configuration Prepare would find nothing to index and the counts
  // below would be empty.
  cfg.Location = p.fs.project.path();
  auto helper = std::make_shared<CountingSearches>(base::Logger(), cfg);
  auto c = MustStart(p.fs, helper);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  // Shows that the matches found ahead were really used. Without this check, a discovery that
  // searched nothing and stored nothing would pass the counts below too.
  ASSERT_EQ(c->symbolCache()->GetWorkspaceSymbols(p.a).first->size(), 2u);
  const std::map<std::string, int> searches = helper->Searches();
  // One entry for the text of a.ts and one for the text of lib.ts. A missing entry would mean a
  // file was not searched, and the loop alone could not show that.
  ASSERT_EQ(searches.size(), 2u);
  for (const auto& [text, n] : searches) EXPECT_EQ(n, 1) << text;
  c->Stop();
}

// Lines with non-ASCII text before a use: positions go to the server in the
// unit it chose and come back to bytes before they meet the text matches.
// Prepare announces the files it will ask about before its first request, so
// the server does not check its open documents again between requests, and
// closes them all once the cache is filled.
TEST(Prepare, OpensItsFilesBeforeAskingAndClosesThemAtTheEnd) {
  Project p;
  auto c = MustStart(p.fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  // Closes are notifications, which have no reply to wait for, so Prepare can return before the
  // server has logged them. Reading the log without this wait could miss them.
  p.fs.AwaitReceived("textDocument/didClose", 2);
  std::vector<std::string> order;  // "method uri" as the server received them
  for (auto& e : ReceivedMessages(p.fs.logPath)) {
    const json& m = e["msg"];
    // Messages that concern no document, such as initialize, are left out, so the indexes compared
    // below count document messages only.
    if (!m.is_object() || !m.contains("params") || !m["params"].contains("textDocument")) continue;
    order.push_back(m.value("method", "") + " " + m["params"]["textDocument"].value("uri", ""));
  }
  // Gives the index of the first entry that starts with prefix, or order.size() when there is
  // none. A method name alone matches any file; a method, a space and a URI match one file.
  auto first = [&](const std::string& prefix) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }) -
           order.begin();
  };
  // Taking the smaller index covers either kind of request coming first, and still works when one
  // kind was never sent, because a missing entry counts as order.size().
  const auto firstRequest =
      std::min(first("textDocument/definition"), first("textDocument/documentSymbol"));
  // An open that was never sent would have the index order.size() and fail here too, so this
  // checks both that the open exists and that it precedes the requests.
  EXPECT_LT(first("textDocument/didOpen " + p.a), firstRequest);
  EXPECT_LT(first("textDocument/didOpen " + p.lib), firstRequest);
  EXPECT_GT(first("textDocument/didClose " + p.a), first("textDocument/definition"));
  // An index below order.size() means that the message was found. Here only the presence of the
  // close is checked, not its place.
  EXPECT_LT(first("textDocument/didClose " + p.lib), static_cast<std::ptrdiff_t>(order.size()));
  EXPECT_EQ(c->documents().openedFilesCount(), 0u);
  c->Stop();
}

// One request per distinct position; every location gets its answer.
TEST(Discovery, OneDefinitionRequestPerPosition) {
  Project p;
  auto c = MustStart(p.fs);
  // Ends at 1:17, as sameEnd does, although the two start at different columns. Only the end goes
  // to the server, so both are one question.
  const protocol::Location use{p.a, PR(1, 10, 1, 17)};
  const protocol::Location sameEnd{p.a, PR(1, 13, 1, 17)};
  const protocol::Location import{p.a, PR(0, 9, 0, 16)};
  const std::string text = "import { getUser } from './lib';\nconst x = getUser();\n";
  // For {use, import, sameEnd, use} the locations first met at their position are 0 and 1.
  // Locations 2 and 3 point back to 0 and receive copies of its answer, so four lists come from
  // two requests.
  auto defs = c->discovery().getDefinitionsForLocations(
      base::Context::Background(), p.a, {use, import, sameEnd, use}, &text, std::nullopt);
  ASSERT_EQ(defs.size(), 4u);
  for (const auto& d : defs) {
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].URI, p.lib);
  }
  // No Prepare has run in this test, so these are all the definition requests there are. A repeat
  // per location would show as 4.
  EXPECT_EQ(p.fs.Received("textDocument/definition").size(), 2u);
  c->Stop();
}

// Runs one project against servers that count columns differently and expects the same bytes in
// the cache each time. The scripted positions change with the unit; the expected PR values do not.
TEST(Discovery, PositionsInTheServersUnit) {
  // a.ts line 1: getUser at bytes 20-27, after CJK text and an emoji.
  const std::string aText =
      "import { getUser } from './lib';\n"
      "/* \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xF0\x9F\x98\x80 */ getUser();\n";
  // lib.ts: the declared name at bytes 32-39, after a euro sign.
  const std::string libText = "/** Prix \xE2\x82\xAC */ export function getUser() {}\n";
  struct Case {
    // On the use line, 3 ASCII characters, 3 CJK characters, an emoji and 4 more ASCII characters
    // come before getUser. That is 3+9+4+4 = 20 bytes, 3+3+2+4 = 12 UTF-16 units and 3+3+1+4 = 11
    // code points.
    std::string encoding;             // the server's answer; "" names none
    int useStart, useEnd;             // getUser on a.ts line 1 in the server's unit
    // The euro sign takes 3 bytes but one unit in both UTF-16 and UTF-32. The declared name
    // therefore starts at 30 in both of them and at 32 in bytes, and the line ends at 42 or at 44.
    int declStart, declEnd, lineEnd;  // getUser and the line's end on lib.ts line 0
  };
  const Case cases[] = {
      {"", 12, 19, 30, 37, 42},
      {"utf-16", 12, 19, 30, 37, 42},
      {"utf-32", 11, 18, 30, 37, 42},
      {"utf-8", 20, 27, 32, 39, 44},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("positionEncoding \"" + tc.encoding + "\"");
    FakeServer fs;
    std::string a = fs.project.URI("a.ts"), lib = fs.project.URI("lib.ts");
    fs.project.Write("a.ts", aText);
    fs.project.Write("lib.ts", libText);
    json caps = {{"definitionProvider", true}, {"documentSymbolProvider", true}};
    // With the key absent the LSP default applies, which is UTF-16. That is why the first case has
    // the same columns as the "utf-16" one.
    if (!tc.encoding.empty()) caps["positionEncoding"] = tc.encoding;
    json decl = {{"uri", lib}, {"range", Rng(0, tc.declStart, 0, tc.declEnd)}};
    // Definitions are only known at the exact end of each use.
    auto definitionAt = [&](int line, int character) {
      // Matching line and character makes the rule a test of the conversion: a request that sent
      // byte columns to a UTF-16 server would ask at 27 instead of 19 and match no rule.
      return json{{"method", "textDocument/definition"},
                  {"match",
                   {{"textDocument", {{"uri", a}}},
                    {"position", {{"line", line}, {"character", character}}}}},
                  {"result", decl}};
    };
    fs.SetScript(
        {{"rules",
          json::array(
              {{{"method", "initialize"}, {"result", {{"capabilities", caps}}}},
               definitionAt(0, 16),
               definitionAt(1, tc.useEnd),
               // A symbol around the use on line 1, in the server's unit.
               DocSymbolRule(
                   a, json::array({{{"name", "getUser"},
                                    {"kind", 13},
                                    {"range", Rng(1, tc.useStart, 1, tc.useEnd + 2)},
                                    {"selectionRange", Rng(1, tc.useStart, 1, tc.useEnd)}}})),
               DocSymbolRule(lib, json::array({{{"name", "getUser"},
                                                {"kind", 12},
                                                {"range", Rng(0, 0, 0, tc.lineEnd)},
                                                {"selectionRange",
                                                 Rng(0, tc.declStart, 0, tc.declEnd)}}}))})}});
    auto c = MustStart(fs);
    auto init = fs.Received("initialize");
    ASSERT_EQ(init.size(), 1u);
    // The client offers all three encodings, with UTF-8 first. In LSP the order states the
    // client's preference, and UTF-8 columns are the ones equal to byte offsets.
    EXPECT_EQ(init[0]["params"]["capabilities"]["general"]["positionEncodings"],
              json::array({"utf-8", "utf-16", "utf-32"}));
    ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));

    auto [pairs, ok] = c->symbolCache()->GetWorkspaceSymbols(a);
    ASSERT_TRUE(ok);
    // Finds the pairs by line, because their order in the cache is not what is tested. The
    // pointers stay valid as long as pairs holds the list.
    std::map<uint32_t, const WorkspaceSymbolDefinitionsPair*> byLine;
    for (const auto& p : *pairs) {
      byLine[std::get<protocol::Location>(p.WorkspaceSymbol.Location.Value).Range.Start.Line] = &p;
    }
    ASSERT_EQ(byLine.size(), 2u);
    const auto& use = *byLine[1];
    // The use keeps its byte offsets, and the document symbol around it was
    // found: its range was compared in bytes.
    EXPECT_EQ(std::get<protocol::Location>(use.WorkspaceSymbol.Location.Value).Range,
              PR(1, 20, 1, 27));
    // Variable is kind 13 of the scripted symbol in a.ts, so the kind was taken from the document
    // symbol around the use. The definitions below carry Function, from lib.ts.
    EXPECT_EQ(use.WorkspaceSymbol.Kind, protocol::SymbolKind::Variable);
    for (const auto* p : {byLine[0], byLine[1]}) {
      ASSERT_EQ(p->Definitions.size(), 1u);
      const auto& d = p->Definitions[0];
      EXPECT_EQ(d.Kind, protocol::SymbolKind::Function);
      // The server gave 30-37 in UTF-16, and the definition is stored as bytes 32-39. The
      // conversion needs the text of lib.ts, not that of the file holding the use.
      EXPECT_EQ(std::get<protocol::Location>(d.Location.Value).Range, PR(0, 32, 0, 39));
    }
    auto symbols = c->symbolCache()->GetDocumentSymbols(lib);
    ASSERT_TRUE(symbols.second);
    // The cached list holds converted ranges: the end sent as 42 is kept as 44. Later readers of
    // the cache can therefore compare with text matches directly.
    EXPECT_EQ((*symbols.first)[0].Range, PR(0, 0, 0, 44));
    c->Stop();
  }
}

// Lines end where the server ends them: at "\n", "\r\n" and a lone "\r", but
// not at U+2028, which ends a line in JavaScript and not in LSP. Each use is
// asked about, and stored, on the line the server counts.
TEST(Discovery, LinesEndWhereTheServerEndsThem) {
  FakeServer fs;
  const std::string a = fs.project.URI("a.ts"), lib = fs.project.URI("lib.ts");
  // LSP lines: 0 the import, 1 a comment, 2 a use, 3 two uses around U+2028
  // (3 bytes, 1 UTF-16 unit), 4 a use after a CRLF.
  fs.project.Write("a.ts",
                   "import { getUser } from './lib';\r"
                   "// old Mac line ends\r"
                   "getUser();\r"
                   "getUser();\xE2\x80\xA8getUser();\r\n"
                   "x = getUser();\n");
  fs.project.Write("lib.ts", "export function getUser() {}\n");
  json decl = {{"uri", lib}, {"range", Rng(0, 16, 0, 23)}};
  json rules = json::array(
      {{{"method", "initialize"},
        {"result",
         {{"capabilities", {{"definitionProvider", true}, {"documentSymbolProvider", true}}}}}}});
  // Definitions are known only at the exact end of each use.
  for (auto [line, character] : {std::pair{0, 16}, {2, 7}, {3, 7}, {3, 18}, {4, 11}}) {
    rules.push_back({{"method", "textDocument/definition"},
                     {"match",
                      {{"textDocument", {{"uri", a}}},
                       {"position", {{"line", line}, {"character", character}}}}},
                     {"result", decl}});
  }
  fs.SetScript({{"rules", rules}});
  auto c = MustStart(fs);
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  auto [pairs, ok] = c->symbolCache()->GetWorkspaceSymbols(a);
  ASSERT_TRUE(ok);
  std::set<std::pair<uint32_t, uint32_t>> uses;  // line, start byte
  for (const auto& p : *pairs) {
    const auto& r = std::get<protocol::Location>(p.WorkspaceSymbol.Location.Value).Range;
    // Each use must have been asked at a scripted position, or it would have no definition. This
    // checks the request, while the set below checks the place that was stored.
    EXPECT_EQ(p.Definitions.size(), 1u);
    uses.insert({r.Start.Line, r.Start.Character});
  }
  EXPECT_EQ(uses,
            (std::set<std::pair<uint32_t, uint32_t>>{{0, 9}, {2, 0}, {3, 0}, {3, 13}, {4, 4}}));
  c->Stop();
}

TEST(Discovery, FileWithoutMatchesStoredEmptyAndSkippedNextTime) {
  Project p;
  p.fs.project.Write("c.ts", "const nothing = 1;\n");
  auto c = MustStart(p.fs);
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  std::string cURI = p.fs.project.URI("c.ts");
  auto [list, ok] = c->symbolCache()->GetWorkspaceSymbols(cURI);
  // True with an empty list means "indexed, nothing found", which differs from false, "not indexed
  // yet". The difference is what lets the next run skip the file.
  EXPECT_TRUE(ok);
  EXPECT_TRUE(list->empty());
  c->discovery().populateDocumentSymbolCache(base::Context::Background(), {cURI});
  auto skipped = p.fs.sink->Find("Skipping symbol cache update; symbols already exist for file");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.back().fields["uri"], cURI);
  // Without a text match there is no candidate to name, so the server is never asked for this
  // file's symbols.
  for (auto& m : p.fs.Received("textDocument/documentSymbol")) {
    EXPECT_NE(m["params"]["textDocument"]["uri"], cURI);
  }
  c->Stop();
}

TEST(Discovery, CandidateWithoutDefinitionGivesNoPair) {
  Project p(json::array(), json::array());  // definition answers []
  auto c = MustStart(p.fs);
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  auto [list, ok] = c->symbolCache()->GetWorkspaceSymbols(p.a);
  // The file still gets its entry although both uses were dropped for want of a definition, so it
  // is not taken for a file that still has to be indexed.
  EXPECT_TRUE(ok);
  EXPECT_TRUE(list->empty());
  // An empty answer is the server's answer: asked once, not an error.
  size_t forA = 0;
  for (auto& m : p.fs.Received("textDocument/definition")) {
    forA += m["params"]["textDocument"]["uri"] == p.a;
  }
  // One request for each of the two uses. Had an empty answer been treated as a failure, each
  // would have been asked once more and the count would be 4.
  EXPECT_EQ(forA, 2u);
  EXPECT_TRUE(p.fs.sink->Find("textDocument/definition request failed").empty());
  c->Stop();
}

TEST(Discovery, DefinitionReplyShapes) {
  ScratchDir tmp;
  // No such file is needed: the definitions come back in the server's unit, and the files they
  // point to are not read by this call.
  std::string target = "file:///elsewhere/lib.ts";
  json loc = {{"uri", target}, {"range", Rng(3, 1, 3, 8)}};
  struct Case {
    std::string name;
    json result;
    size_t want;
  };
  // The reply is tried first as links, then as one location, then as a list of locations. A link
  // whose first target is empty is not accepted as a link, so such an item falls through and its
  // "uri" and "range" are read.
  std::vector<Case> cases = {
      {"single location", loc, 1},
      {"list of locations", json::array({loc, loc}), 2},
      {"location links",
       json::array({{{"targetUri", target},
                     {"targetRange", Rng(3, 1, 3, 8)},
                     {"targetSelectionRange", Rng(9, 9, 9, 9)}}}),
       1},
      {"links with an empty target read as locations",
       json::array({{{"targetUri", ""}, {"uri", target}, {"range", Rng(3, 1, 3, 8)}}}), 1},
      {"null", nullptr, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs(json{
        {"rules", json::array({{{"method", "textDocument/definition"}, {"result", tc.result}}})}});
    fs.project.Write("a.ts", "getUser()\n");
    auto c = MustStart(fs);
    protocol::Location at{fs.project.URI("a.ts"), PR(0, 0, 0, 7)};
    // No content is passed, so the text is read from a.ts, which is why the file had to be written
    // first. The request goes to 0:7, the end of the given range.
    auto got = c->discovery().getDefinitionForPosition(base::Context::Background(), at.URI, at);
    ASSERT_EQ(got.size(), tc.want);
    for (const auto& g : got) {
      EXPECT_EQ(g.URI, target);
      EXPECT_EQ(g.Range, PR(3, 1, 3, 8));  // the target range, not the selection range
    }
    c->Stop();
  }
}

// None of these files exists on disk. The query uses the text handed to it, here an empty one, and
// the ranges come back unchanged even though that text has no such lines.
TEST(Discovery, DocumentSymbolShapesAndRetry) {
  ScratchDir tmp;
  FakeServer fs(json{
      {"rules",
       json::array({
           // flat symbol information: the location's range is used
           DocSymbolRule("file:///flat.ts", json::array({{{"name", "getUser"},
                                                          {"kind", 12},
                                                          {"location",
                                                           {{"uri", "file:///flat.ts"},
                                                            {"range", Rng(4, 0, 6, 1)}}}}})),
           // empty at first, then an answer
           DocSymbolRule("file:///late.ts", json::array(), {{"times", 1}}),
           DocSymbolRule("file:///late.ts", json::array({{{"name", "x"},
                                                          {"kind", 13},
                                                          {"range", Rng(0, 0, 0, 1)},
                                                          {"selectionRange", Rng(0, 0, 0, 1)}}})),
           DocSymbolRule("file:///never.ts", json::array()),
       })}});
  auto c = MustStart(fs);
  auto ctx = base::Context::Background();
  auto flat = c->discovery().queryDocumentSymbol(ctx, "file:///flat.ts", "");
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat.value->size(), 1u);
  EXPECT_EQ((*flat.value)[0].Range, PR(4, 0, 6, 1));
  // Flat symbol information has no selection range, so the field stays empty. The search for a
  // symbol at a place then goes by the full range.
  EXPECT_EQ((*flat.value)[0].SelectionRange, protocol::Range{});

  // The first answer is an empty list, which counts as a failed attempt here. The query waits 100
  // ms and asks again, and the second rule supplies the symbol. This differs from definitions,
  // where an empty answer is final.
  auto late = c->discovery().queryDocumentSymbol(ctx, "file:///late.ts", "");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.value->size(), 1u);

  // Two empty answers give an empty list and no error. Only a server that did not answer at all
  // makes this query fail.
  auto never = c->discovery().queryDocumentSymbol(ctx, "file:///never.ts", "");
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(never.value->empty());
  // An empty result is not cached, so a later query for the file asks the server again.
  EXPECT_FALSE(c->symbolCache()->GetDocumentSymbols("file:///never.ts").second);
  // Only never.ts logs this. late.ts also began with an empty answer but recovered on its second
  // attempt, and the message is written after both have failed.
  EXPECT_EQ(fs.sink->Find("textDocument/documentSymbol failed").size(), 1u);
  // Cached answers are not asked again.
  (void)c->discovery().queryDocumentSymbol(ctx, "file:///late.ts",
                                           "");  // judged by the requests sent
  size_t lateCalls = 0;
  for (auto& m : fs.Received("textDocument/documentSymbol")) {
    lateCalls += m["params"]["textDocument"]["uri"] == "file:///late.ts";
  }
  // These are the empty first answer and its retry. The repeated query would have made it 3 had it
  // not been served from the cache.
  EXPECT_EQ(lateCalls, 2u);
  c->Stop();
}

TEST(Discovery, InnermostMatchingSymbolFirstOnTies) {
  FakeServer fs;
  auto c = MustStart(fs);
  // Builds one function symbol. Children are taken by value and moved in, so a tree can be written
  // as nested calls.
  auto sym = [](std::string name, protocol::Range r, protocol::Range sel,
                std::vector<protocol::DocumentSymbol> kids = {}) {
    protocol::DocumentSymbol s;
    s.Name = std::move(name);
    s.Kind = protocol::SymbolKind::Function;
    s.Range = r;
    s.SelectionRange = sel;
    s.Children = std::move(kids);
    return s;
  };
  protocol::Range zero{};
  // The place 2:6-9 lies inside the outer symbol and on the selection ranges of the first two
  // children, which are both 7 wide, so the one met first must win. The third child has the
  // shortest selection, but another name, and it ends at column 5.
  std::vector<protocol::DocumentSymbol> tree = {
      sym("getUser", PR(0, 0, 9, 0), zero,
          {sym("getuser", PR(2, 0, 2, 30), PR(2, 4, 2, 11)),
           sym("GETUSER", PR(2, 0, 2, 30), PR(2, 5, 2, 12)),  // same length, met later
           sym("other", PR(2, 0, 2, 30), PR(2, 4, 2, 5))}),
  };
  protocol::WorkspaceSymbol at;
  at.Name = "getUser";
  at.Location.Value = protocol::Location{"file:///x.ts", PR(2, 6, 2, 9)};
  auto [found, ok] = c->discovery().findDocumentSymbolAtLocation("file:///doc.ts", tree, at);
  ASSERT_TRUE(ok);
  // The spelling differs from the requested "getUser" in case only: names are compared without
  // regard to case, and the symbol's own spelling is returned.
  EXPECT_EQ(found.Name, "getuser");
  EXPECT_EQ(found.ContainerName, "getUser");
  auto* l = std::get_if<protocol::Location>(&found.Location.Value);
  ASSERT_NE(l, nullptr);
  // The URI is the one passed as the document, not that of the location searched for, and the
  // range is the symbol's selection range.
  EXPECT_EQ(l->URI, "file:///doc.ts");
  EXPECT_EQ(l->Range, PR(2, 4, 2, 11));

  // Outside the children only the outer symbol (whose selection range is
  // empty, so its range counts) qualifies.
  at.Location.Value = protocol::Location{"file:///x.ts", PR(7, 0, 7, 3)};
  auto [outer, ok2] = c->discovery().findDocumentSymbolAtLocation("file:///doc.ts", tree, at);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(outer.Name, "getUser");
  EXPECT_EQ(outer.ContainerName, "");

  // A symbol without any location has nothing to compare with, so the search reports not found
  // even though the name occurs in the tree.
  at.Location.Value = std::monostate{};
  EXPECT_FALSE(c->discovery().findDocumentSymbolAtLocation("file:///doc.ts", tree, at).second);

  // Ranges that merely touch count as overlapping: both contain the position 1:5. A match ending
  // exactly where a name begins is therefore still tied to it.
  EXPECT_TRUE(Discovery::rangeOverlaps(PR(1, 0, 1, 5), PR(1, 5, 1, 9)));
  EXPECT_FALSE(Discovery::rangeOverlaps(PR(1, 0, 1, 4), PR(1, 5, 1, 9)));
  // Lines are compared before characters, so a start at 0:9 comes before 1:0 although its column
  // is larger.
  EXPECT_TRUE(Discovery::rangeOverlaps(PR(0, 9, 3, 0), PR(1, 0, 1, 1)));
  c->Stop();
}

// The symbol at a match must carry the matched text as its name: that text is
// a name, never read as a pattern, whatever characters it holds.
TEST(Discovery, TheSymbolAtAMatchIsFoundByTheMatchedName) {
  struct Case {
    std::string pattern;
    std::string text;
    bool named;  // the symbol named like the match is found
  } cases[] = {
      {"\\$emit", "this.$emit(1);\n", true},
      // "User(" names no symbol, and is no broken pattern to complain about
      // once per symbol around it.
      {"User\\(", "new User(1);\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    FakeServer fs;
    const std::string uri = fs.project.URI("v.ts");
    json method = {{"name", tc.named ? "$emit" : "User"},
                   {"kind", 6},
                   {"range", Rng(0, 4, 0, 10)},
                   {"selectionRange", Rng(0, 4, 0, 10)}};
    json outer = {{"name", "Component"},
                  {"kind", 5},
                  {"range", Rng(0, 0, 0, 14)},
                  {"selectionRange", Rng(0, 0, 0, 0)},
                  {"children", json::array({method})}};
    fs.SetScript({{"rules", json::array({DocSymbolRule(uri, json::array({outer}))})}});
    auto c = MustStart(fs);
    // Sets the rule set directly instead of through Prepare. The file is never written, because
    // the text to search is passed in below.
    c->discovery().storeConditions({Referenced({tc.pattern})});
    auto cands =
        c->discovery().searchContentForWorkspaceSymbols(base::Context::Background(), tc.text, uri);
    ASSERT_EQ(cands.size(), 1u);
    if (tc.named) {
      EXPECT_EQ(cands[0].Name, "$emit");
      EXPECT_EQ(cands[0].Kind, protocol::SymbolKind::Method);
      EXPECT_EQ(cands[0].ContainerName, "Component");
    } else {
      // When no symbol fits, the candidate keeps the matched text as its name and has no
      // container. The use is not lost; it only lacks the details the server could have added.
      EXPECT_EQ(cands[0].Name, "User(");
      EXPECT_EQ(cands[0].ContainerName, "");
    }
    // Read as a pattern, "User(" has an unclosed group and would fail to compile. No such message
    // shows that the matched text was compared as plain text.
    EXPECT_TRUE(fs.sink->Find("error compiling symbol query regex").empty());
    c->Stop();
  }
}

// Answers every line with the same two matches twice, plus a second match
// that lies on the same document symbol, and can cancel a context.
class ScriptedMatcher : public defaultSymbolSearchHelper {
 public:
  using defaultSymbolSearchHelper::defaultSymbolSearchHelper;
  std::shared_ptr<const LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>& conds) override {
    return std::make_shared<scripted>(this, defaultSymbolSearchHelper::CompileLineMatcher(conds));
  }
  // Off by default, so the wrapper answers with the real matches and a test can use the cancel
  // hook alone.
  bool duplicate = false;
  base::CancelFunc cancel;

 private:
  struct scripted : LineMatcher {
    scripted(ScriptedMatcher* h, std::shared_ptr<const LineMatcher> real)
        : h(h), real(std::move(real)) {}
    // Lets every text through to Find, so the scripted answers and the cancellation cannot be
    // bypassed by a quick rejection.
    bool MayMatch(std::string_view) const override { return true; }
    void Find(std::string_view text, std::vector<TextMatch>* out) const override {
      // Cancels in the middle of a file's search, from the searching thread itself. The second
      // check keeps an unset cancel from being called.
      if (text.find("CANCEL") != std::string::npos && h->cancel) h->cancel();
      // The line is 15 bytes long, so of the scripted matches {3, 99} ends beyond it and {9, 8}
      // ends before it starts. The other three are valid, two of them equal.
      if (h->duplicate && text.rfind("getUser getUser", 0) == 0) {
        *out = {{0, 7}, {0, 7}, {8, 15}, {3, 99}, {9, 8}};
        return;
      }
      real->Find(text, out);
    }
    ScriptedMatcher* h;
    std::shared_ptr<const LineMatcher> real;
  };
};

TEST(Discovery, DuplicateMatchesAndSharedSymbols) {
  FakeServer fs;
  std::string uri = fs.project.URI("d.ts");
  fs.project.Write("d.ts", "getUser getUser\n");
  fs.SetScript(
      json{{"rules",
            json::array({DocSymbolRule(uri, json::array({{{"name", "getUser"},
                                                          {"kind", 12},
                                                          {"range", Rng(0, 0, 0, 15)},
                                                          {"selectionRange", Rng(0, 0, 0, 15)}}})),
                         {{"method", "textDocument/definition"},
                          {"result", {{"uri", uri}, {"range", Rng(0, 0, 0, 15)}}}}})}});
  // An empty configuration leads this helper to no files, so Prepare below compiles the rule set
  // and indexes nothing. The explicit calls later in the test then do the work themselves.
  auto helper = std::make_shared<ScriptedMatcher>(base::Logger(), provider::InitConfig{});
  helper->duplicate = true;
  auto c = MustStart(fs, helper);
  // The rule set is compiled by Prepare (the helper's project has no files).
  ASSERT_FALSE(c->Prepare(base::Context::Background(), {Referenced({"getUser"})}));
  auto cands = c->discovery().searchContentForWorkspaceSymbols(base::Context::Background(),
                                                               "getUser getUser\n", uri);
  // {0,7} twice is one candidate; {3,99} and {9,8} break the contract and are
  // ignored; both real matches lie in the same document symbol, which names
  // them while each keeps its own place.
  ASSERT_EQ(cands.size(), 2u);
  for (const auto& cand : cands) {
    EXPECT_EQ(cand.Name, "getUser");
    EXPECT_EQ(cand.Kind, protocol::SymbolKind::Function);
  }
  // The shared symbol covers 0:0-15, yet each candidate keeps the range of its own match. With the
  // symbol's range instead, the two uses would be indistinguishable.
  EXPECT_EQ(std::get<protocol::Location>(cands[0].Location.Value).Range, PR(0, 0, 0, 7));
  EXPECT_EQ(std::get<protocol::Location>(cands[1].Location.Value).Range, PR(0, 8, 0, 15));
  // Discovery stores them as two pairs.
  c->discovery().populateDocumentSymbolCache(base::Context::Background(), {uri});
  EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(uri).first->size(), 2u);
  c->Stop();
}

TEST(Discovery, LongLineIsSkippedNotTheRestOfTheFile) {
  FakeServer fs;
  // The first line is 11 + 70000 + 2 = 70013 bytes, which is over the limit for a searched line.
  // The CRLF ends also check that a skipped line still counts for the numbers of the lines after
  // it.
  std::string content = "const a = '" + std::string(70000, 'x') + "';\r\nconst b = getUser();\r\n";
  fs.project.Write("min.js", content);
  auto c = MustStart(fs);
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  auto cands = c->discovery().searchContentForWorkspaceSymbols(base::Context::Background(), content,
                                                               fs.project.URI("min.js"));
  ASSERT_EQ(cands.size(), 1u);
  auto* loc = std::get_if<protocol::Location>(&cands[0].Location.Value);
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->Range, PR(1, 10, 1, 17));
  auto skipped = fs.sink->Find("skipping long line in symbol search");
  ASSERT_FALSE(skipped.empty());
  // Lines are logged from zero, as LSP counts them, so "0" is the first line of the file.
  EXPECT_EQ(skipped[0].fields["line"], "0");
  c->Stop();
}

TEST(Discovery, CancelledClientStopsAfterItsCurrentFile) {
  FakeServer fs;
  fs.project.Write("1.ts", "CANCEL getUser\n");
  fs.project.Write("2.ts", "getUser\n");
  auto helper = std::make_shared<ScriptedMatcher>(base::Logger(), provider::InitConfig{});
  // This context is separate from the client's own, so cancelling it ends one run of discovery and
  // leaves the client usable for the checks below.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  helper->cancel = cancel;
  auto c = MustStart(fs, helper);
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});  // stores conditions
  // Starts the run from an empty cache, so that an entry found afterwards was stored by it and
  // 1.ts is not skipped as already indexed.
  c->symbolCache()->InvalidateAll();
  c->discovery().populateDocumentSymbolCache(ctx, {fs.project.URI("1.ts"), fs.project.URI("2.ts")});
  // The cancellation strikes during the search of 1.ts, which still gets its entry. The end of the
  // context is noticed before 2.ts is begun, so that file has none.
  EXPECT_TRUE(c->symbolCache()->GetWorkspaceSymbols(fs.project.URI("1.ts")).second);
  EXPECT_FALSE(c->symbolCache()->GetWorkspaceSymbols(fs.project.URI("2.ts")).second);
  c->Stop();
}

TEST(Queries, DeclarationsFromTheCacheAndFromWorkspaceSymbol) {
  auto wsSymbol = [](std::string name) {
    protocol::WorkspaceSymbol s;
    s.Name = std::move(name);
    s.Location.Value = protocol::Location{"file:///w/a.ts", PR(0, 0, 0, 1)};
    return s;
  };
  json served = json::array(
      {{{"name", "fromServer"}, {"kind", 12}, {"location", {{"uri", "file:///w/s.ts"}}}}});
  FakeServer fs(json{
      {"rules",
       json::array(
           {{{"method", "initialize"},
             {"result",
              {{"capabilities",
                {{"workspaceSymbolProvider", true}, {"definitionProvider", true}}}}}},
            {{"method", "workspace/symbol"}, {"match", {{"query", "served"}}}, {"result", served}},
            {{"method", "workspace/symbol"}, {"result", {}}}})}});
  auto c = MustStart(fs);
  std::vector<WorkspaceSymbolDefinitionsPair> pairs;
  // The four names tell whole from partial matches: one equals the query, one differs in case, one
  // has a suffix and one has text on both sides.
  for (auto n : {"getUser", "GETUSER", "getUserName", "xgetUserY"}) {
    pairs.push_back({wsSymbol(n), {wsSymbol("decl")}});
  }
  c->symbolCache()->SetWorkspaceSymbols("file:///w/a.ts", pairs);
  auto ctx = base::Context::Background();
  auto names = [](const std::vector<protocol::WorkspaceSymbol>& l) {
    std::set<std::string> s;
    for (auto& x : l) s.insert(x.Name);
    return s;
  };
  // A query without pattern characters has to match the whole name, ignoring case, so getUserName
  // and xgetUserY are left out. As a pattern, "getUser.*" may match anywhere in the name, so it
  // finds all four.
  EXPECT_EQ(names(c->GetAllDeclarations(ctx, "getUser", false)),
            (std::set<std::string>{"getUser", "GETUSER"}));
  EXPECT_EQ(c->GetAllDeclarations(ctx, "getUser.*", false).size(), 4u);
  EXPECT_TRUE(c->GetAllDeclarations(ctx, "", false).empty());
  // The empty query is refused for each of the four cached symbols in turn, hence four messages
  // for one call.
  EXPECT_EQ(fs.sink->Find("error compiling symbol query regex").size(), 4u);
  // A file the caller refuses is passed over; the caller is asked with the
  // symbol's own location.
  std::set<std::string> asked;
  // Refuses every file but records what it was asked, so the test sees both the effect of the
  // filter and the URI handed to it.
  auto refuse = [&](const std::string& uri) {
    asked.insert(uri);
    return false;
  };
  EXPECT_TRUE(c->GetAllDeclarations(ctx, "getUser.*", false, refuse).empty());
  EXPECT_EQ(asked, std::set<std::string>{"file:///w/a.ts"});
  auto accept = [](const std::string&) { return true; };
  EXPECT_EQ(c->GetAllDeclarations(ctx, "getUser.*", false, accept).size(), 4u);
  // What counts is each symbol's own file, not the file it is cached under:
  // a list may name other files, whichever the caller keeps.
  auto at = [&](std::string name, std::string uri) {
    protocol::WorkspaceSymbol s = wsSymbol(std::move(name));
    s.Location.Value = protocol::Location{std::move(uri), PR(0, 0, 0, 1)};
    return WorkspaceSymbolDefinitionsPair{s, {s}};
  };
  c->symbolCache()->SetWorkspaceSymbols(
      "file:///w/a.ts", {at("getUserA", "file:///w/a.ts"), at("getUserB", "file:///w/b.ts")});
  c->symbolCache()->SetWorkspaceSymbols(
      "file:///w/b.ts", {at("getUserA2", "file:///w/a.ts"), at("getUserB2", "file:///w/b.ts")});
  auto onlyA = [](const std::string& uri) { return uri == "file:///w/a.ts"; };
  EXPECT_EQ(names(c->GetAllDeclarations(ctx, "getUser.*", false, onlyA)),
            (std::set<std::string>{"getUserA", "getUserA2"}));
  auto onlyB = [](const std::string& uri) { return uri == "file:///w/b.ts"; };
  EXPECT_EQ(names(c->GetAllDeclarations(ctx, "getUser.*", false, onlyB)),
            (std::set<std::string>{"getUserB", "getUserB2"}));
  // Puts the first four symbols back under a.ts, because the last check below needs getUserName in
  // the cache again.
  c->symbolCache()->SetWorkspaceSymbols("file:///w/a.ts", pairs);

  // With true as the last argument the server's workspace/symbol is asked. Nothing in the cache is
  // named like "served", so this symbol can only have come from the server.
  auto fromServer = c->GetAllDeclarations(ctx, "served", true);
  ASSERT_EQ(fromServer.size(), 1u);
  EXPECT_EQ(fromServer[0].Name, "fromServer");
  // The uri-only location reads as a Location with an empty range.
  ASSERT_NE(std::get_if<protocol::Location>(&fromServer[0].Location.Value), nullptr);
  // An empty server answer falls back to the cache.
  EXPECT_EQ(names(c->GetAllDeclarations(ctx, "getUserName", true)),
            std::set<std::string>{"getUserName"});
  c->Stop();
}

TEST(Queries, ReferencesAskTheServerAndSurviveFailures) {
  FakeServer fs(
      json{{"rules",
            json::array(
                {{{"method", "textDocument/references"},
                  {"match", {{"textDocument", {{"uri", "file:///ok.ts"}}}}},
                  {"result", json::array({{{"uri", "file:///r.ts"}, {"range", Rng(1, 2, 1, 3)}}})}},
                 {{"method", "textDocument/references"},
                  {"error", {{"code", -32603}, {"message", "broken"}}}}})}});
  auto c = MustStart(fs);
  auto ctx = base::Context::Background();
  auto ok = c->GetAllReferences(ctx, {"file:///ok.ts", PR(4, 5, 4, 9)});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].URI, "file:///r.ts");
  auto sent = fs.Received("textDocument/references");
  ASSERT_FALSE(sent.empty());
  // References are asked at the start of the given range, 4:5, whereas definition requests use the
  // end of theirs.
  EXPECT_EQ(sent[0]["params"]["position"], json({{"line", 4}, {"character", 5}}));
  EXPECT_EQ(sent[0]["params"]["context"]["includeDeclaration"], false);
  // A server error gives the caller an empty list and one log entry naming the file, so one bad
  // file does not stop a caller that asks about many.
  EXPECT_TRUE(c->GetAllReferences(ctx, {"file:///bad.ts", PR(0, 0, 0, 0)}).empty());
  auto logged = fs.sink->Find("textDocument/references request failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["uri"], "file:///bad.ts");
  c->Stop();
}

// ---- update workers ----

struct Gate {
  ScratchDir d;
  // Only the name of a file that does not exist yet. A scripted rule with waitForFile holds back
  // its answer until it appears. d has to be declared first, because this initializer reads it.
  std::string path = d.path() + "/open";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed when the call returns.
  void Open() const { std::ofstream(path) << "1"; }
};

TEST(Updates, QueueBoundsEvaluationWaitsAndStopDrains) {
  Gate gate;
  // Holding back the document-symbol answer keeps a worker busy for as long as the test wants,
  // because each file contains a match and its discovery needs those symbols.
  FakeServer fs(json{{"rules", json::array({{{"method", "textDocument/documentSymbol"},
                                             {"waitForFile", gate.path},
                                             {"result", nullptr}}})}});
  auto c = MustStart(fs);
  // Stores the conditions; the project is still empty, so nothing is indexed.
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  std::vector<std::string> uris;
  for (int i = 0; i < 16; ++i) {
    fs.project.Write("f" + std::to_string(i) + ".ts", "getUser\n");
    uris.push_back(fs.project.URI("f" + std::to_string(i) + ".ts"));
  }

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->updates().queueSymbolCacheUpdate(uris[i]));
  // Waits until all five workers have taken their update off the queue. Otherwise some of the
  // first five could still occupy places in it, and the count of 10 below would not be stable.
  fs.AwaitReceived("textDocument/documentSymbol", 5);  // five busy workers
  // Counts the calls that have returned. It is atomic because the main thread reads it while the
  // producer is still blocked.
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 5; i < 16; ++i) {
      c->updates().queueSymbolCacheUpdate(uris[i]);
      queued++;
    }
  });
  auto evaluation = std::async(std::launch::async, [&] {
    return c->Evaluate(base::Context::Background(), "referenced", "");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The producer offers eleven more files. Ten fit into the queue and the eleventh call blocks, so
  // the counter stops at 10 until a worker is free.
  EXPECT_EQ(queued.load(), 10);  // the eleventh waits for a worker
  // Evaluate must wait for the outstanding updates, or it could answer from a half-filled cache.
  // The client has no such capability, but even that error comes only after the wait.
  EXPECT_EQ(evaluation.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  producer.join();
  auto ev = evaluation.get();
  EXPECT_EQ(ev.err.Message(), "capability 'referenced' not supported");
  EXPECT_EQ(c->updates().outstanding(), 0);
  // All 16 files have their entry, including the one whose producer had to wait: a full queue
  // delays an update and does not drop it.
  for (const auto& u : uris) EXPECT_TRUE(c->symbolCache()->GetWorkspaceSymbols(u).second);
  c->Stop();
}

TEST(Updates, StopDropsQueuedUpdatesAndRefusesNewOnes) {
  Gate gate;  // never opened: the busy workers end through cancellation
  FakeServer fs(json{{"rules", json::array({{{"method", "textDocument/documentSymbol"},
                                             {"waitForFile", gate.path},
                                             {"result", nullptr}}})}});
  auto c = MustStart(fs);
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(base::Context::Background(), {Referenced({"getUser"})});
  std::vector<std::string> uris;
  for (int i = 0; i < 8; ++i) {
    fs.project.Write("f" + std::to_string(i) + ".ts", "getUser\n");
    uris.push_back(fs.project.URI("f" + std::to_string(i) + ".ts"));
  }
  for (const auto& u : uris) ASSERT_TRUE(c->updates().queueSymbolCacheUpdate(u));
  fs.AwaitReceived("textDocument/documentSymbol", 5);
  // The gate is still closed, so Stop has to end the five waiting requests by cancelling them. If
  // it waited for their answers, the test would hang here.
  c->Stop();
  // Of the eight updates five were running and three were still queued. Only the queued ones are
  // dropped, each with its own message.
  EXPECT_EQ(fs.sink->Find("dropping pending symbol cache update").size(), 3u);
  // Dropped updates must be taken off the count as well, or anyone waiting for outstanding updates
  // would wait forever.
  EXPECT_EQ(c->updates().outstanding(), 0);
  EXPECT_FALSE(c->updates().queueSymbolCacheUpdate(uris[0]));
  // A refused update leaves no trace in the count.
  EXPECT_EQ(c->updates().outstanding(), 0);
  gate.Open();
}

TEST(Updates, DeletedFileEndsItsUpdateQuietly) {
  FakeServer fs;
  auto c = MustStart(fs);
  int before = c->filesProcessed();
  ASSERT_TRUE(c->updates().queueSymbolCacheUpdate(fs.project.URI("gone.ts")));
  c->WaitForSymbolCacheUpdates();
  // The file counts as processed even though there was nothing to index, so progress can still
  // reach its total when files vanish during a run.
  EXPECT_EQ(c->filesProcessed(), before + 1);
  EXPECT_EQ(fs.sink->Find("skipping symbol cache update; file does not exist").size(), 1u);
  c->Stop();
}

TEST(Prepare, ProgressCountsAcrossRuns) {
  FakeServer fs;
  for (auto n : {"a.ts", "b.ts", "c.ts"}) fs.project.Write(n, "const z = 1;\n");
  fs.project.Write("node_modules/dep/index.js", "getUser\n");
  auto c = MustStart(fs);
  auto ctx = base::Context::Background();
  ASSERT_FALSE(c->Prepare(ctx, {Referenced({"getUser"})}));
  // The file under node_modules is not part of the total, although it is the only one that
  // contains the searched name.
  EXPECT_EQ(c->totalFilesToProcess(), 3);
  EXPECT_EQ(c->filesProcessed(), 3);
  std::vector<progress::Event> events;
  while (auto e = c->throttledReporter()->CollectChannel()->TryTake()) events.push_back(*e);
  // Only the first and the last event are certain. Those in between may be held back by the
  // throttling, so the test asks for at least two and not for three.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Current, 1);
  EXPECT_EQ(events.back().Current, 3);
  EXPECT_EQ(events.back().Total, 3);
  EXPECT_EQ(events.back().Stage, "provider_prepare");
  EXPECT_EQ(events.back().Message, "Preparing fake provider");
  EXPECT_EQ(events.back().Metadata.at("providerName"), "fake");

  ASSERT_FALSE(c->Prepare(ctx, {Referenced({"getUser"})}));
  EXPECT_EQ(c->totalFilesToProcess(), 3);
  // The total is set anew by each Prepare, while the processed count goes on from the earlier run:
  // 3 + 3 = 6.
  EXPECT_EQ(c->filesProcessed(), 6);
  // These come from the second run alone, which found an entry for each file. The empty entries of
  // files without matches count as existing.
  EXPECT_EQ(fs.sink->Find("Skipping symbol cache update; symbols already exist for file").size(),
            3u);
  EXPECT_EQ(fs.sink->Find("progress stream closed after Prepare completed").size(), 2u);

  // A scope that yields no files returns at once with a total of 0.
  provider::ConditionsByCap none{"referenced",
                                 {"referenced:\n  pattern: x\ntemplate:\n  "
                                  "tarnwick.io/path-scope:\n    filepaths: ['/no/such/file']\n"}};
  ASSERT_FALSE(c->Prepare(ctx, {none}));
  EXPECT_EQ(c->totalFilesToProcess(), 0);
  c->Stop();
}

TEST(NotifyFileChanges, InvalidatesClosesAndRequeues) {
  Project p;
  auto c = MustStart(p.fs);
  auto ctx = base::Context::Background();
  // The test judges the outcome by the cache and the log, not this answer.
  (void)c->Prepare(ctx, {Referenced({"getUser"})});
  // Taken before the change, so that requests sent by the renewed discovery can be told from those
  // of Prepare.
  size_t symbolCalls = p.fs.Received("textDocument/documentSymbol").size();
  // Prepare closed what it opened; the change's close comes after those.
  const size_t prepareCloses = p.fs.AwaitReceived("textDocument/didClose", 2).size();
  ASSERT_EQ(prepareCloses, 2u);
  std::string neverOpened = p.fs.project.Write("n.ts", "const n = 1;\n");
  std::string aPath = p.fs.project.path() + "/a.ts";
  EXPECT_FALSE(c->NotifyFileChanges(
      ctx,
      {{"", "", false}, {"file://%zz", "", false}, {aPath, "", true}, {neverOpened, "", true}}));
  // The change only queues the file again, and the update workers do the rest. Without this wait
  // the cache might still lack the entry for a.ts.
  c->WaitForSymbolCacheUpdates();
  // The document was closed already: the change sends no second close.
  EXPECT_EQ(p.fs.Received("textDocument/didClose").size(), prepareCloses);
  EXPECT_EQ(p.fs.sink->Find("unable to parse file change path").size(), 1u);
  EXPECT_TRUE(c->symbolCache()->GetWorkspaceSymbols(p.a).second);
  // The entry was rebuilt and not added to: both uses are there once each.
  EXPECT_EQ(c->symbolCache()->GetWorkspaceSymbols(p.a).first->size(), 2u);
  // a.ts was announced again and its symbols asked again.
  EXPECT_GT(p.fs.Received("textDocument/documentSymbol").size(), symbolCalls);
  c->Stop();
}

TEST(GetDependencies, ProgramOutputs) {
  FakeServer fs;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = fs.dir.Write(name, "#!/bin/sh\n" + body);
    // The client runs this file as a program, so it needs the execute permission, which a freshly
    // written file does not have.
    chmod(path.c_str(), 0755);
    return path;
  };
  struct Case {
    std::string name;
    std::string body;
    bool wantErr;
    size_t wantFiles;
  };
  std::vector<Case> cases = {
      {"empty output", "exit 0\n", false, 0},
      {"json output",
       "printf '{\"file://%s/package.json\":[{\"name\":\"%s\",\"version\":\"1.0\"}]}' \"$PWD\" "
       "\"$DEPENDENCY_PROVIDER_MODULE_DIR\"\n",
       false, 1},
      {"invalid output", "echo 'not json'\n", true, 0},
      {"failing program", "exit 3\n", true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    provider::InitConfig cfg;
    // The module directory reaches the program as the environment variable
    // DEPENDENCY_PROVIDER_MODULE_DIR. The JSON case echoes it as the dependency's name, so "/mods"
    // below proves that it was passed on.
    cfg.ProviderSpecificConfig =
        provider::AnyMap{{"dependencyProviderPath", script("dep.sh", tc.body)},
                         {"dependencyProviderModuleDir", "/mods"}};
    auto r = fs.Start({}, FakeServer::NoDelay(), nullptr, cfg);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    auto deps = r.value->GetDependencies(base::Context::Background());
    EXPECT_EQ(!deps.ok(), tc.wantErr) << deps.err.Message();
    if (deps.ok()) {
      ASSERT_EQ(deps.value.size(), tc.wantFiles);
      if (tc.wantFiles) {
        // The program builds its key from $PWD, so a match shows that it ran in the project
        // directory. The path is made canonical because the two can otherwise differ when a
        // symbolic link leads to the scratch directory.
        std::string key =
            "file://" + std::filesystem::canonical(fs.project.path()).string() + "/package.json";
        // Checked before the indexing below, since operator[] on a missing key would insert an
        // empty list and its first element would not exist.
        ASSERT_EQ(deps.value.count(key), 1u);
        EXPECT_EQ(deps.value[key][0]->Name, "/mods");
        EXPECT_EQ(deps.value[key][0]->Version, "1.0");
      }
    }
    if (tc.name == "failing program") {
      // The program's exit status becomes the error text. Output that is not JSON fails too,
      // whereas no output at all is a valid answer with no dependencies.
      EXPECT_EQ(deps.err.Message(), "exit status 3");
    }
    r.value->Stop();
  }
  auto r = fs.Start();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->GetDependencies(base::Context::Background()).err.Message(),
            "dependency provider path not set");
  EXPECT_TRUE(r.value->GetDependenciesDAG(base::Context::Background()).value.empty());
  r.value->Stop();
}

// ---- evaluator and default hooks ----

struct LangClient {
  std::shared_ptr<LSPServiceClientBase> base;
  // The accessor through which the evaluator template reaches the base client inside any
  // language's own client type.
  LSPServiceClientBase* GetLSPServiceClientBase() { return base.get(); }
};

TEST(Evaluator, DispatchesByCapabilityName) {
  FakeServer fs;
  LangClient lc{MustStart(fs)};
  LSPServiceClientFunc<LangClient> fn = [](LangClient*, const base::Context&,
                                           const std::string& cap, const std::string& doc) {
    provider::ProviderEvaluateResponse r;
    // Matches only when both arguments arrive unchanged and in this order, so a true result proves
    // how the evaluator passes them on.
    r.Matched = cap == "referenced" && doc == "doc";
    return base::Result<provider::ProviderEvaluateResponse>(r);
  };
  auto ev = NewLspServiceClientEvaluator(&lc, {{"referenced", {}, {}, fn}});
  ASSERT_TRUE(ev.ok());
  auto r = ev.value->Evaluate(base::Context::Background(), "referenced", "doc");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.Matched);
  EXPECT_EQ(ev.value->Evaluate(base::Context::Background(), "dependency", "").err.Message(),
            "capability 'dependency' not supported");
  // A capability without a function is refused when the evaluator is built, so the mistake cannot
  // wait until the first Evaluate for that capability.
  auto bad = NewLspServiceClientEvaluator(&lc, {{"referenced", {}, {}, nullptr}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.Message(), "no function for capability: referenced");
  lc.base->Stop();
}

TEST(DefaultHelper, SymbolQueries) {
  struct Case {
    std::string query, name;
    bool want;
  };
  std::vector<Case> cases = {
      {"getUser", "getUser", true},      {"getUser", "GETUSER", true},
      {"getUser", "getUserName", false}, {"getUser.*", "getUserName", true},
      {"getUser.*", "xgetUserY", true},  {"(get|set)User", "SETUSER", true},
  };
  for (const auto& tc : cases) {
    auto re = compileSymbolQueryRegex(tc.query);
    ASSERT_TRUE(re.ok()) << tc.query;
    // The search itself is a partial one, so the rejection of getUserName for the plain query must
    // come from anchors in the compiled expression. A query with pattern characters gets none,
    // which is why xgetUserY passes.
    EXPECT_EQ(RE2::PartialMatch(tc.name, *re.value), tc.want) << tc.query << " " << tc.name;
  }
  EXPECT_EQ(compileSymbolQueryRegex("").err.Message(), "query cannot be empty");
  // An unclosed group comes back as an error for the caller to handle.
  EXPECT_FALSE(compileSymbolQueryRegex("get(User").ok());
}

TEST(DefaultHelper, LanguageIDs) {
  defaultSymbolSearchHelper h({}, {});
  // The language follows from the last extension of a file URI, compared case-sensitively:
  // "b.min.js" is JavaScript and "b.TS" is unknown. A dot in a directory name, as in
  // "a.d/Makefile", is not an extension, and other schemes give no language.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///a/b.ts", "typescript"},
      {"file:///a/b.TS", ""},
      {"https://x/b.ts", ""},
      {"file:///a/b.tsx", "typescriptreact"},
      {"file:///a/b.jsx", "javascriptreact"},
      {"file:///a/b.yml", "yaml"},
      {"file:///a.d/Makefile", ""},
      {"file:///a/b.min.js", "javascript"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(h.GetLanguageID(uri), want) << uri;
}

TEST(DefaultHelper, TextMatches) {
  defaultSymbolSearchHelper h({}, {});
  auto m = h.MatchFileContentByConditions("getUser(getUser)", {Referenced({"getUser", "User\\("})});
  // The matches come grouped by pattern and not sorted by position: both of getUser first, then
  // "User(" at 3-8. Overlaps between patterns are kept, so a caller must not expect separate or
  // ordered ranges.
  EXPECT_EQ(m, (std::vector<std::vector<int>>{{0, 7}, {8, 15}, {3, 8}}));
  // A pattern that can match nothing yields only its non-empty matches.
  EXPECT_EQ(h.MatchFileContentByConditions("a Widget", {Referenced({"Widget|"})}),
            (std::vector<std::vector<int>>{{2, 8}}));
}

TEST(DefaultHelper, DocumentUrisSkipBuildDirectoriesOnlyUnderThePrimaryPath) {
  ScratchDir primary, extra;
  primary.Write("src/a.ts", "x");
  primary.Write("node_modules/m/i.js", "x");
  primary.Write("dist/out.js", "x");
  primary.Write(".venv/v.py", "x");
  extra.Write("node_modules/k/j.js", "x");
  provider::InitConfig cfg;
  cfg.Location = "file://" + primary.path();
  cfg.ProviderSpecificConfig =
      provider::AnyMap{{"workspaceFolders", {"file://" + extra.path(), 5}}};
  // The workspace folder list holds a number beside the folder's URI. Such an entry must be passed
  // over without spoiling the rest of the list.
  defaultSymbolSearchHelper h({}, cfg);
  auto uris = h.GetDocumentUris(base::Context::Background(), {Referenced({"x"})});
  ASSERT_TRUE(uris.ok()) << uris.err.Message();
  // Compared as a set, because the order in which the files are listed is not part of what is
  // checked.
  std::set<std::string> got(uris.value.begin(), uris.value.end());
  EXPECT_EQ(got,
            (std::set<std::string>{base::PathToFileURI(primary.path() + "/src/a.ts"),
                                   base::PathToFileURI(extra.path() + "/node_modules/k/j.js")}));
}

}  // namespace
}  // namespace base_service_client
