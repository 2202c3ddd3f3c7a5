#include "external-providers/quillfern/check/conditions.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

namespace quillfern::check {
namespace {

TEST(PatternCondition, QuotesThePatternSafely) {
  for (const std::string p :
       {"getUser", "@acme/widgets#fn", "a: b", "\"quoted\" # not a comment", "rend(er)?"}) {
    Condition c = PatternCondition(p);
    EXPECT_EQ(c.id, p);
    YAML::Node doc = YAML::Load(c.document);
    EXPECT_EQ(doc["referenced"]["pattern"].as<std::string>(), p) << c.document;
  }
}

TEST(ParseRules, KeepsTheConditionDocumentWithoutTheID) {
  auto r = ParseRules("rules.yaml", R"(
- id: old-widgets
  referenced:
    pattern: "@acme/widgets#fn"
  filepaths: ["src/app.ts"]
  template:
    tarnwick.io/path-scope:
      filepaths: [src]
      excludedPaths: [src/generated]
- id: users
  referenced: {pattern: getUser}
)");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].id, "old-widgets");
  EXPECT_EQ(r.value[0].pattern, "@acme/widgets#fn");
  YAML::Node doc = YAML::Load(r.value[0].document);
  EXPECT_FALSE(doc["id"]);
  EXPECT_EQ(doc["referenced"]["pattern"].as<std::string>(), "@acme/widgets#fn");
  EXPECT_EQ(doc["filepaths"][0].as<std::string>(), "src/app.ts");
  EXPECT_EQ(doc["template"]["tarnwick.io/path-scope"]["excludedPaths"][0].as<std::string>(),
            "src/generated");
  EXPECT_EQ(r.value[1].pattern, "getUser");
}

TEST(ParseRules, EmptyFileHasNoConditions) {
  auto r = ParseRules("rules.yaml", "# nothing yet\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
}

TEST(ParseRules, ErrorsNameFileLineEntryAndField) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"id: a\n", "rules.yaml:1: expected a list of conditions"},
      {"- [1, 2]\n", "rules.yaml:1: entry 1: expected a mapping"},
      {"- referenced: {pattern: a}\n", "rules.yaml:1: entry 1: field \"id\": missing"},
      {"- id: ''\n  referenced: {pattern: a}\n", "entry 1: field \"id\": must be a non-empty text"},
      {"- id: a\n  referenced: {pattern: x}\n- id: b\n",
       "rules.yaml:3: entry 2 (id \"b\"): "
       "field \"referenced.pattern\": missing"},
      {"- id: a\n  referenced: {pattern: x}\n- id: b\n  referenced:\n    pattern: [x]\n",
       "rules.yaml:5: entry 2 (id \"b\"): field \"referenced.pattern\": must be a non-empty text"},
      {"- id: a\n  referenced: {patern: x}\n",
       "entry 1 (id \"a\"): field \"referenced.patern\": unknown field"},
      {"- id: a\n  referenced: {pattern: x}\n  filepath: [a.ts]\n",
       "rules.yaml:3: entry 1 (id \"a\"): field \"filepath\": unknown field"},
      {"- id: a\n  referenced: {pattern: x}\n  filepaths: a.ts\n",
       "field \"filepaths\": must be a list of texts"},
      {"- id: a\n  referenced: {pattern: x}\n  filepaths: [a.ts, {b: c}]\n",
       "field \"filepaths[1]\": must be a text"},
      {"- id: a\n  referenced: {pattern: x}\n  template:\n    scope: [x]\n",
       "field \"template.scope\": must be a mapping"},
      {"- id: a\n  referenced: {pattern: x}\n  template:\n    s: {filepaths: x}\n",
       "field \"template.s.filepaths\": must be a list of texts"},
      {"- id: a\n  referenced: {pattern: x}\n- id: a\n  referenced: {pattern: y}\n",
       "rules.yaml:3: entry 2 (id \"a\"): field \"id\": repeats the id of entry 1"},
      {"- id: a\n  referenced: {pattern: [x\n", "rules.yaml:3: not valid YAML"},
  };
  for (const Case& c : cases) {
    auto r = ParseRules("rules.yaml", c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos)
        << "got: " << r.err.Message() << "\nwant: " << c.want;
  }
}

TEST(CollectConditions, PatternsFirstRepeatsOnceAndIDsUnique) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("qf-rules-" + std::to_string(getpid()) + ".yaml");
  std::ofstream(file) << "- id: users\n  referenced: {pattern: getUser}\n";
  auto r = CollectConditions({"fn", "fn", "render"}, file.string());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].id, "fn");
  EXPECT_EQ(r.value[1].id, "render");
  EXPECT_EQ(r.value[2].id, "users");

  auto clash = CollectConditions({"users"}, file.string());
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.err.Message().find("\"users\""), std::string::npos);

  auto missing = CollectConditions({}, (file.string() + ".none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err.Message().find("cannot be read"), std::string::npos);
  fs::remove(file);
}

}  // namespace
}  // namespace quillfern::check
