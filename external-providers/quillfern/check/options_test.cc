/*
 * Checks ParseOptions from the outside: lists of words go in, and the tests look at the returned
 * Options or exit status and at the text captured from the two streams. Accepted command lines are
 * checked field by field, while refused ones are table rows that pair the words with a fragment of
 * the expected message. Each parse gets its own pair of captures, so text left by one row cannot
 * satisfy the next.
 */
#include "external-providers/quillfern/check/options.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/file_capture.h"

namespace quillfern::check {
namespace {

// Captures what ParseOptions writes to a stream.
using Capture = test_support::FileCapture;

// Mixes the two-word and the = form in one command line. --lsp-arg=--log-level=4 is split at the
// first =, so the whole of --log-level=4 is the value.
TEST(ParseOptions, AcceptsBothValueForms) {
  Capture out, err;
  ParseOutcome r =
      ParseOptions({"--pattern", "getUser", "--pattern=@acme/widgets#fn", "--format=sarif",
                    "--lsp-arg", "--stdio", "--lsp-arg=--log-level=4", "--include", "src",
                    "--dependency-folder=vendor", "--output", "out.sarif", "--quiet", "my project"},
                   out.get(), err.get());
  // Stops the test before an empty optional is dereferenced below, and shows the usage error that
  // caused it.
  ASSERT_TRUE(r.options) << err.Text();
  const Options& o = *r.options;
  EXPECT_EQ(o.patterns, (std::vector<std::string>{"getUser", "@acme/widgets#fn"}));
  EXPECT_EQ(o.format, Format::kSARIF);
  EXPECT_EQ(o.lspArgs, (std::vector<std::string>{"--stdio", "--log-level=4"}));
  EXPECT_EQ(o.includes, std::vector<std::string>{"src"});
  EXPECT_EQ(o.dependencyFolders, std::vector<std::string>{"vendor"});
  EXPECT_EQ(o.output, "out.sarif");
  EXPECT_TRUE(o.quiet);
  // The project after a repeatable option is not taken as a second value.
  EXPECT_EQ(o.project, "my project");
}

// Leaving the option out is a case of its own: the field must stay unset rather than become the
// lowest severity.
TEST(ParseOptions, FailOnTakesASeverity) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Severity> want;
  } cases[] = {
      {{"--pattern", "a"}, std::nullopt},
      {{"--pattern", "a", "--fail-on", "error"}, Severity::kError},
      {{"--pattern", "a", "--fail-on=warning"}, Severity::kWarning},
      {{"--pattern", "a", "--fail-on", "note"}, Severity::kNote},
  };
  for (const Case& c : cases) {
    Capture out, err;
    ParseOutcome r = ParseOptions(c.args, out.get(), err.get());
    ASSERT_TRUE(r.options) << err.Text();
    EXPECT_EQ(r.options->failOn, c.want) << c.args.back();
  }
}

// --rules without --pattern is enough to get past the nothing-to-look-for check. The parser does
// not open the file, so rules.yaml need not exist.
TEST(ParseOptions, Defaults) {
  Capture out, err;
  ParseOutcome r = ParseOptions({"--rules", "rules.yaml"}, out.get(), err.get());
  ASSERT_TRUE(r.options) << err.Text();
  EXPECT_EQ(r.options->project, ".");
  EXPECT_EQ(r.options->format, Format::kText);
  EXPECT_FALSE(r.options->watch);
  EXPECT_TRUE(r.options->server.empty());
  // Tests the sign rather than -1, since a level below 0 means no provider log.
  EXPECT_LT(r.options->logLevel, 0);
}

// The rows fail at different stages: --frobnicate in the scan for unknown options; xml, loud,
// fatal and the missing or extra word in the CLI11 parse; the empty command line, the blank
// pattern and the token without a server in the checks after it. A lone --pattern makes the scan
// step past the last word, which simply ends its loop.
TEST(ParseOptions, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "nothing to look for"},
      {{"--pattern", "a", "--format", "xml"}, "xml"},
      {{"--pattern", "a", "--frobnicate"}, "frobnicate"},
      {{"--pattern"}, "pattern"},
      {{"--pattern", "  "}, "empty pattern"},
      {{"--pattern", "a", "one", "two"}, "two"},
      {{"--pattern", "a", "--token", "t"}, "--server only"},
      {{"--pattern", "a", "--log-level", "loud"}, "log-level"},
      {{"--pattern", "a", "--fail-on", "fatal"}, "fail-on"},
  };
  for (const Case& c : cases) {
    Capture out, err;
    ParseOutcome r = ParseOptions(c.args, out.get(), err.get());
    EXPECT_FALSE(r.options) << c.message;
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    std::string text = err.Text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // ParseOptions appends the pointer to --help itself, on each of its three error paths.
    EXPECT_NE(text.find("--help"), std::string::npos) << text;
    EXPECT_EQ(out.Text(), "");
  }
}

// The messages people see for the usual slips: exactly what is wrong, and
// nothing that is not.
TEST(ParseOptions, MessagesForPeople) {
  // "->" would show up if the message listed the enumeration's numbers. "shop" must be absent
  // because the scan reports the unknown option before CLI11 can list the words that follow it.
  struct Case {
    std::vector<std::string> args;
    std::string want;     // in the message
    std::string notWant;  // never in the message; may be empty
  } cases[] = {
      {{"--pattern", "a", "--format", "xml", "shop"}, "xml not in {text,json,sarif}", "->"},
      {{"--pattern", "a", "--format", "1", "shop"}, "1 not in {text,json,sarif}", ""},
      {{"--pattern", "a", "--frobnicate", "shop"}, "unknown option --frobnicate\n", "shop"},
      {{"--frobnicate=1", "--pattern", "a", "shop"}, "unknown option --frobnicate\n", "shop"},
      {{"-pattern", "a", "shop"}, "unknown option -pattern (did you mean --pattern?)", "shop"},
      {{"--fail-on", "fatal", "--pattern", "a"}, "fatal not in {error,warning,note}", ""},
  };
  for (const Case& c : cases) {
    Capture out, err;
    ParseOutcome r = ParseOptions(c.args, out.get(), err.get());
    EXPECT_EQ(r.exitStatus, 2);
    std::string text = err.Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Searching for an empty string succeeds at position 0, so an empty notWant would fail the
    // check below.
    if (!c.notWant.empty()) {
      EXPECT_EQ(text.find(c.notWant), std::string::npos) << text;
    }
  }
  // An option's value that looks like an option is the value, not an unknown option.
  Capture out, err;
  // The scan steps over --stdio and -1 as values; looked up as options, -1 would be refused as
  // unknown.
  ParseOutcome r = ParseOptions({"--lsp-arg", "--stdio", "--log-level", "-1", "--pattern", "a",
                                 "--allow-empty", "--format", "json"},
                                out.get(), err.get());
  ASSERT_TRUE(r.options) << err.Text();
  EXPECT_TRUE(r.options->allowEmpty);
  EXPECT_EQ(r.options->format, Format::kJSON);
}

// These flags work without --pattern or --rules because CLI11 throws for them during the parse,
// ahead of the nothing-to-look-for check.
TEST(ParseOptions, HelpAndVersionExitWithZero) {
  for (const char* flag : {"--help", "-h", "--version"}) {
    Capture out, err;
    ParseOutcome r = ParseOptions({flag}, out.get(), err.get());
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exitStatus, 0) << flag;
    EXPECT_NE(out.Text().find("quillfern check"), std::string::npos) << flag;
    EXPECT_EQ(err.Text(), "");
  }
}

}  // namespace
}  // namespace quillfern::check
