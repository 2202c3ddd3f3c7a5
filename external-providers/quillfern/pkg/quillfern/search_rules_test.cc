#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "test_support/capture_sink.h"

namespace quillfern {
namespace {

using test_support::CaptureSink;

using Ranges = std::vector<MatchRange>;
using testing::AnyOf;
using testing::HasSubstr;

// Collects records so tests can check what was logged.
TEST(ParseQuery, Forms) {
  using O = std::optional<std::string>;
  struct Case {
    std::string in;
    O package, scope, query;
  } cases[] = {
      {"  foo  ", {}, {}, "foo"},
      {"#foo", {}, {}, "foo"},
      {"lodash#debounce", {}, {}, "debounce"},
      {"@acme/widgets#fn", "@acme", "widgets", "fn"},
      {"a/b/c#X", "a", "b/c", "X"},
      {"pkg/x# foo", "pkg", "x", " foo"},
      {"pkg/x#", "pkg", "x", {}},
      {"pkg/x#   ", "pkg", "x", {}},
      {"/x#foo", {}, "x", "foo"},
      {"a/#foo", "a", {}, "foo"},
      {"a/b", {}, {}, "a/b"},  // no "#": the whole text is the symbol part
      {"get.*User", {}, {}, "get.*User"},
      {"", {}, {}, {}},
      {"   ", {}, {}, {}},
      {"a#b#c", {}, {}, "b#c"},
  };
  for (const Case& c : cases) {
    parsedQuery q = parseQuery(c.in);
    EXPECT_EQ(q.Package, c.package) << c.in;
    EXPECT_EQ(q.Scope, c.scope) << c.in;
    EXPECT_EQ(q.Query, c.query) << c.in;
  }
  // The package part joined again gives the npm name back.
  parsedQuery q = parseQuery("@acme/widgets#fn");
  EXPECT_EQ(*q.Package + "/" + *q.Scope, "@acme/widgets");
}

TEST(HasRegexMeta, EachMetacharacterAndPlainNames) {
  for (char c : std::string("$()*+.?[\\]^{|}")) {
    EXPECT_TRUE(hasRegexMeta(std::string("a") + c + "b")) << c;
  }
  for (const char* s : {"getUser", "foo_bar", "#priv", "@acme/x", "a-b", ""}) {
    EXPECT_FALSE(hasRegexMeta(s)) << s;
  }
}

TEST(WholeWordSearch, Boundaries) {
  struct Case {
    std::string content, query;
    Ranges want;
  } cases[] = {
      {"foo.bar(foo_1, $foo, #foo, foo)", "foo", {{0, 3}, {27, 30}}},
      {"food", "foo", {}},
      {"foo", "foo", {{0, 3}}},
      {"", "foo", {}},
      {"foo", "", {}},
      {"x = Component;", "component", {}},  // case-sensitive
      {"\xc3\xa9"
       "foo\xc3\xa9",
       "foo",
       {{2, 5}}},         // non-ASCII bytes are no identifier bytes
      {"aaa", "aa", {}},  // the hidden occurrence inside a longer word is not found again
      {"a-a", "a", {{0, 1}, {2, 3}}},
      // "#" belongs to a name only at its start.
      {"{@link Class#member}", "Class", {{7, 12}}},
      {"{@link Class#member}", "member", {{13, 19}}},
      {"this.#count++", "count", {}},
      {"#count", "count", {}},
      {"#count in obj", "count", {}},
      {"a#b#c", "a", {{0, 1}}},
      {"a#b#c", "b", {{2, 3}}},
      {"a#b#c", "c", {{4, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findWholeWordMatches(c.content, c.query), c.want) << c.content << " / " << c.query;
  }
}

TEST(WholeWordSearch, IdentifierBytes) {
  for (unsigned char b : std::string("azAZ09_$")) EXPECT_TRUE(isIdentifierChar(b)) << b;
  for (unsigned char b : std::string(" .-@/()#\t")) EXPECT_FALSE(isIdentifierChar(b)) << b;
  EXPECT_FALSE(isIdentifierChar(0xC3));
  EXPECT_TRUE(isTokenBoundary("ab", 0, 5));  // end past the text
  EXPECT_FALSE(isTokenBoundary("xab", 1, 3));
  EXPECT_FALSE(isTokenBoundary("abx", 0, 2));
}

std::string Doc(const std::string& pattern) {
  return "referenced:\n  pattern: '" + pattern + "'\n";
}

// The matches of one line, as {start, end} pairs.
Ranges Find(const nodejsLineMatcher& m, std::string_view line) {
  std::vector<base_service_client::TextMatch> found;
  m.Find(line, &found);
  Ranges out;
  for (const auto& f : found) out.push_back({int(f.start), int(f.end)});
  return out;
}

Ranges Find(const base::Logger& log, std::string_view line,
            const std::vector<provider::ConditionsByCap>& conds) {
  return Find(nodejsLineMatcher(log, conds), line);
}

// A rule set is read and compiled once, so a bad document or expression is
// logged once, not once per line; and a line is searched the same way whether
// the prefilter lets it through or not.
TEST(LineMatcher, ReportsABadConditionOncePerRuleSet) {
  auto sink = std::make_shared<CaptureSink>(10);
  base::Logger log(sink);
  std::vector<provider::ConditionsByCap> conds = {
      {"referenced", {Doc("format(Price"), Doc("Widget|"), Doc("fnOnce"), "referenced: ["}}};
  nodejsLineMatcher m(log, conds);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Find(m, "let w = new Widget(fnOnce)"), (Ranges{{12, 18}, {19, 25}}));
    EXPECT_EQ(Find(m, "nothing here"), Ranges{});
  }
  EXPECT_EQ(sink->Messages(),
            (std::vector<std::string>{"error compiling query regex",
                                      "error unmarshaling referenced condition"}));
}

TEST(LineMatcher, UsesOnlyTheSymbolPartOfReferencedConditions) {
  auto sink = std::make_shared<CaptureSink>(10);
  base::Logger log(sink);
  std::string line = "import { fn } from '@acme/widgets'; fn(getUser(x)); Component";
  std::vector<provider::ConditionsByCap> conds = {
      {"other", {Doc("fn")}},  // not "referenced": ignored
      {"referenced",
       {
           Doc("@acme/widgets#fn"),  // the package part plays no part in the text search
           Doc("get[A-Z]\\w*\\("),   // a regular expression, case-sensitive
           Doc("component"),         // the whole-word search is case-sensitive
           Doc("pkg/x#"),            // no symbol part: nothing
           "referenced: [1, 2",      // not YAML: logged, skipped
           Doc("(unclosed"),         // bad expression: logged, skipped
           Doc("Component"),
       }},
  };
  Ranges got = Find(log, line, conds);
  Ranges want = {{9, 11}, {36, 38}, {39, 47}, {52, 61}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"error unmarshaling referenced condition",
                                                        "error compiling query regex"}));
}

// A symbol name is never empty: a pattern that can match nothing finds what
// its non-empty part finds, not a candidate at every byte.
TEST(LineMatcher, EmptyMatchesAreDropped) {
  std::vector<provider::ConditionsByCap> conds = {
      {"referenced", {Doc("Widget|"), Doc("x?"), Doc("q*")}}};
  EXPECT_EQ(Find({}, "new Widget(x);", conds), (Ranges{{4, 10}, {11, 12}}));
}

// MayMatch may pass over a text only when no line of it can hold a match:
// over a whole buffer as over one line, whatever the number of names.
TEST(LineMatcher, MayMatchNeverHidesAMatch) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string text;
    bool want;
  } cases[] = {
      {"one name, absent", {"fn"}, "const x = 1;\nother();\n", false},
      {"one name, inside a longer word", {"fn"}, "const fnord = 1;", true},
      {"names, one present on a later line", {"fn", "getUser"}, "a();\nb(getUser);\n", true},
      {"names, none present", {"fn", "getUser"}, "a();\nb(getuser);\n", false},
      {"package-qualified name", {"@acme/widgets#Widget"}, "new Widget()", true},
      {"an expression can match anything", {"fn", "get[A-Z]\\w*"}, "nothing", true},
      {"nothing usable", {"pkg/x#", "(unclosed"}, "fn getUser", false},
      {"long names, one on the last byte", {"nodeParse", "countSave"}, "a\nb countSave", true},
      {"long names, near misses only", {"nodeParse", "countSave"}, "nodeParsx countSav", false},
  };
  for (const Case& c : cases) {
    std::vector<provider::ConditionsByCap> conds = {{"referenced", {}}};
    for (const std::string& p : c.patterns) conds[0].Conditions.push_back(Doc(p));
    nodejsLineMatcher m({}, conds);
    EXPECT_EQ(m.MayMatch(c.text), c.want) << c.name;
    // Every line with a match passes the test by itself too.
    size_t pos = 0;
    while (pos <= c.text.size()) {
      size_t nl = c.text.find('\n', pos);
      std::string_view line = std::string_view(c.text).substr(
          pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!Find(m, line).empty()) {
        EXPECT_TRUE(m.MayMatch(line)) << c.name << ": " << line;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
}

// A whole text searched at once gives exactly what its lines give searched
// one by one: the same lines, offsets, order and long lines left out, for
// each way the matcher may search (one name, several long names in one
// pass, short names, expressions, a name that holds a line break).
TEST(LineMatcher, WholeTextSearchAgreesWithLineByLine) {
  using LM = base_service_client::LineMatcher;
  const std::string longLine = "x = [" + std::string(40, ' ') + "nodeParse];";
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string text;
    size_t maxLine = 64 * 1024;
    size_t wantMatches;  // how many the line-by-line search finds
  } cases[] = {
      {"one name, CRLF and lone CR",
       {"nodeParse"},
       "nodeParse\r\nx.nodeParse()\rnodeParse",
       64 * 1024,
       3},
      {"long names, every kind of line end",
       {"nodeParse", "countSave"},
       "countSave(nodeParse)\r\n\r\nlet y\rcountSave\n\nnodeParse",
       64 * 1024,
       4},
      {"long names, not whole words or private",
       {"nodeParse", "countSave"},
       "#nodeParse a#nodeParse Class#nodeParse nodeParsex xcountSave $countSave countSave_",
       64 * 1024,
       2},
      {"long names, overlapping and repeated",
       {"abcdabcd", "bcdabcda", "abcdabcd"},
       "abcdabcdabcd abcdabcd\nabcdabcda",
       64 * 1024,
       2},
      {"a name inside another, and multi-byte neighbours",
       {"nodeParse", "nodeParsePending"},
       "\xc3\xa9nodeParse\xe2\x80\xa8nodeParsePending \xf0\x9f\x98\x80nodeParse",
       64 * 1024,
       3},
      {"long lines left out, the lines after them searched",
       {"nodeParse", "countSave"},
       "countSave\n" + longLine + "\ncountSave nodeParse\r\n" + longLine,
       32,
       3},
      {"a long line that ends the text, no terminator",
       {"nodeParse"},
       "nodeParse\n" + longLine,
       32,
       1},
      {"a line exactly at the limit with its CRLF",
       {"nodeParse", "countSave"},
       "nodeParse;\r\nnodeParse\r\n",
       12,
       1},
      {"short names", {"fn", "id"}, "fn(id)\r\nid\rfnid fn", 64 * 1024, 4},
      {"names and an expression",
       {"countSave", "get[A-Z]\\w*"},
       "getX(countSave)\ngetY",
       64 * 1024,
       3},
      {"nothing matches", {"nodeParse", "countSave"}, "nodeParsx\ncountSav", 64 * 1024, 0},
      {"empty text", {"nodeParse", "countSave"}, "", 64 * 1024, 0},
  };
  for (const Case& c : cases) {
    std::vector<provider::ConditionsByCap> conds = {{"referenced", {}}};
    for (const std::string& p : c.patterns) conds[0].Conditions.push_back(Doc(p));
    nodejsLineMatcher m({}, conds);
    std::vector<LM::LineMatch> want;
    std::vector<uint32_t> wantLong;
    uint32_t lineNo = 0;
    for (size_t pos = 0; pos < c.text.size(); ++lineNo) {
      const base::LineSpan span = base::FindLineEnd(c.text, pos);
      const size_t start = pos;
      pos = span.next;
      if (span.next - start >= c.maxLine) {
        wantLong.push_back(lineNo);
        continue;
      }
      std::vector<base_service_client::TextMatch> found;
      m.Find(std::string_view(c.text).substr(start, span.end - start), &found);
      for (const auto& f : found) want.push_back({lineNo, start, span.end - start, f});
    }
    EXPECT_EQ(want.size(), c.wantMatches) << c.name;
    std::vector<LM::LineMatch> got = {{99, 0, 0, {}}};  // kept: FindLines appends
    std::vector<LM::LongLine> longLines;
    m.FindLines(c.text, c.maxLine, &got, &longLines);
    want.insert(want.begin(), {99, 0, 0, {}});
    EXPECT_EQ(got, want) << c.name;
    std::vector<uint32_t> gotLong;
    for (const LM::LongLine& l : longLines) gotLong.push_back(l.line);
    if (want.size() > 1) {
      EXPECT_EQ(gotLong, wantLong) << c.name;
    }
  }
}

TEST(ReferencedConditionDocument, ReadsPatternFilepathsAndPathScope) {
  auto r = ReadReferencedCondition(R"(
referenced:
  pattern: "@acme/widgets#fn"
filepaths: ["src/a.ts src/b.ts", lib]
ruleID: r1
unknownKey: {x: 1}
template:
  tarnwick.io/path-scope:
    filepaths: [src]
    excludedPaths: [src/gen]
  other:
    filepaths: [nope]
)");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value.Referenced.Pattern, "@acme/widgets#fn");
  EXPECT_EQ(r.value.Filepaths, (std::vector<std::string>{"src/a.ts src/b.ts", "lib"}));
  auto [inc, exc] = r.value.GetScopedFilepaths();
  EXPECT_EQ(inc, std::vector<std::string>{"src"});
  EXPECT_EQ(exc, std::vector<std::string>{"src/gen"});

  auto none = ReadReferencedCondition("referenced: {pattern: x}\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.GetScopedFilepaths().first.empty());

  struct Bad {
    std::string doc, want;  // want: part of the error text
  } bad[] = {
      {"referenced: [1, 2", "yaml: "},
      {"referenced: text", "referenced: expected object"},
      {"filepaths: a.ts", "filepaths: expected array"},
      {"referenced: {pattern: {a: 1}}", "referenced.pattern: expected string"},
      {"- a\n- b\n", "expected object"},
      {"referenced: {pattern: x}\ntags: [a]", "tags: expected object"},
      {"referenced: {pattern: x}\ntemplate: {s: {filepaths: {a: 1}}}",
       "template.s.filepaths: expected array"},
  };
  for (const Bad& b : bad) {
    auto got = ReadReferencedCondition(b.doc);
    ASSERT_FALSE(got.ok()) << b.doc;
    EXPECT_THAT(got.err.Message(), HasSubstr(b.want)) << b.doc;
  }
}

// Condition documents come from outside: aliases that expand exponentially and
// deep nesting are refused with a clear error instead of exhausting memory.
TEST(ReferencedConditionDocument, HostileDocumentsFailInBoundedMemory) {
  std::string bomb = "referenced: {pattern: x}\ntags:\n  a0: &a0 [x, x, x, x]\n";
  for (int i = 1; i < 40; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + "]\n";
  }
  std::string deep = "referenced: {pattern: x}\ntags: {t: " + std::string(1500, '[') +
                     std::string(1500, ']') + "}\n";
  for (const std::string& doc : {bomb, deep}) {
    auto got = ReadReferencedCondition(doc);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.err.Message(),
                AnyOf(HasSubstr("too large"), HasSubstr("too deeply"), HasSubstr("yaml: ")));
  }
}

}  // namespace
}  // namespace quillfern

namespace quillfern {
namespace {

// The text search runs on many threads at once with the same documents.
TEST(LineMatcher, ConcurrentCallsAgree) {
  std::vector<provider::ConditionsByCap> conds = {
      {"referenced", {"referenced: {pattern: fn}", "referenced: {pattern: 'get[A-Z]\\w*'}"}}};
  std::string line = "fn(getUser(x)); fn";
  Ranges want = {{0, 2}, {16, 18}, {3, 10}};
  std::vector<std::thread> threads;
  std::vector<Ranges> got(8);
  const nodejsLineMatcher m({}, conds);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) got[t] = Find(m, line);
    });
  }
  for (auto& t : threads) t.join();
  for (const Ranges& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace quillfern
