/*
 * Tests the condition context, the YAML flow text of chain templates, and both path scopes. The
 * scope tests build incidents that carry only a URI and ask either a scope or
 * ChainTemplate::FilterIncidentsByFilePaths which ones go. Together they show the two scopes'
 * different rules: included paths ignore case, excluded ones do not, and an incident without a
 * usable file path is dropped by the first and kept by the second.
 */
#include "engine/conditions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/scopes.h"

namespace engine {
namespace {

using ::testing::ElementsAre;

// The key constant is a string_view while the Template map is keyed by std::string, so it is
// converted once here.
const std::string kScopeKey(PathScopeTemplateKey);

IncidentContext Incident(const std::string& uri) {
  IncidentContext i;
  i.FileURI = uri;
  return i;
}

std::vector<std::string> URIs(const std::vector<IncidentContext>& incidents) {
  std::vector<std::string> out;
  for (const auto& i : incidents) out.push_back(i.FileURI);
  return out;
}

TEST(ConditionContextTest, CopyDropsRuleIDAndKeepsAbsentMapsAbsent) {
  ConditionContext c;
  c.RuleID = "r";
  c.Tags = std::map<std::string, nlohmann::json>{{"t", 1}};
  c.Template = std::map<std::string, ChainTemplate>{{"k", ChainTemplate{{"a.js"}, {}, {}}}};
  ConditionContext copy = c.Copy();
  EXPECT_EQ(copy.RuleID, "");
  EXPECT_EQ(copy.Tags, c.Tags);
  ASSERT_TRUE(copy.Template);
  EXPECT_EQ(copy.Template->at("k").Filepaths, std::vector<std::string>{"a.js"});
  (*copy.Tags)["new"] = 2;
  // The entry added to the copy must not show up in the original, which proves that the two maps
  // are separate.
  EXPECT_EQ(c.Tags->size(), 1u);

  ConditionContext empty = ConditionContext{}.Copy();
  EXPECT_FALSE(empty.Tags);
  EXPECT_FALSE(empty.Template);
}

TEST(ChainTemplateTest, ToMap) {
  auto empty = ChainTemplate{}.ToMap();
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty.at("filepaths"), "[]");
  EXPECT_EQ(empty.at("excludedPaths"), "[]");
  EXPECT_TRUE(empty.at("extras").is_null());

  // The braces follow member order: Filepaths, Extras, ExcludedPaths. The last list holds one
  // empty path, so it must come out as [''] and not as the [] of an empty list.
  ChainTemplate t{{"a", "b c", "it's"}, {{"x", 1}}, {""}};
  auto m = t.ToMap();
  EXPECT_EQ(m.at("filepaths"), "[a, 'b c', 'it''s']");
  EXPECT_EQ(m.at("excludedPaths"), "['']");
  EXPECT_EQ(m.at("extras"), nlohmann::json({{"x", 1}}));
}

TEST(ChainTemplateTest, QuoteYAMLFlowScalar) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"src/a-b_c.js", "src/a-b_c.js"},
      {"a:b", "'a:b'"},
      {"x,y", "'x,y'"},
      {"tab\there", "'tab\there'"},
      {"#c", "'#c'"},
      {"{}", "'{}'"},
      {"a|b", "'a|b'"},
      {"C:\\x", "'C:\\x'"},
      {"~home?", "~home?"},
  };
  // A backslash is not doubled inside single quotes, and ~ and ? do not trigger quoting.
  for (const auto& c : cases) EXPECT_EQ(quoteYAMLFlowScalar(c.in), c.want) << c.in;
}

TEST(ExcludedPathsScopeTest, FilterResponse) {
  struct Case {
    std::string path;
    std::string uri;
    bool removed;
  } cases[] = {
      {"C:\\work\\dist", "file:///C:/work/dist/b.js", true},
      {"C:\\work\\dist", "file:///C:%5Cwork%5Cdist%5Ca.js", true},
      {"C:/work/dist", "file:///C:%5Cwork%5Cdist%5Ca.js", true},
      {"C:\\work\\dist", "file:///c:/work/dist/b.js", false},  // case must match
      {"/w/a.b", "file:///w/aXb/x.js", false},                 // a dot is a dot
      {"/w/a.b", "file:///w/a.b/x.js", true},
      {"/w/./a//b/", "file:///w/a/b/x.js", true},  // the path is cleaned
      {"/w/a.b", "https://host/w/a.b/x.js", false},
      {"/w/a.b", "", false},
      {"/w/a+b(c)", "file:///w/a+b(c)/x.js", true},
  };
  // %5C in a URI decodes to a backslash, which a separator in the path must match as well as a
  // slash. The https and empty URIs give no file path, so nothing is excluded.
  for (const auto& c : cases) {
    auto scope = ExcludedPathsScope({c.path}, base::Logger());
    EXPECT_EQ(scope->FilterResponse(Incident(c.uri)), c.removed) << c.path << " " << c.uri;
  }
  EXPECT_EQ(ExcludedPathsScope({}, base::Logger())->Name(), "ExcludedPathsScope");
}

TEST(ExcludedPathsScopeTest, AddToContext) {
  auto scope = ExcludedPathsScope({"dist/", "/a/../b"}, base::Logger());

  ConditionContext bare;
  // An Error that tests false means success. The context starts without a Template, so the scope
  // has to create the map before it can store its entry.
  ASSERT_FALSE(scope->AddToContext(&bare));
  ASSERT_TRUE(bare.Template);
  EXPECT_THAT(bare.Template->at(kScopeKey).ExcludedPaths, ElementsAre("dist", "/b"));

  ConditionContext withScope;
  withScope.Template = std::map<std::string, ChainTemplate>{
      {kScopeKey, ChainTemplate{{"src"}, {{"e", true}}, {"old"}}},
      {"other", ChainTemplate{{"x"}, {}, {}}}};
  // The scope replaces the excluded list, so "old" disappears, while the file paths and extras
  // under the same key and the whole "other" entry stay.
  ASSERT_FALSE(scope->AddToContext(&withScope));
  const ChainTemplate& t = withScope.Template->at(kScopeKey);
  EXPECT_THAT(t.Filepaths, ElementsAre("src"));
  EXPECT_EQ(t.Extras.at("e"), true);
  EXPECT_THAT(t.ExcludedPaths, ElementsAre("dist", "/b"));
  EXPECT_THAT(withScope.Template->at("other").Filepaths, ElementsAre("x"));
}

TEST(ChainTemplateTest, FilterIncidentsByFilePaths) {
  const std::vector<IncidentContext> incidents = {Incident("file:///c:/work/a.ts"),
                                                  Incident("file:///c:/work/dist/a.ts"),
                                                  Incident("file:///c:/work/b.ts"),
                                                  Incident("https://c:/work/a.ts"),
                                                  Incident(""),
                                                  Incident("file:///C:/WORK/A.TS")};
  struct Case {
    std::string name;
    ChainTemplate t;
    std::vector<std::string> want;
  } cases[] = {
      {"no paths keeps all", {}, URIs(incidents)},
      {"included paths compare ignoring case and separators",
       {{"C:\\Work\\A.ts"}, {}, {}},
       {"file:///c:/work/a.ts", "file:///C:/WORK/A.TS"}},
      {"excluded paths only",
       {{}, {}, {"c:/work/dist"}},
       {"file:///c:/work/a.ts", "file:///c:/work/b.ts", "https://c:/work/a.ts", "",
        "file:///C:/WORK/A.TS"}},
      {"included then excluded",
       {{"c:/work/a.ts", "c:/work/dist/a.ts"}, {}, {"c:\\work\\dist"}},
       {"file:///c:/work/a.ts", "file:///C:/WORK/A.TS"}},
  };
  // In the last case the included list keeps three incidents, a.ts, dist/a.ts and A.TS, and the
  // excluded directory then removes dist/a.ts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URIs(c.t.FilterIncidentsByFilePaths(incidents)), c.want);
  }
}

}  // namespace
}  // namespace engine
