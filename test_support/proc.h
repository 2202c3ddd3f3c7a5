// What the kernel says about processes and threads (/proc), for tests that
// check nothing is left running: threads joined, children reaped, process
// groups ended. Linux only. Linked only by test binaries.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace test_support {

// Threads of this process, as the kernel counts them.
size_t ThreadCount();

// One process as /proc/PID/stat shows it.
struct ProcInfo {
  int ppid = 0;
  char state = '?';              // 'R', 'S', 'Z', ...
  unsigned long long start = 0;  // start time in clock ticks: tells a reused PID apart
};

// The process pid, or nullopt when there is none.
std::optional<ProcInfo> Process(int pid);
// Every process on the machine.
std::map<int, ProcInfo> Processes();
// Every live descendant of root (children, their children, ...).
std::map<int, ProcInfo> Descendants(int root);
// The command line of pid with its NUL separators as spaces; "" when gone.
std::string Cmdline(int pid);

}  // namespace test_support
