#include "base/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

struct Captured {
  uint32_t severity;
  std::string line;
};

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
  auto sink = std::make_shared<CaptureSink>(5);
  Logger root = Logger(sink).WithName("quillfern");
  Logger client = root.WithValues("client", 42).WithName("child");
  client.Info("visible", "n", 1.5);
  client.V(1).Info("debug");
  client.V(2).Info("hidden");
  client.V(1).V(1).Info("hidden too");
  client.V(9).Error(Error::New("bad thing"), "failed", "path", "/a b");
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0].line,
            "time=T level=info msg=visible client=42 logger=quillfern.child n=1.5\n");
  EXPECT_EQ(sink->lines[1].severity, 5u);
  EXPECT_EQ(sink->lines[2].line,
            "time=T level=error msg=failed client=42 error=\"bad thing\" logger=quillfern.child "
            "path=\"/a b\"\n");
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

}  // namespace
}  // namespace base
