// Child processes of the language-server client: the one program-path look-up,
// the one fork/exec path, and the runner of helper programs (the dependency
// listing program).
//
// Every child is forked from one long-lived spawner thread and gets SIGKILL
// when this process dies outright (PR_SET_PDEATHSIG): the kernel ties that
// signal to the forking thread, not the process, so the thread must outlive
// every child.
//
// Killing is safe against PID reuse by construction: a ChildProcess is reaped
// only under the same lock Kill takes, after waiting for the exit without
// reaping (the zombie keeps the PID ours until then), and Kill does nothing
// once the child is reaped. A kill hook that fires late therefore never
// reaches an unrelated process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/look_path.h"
#include "base/mutex.h"

namespace process {

// The program's path, found as a shell would (see base/look_path.h).
using base::LookPath;

// This process's environment, one "KEY=value" per entry.
std::vector<std::string> CurrentEnviron();

struct ProgramSpec {
  std::string Name;               // looked up with LookPath
  std::vector<std::string> Args;  // arguments after the program name
  std::string Dir;                // working directory; empty: this process's
  std::vector<std::string> Env;   // the child's whole environment
  int Stdin = -1;                 // descriptor for the child's fd 0; -1: /dev/null
  int Stdout = -1;                // descriptor for the child's fd 1; -1: /dev/null
  int Stderr = -1;                // descriptor for the child's fd 2; -1: /dev/null
  bool OwnProcessGroup = false;   // the child leads a new process group (Kill hits it all)
};

class ChildProcess {
 public:
  // Starts the program. Descriptors not given are /dev/null. Fails with the
  // look-up error, "fork: ...", "chdir DIR: ..." or "fork/exec PATH: ..."; the
  // child is then already gone. The launch descriptors are not closed.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ProgramSpec& launch);

  // Kills and reaps the child unless Wait already did.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }

  // SIGKILL to the child (and its group when it leads one). Returns whether a
  // signal was sent: false once the child has been reaped. Any thread, any time.
  bool Kill();
  // Waits for the child to end and reaps it. Returns nil for exit status 0,
  // "exit status N" or "signal: killed" (the signal's name); later calls
  // return the same. Any thread; concurrent callers wait together.
  base::Error Wait();
  // Whether the child has ended, waiting up to within for it; does not reap
  // (Wait does). Any thread.
  bool EndsWithin(std::chrono::milliseconds within);

 private:
  ChildProcess(pid_t pid, bool group, std::string path)
      : pid_(pid), group_(group), path_(std::move(path)) {}

  const pid_t pid_;
  const bool group_;
  const std::string path_;
  // Lock order: wait_mu_ before mu_. wait_mu_ serialises Wait (held while
  // blocking); mu_ guards reaped_ and is never held while blocking.
  base::Mutex wait_mu_;
  bool waited_ GUARDED_BY(wait_mu_) = false;
  base::Error result_ GUARDED_BY(wait_mu_);
  base::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

// Runs program (see LookPath) with no arguments in dir (this process's working
// directory when empty), with this process's environment plus extraEnv
// ("KEY=value"), standard input and error on /dev/null. Returns its standard
// output, or an error when it cannot be started or does not exit with status
// 0. The child is killed when ctx ends.
base::Result<std::string> RunProgram(const base::Context& ctx, const std::string& program,
                                     const std::string& dir,
                                     const std::vector<std::string>& extraEnv);

}  // namespace process
