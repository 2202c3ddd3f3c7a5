#include "external-providers/quillfern/check/progress_view.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/file_capture.h"

namespace quillfern::check {
namespace {

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(ProgressViewLine, CountsRateAndTimeLeft) {
  using std::chrono::seconds;
  EXPECT_EQ(ProgressView::Line(10, 40, seconds(5), 80, false),
            "Preparing 10/40 files  2.0 files/s  15s left");
  EXPECT_EQ(ProgressView::Line(40, 40, seconds(4), 80, false),
            "Preparing 40/40 files  10.0 files/s");
  EXPECT_EQ(ProgressView::Line(0, 40, seconds(0), 80, false), "Preparing 0/40 files");
  EXPECT_EQ(ProgressView::Line(3, 0, seconds(1), 80, false), "Preparing 3 files  3.0 files/s");
  EXPECT_EQ(ProgressView::Line(1, 1000, seconds(1), 80, false),
            "Preparing 1/1000 files  1.0 files/s  16m39s left");
  std::string bar = ProgressView::Line(20, 40, seconds(2), 80, true);
  EXPECT_EQ(bar.rfind("[", 0), 0u) << bar;
  size_t cells = bar.find(']') - 1;
  EXPECT_EQ(Count(bar, "#"), cells / 2) << bar;
  EXPECT_LE(ProgressView::Line(20, 40, seconds(2), 60, true).size(), 60u);
}

TEST(ProgressView, PlainOutputWritesALineNowAndThenAndTheLast) {
  test_support::FileCapture f;
  ProgressView v(f.get(), {false, false, 80, std::chrono::hours(1)});
  v.Status("Starting the language server");
  for (int i = 1; i <= 50; ++i) v.Update(i, 50);
  v.Finish();
  std::string text = f.Text();
  EXPECT_EQ(text,
            "Starting the language server...\n"
            "Preparing 1/50 files\n"
            "Preparing 50/50 files" +
                text.substr(text.rfind("50/50 files") + 11));
  EXPECT_EQ(Count(text, "\n"), 3u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ProgressView, TerminalRedrawsOneLineAndClearsIt) {
  test_support::FileCapture f;
  ProgressView v(f.get(), {true, false, 80, std::chrono::seconds(5)});
  for (int i = 1; i <= 3; ++i) v.Update(i, 3);
  v.Finish();
  std::string text = f.Text();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(Count(text, "\r\033[K"), 4u) << text;  // three draws and the clearing
  EXPECT_NE(text.find("[#"), std::string::npos);
}

TEST(ProgressView, QuietWritesNothing) {
  test_support::FileCapture f;
  ProgressView v(f.get(), {true, true, 80, std::chrono::seconds(5)});
  v.Status("Starting");
  v.Update(1, 2);
  v.Finish();
  EXPECT_EQ(f.Text(), "");
}

}  // namespace
}  // namespace quillfern::check
