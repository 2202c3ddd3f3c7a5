/*
 * Starts programs with fork and exec, reaps them, and reads CPU and memory figures from /proc.
 * Child::Start and RunCommand share one spawn path. The first leaves a running process that Stop
 * must later reap, while the second blocks until the command ends and takes its CPU time from
 * wait4. The usage functions parse the stat and status files of live processes, so a process that
 * has gone adds nothing.
 */
#include "bench/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// Returns the child's pid, or -1 when fork fails. The child side never returns: a failed open,
// chdir or exec ends it with status 127, which the caller sees only when it reaps the process.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Runs after out_path is opened, so a relative out_path is resolved against the caller's
  // directory, not cwd.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execvp(args[0], args.data());
  _exit(127);
}

// Folds both endings into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int WaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Stat {
  pid_t ppid = 0;
  double cpu = 0;
};

bool ReadStat(pid_t pid, Stat* st) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name may hold spaces; fields restart after its closing paren.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (field 3); ppid is field 4, utime 14, stime 15.
  if (fields.size() < 13) return false;
  st->ppid = static_cast<pid_t>(std::atol(fields[1].c_str()));
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The kernel counts in clock ticks: 250 user plus 50 system at 100 ticks a second gives 3.0
  // seconds.
  st->cpu = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
  return true;
}

// Adds to u instead of overwriting it, so DescendantsUsage can sum over many processes. The values
// are in kB: 2048 becomes 2 MiB.
void ReadMemory(pid_t pid, Usage* u) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u->rss_mib += std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) u->hwm_mib += std::atof(line.c_str() + 6) / 1024.0;
  }
}

}  // namespace

bool Child::Start(const std::vector<std::string>& argv, const std::string& out_path,
                  const std::string& cwd) {
  pid_ = Spawn(argv, out_path, cwd);
  return pid_ > 0;
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Makes a second Stop, such as the destructor's, return early instead of signalling a pid the
  // system may have reused.
  pid_ = -1;
  return WaitStatus(status);
}

int RunCommand(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& cwd, double* cpu_seconds) {
  pid_t pid = Spawn(argv, out_path, cwd);
  if (pid < 0) return -1;
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (cpu_seconds) {
    *cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return WaitStatus(status);
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Usage ProcessUsage(pid_t pid) {
  Usage u;
  Stat st;
  if (!ReadStat(pid, &st)) return u;
  u.cpu_seconds = st.cpu;
  u.processes = 1;
  ReadMemory(pid, &u);
  return u;
}

// Takes a snapshot of every readable process first, then climbs each one's parent links. With root
// 100, process 300 whose parent is 200, itself a child of 100, is counted after one step up.
Usage DescendantsUsage(pid_t root) {
  std::map<pid_t, Stat> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Names that are not numbers, such as "self", become 0 and are skipped below.
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      Stat st;
      if (pid > 0 && ReadStat(pid, &st)) all[pid] = st;
    }
    closedir(d);
  }
  Usage u;
  for (const auto& [pid, st] : all) {
    pid_t p = st.ppid;
    bool below = false;
    // The hop limit ends the climb even if reused pids form a loop in the snapshot.
    for (int hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == root) {
        below = true;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.ppid;
    }
    if (!below) continue;
    u.cpu_seconds += st.cpu;
    ++u.processes;
    ReadMemory(pid, &u);
  }
  return u;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
