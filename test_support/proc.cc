/*
 * Reads process and thread state from /proc. Process parses one stat file, Processes applies it to
 * each numeric directory entry, and Descendants follows parent links within one such listing. A
 * process that vanishes between listing and reading is left out.
 */
#include "test_support/proc.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "base/file.h"

namespace test_support {

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::optional<ProcInfo> Process(int pid) {
  // /proc files report a size of 0 but read normally.
  base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself.
  size_t close = stat.value.rfind(')');
  if (close == std::string::npos || close + 2 > stat.value.size()) return std::nullopt;
  // In "12 (a) b) S 1", the last ')' ends the name, and close + 2 lands on the state 'S'.
  std::istringstream rest(stat.value.substr(close + 2));
  ProcInfo p;
  rest >> p.state >> p.ppid;
  std::string skip;
  for (int i = 0; i < 17; ++i) rest >> skip;  // fields 5..21
  rest >> p.start;
  return p;
}

std::map<int, ProcInfo> Processes() {
  std::map<int, ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::stoi(name);
    if (std::optional<ProcInfo> p = Process(pid)) out[pid] = *p;
  }
  closedir(d);
  return out;
}

std::map<int, ProcInfo> Descendants(int root) {
  std::map<int, ProcInfo> all = Processes(), out;
  std::set<int> frontier{root};
  while (!frontier.empty()) {
    std::set<int> next;
    for (const auto& [pid, p] : all) {
      // Each round adds the children of the previous one: root 10 finds 11, then 11 finds 12, then
      // an empty round ends the loop. The out check stops a pid from being queued twice.
      if (frontier.count(p.ppid) && !out.count(pid)) {
        out[pid] = p;
        next.insert(pid);
      }
    }
    frontier = next;
  }
  return out;
}

std::string Cmdline(int pid) {
  base::Result<std::string> s = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!s.ok()) return "";
  // The NUL after the last argument becomes a space too, so "sleep 30 " ends in one.
  std::replace(s.value.begin(), s.value.end(), '\0', ' ');
  return s.value;
}

}  // namespace test_support
