/*
 * Checks the text of log records, the severity filter, and how derived loggers combine names,
 * pairs and verbosity. Filter tests log through a Logger into an in-memory sink and look at what
 * arrived; format tests call the static functions of TextSink directly. The style test opens a
 * real pipe and a pseudo terminal, since the choice depends on what the stream is connected to.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

namespace base {
namespace {

struct Captured {
  uint32_t severity;
  std::string line;
};

// Keeps each record as a line formatted with the fixed time "T", so tests can compare it whole. It
// does no filtering: Logger checks Threshold() before calling Write, so a missing line means the
// Logger held the record back. Nothing locks the vector, so log to it from one thread.
class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(uint32_t threshold) : threshold_(threshold) {}
  uint32_t Threshold() const override { return threshold_; }
  void Write(uint32_t severity, std::string_view msg, std::vector<LogField> fields) override {
    lines.push_back({severity, TextSink::Format("T", severity, msg, std::move(fields))});
  }
  std::vector<Captured> lines;

 private:
  uint32_t threshold_;
};

// The fields go in unsorted and come out as alpha, empty, logger, quote, zeta. The colons put the
// time in quotes, while the empty value stays bare after its "=".
TEST(LoggerTest, LineFormatSortsAndQuotes) {
  std::string line = TextSink::Format("2026-12-15T02:46:44+01:00", 4, "hello world",
                                      {{"zeta", "plain-value_1.2/x@y^z+w"},
                                       {"alpha", "has space"},
                                       {"empty", ""},
                                       {"quote", "say \"hi\"\n"},
                                       {"logger", "quillfern.channel-reporter"}});
  EXPECT_EQ(line,
            "time=\"2026-12-15T02:46:44+01:00\" level=info msg=\"hello world\" alpha=\"has space\" "
            "empty= logger=quillfern.channel-reporter quote=\"say \\\"hi\\\"\\n\" "
            "zeta=plain-value_1.2/x@y^z+w\n");
}

TEST(LoggerTest, SeverityNames) {
  const char* expected[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t s = 0; s < 7; ++s) EXPECT_EQ(SeverityName(s), expected[s]);
  EXPECT_EQ(SeverityName(7), "unknown");
}

TEST(LoggerTest, VerbosityThresholdNamesAndValues) {
  // Threshold 5 admits info records up to verbosity 1, as 4 + 1 = 5.
  auto sink = std::make_shared<CaptureSink>(5);
  Logger root = Logger(sink).WithName("quillfern");
  Logger client = root.WithValues("client", 42).WithName("child");
  client.Info("visible", "n", 1.5);
  client.V(1).Info("debug");
  client.V(2).Info("hidden");
  // Levels add up: 4 + 1 + 1 = 6, above the threshold.
  client.V(1).V(1).Info("hidden too");
  // An info record here would have severity 13, but errors go out as 2 and ignore the verbosity.
  client.V(9).Error(Error::New("bad thing"), "failed", "path", "/a b");
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0].line,
            "time=T level=info msg=visible client=42 logger=quillfern.child n=1.5\n");
  EXPECT_EQ(sink->lines[1].severity, 5u);
  EXPECT_EQ(sink->lines[2].line,
            "time=T level=error msg=failed client=42 error=\"bad thing\" logger=quillfern.child "
            "path=\"/a b\"\n");
}

TEST(LoggerTest, WarningIsSeverityThreeWhateverTheVerbosity) {
  auto sink = std::make_shared<CaptureSink>(3);
  Logger log = Logger(sink).WithName("quillfern").WithValues("client", 7);
  // The severity stays 3, although an info record of this logger would have 4 + 11 = 15.
  log.V(Verbosity::kSymbolDetail).Warning("careful", "address", "0.0.0.0:1");
  log.Info("not at threshold 3");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].severity, 3u);
  EXPECT_EQ(sink->lines[0].line,
            "time=T level=warning msg=careful address=\"0.0.0.0:1\" client=7 logger=quillfern\n");

  auto quiet = std::make_shared<CaptureSink>(2);
  Logger(quiet).Warning("dropped");
  EXPECT_TRUE(quiet->lines.empty());
}

// The -log-level flag is a severity, so each named verbosity must keep its number.
TEST(LoggerTest, NamedVerbositiesKeepTheirSeverities) {
  struct Case {
    Verbosity level;
    uint32_t severity;
  };
  const Case cases[] = {
      {Verbosity::kState, 4},       {Verbosity::kDebug, 5},         {Verbosity::kConnection, 6},
      {Verbosity::kStep, 9},        {Verbosity::kDropped, 10},      {Verbosity::kQuery, 11},
      {Verbosity::kFileDetail, 13}, {Verbosity::kSymbolDetail, 15},
  };
  // A threshold equal to the severity must let the record through and one lower must stop it,
  // which pins the exact number.
  for (const Case& c : cases) {
    auto at = std::make_shared<CaptureSink>(c.severity);
    auto below = std::make_shared<CaptureSink>(c.severity - 1);
    Logger(at).V(c.level).Info("x");
    Logger(below).V(c.level).Info("x");
    ASSERT_EQ(at->lines.size(), 1u) << c.severity;
    EXPECT_EQ(at->lines[0].severity, c.severity);
    EXPECT_TRUE(below->lines.empty()) << c.severity;
  }
}

TEST(LoggerTest, ThresholdZeroWritesNothingAndDefaultDiscards) {
  auto sink = std::make_shared<CaptureSink>(0);
  Logger(sink).Error(Error::New("x"), "nope");
  EXPECT_TRUE(sink->lines.empty());
  Logger().Info("discarded");  // must not crash
}

TEST(LoggerTest, TimeIsRFC3339WithZone) {
  std::string t = TextSink::NowRFC3339();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << t;
}

TEST(LoggerTest, ColourFormForTerminals) {
  std::string info = TextSink::FormatColour(12, 4, "serving", {{"port", "8080"}, {"logger", "q"}});
  // The 7 letters of "serving" get 37 spaces to fill 44 columns; one more space follows the column
  // and each field brings its own.
  EXPECT_EQ(info, "\x1b[36mINFO\x1b[0m[0012] serving" + std::string(44 - 7, ' ') +
                      "  \x1b[36mlogger\x1b[0m=q \x1b[36mport\x1b[0m=8080\n");
  std::string err = TextSink::FormatColour(3, 2, "server exited", {{"error", "bind: a b"}});
  EXPECT_EQ(err, "\x1b[31mERRO\x1b[0m[0003] server exited" + std::string(44 - 13, ' ') +
                     "  \x1b[31merror\x1b[0m=\"bind: a b\"\n");
  // A message longer than 44 columns is neither cut nor padded.
  std::string warn = TextSink::FormatColour(0, 3, std::string(50, 'm'), {});
  EXPECT_EQ(warn, "\x1b[33mWARN\x1b[0m[0000] " + std::string(50, 'm') + " \n");
  // The prefix is 5 + 4 + 4 + 6 = 19 characters: colour code, level, reset code, bracketed
  // seconds.
  EXPECT_EQ(TextSink::FormatColour(0, 5, "d", {}).substr(0, 19), "\x1b[37mDEBU\x1b[0m[0000]");
}

TEST(LoggerTest, StyleFollowsTheOutput) {
  // A pipe is not a terminal: key=value.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe_out = ::fdopen(fds[1], "w");
  EXPECT_EQ(TextSink::StyleFor(pipe_out), LogStyle::kKeyValue);
  // This also closes fds[1], leaving just the read end to close.
  std::fclose(pipe_out);
  ::close(fds[0]);

  // A pseudo terminal is one: coloured.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo terminals here";
  // Both calls must come before the other side of the terminal is opened by name.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* tty = std::fopen(::ptsname(master), "w");
  ASSERT_NE(tty, nullptr);
  EXPECT_EQ(TextSink::StyleFor(tty), LogStyle::kColour);
  std::fclose(tty);
  ::close(master);
}

}  // namespace
}  // namespace base
