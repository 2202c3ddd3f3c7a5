// Progress on standard error while a check runs.
//
// The run goes through phases: starting the language server, listing the
// project's files, the language server loading the project, resolving the
// files that name a rule's symbol. A phase without a count is a status line;
// Prepare's file counts become a line with the files resolved, the rate and
// the time left. On a terminal one line is redrawn in place; elsewhere (a CI
// log, a file) plain lines are written. Either way a line is written at least
// every lineInterval, also while no event arrives (Tick, called by the
// heartbeat thread or by a test), so a long wait for the language server
// never looks like a hang. Quiet: nothing.
//
// Threads: every method may be called from any thread (Update from the
// provider's progress threads, Tick from the heartbeat); mu_ serialises state
// and output. The heartbeat thread is started by StartHeartbeat and joined by
// Finish or the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quillfern::check {

// Which of Prepare's files need the language server, and how far it got with
// them, from the provider's count of processed files.
//
// The provider counts a file that names none of the rule set's symbols the
// moment its turn in the list comes (it costs nothing), and a file that does
// when a worker has resolved it. The files between the two are in flight:
// queued for the workers or being resolved, at most `pipeline` of them (the
// update queue's capacity plus the workers, plus the one being queued). So
// when the provider has counted `processed` files, its list position i
// satisfies i - min(pipeline, server files before i) = processed, and the
// files it resolved are the server files before i less those in flight.
// The error is at most the pipeline's depth.
class PrepareModel {
 public:
  static constexpr int64_t kPipeline = 16;

  // needsServer: per file, in the provider's order.
  explicit PrepareModel(const std::vector<bool>& needsServer, int64_t pipeline = kPipeline);

  int64_t Files() const { return static_cast<int64_t>(serverBefore_.size()) - 1; }
  int64_t ServerFiles() const { return serverBefore_.back(); }
  int64_t OtherFiles() const { return Files() - ServerFiles(); }
  // Files that needed the server and are resolved, after `processed` were counted.
  int64_t ServerDone(int64_t processed) const;

 private:
  std::vector<int64_t> serverBefore_;  // [i]: files needing the server among the first i
  int64_t pipeline_;
};

class ProgressView {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    bool terminal = false;
    bool quiet = false;
    int width = 80;                                // terminal columns
    std::chrono::milliseconds lineInterval{5000};  // longest time without a line
    // The clock; tests pass a fake one and call Tick themselves.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  ProgressView(std::FILE* out, Settings settings) : out_(out), s_(std::move(settings)) {}
  ~ProgressView();

  // A phase without a count ("Starting the language server").
  void Status(const std::string& text) EXCLUDES(mu_);
  // What the check's own listing found; says so in a line of its own. Without
  // a plan (or when Prepare's total differs from it) Prepare is shown as
  // plain file counts.
  void Plan(const PrepareModel& plan) EXCLUDES(mu_);
  // Prepare begins: the language server loads the project until the first
  // file is resolved.
  void Begin() EXCLUDES(mu_);
  // Files processed out of total, as the provider counts them; total 0 means
  // not known yet.
  void Update(int64_t processed, int64_t total) EXCLUDES(mu_);
  // Writes the current line again when none was written for a while (on a
  // terminal: every second, for the clock), so a line comes at least every
  // lineInterval.
  void Tick() EXCLUDES(mu_);
  // Calls Tick every second (or lineInterval, when shorter) on a thread of
  // its own until Finish.
  void StartHeartbeat() EXCLUDES(mu_);
  // Stops the heartbeat and clears the redrawn line (terminal) before the
  // result is written. Idempotent.
  void Finish() EXCLUDES(mu_);

  // The text of one progress line without a plan, for tests: elapsed is the
  // time since the first update.
  static std::string Line(int64_t processed, int64_t total, Clock::duration elapsed, int width,
                          bool bar);

  // The time left of a resolving phase: the files still to resolve at the
  // rate at which files have been resolved since the first one was (the
  // language server's loading of the project is over by then, and files that
  // need no server cost nothing). nullopt until a rate is known.
  static std::optional<double> SecondsLeft(int64_t doneAtStart, Clock::time_point start,
                                           int64_t done, Clock::time_point now, int64_t total);

 private:
  std::string currentLine(Clock::time_point now) REQUIRES(mu_);
  std::string prepareLine(Clock::time_point now) REQUIRES(mu_);
  void draw(const std::string& text, Clock::time_point now) REQUIRES(mu_);
  void print(const std::string& text) REQUIRES(mu_);  // a line that stays
  void stopHeartbeat() EXCLUDES(mu_);

  std::FILE* const out_;  // written under mu_
  const Settings s_;
  base::Mutex mu_;
  std::string status_ GUARDED_BY(mu_);  // current phase without a count
  Clock::time_point phaseBegin_ GUARDED_BY(mu_);
  std::optional<PrepareModel> plan_ GUARDED_BY(mu_);
  bool preparing_ GUARDED_BY(mu_) = false;   // Begin or an Update came
  Clock::time_point begin_ GUARDED_BY(mu_);  // Prepare's start
  int64_t processed_ GUARDED_BY(mu_) = -1;
  int64_t total_ GUARDED_BY(mu_) = 0;
  // The first moment a file that needed the server was seen resolved, and
  // how many were then.
  std::optional<Clock::time_point> resolveBegin_ GUARDED_BY(mu_);
  int64_t resolvedAtBegin_ GUARDED_BY(mu_) = 0;
  bool lastShown_ GUARDED_BY(mu_) = false;      // the final count was written
  Clock::time_point lastLine_ GUARDED_BY(mu_);  // last line written
  bool anyLine_ GUARDED_BY(mu_) = false;
  bool drawn_ GUARDED_BY(mu_) = false;  // a terminal line is showing
  bool finished_ GUARDED_BY(mu_) = false;

  base::Mutex tickMu_;  // only for the heartbeat's wait
  std::condition_variable tickCv_;
  bool stopTicking_ GUARDED_BY(tickMu_) = false;
  std::thread heartbeat_;  // started and joined by the owner's thread
};

}  // namespace quillfern::check
