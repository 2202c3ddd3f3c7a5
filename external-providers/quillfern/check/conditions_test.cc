/*
 * Feeds small YAML texts and pattern lists to the functions of conditions.h and compares the
 * resulting fields or error messages with expected ones. The name "rules.yaml" given to ParseRules
 * is just a label for messages; a real file is written for CollectConditions alone. Condition
 * documents are loaded as YAML again before they are compared, so their quoting and layout may
 * change without breaking a test.
 */
#include "external-providers/quillfern/check/conditions.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

namespace quillfern::check {
namespace {

TEST(PatternCondition, QuotesThePatternSafely) {
  // Holds texts that would change meaning without quotes: ": " would make a mapping, and " #"
  // would start a comment and cut the pattern short.
  for (const std::string p :
       {"getUser", "@acme/widgets#fn", "a: b", "\"quoted\" # not a comment", "rend(er)?"}) {
    Condition c = PatternCondition(p);
    EXPECT_EQ(c.id, p);
    YAML::Node doc = YAML::Load(c.document);
    // Reading the document back must give the very same text, whatever escapes the emitter chose.
    EXPECT_EQ(doc["referenced"]["pattern"].as<std::string>(), p) << c.document;
  }
}

// The first entry uses each level of the template that the parser checks, and the second is the
// smallest valid entry.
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
  // An ASSERT, because the lines below index r.value and must not run when an entry is missing.
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].id, "old-widgets");
  EXPECT_EQ(r.value[0].pattern, "@acme/widgets#fn");
  YAML::Node doc = YAML::Load(r.value[0].document);
  // Looking up an absent key gives a node that tests false, so this shows that the id was left
  // out.
  EXPECT_FALSE(doc["id"]);
  EXPECT_EQ(doc["referenced"]["pattern"].as<std::string>(), "@acme/widgets#fn");
  EXPECT_EQ(doc["filepaths"][0].as<std::string>(), "src/app.ts");
  EXPECT_EQ(doc["template"]["tarnwick.io/path-scope"]["excludedPaths"][0].as<std::string>(),
            "src/generated");
  EXPECT_EQ(r.value[1].pattern, "getUser");
}

// The three entries cover help as a mapping, help as a plain text, and no report fields at all.
TEST(ParseRules, ReportFieldsAreKeptOutOfTheConditionDocument) {
  auto r = ParseRules("rules.yaml", R"(
- id: full
  referenced: {pattern: formatPrice}
  message: formatPrice is deprecated
  severity: error
  description: The money package replaced formatPrice with format.
  help:
    text: Call format(cents) instead.
    uri: https://example.com/money#format
- id: help-text-only
  referenced: {pattern: a}
  help: Remove it.
- id: bare
  referenced: {pattern: b}
)");
  ASSERT_TRUE(r.ok()) << r.err.Message();
  ASSERT_EQ(r.value.size(), 3u);
  const Condition& full = r.value[0];
  EXPECT_EQ(full.message, "formatPrice is deprecated");
  // severity is optional; an unset one compares unequal to kError, so this also checks that it was
  // set.
  EXPECT_EQ(full.severity, Severity::kError);
  EXPECT_EQ(full.description, "The money package replaced formatPrice with format.");
  EXPECT_EQ(full.helpText, "Call format(cents) instead.");
  EXPECT_EQ(full.helpURI, "https://example.com/money#format");
  YAML::Node doc = YAML::Load(full.document);
  // Lists the report fields that ReadEntry must keep out of the document. A new report field
  // belongs here too.
  for (const char* key : {"message", "severity", "description", "help"}) {
    EXPECT_FALSE(doc[key]) << key << " leaked into\n" << full.document;
  }
  EXPECT_EQ(r.value[1].helpText, "Remove it.");
  EXPECT_EQ(r.value[1].helpURI, "");
  // Without a severity an incident is reported as a warning.
  EXPECT_FALSE(r.value[2].severity);
  // The default comes from Level(), while the field itself stays unset, so the two are checked
  // apart.
  EXPECT_EQ(r.value[2].Level(), Severity::kWarning);
}

TEST(ParseRules, EmptyFileHasNoConditions) {
  // A text with nothing but a comment loads as a null node, which is a different path from an
  // empty list.
  auto r = ParseRules("rules.yaml", "# nothing yet\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
}

TEST(ParseRules, ErrorsNameFileLineEntryAndField) {
  struct Case {
    std::string text;
    // Just a part of the message, so a row may leave out the file and line when they are not its
    // point.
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
      {"- id: a\n  referenced: {pattern: x}\n  severity: fatal\n",
       "rules.yaml:3: entry 1 (id \"a\"): field \"severity\": must be error, warning or note"},
      {"- id: a\n  referenced: {pattern: x}\n  message: [a, b]\n",
       "rules.yaml:3: entry 1 (id \"a\"): field \"message\": must be a non-empty text"},
      {"- id: a\n  referenced: {pattern: x}\n  description: ''\n",
       "field \"description\": must be a non-empty text"},
      {"- id: a\n  referenced: {pattern: x}\n  help: [x]\n",
       "field \"help\": must be a text or a mapping"},
      {"- id: a\n  referenced: {pattern: x}\n  help:\n    uri: docs/money.html\n",
       "rules.yaml:4: entry 1 (id \"a\"): field \"help.uri\": must be an absolute URI"},
      {"- id: a\n  referenced: {pattern: x}\n  help: {link: https://x}\n",
       "field \"help.link\": unknown field (expected text or uri)"},
      {"- id: a\n  referenced: {pattern: x}\n  help: {}\n",
       "field \"help\": must have a text or a uri"},
      {"- id: a\n  referenced: {pattern: x}\n- id: b\n  referenced:\n    pattern: \"get(User\"\n",
       "rules.yaml:5: entry 2 (id \"b\"): field \"referenced.pattern\": not a valid regular "
       "expression: "},
      {"- id: a\n  referenced: {pattern: \"@acme/w#[a-\"}\n",
       "field \"referenced.pattern\": not a valid regular expression"},
      {"- id: a\n  referenced: {pattern: \"@acme/widgets#\"}\n",
       "rules.yaml:2: entry 1 (id \"a\"): field \"referenced.pattern\": no symbol name after "
       "\"#\""},
  };
  for (const Case& c : cases) {
    auto r = ParseRules("rules.yaml", c.text);
    // Ends the test at the first text that is wrongly accepted, since there is no message to
    // compare then. A wrong message, checked below, lets the other rows run.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos)
        << "got: " << r.err.Message() << "\nwant: " << c.want;
  }
}

// Mixes plain names, which pass without being compiled, with expressions such as
// "get(User|Account)", which have to compile in both forms.
TEST(CheckPattern, AcceptsNamesAndExpressionsThatCompile) {
  for (const std::string p :
       {"getUser", "@acme/widgets#fn", "get(User|Account)", "^render.*$", "lodash/fp#map", "a.b"}) {
    // An Error tests true when there is a failure. The second call is made just when the
    // expectation fails, to print the reason.
    EXPECT_FALSE(CheckPattern(p)) << p << ": " << CheckPattern(p).Message();
  }
}

// A lone "/" is not enough: "money/" and "/money" lack text on one side and still give the
// warning, while "node_modules/money" has both sides and gives none.
TEST(IgnoredQualifierWarning, OnlyForAPackagePartTheProviderDropsAltogether) {
  struct Case {
    std::string pattern;
    std::string want;  // a part of the warning; empty: no warning
  } cases[] = {
      {"money#formatPrice",
       "pattern \"money#formatPrice\": the package part \"money\" is ignored (it needs text on "
       "both sides of a \"/\"), so every formatPrice is reported; write @scope/name#formatPrice "
       "for a scoped package or node_modules/money#formatPrice for an unscoped one"},
      {"money/#formatPrice", "the package part \"money/\" is ignored"},
      {"/money#formatPrice", "the package part \"/money\" is ignored"},
      {"@shopkit/money#formatPrice", ""},
      {"node_modules/money#formatPrice", ""},
      {"formatPrice", ""},
      {"#formatPrice", ""},  // no package part to ignore
      {"money#", ""},        // refused by CheckPattern instead
  };
  for (const Case& c : cases) {
    std::string got = IgnoredQualifierWarning(c.pattern);
    // An empty want needs its own check, because searching for an empty text succeeds in any
    // string and would hide an unexpected warning.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.pattern;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.pattern << ": " << got;
    }
  }
}

TEST(CollectConditions, PatternsFirstRepeatsOnceAndIDsUnique) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from sharing one file.
  fs::path file = fs::temp_directory_path() / ("qf-rules-" + std::to_string(getpid()) + ".yaml");
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before CollectConditions reads it.
  std::ofstream(file) << "- id: users\n  referenced: {pattern: getUser}\n";
  auto r = CollectConditions({"fn", "fn", "render"}, file.string());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Two conditions from the patterns, as the second "fn" is dropped, plus one from the file.
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].id, "fn");
  EXPECT_EQ(r.value[1].id, "render");
  EXPECT_EQ(r.value[2].id, "users");

  // The clash is about ids and not patterns: the file's entry looks for getUser but has the id
  // "users", the same as this --pattern word.
  auto clash = CollectConditions({"users"}, file.string());
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.err.Message().find("\"users\""), std::string::npos);

  auto badRegex = CollectConditions({"fn", "get(User"}, file.string());
  ASSERT_FALSE(badRegex.ok());
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the
  // message begins with the flag and the faulty pattern.
  EXPECT_EQ(badRegex.err.Message().rfind("--pattern get(User: not a valid regular expression", 0),
            0u)
      << badRegex.err.Message();

  // No patterns are given, so the failure to read the file is the one possible error.
  auto missing = CollectConditions({}, (file.string() + ".none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err.Message().find("cannot be read"), std::string::npos);
  fs::remove(file);
}

}  // namespace
}  // namespace quillfern::check
