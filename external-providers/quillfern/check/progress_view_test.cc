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

// The provider counts a file that needs no server when its turn comes, and
// one that does once resolved, with up to a pipeline's depth of such files
// in flight: what the count says about the files resolved.
TEST(PrepareModel, ServerFilesDoneFromTheProvidersCount) {
  // S: needs the server, o: does not.
  auto plan = [](const std::string& files) {
    std::vector<bool> v;
    for (char c : files) v.push_back(c == 'S');
    return v;
  };
  struct Case {
    std::string files;
    int64_t pipeline;
    int64_t processed;
    int64_t want;
  } cases[] = {
      {"SSSSoooo", 2, 0, 0},
      // The first two server files in flight, the others passed: none resolved.
      {"SoSoSoSo", 2, 2, 0},
      {"SoSoSoSo", 2, 3, 1},
      {"SoSoSoSo", 2, 5, 2},
      // The list is queued to its end: the rest are in flight.
      {"SoSoSoSo", 2, 6, 2},
      {"SoSoSoSo", 2, 7, 3},
      {"SoSoSoSo", 2, 8, 4},
      {"ooooSSSS", 16, 4, 0},
      {"ooooSSSS", 16, 6, 2},
      {"oooo", 16, 4, 0},
      {"", 16, 0, 0},
      // A count beyond the list (another listing) stays within it.
      {"SS", 16, 9, 2},
  };
  for (const Case& c : cases) {
    PrepareModel m(plan(c.files), c.pipeline);
    EXPECT_EQ(m.ServerDone(c.processed), c.want) << c.files << " at " << c.processed;
  }
  PrepareModel m(plan("SoSoo"));
  EXPECT_EQ(m.Files(), 5);
  EXPECT_EQ(m.ServerFiles(), 2);
  EXPECT_EQ(m.OtherFiles(), 3);
}

TEST(ProgressViewSecondsLeft, FromTheRateSinceTheFirstFileResolved) {
  using std::chrono::seconds;
  ProgressView::Clock::time_point t0{};
  // 100 resolved in the 50 s since the first 10: 2 per second, 890 left.
  EXPECT_EQ(ProgressView::SecondsLeft(10, t0, 110, t0 + seconds(50), 1000), 445.0);
  EXPECT_EQ(ProgressView::SecondsLeft(10, t0, 10, t0 + seconds(50), 1000), std::nullopt);
  EXPECT_EQ(ProgressView::SecondsLeft(10, t0, 20, t0, 1000), std::nullopt);
  EXPECT_EQ(ProgressView::SecondsLeft(0, t0, 1000, t0 + seconds(5), 1000), 0.0);
}

// A fake clock drives the view: a line at least every interval while the
// language server loads the project and sends nothing, the phase named, and
// the time left from the resolving files only.
TEST(ProgressView, HeartbeatPhasesAndTimeLeftOffATerminal) {
  using std::chrono::seconds;
  ProgressView::Clock::time_point now{};
  test_support::FileCapture f;
  ProgressView::Settings s;
  s.lineInterval = seconds(5);
  s.now = [&] { return now; };
  ProgressView v(f.get(), s);
  // 10 files, 4 need the server: S o S o o o S o S o.
  v.Status("Listing the project's files");
  now += seconds(3);
  v.Tick();  // not yet due
  now += seconds(3);
  v.Tick();
  v.Plan(PrepareModel({true, false, true, false, false, false, true, false, true, false}, 1));
  v.Begin();
  now += seconds(4);
  v.Update(1, 10);  // a file that needs nothing; the server is still loading
  now += seconds(2);
  v.Tick();  // 6 s after the last line
  now += seconds(2);
  v.Tick();  // 2 s: nothing
  now += seconds(4);
  v.Update(3, 10);  // the first server file resolved, 12 s after Begin
  now += seconds(10);
  v.Update(8, 10);  // two more in 10 s: 1 left, 5 s
  now += seconds(10);
  v.Update(10, 10);
  v.Tick();
  v.Finish();
  EXPECT_EQ(f.Text(),
            "Listing the project's files...\n"
            "Listing the project's files... 6s\n"
            "10 files: 4 name a rule's symbol and need the language server, 6 do not\n"
            "Language server loading the project... 0s (4 files to resolve, 6 need nothing)\n"
            "Language server loading the project... 6s (4 files to resolve, 6 need nothing)\n"
            "Resolving 1/4 files  time left: measuring\n"
            "Resolving 3/4 files  0.2 files/s  5s left\n"
            "Resolved 4 files in 32s, 6 need nothing\n");
}

TEST(ProgressView, TerminalRedrawsOnEveryTick) {
  using std::chrono::seconds;
  ProgressView::Clock::time_point now{};
  test_support::FileCapture f;
  ProgressView::Settings s;
  s.terminal = true;
  s.now = [&] { return now; };
  ProgressView v(f.get(), s);
  v.Status("Starting the language server");
  now += seconds(1);
  v.Tick();
  now += seconds(1);
  v.Tick();
  v.Finish();
  EXPECT_EQ(f.Text(),
            "\r\033[KStarting the language server..."
            "\r\033[KStarting the language server... 1s"
            "\r\033[KStarting the language server... 2s"
            "\r\033[K");
}

}  // namespace
}  // namespace quillfern::check
