// Process helpers for the macro benchmarks: start a program, read its CPU time
// and resident memory (alone or with all its descendants) from /proc, and
// clocks and medians for the figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// A started child process. The destructor ends it (SIGTERM, then SIGKILL after
// a grace period) and reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv[0] (looked up on PATH) with stdout and stderr sent to the file
  // out_path (appended; "/dev/null" to drop them) and stdin from /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& cwd = "");
  pid_t pid() const { return pid_; }
  // Sends SIGTERM, waits up to grace for the exit, then kills; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end with its output sent to out_path; returns the exit
// status (-1 when it could not be started).
// When cpu_seconds is given it receives the command's user + system time.
int RunCommand(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& cwd = "", double* cpu_seconds = nullptr);

struct Usage {
  double cpu_seconds = 0;  // user + system
  double rss_mib = 0;      // resident set
  double hwm_mib = 0;      // peak resident set
  int processes = 0;
};

// One live process.
Usage ProcessUsage(pid_t pid);
// The descendants of pid (not pid itself), summed; live processes only.
Usage DescendantsUsage(pid_t pid);

double Seconds(std::chrono::steady_clock::duration d);
// CPU time of the calling thread.
double ThreadCPUSeconds();
double Median(std::vector<double> v);
std::string LoadAverage();

}  // namespace bench
