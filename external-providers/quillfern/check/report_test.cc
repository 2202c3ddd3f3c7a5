#include "external-providers/quillfern/check/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/uri.h"
#include "test_support/file_capture.h"

namespace quillfern::check {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

provider::IncidentContext At(const std::string& uri, int line, int start, int end) {
  provider::IncidentContext i;
  i.FileURI = uri;
  i.LineNumber = line;
  // The explicit double conversions are needed because braces reject a narrowing conversion from a
  // non-constant int.
  i.CodeLocation = provider::Location{{double(line), double(start)}, {double(line), double(end)}};
  i.Variables["file"] = uri;
  return i;
}

// A project whose one file lives in a directory with a space and has a tab
// before a use.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    root_ = (fs::temp_directory_path() / ("qf-report-" + std::to_string(getpid()))).string();
    fs::create_directories(root_ + "/src/shared utils");
    std::ofstream(root_ + "/src/shared utils/a.ts")
        << "import { getUser } from \"./u\";\r\n\tconst x = getUser(1);\n";
    uri_ = base::PathToFileURI(root_ + "/src/shared utils/a.ts");
    result_.projectRoot = root_;
    // "fn" gets no incidents, so the reports also have to show a condition with a count of zero.
    result_.conditions = {PatternCondition("getUser"), PatternCondition("fn")};
    provider::ProviderEvaluateResponse resp;
    resp.Matched = true;
    resp.Incidents = {At(uri_, 2, 11, 18), At(uri_, 1, 9, 16)};
    result_.incidents = MakeIncidents(root_, "getUser", resp, lines_);
    std::sort(result_.incidents.begin(), result_.incidents.end());
    result_.filesAnalysed = 3;
    result_.seconds = 1.25;
  }
  // Also removes the extra files that single tests write under root_.
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, uri_;
  // Passed to each MakeIncidents call, also by tests that add a file after SetUp, and those new
  // files must still be found through it.
  SourceLines lines_;
  CheckResult result_;
};

TEST_F(ReportTest, IncidentsCarryRelativePathLineAndMatchedText) {
  ASSERT_EQ(result_.incidents.size(), 2u);
  const Incident& first = result_.incidents[0];
  EXPECT_EQ(first.path, "src/shared utils/a.ts");
  EXPECT_EQ(first.uri, uri_);
  EXPECT_EQ(first.line, 1);
  EXPECT_EQ(first.text, "getUser");
  EXPECT_EQ(first.sourceLine, "import { getUser } from \"./u\";");  // no carriage return
  EXPECT_EQ(result_.incidents[1].text, "getUser");
  EXPECT_EQ(result_.incidents[1].sourceLine, "\tconst x = getUser(1);");
}

TEST_F(ReportTest, RangesBeyondTheLineAreClamped) {
  provider::ProviderEvaluateResponse resp;
  resp.Incidents = {At(uri_, 2, 18, 400), At(uri_, 9, 0, 3)};
  std::vector<Incident> got = MakeIncidents(root_, "x", resp, lines_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "(1);");
  EXPECT_EQ(got[1].sourceLine, "");
  EXPECT_EQ(got[1].text, "");
}

// Lines are counted as the incidents count them: a lone "\r" ends one.
TEST_F(ReportTest, ALoneCarriageReturnEndsALine) {
  std::ofstream(root_ + "/b.ts") << "// old Mac file\rconst x = getUser();\r";
  provider::ProviderEvaluateResponse resp;
  resp.Incidents = {At(base::PathToFileURI(root_ + "/b.ts"), 2, 10, 17)};
  std::vector<Incident> got = MakeIncidents(root_, "getUser", resp, lines_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sourceLine, "const x = getUser();");
  EXPECT_EQ(got[0].text, "getUser");
}

TEST_F(ReportTest, TextShowsEachUseUnderItsLineAndASummary) {
  test_support::FileCapture f;
  WriteText(f.get(), result_, TextStyle{false});
  // Columns are the byte offsets plus one here, 9 to 10 and 11 to 12. The marker row repeats the
  // source line's tab before its ten spaces, so the carets line up whatever width the terminal
  // gives a tab. The 1.25 seconds are expected as 1.2, not 1.3.
  EXPECT_EQ(f.Text(),
            "src/shared utils/a.ts:1:10  getUser\n"
            "   1 | import { getUser } from \"./u\";\n"
            "     |          ^^^^^^^\n"
            "\n"
            "src/shared utils/a.ts:2:12  getUser\n"
            "   2 | \tconst x = getUser(1);\n"
            "     | \t          ^^^^^^^\n"
            "\n"
            "2 incidents (getUser: 2, fn: 0); 3 files analysed in 1.2 s\n");

  test_support::FileCapture colour;
  WriteText(colour.get(), result_, TextStyle{true});
  std::string coloured = colour.Text();
  // The match is wrapped in the terminal codes for bold red and reset, with nothing between the
  // codes and the name.
  EXPECT_NE(coloured.find("\033[1;31mgetUser\033[0m"), std::string::npos) << coloured;
}

// Conditions keep the order of result_.conditions, and one without incidents is still listed with
// a count of 0.
TEST_F(ReportTest, JSONHasConditionsAndEveryIncident) {
  json doc = json::parse(JSONDocument(result_, false));
  EXPECT_EQ(doc["project"], root_);
  ASSERT_EQ(doc["conditions"].size(), 2u);
  EXPECT_EQ(doc["conditions"][0]["id"], "getUser");
  EXPECT_EQ(doc["conditions"][0]["incidents"], 2);
  EXPECT_EQ(doc["conditions"][1]["incidents"], 0);
  ASSERT_EQ(doc["incidents"].size(), 2u);
  // The whole object is compared, so an added or missing member fails the test. The one-based
  // column 12 and endColumn 19 stand beside the zero-based byte offsets 11 and 18, and a condition
  // without a severity yields "warning".
  EXPECT_EQ(doc["incidents"][1], (json{{"conditionId", "getUser"},
                                       {"uri", uri_},
                                       {"path", "src/shared utils/a.ts"},
                                       {"line", 2},
                                       {"column", 12},
                                       {"endColumn", 19},
                                       {"startCharacter", 11},
                                       {"endCharacter", 18},
                                       {"text", "getUser"},
                                       {"severity", "warning"}}));
  EXPECT_EQ(doc["filesAnalysed"], 3);
  // With true as the second argument the document has to fit on a single line.
  EXPECT_EQ(JSONDocument(result_, true).find('\n'), std::string::npos);
}

TEST_F(ReportTest, SARIFIsAVersion210LogWithRulesAndRelativeLocations) {
  json log = json::parse(SARIFDocument(result_));
  EXPECT_EQ(log["version"], "2.1.0");
  EXPECT_TRUE(log["$schema"].get<std::string>().find("sarif-2.1.0") != std::string::npos);
  ASSERT_EQ(log["runs"].size(), 1u);
  const json& run = log["runs"][0];
  EXPECT_EQ(run["tool"]["driver"]["name"], "quillfern");
  EXPECT_FALSE(run["tool"]["driver"]["version"].get<std::string>().empty());
  ASSERT_EQ(run["tool"]["driver"]["rules"].size(), 2u);
  EXPECT_EQ(run["tool"]["driver"]["rules"][1]["id"], "fn");
  // The trailing slash matters: when a relative URI is resolved against a base without one, the
  // base's last segment is replaced, and the project directory would be lost.
  EXPECT_EQ(run["originalUriBaseIds"]["PROJECTROOT"]["uri"], base::PathToFileURI(root_) + "/");
  ASSERT_EQ(run["results"].size(), 2u);
  const json& r = run["results"][1];
  EXPECT_EQ(r["ruleId"], "getUser");
  // An index into the driver's rules array, so the rules must stay in the order of the conditions:
  // getUser is 0 and fn is 1.
  EXPECT_EQ(r["ruleIndex"], 0);
  EXPECT_FALSE(r["message"]["text"].get<std::string>().empty());
  // The location is a URI relative to PROJECTROOT, so the space is written as %20 here, unlike the
  // plain path in the text and JSON reports.
  const json& loc = r["locations"][0]["physicalLocation"];
  EXPECT_EQ(loc["artifactLocation"],
            (json{{"uri", "src/shared%20utils/a.ts"}, {"uriBaseId", "PROJECTROOT"}}));
  EXPECT_EQ(loc["region"]["startLine"], 2);
  EXPECT_EQ(loc["region"]["startColumn"], 12);
  EXPECT_EQ(loc["region"]["endColumn"], 19);
}

// A use after CJK text, an emoji and an accented letter: bytes for the engine
// and in the JSON report, UTF-16 columns where people's tools read them, and
// the marker under the use as a terminal draws the line.
TEST_F(ReportTest, ColumnsOnALineWithNonASCIIText) {
  // getUser at bytes 26-33; 19 UTF-16 units and 21 terminal cells before it.
  const std::string text =
      "const t = \"\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\xC3\xA9\"; getUser();";
  std::ofstream(root_ + "/src/i18n.ts") << text << "\n";
  provider::ProviderEvaluateResponse resp;
  // The opening of the line takes 11 bytes, the non-ASCII characters 3 + 3 + 4 + 2 = 12, and the
  // closing quote, semicolon and space 3, which puts getUser at byte 26.
  resp.Incidents = {At(base::PathToFileURI(root_ + "/src/i18n.ts"), 1, 26, 33)};
  // Copying result_ keeps its conditions and file count; only the incidents are replaced, so the
  // summary has to use the singular "1 incident".
  CheckResult r = result_;
  r.incidents = MakeIncidents(root_, "getUser", resp, lines_);
  ASSERT_EQ(r.incidents.size(), 1u);
  EXPECT_EQ(r.incidents[0].text, "getUser");

  test_support::FileCapture f;
  WriteText(f.get(), r, TextStyle{false});
  // The marker is indented by terminal cells: 11 for the opening, 2 for each CJK character and the
  // emoji, 1 for the accented letter and 3 more make 21. The column in the heading counts UTF-16
  // units instead, hence 20.
  EXPECT_EQ(f.Text(),
            "src/i18n.ts:1:20  getUser\n"
            "   1 | " +
                text +
                "\n"
                "     | " +
                std::string(21, ' ') +
                "^^^^^^^\n"
                "\n"
                "1 incident (getUser: 1, fn: 0); 3 files analysed in 1.2 s\n");

  json doc = json::parse(JSONDocument(r, false));
  EXPECT_TRUE(doc["units"].contains("column"));
  EXPECT_TRUE(doc["units"].contains("startCharacter"));
  const json& i = doc["incidents"][0];
  // In UTF-16 the emoji takes two units and the other three non-ASCII characters one each, so 11 +
  // 5 + 3 = 19 units come before the use and the one-based column is 20. The seven letters bring
  // endColumn to 27.
  EXPECT_EQ(i["column"], 20);
  EXPECT_EQ(i["endColumn"], 27);
  EXPECT_EQ(i["startCharacter"], 26);
  EXPECT_EQ(i["endCharacter"], 33);

  json log = json::parse(SARIFDocument(r));
  // SARIF leaves the column unit to the log, so it must be declared for the numbers below to be
  // read correctly.
  EXPECT_EQ(log["runs"][0]["columnKind"], "utf16CodeUnits");
  const json& region = log["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["region"];
  EXPECT_EQ(region["startColumn"], 20);
  EXPECT_EQ(region["endColumn"], 27);
}

// The region's snippet is the matched text alone; the full line, tab included, belongs to
// contextRegion.
TEST_F(ReportTest, SARIFRegionHoldsTheMatchAndTheLineIsContext) {
  json log = json::parse(SARIFDocument(result_));
  const json& loc = log["runs"][0]["results"][1]["locations"][0]["physicalLocation"];
  EXPECT_EQ(loc["region"]["snippet"]["text"], "getUser");
  EXPECT_EQ(loc["contextRegion"]["startLine"], 2);
  EXPECT_EQ(loc["contextRegion"]["snippet"]["text"], "\tconst x = getUser(1);");
}

TEST_F(ReportTest, SARIFRunNamesTheToolInvocationAndCategory) {
  // Set before the document is made; the last two arguments hold a space and a quote, which the
  // command line has to escape.
  result_.arguments = {"quillfern", "check", "--rules", "my rules.yaml", "it's"};
  result_.automationID = "quillfern-check/my rules/";
  // Copies the run out of the parsed document, which is a temporary; a reference would dangle
  // after this statement.
  json run = json::parse(SARIFDocument(result_))["runs"][0];
  // A page on the machine that wrote the log is no use where it is read: a
  // web page when the build names one, else nothing.
  if (run["tool"]["driver"].contains("informationUri")) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run["tool"]["driver"]["informationUri"].get<std::string>().rfind("https://", 0), 0u)
        << run["tool"]["driver"];
  }
  // Searches the serialized tool object, which covers its nested members as well.
  EXPECT_EQ(run["tool"].dump().find("file:"), std::string::npos) << run["tool"];
  ASSERT_EQ(run["invocations"].size(), 1u);
  EXPECT_EQ(run["invocations"][0]["executionSuccessful"], true);
  // The command line is quoted for a shell: a plain word stays bare, a space calls for single
  // quotes, and a quote inside them is written as '\'' (close, escaped quote, reopen). The
  // arguments array below holds the raw values and leaves out the program name.
  EXPECT_EQ(run["invocations"][0]["commandLine"],
            "quillfern check --rules 'my rules.yaml' 'it'\\''s'");
  EXPECT_EQ(run["invocations"][0]["arguments"],
            (json{"check", "--rules", "my rules.yaml", "it's"}));
  EXPECT_EQ(run["automationDetails"]["id"], "quillfern-check/my rules/");
}

// A rule with its own texts and severity, and one without any.
class MetadataTest : public ReportTest {
 protected:
  void SetUp() override {
    // Must run first, since it assigns result_.conditions; texts set earlier would be overwritten.
    // Only condition 0 is changed, so fn remains the rule without texts.
    ReportTest::SetUp();
    Condition& c = result_.conditions[0];
    c.message = "getUser is going away";
    c.severity = Severity::kError;
    c.description = "The user service replaced getUser.";
    c.helpText = "Call users.fetch instead.";
    c.helpURI = "https://example.com/users";
  }
};

// The heading ends in "severity: message" when both are set. With the severity unset the message
// stands alone, and no default level is printed.
TEST_F(MetadataTest, TextShowsSeverityAndMessage) {
  test_support::FileCapture f;
  WriteText(f.get(), result_, TextStyle{false});
  std::string text = f.Text();
  EXPECT_NE(text.find("src/shared utils/a.ts:1:10  getUser  error: getUser is going away\n"
                      "   1 | import"),
            std::string::npos)
      << text;

  // Either part alone.
  result_.conditions[0].severity.reset();
  // A second capture, so the search below sees only the output written after the severity was
  // reset.
  test_support::FileCapture g;
  WriteText(g.get(), result_, TextStyle{false});
  text = g.Text();
  EXPECT_NE(text.find("a.ts:1:10  getUser  getUser is going away\n"), std::string::npos) << text;
}

TEST_F(MetadataTest, JSONCarriesTheRuleTexts) {
  json doc = json::parse(JSONDocument(result_, false));
  const json& c = doc["conditions"][0];
  EXPECT_EQ(c["message"], "getUser is going away");
  EXPECT_EQ(c["severity"], "error");
  EXPECT_EQ(c["description"], "The user service replaced getUser.");
  EXPECT_EQ(c["help"],
            (json{{"text", "Call users.fetch instead."}, {"uri", "https://example.com/users"}}));
  EXPECT_EQ(doc["conditions"][1]["severity"], "warning");
  // Uses contains because a text that was not set must be left out, not written as null; indexing
  // a non-const json would insert the key.
  EXPECT_FALSE(doc["conditions"][1].contains("message"));
  // Each incident repeats the severity and message of its condition, so it can be read without
  // looking the condition up.
  EXPECT_EQ(doc["incidents"][0]["severity"], "error");
  EXPECT_EQ(doc["incidents"][0]["message"], "getUser is going away");
}

TEST_F(MetadataTest, SARIFRulesAndResultsCarryLevelsAndTexts) {
  json run = json::parse(SARIFDocument(result_))["runs"][0];
  const json& rule = run["tool"]["driver"]["rules"][0];
  // The message serves twice, as the rule's short description and as the text of its results,
  // while description and helpText go to the rule only.
  EXPECT_EQ(rule["shortDescription"]["text"], "getUser is going away");
  EXPECT_EQ(rule["fullDescription"]["text"], "The user service replaced getUser.");
  EXPECT_EQ(rule["help"]["text"], "Call users.fetch instead.");
  EXPECT_EQ(rule["helpUri"], "https://example.com/users");
  EXPECT_EQ(rule["defaultConfiguration"]["level"], "error");
  EXPECT_EQ(run["results"][0]["level"], "error");
  EXPECT_EQ(run["results"][0]["message"]["text"], "getUser is going away");

  // A rule without texts still has every description code scanning asks for.
  const json& bare = run["tool"]["driver"]["rules"][1];
  for (const char* key : {"shortDescription", "fullDescription", "help"}) {
    EXPECT_FALSE(bare[key]["text"].get<std::string>().empty()) << key;
  }
  // Unlike the three texts above, a help link has no substitute and is omitted.
  EXPECT_FALSE(bare.contains("helpUri"));
  EXPECT_EQ(bare["defaultConfiguration"]["level"], "warning");
}

// Severities rank note, warning, error. An unset level counts as a warning: it passes a kWarning
// threshold but not a kError one.
TEST_F(MetadataTest, FailOnCountsOnlyIncidentsAtLeastThatSevere) {
  struct Case {
    std::optional<Severity> level;  // of the one condition with incidents
    Severity failOn;
    bool want;
  } cases[] = {
      {Severity::kError, Severity::kError, true},   {Severity::kWarning, Severity::kError, false},
      {std::nullopt, Severity::kError, false},      {std::nullopt, Severity::kWarning, true},
      {Severity::kNote, Severity::kWarning, false}, {Severity::kNote, Severity::kNote, true},
  };
  for (const Case& c : cases) {
    result_.conditions[0].severity = c.level;
    EXPECT_EQ(result_.AnyAtLeast(c.failOn), c.want)
        << (c.level ? SeverityName(*c.level) : "unset") << " vs " << SeverityName(c.failOn);
  }
  // With no incidents even the lowest threshold is not met, although the conditions are still
  // there.
  result_.incidents.clear();
  EXPECT_FALSE(result_.AnyAtLeast(Severity::kNote));
}

TEST_F(ReportTest, ChangesListAddedAndRemoved) {
  CheckResult now = result_;
  // Copied by value because the erase below shifts the elements. Only the line number changes, and
  // that alone has to make it a different incident.
  Incident added = now.incidents[1];
  added.line = 3;
  now.incidents.erase(now.incidents.begin());
  now.incidents.push_back(added);
  std::vector<Incident> plus = Missing(now.incidents, result_.incidents);
  std::vector<Incident> minus = Missing(result_.incidents, now.incidents);
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].line, 3);
  ASSERT_EQ(minus.size(), 1u);
  EXPECT_EQ(minus[0].line, 1);

  test_support::FileCapture f;
  // now supplies the total in the closing line, 2 incidents, which cannot be worked out from the
  // two lists.
  WriteTextChanges(f.get(), plus, minus, now, TextStyle{false});
  std::string text = f.Text();
  EXPECT_NE(text.find("+ src/shared utils/a.ts:3:12  getUser\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- src/shared utils/a.ts:1:10  getUser\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 added, 1 removed; now 2 incidents"), std::string::npos) << text;

  json j = json::parse(JSONChanges(plus, minus, now));
  EXPECT_EQ(j["added"].size(), 1u);
  EXPECT_EQ(j["removed"][0]["line"], 1);
  EXPECT_EQ(j["incidents"], 2);
}

}  // namespace
}  // namespace quillfern::check
