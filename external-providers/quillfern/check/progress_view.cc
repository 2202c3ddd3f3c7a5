/*
 * Shows the progress of a run as one line redrawn in place on a terminal, or as occasional full
 * lines elsewhere. Update records the provider's counts and Tick, driven by the heartbeat thread,
 * redraws between them so that elapsed times keep moving; both get their text from currentLine.
 * With a matching PrepareModel the line counts the files that need the language server, otherwise
 * it shows the raw counts. The display state is guarded by mu_, which the private drawing helpers
 * expect to be held, while tickMu_ covers just the stop flag of the heartbeat.
 */
#include "external-providers/quillfern/check/progress_view.h"

#include <algorithm>
#include <cmath>

namespace quillfern::check {
namespace {

// Rounds to whole seconds before choosing the unit, so 59.6 gives "1m00s" and not "60s"; 3725
// gives "1h02m". Negative or non-finite input gives "?".
std::string Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lds", s);
  }
  return buf;
}

double Seconds(ProgressView::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Files(int64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// "[####......] text", the bar taking what is left of the line, between 10
// and 40 cells.
std::string WithBar(const std::string& text, int64_t done, int64_t total, int width) {
  // The 4 is "[", "] " and one spare column, matching the width - 1 limit in draw. At width 80
  // with 50 characters of text the bar gets 26 cells, and 10 of 40 files fill int(6.5) = 6 of
  // them.
  if (total <= 0) return text;
  int cells = std::clamp(width - int(text.size()) - 4, 10, 40);
  int filled = int(double(std::min(done, total)) / double(total) * cells);
  return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " + text;
}

}  // namespace

// Builds prefix sums: serverBefore_[i] is how many of the first i files need the server. {true,
// false, true} gives 0, 1, 1, 2, one entry more than there are files.
PrepareModel::PrepareModel(const std::vector<bool>& needsServer, int64_t pipeline)
    : pipeline_(pipeline) {
  serverBefore_.reserve(needsServer.size() + 1);
  serverBefore_.push_back(0);
  for (bool b : needsServer) serverBefore_.push_back(serverBefore_.back() + (b ? 1 : 0));
}

// Estimates how many of the processed files were server files, taking up to pipeline_ server files
// before the list position as started but not yet counted. With pipeline 2 and files S S S o o (S
// needs the server), the counts for positions 0 to 5 are 0 0 0 1 2 3. Processed 3 lands on
// position 5, with 2 others before it, so 1 server file is done.
int64_t PrepareModel::ServerDone(int64_t processed) const {
  const int64_t n = Files();
  // i - min(pipeline, server files before i) never decreases with i: the
  // smallest i where it reaches processed is the provider's list position.
  auto counted = [&](int64_t i) { return i - std::min(pipeline_, serverBefore_[size_t(i)]); };
  // hi starts at n, which is also the answer when processed exceeds counted(n), as it does while
  // the last server files drain. In the example, processed 5 gives position 5 and 5 - 2 = 3 server
  // files.
  int64_t lo = 0, hi = n;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (counted(mid) >= processed) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  int64_t othersBefore = lo - serverBefore_[size_t(lo)];
  return std::clamp(processed - othersBefore, int64_t{0}, ServerFiles());
}

// The heartbeat thread uses this object, and destroying a joinable std::thread terminates the
// program, so it is joined first.
ProgressView::~ProgressView() { stopHeartbeat(); }

// The line used without a fitting plan. 50 of 200 files after 10 s gives 5.0 files/s and 30s left;
// a total of 0 counts as unknown and drops the estimate and the bar.
std::string ProgressView::Line(int64_t processed, int64_t total, Clock::duration elapsed, int width,
                               bool bar) {
  double secs = Seconds(elapsed);
  double rate = secs > 0 ? double(processed) / secs : 0;
  char counts[96];
  if (total > 0) {
    std::snprintf(counts, sizeof counts, "%lld/%lld files", static_cast<long long>(processed),
                  static_cast<long long>(total));
  } else {
    std::snprintf(counts, sizeof counts, "%lld files", static_cast<long long>(processed));
  }
  char tail[96];
  if (total > 0 && rate > 0 && processed < total) {
    std::snprintf(tail, sizeof tail, "  %.1f files/s  %s left", rate,
                  Duration(double(total - processed) / rate).c_str());
  } else if (rate > 0) {
    std::snprintf(tail, sizeof tail, "  %.1f files/s", rate);
  } else {
    tail[0] = '\0';
  }
  std::string text = std::string("Preparing ") + counts + tail;
  if (!bar) return text;
  return WithBar(text, processed, total, width);
}

// Measures the rate from the start point on, so earlier work does not distort it: from 10 to 30
// files in 10 s is 2 files/s, and 70 more files take 35 s. Without progress since the start there
// is no rate, hence nullopt.
std::optional<double> ProgressView::SecondsLeft(int64_t doneAtStart, Clock::time_point start,
                                                int64_t done, Clock::time_point now,
                                                int64_t total) {
  double secs = Seconds(now - start);
  if (done <= doneAtStart || secs <= 0) return std::nullopt;
  double rate = double(done - doneAtStart) / secs;
  return double(std::max<int64_t>(total - done, 0)) / rate;
}

std::string ProgressView::prepareLine(Clock::time_point now) {
  // A plan for a different number of files would give wrong positions, so it is ignored; a total
  // of 0 is not known yet and does not rule it out.
  const bool fits = plan_ && (total_ == 0 || total_ == plan_->Files());
  if (!fits) {
    return Line(std::max<int64_t>(processed_, 0), total_, now - begin_, s_.width, s_.terminal);
  }
  const int64_t server = plan_->ServerFiles();
  const int64_t done = plan_->ServerDone(std::max<int64_t>(processed_, 0));
  const std::string others =
      plan_->OtherFiles() > 0 ? ", " + std::to_string(plan_->OtherFiles()) + " need nothing" : "";
  if (total_ > 0 && processed_ >= total_) {
    return "Resolved " + Files(server) + " in " + Duration(Seconds(now - begin_)) + others;
  }
  if (server == 0) return "Preparing: no file names a rule's symbol";
  if (done == 0) {
    return "Language server loading the project... " + Duration(Seconds(now - begin_)) + " (" +
           Files(server) + " to resolve" + others + ")";
  }
  std::string text = "Resolving " + std::to_string(done) + "/" + Files(server);
  double secs = Seconds(now - *resolveBegin_);
  if (done > resolvedAtBegin_ && secs > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %.1f files/s", double(done - resolvedAtBegin_) / secs);
    text += rate;
  }
  std::optional<double> left = SecondsLeft(resolvedAtBegin_, *resolveBegin_, done, now, server);
  text += left ? "  " + Duration(*left) + " left" : "  time left: measuring";
  if (!s_.terminal) return text;
  return WithBar(text, done, server, s_.width);
}

std::string ProgressView::currentLine(Clock::time_point now) {
  if (preparing_) return prepareLine(now);
  if (status_.empty()) return "";
  double secs = Seconds(now - phaseBegin_);
  return status_ + "..." + (secs >= 1 ? " " + Duration(secs) : "");
}

// \r\033[K returns to the first column and erases the line. The text is cut below the terminal
// width because a wrapped line would leave a row that \r cannot go back to. drawn_ records that an
// unfinished line is on screen for print or Finish to erase.
void ProgressView::draw(const std::string& text, Clock::time_point now) {
  lastLine_ = now;
  anyLine_ = true;
  if (s_.terminal) {
    std::string shown = text.substr(0, size_t(std::max(s_.width - 1, 10)));
    std::fprintf(out_, "\r\033[K%s", shown.c_str());
    drawn_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void ProgressView::print(const std::string& text) {
  if (drawn_) std::fputs("\r\033[K", out_);
  drawn_ = false;
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressView::Status(const std::string& text) {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  status_ = text;
  phaseBegin_ = s_.now();
  preparing_ = false;
  draw(currentLine(phaseBegin_), phaseBegin_);
}

// Prints a line that stays, and restarts the interval that spaces out lines when the output is not
// a terminal.
void ProgressView::Plan(const PrepareModel& plan) {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  plan_ = plan;
  std::string text = Files(plan.Files()) + ": " + std::to_string(plan.ServerFiles()) +
                     " name a rule's symbol and need the language server, " +
                     std::to_string(plan.OtherFiles()) + " do not";
  print(text);
  lastLine_ = s_.now();
}

// A repeated call returns early, so begin_ and the elapsed time are not reset.
void ProgressView::Begin() {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  if (preparing_) return;
  preparing_ = true;
  begin_ = s_.now();
  draw(currentLine(begin_), begin_);
}

void ProgressView::Update(int64_t processed, int64_t total) {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  Clock::time_point now = s_.now();
  bool first = !preparing_;
  if (first) {
    preparing_ = true;
    begin_ = now;
  }
  if (processed == processed_ && total == total_) return;
  bool wasResolving = resolveBegin_.has_value();
  processed_ = processed;
  total_ = total;
  // Resolving starts at the first update with a server file done. The files done by then become
  // the baseline, so project loading time stays out of the rate.
  if (plan_ && !resolveBegin_) {
    int64_t done = plan_->ServerDone(processed);
    if (done > 0) {
      resolveBegin_ = now;
      resolvedAtBegin_ = done;
    }
  }
  bool last = total > 0 && processed >= total;
  // Further reports at or past the total are dropped once the closing line has been shown.
  if (last && lastShown_) return;
  lastShown_ = last;
  if (!s_.terminal) {
    // A log reader needs a line now and then, when the phase changes, and
    // the last one.
    bool phaseChanged = resolveBegin_.has_value() != wasResolving;
    if (!first && !last && !phaseChanged && now - lastLine_ < s_.lineInterval) return;
  }
  draw(currentLine(now), now);
}

void ProgressView::Tick() {
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  // Nothing is redrawn before a first line exists, after the closing line, or after Finish has
  // cleared the display.
  if (finished_ || !anyLine_ || lastShown_) return;
  Clock::time_point now = s_.now();
  if (!s_.terminal && now - lastLine_ < s_.lineInterval) return;
  std::string text = currentLine(now);
  if (!text.empty()) draw(text, now);
}

// Wakes at least once a second, or sooner with a shorter lineInterval. wait_for returns false on a
// timeout, which leads to a Tick, and true once stopTicking_ is set, which ends the thread.
void ProgressView::StartHeartbeat() {
  if (s_.quiet || heartbeat_.joinable()) return;
  auto step = std::min<std::chrono::milliseconds>(s_.lineInterval, std::chrono::seconds(1));
  heartbeat_ = std::thread([this, step] {
    base::UniqueLock l(tickMu_);
    while (
        !tickCv_.wait_for(l.native(), step, [this]() REQUIRES(tickMu_) { return stopTicking_; })) {
      // Released during the drawing so that stopHeartbeat can set its flag without waiting for the
      // output.
      l.unlock();
      Tick();
      l.lock();
    }
  });
}

// The flag is set under tickMu_ so that the wakeup cannot fall between the thread's check and its
// wait. The join comes after the lock is released, since the thread needs tickMu_ to leave its
// wait. A second call finds nothing to join.
void ProgressView::stopHeartbeat() {
  {
    base::MutexLock l(tickMu_);
    stopTicking_ = true;
  }
  tickCv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

// The heartbeat is joined before mu_ is taken: Tick locks mu_, so joining while holding it could
// deadlock.
void ProgressView::Finish() {
  stopHeartbeat();
  if (s_.quiet) return;
  base::MutexLock l(mu_);
  finished_ = true;
  if (drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
  }
}

}  // namespace quillfern::check
