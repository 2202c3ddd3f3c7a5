// Progress on standard error while the project is prepared.
//
// On a terminal: one line redrawn in place, a bar with files processed out of
// the total, the rate and the time left. Elsewhere (a CI log, a file): a plain
// line at most every few seconds. Quiet: nothing. Update may be called from
// any thread (the provider's progress threads); a mutex serialises output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/mutex.h"

namespace quillfern::check {

class ProgressView {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    bool terminal = false;
    bool quiet = false;
    int width = 80;                                // terminal columns
    std::chrono::milliseconds lineInterval{5000};  // between plain lines
  };

  ProgressView(std::FILE* out, Settings settings) : out_(out), s_(settings) {}

  // A phase without a count ("starting the language server").
  void Status(const std::string& text);
  // Starts the clock the rate and the time left are measured from (by
  // default the first Update).
  void Begin();
  // Files processed out of total; total 0 means not known yet.
  void Update(int64_t processed, int64_t total);
  // Clears the redrawn line (terminal) before the result is written.
  void Finish();

  // The text of one progress line, for tests: elapsed is the time since the
  // first update.
  static std::string Line(int64_t processed, int64_t total, Clock::duration elapsed, int width,
                          bool bar);

 private:
  void draw(const std::string& text) REQUIRES(mu_);

  base::Mutex mu_;
  std::FILE* const out_ GUARDED_BY(mu_);
  const Settings s_;
  bool started_ GUARDED_BY(mu_) = false;
  Clock::time_point begin_ GUARDED_BY(mu_);     // first Update
  Clock::time_point lastLine_ GUARDED_BY(mu_);  // last plain line
  bool drawn_ GUARDED_BY(mu_) = false;          // a terminal line is showing
  int64_t lastProcessed_ GUARDED_BY(mu_) = -1;
};

}  // namespace quillfern::check
