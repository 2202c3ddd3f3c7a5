/*
 * Runs a child process through fork and execve and gathers what it writes to standard output. Two
 * pipes join parent and child: one carries the output, the other reports a failure to start, which
 * an exit status alone could not tell from a program that ran and failed. The parent reads output
 * to its end, then the status pipe, and only then reaps the child, since a child blocked on a full
 * pipe would never exit.
 */
#include "lsp/base_service_client/program_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace base_service_client {

base::Result<std::string> RunProgram(const base::Context& ctx, const std::string& program,
                                     const std::string& dir,
                                     const std::vector<std::string>& extraEnv) {
  std::string exe = program;
  if (program.find('/') == std::string::npos) {
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    bool found = false;
    size_t start = 0;
    // The bound is inclusive so that an empty last entry counts as the current directory: for
    // "/a:" (size 3) the first pass tries "/a", start becomes 3, and the second pass tries ".".
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string cand = (end > start ? path.substr(start, end - start) : ".") + "/" + program;
      if (access(cand.c_str(), X_OK) == 0) {
        exe = cand;
        found = true;
        break;
      }
      start = end + 1;
    }
    if (!found) {
      return base::Error::New("exec: \"" + program + "\": executable file not found in $PATH");
    }
  }
  // Built before the fork, so the child has no need to allocate. envStore must be complete before
  // envp is filled, because envp points into its strings.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  int out[2], status[2];
  // Close-on-exec keeps these descriptors out of the new program; the copy that dup2 puts on
  // descriptor 1 does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error::New(std::string("pipe: ") + strerror(errno));
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::Error::New(std::string("pipe: ") + strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    close(status[0]);
    close(status[1]);
    return base::Error::New(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    int e = 0;
    if (dup2(out[1], 1) < 0 || (devnull >= 0 && (dup2(devnull, 0) < 0 || dup2(devnull, 2) < 0))) {
      e = errno;
    } else if (!dir.empty() && chdir(dir.c_str()) != 0) {
      e = errno;
      // One tag byte goes ahead of errno: "c" for a failed chdir, "e" for a failed execve.
      ssize_t r = write(status[1], "c", 1);
      (void)r;
    } else {
      execve(exe.c_str(), argv, envp.data());
      e = errno;
      ssize_t r = write(status[1], "e", 1);
      (void)r;
    }
    ssize_t r = write(status[1], &e, sizeof e);
    (void)r;
    // _exit skips the exit handlers and stdio buffers that the child copied from the parent.
    _exit(127);
  }
  // The parent's own write ends must go first, or the reads below would never see end of file.
  close(out[1]);
  close(status[1]);
  base::Subscription sub = ctx.OnDone([pid] { kill(pid, SIGKILL); });
  std::string output;
  char buf[65536];
  for (;;) {
    ssize_t r = read(out[0], buf, sizeof buf);
    if (r > 0) {
      output.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  char what = 0;
  int child_errno = 0;
  // A successful execve closes the child's write end with nothing written, so a read of 0 bytes
  // means the program started.
  ssize_t r1 = read(status[0], &what, 1);
  ssize_t r2 = r1 > 0 ? read(status[0], &child_errno, sizeof child_errno) : 0;
  (void)r2;
  close(status[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  sub.Reset();
  if (r1 > 0) {
    if (what == 'c') return base::Error::New("chdir " + dir + ": " + strerror(child_errno));
    return base::Error::New("fork/exec " + exe + ": " + strerror(child_errno));
  }
  if (WIFSIGNALED(st)) {
    return base::Error::New(std::string("signal: ") +
                            (WTERMSIG(st) == SIGKILL ? "killed" : strsignal(WTERMSIG(st))));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  return output;
}

}  // namespace base_service_client
