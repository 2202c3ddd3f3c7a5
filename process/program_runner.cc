/*
 * Starts child processes, kills them and collects how they ended. Start prepares everything up
 * front, forks on the Spawner's thread and learns from a status pipe whether exec succeeded. Kill,
 * Wait and EndsWithin may overlap: they share reaped_ under mu_, so no signal goes to a PID after
 * its child was reaped. RunProgram joins these steps to run a program to its end and return its
 * standard output.
 */
#include "process/program_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

extern char** environ;

namespace process {
namespace {

base::Error ErrnoError(const std::string& what, int e) {
  return base::Error::New(what + ": " + base::ErrnoText(e));
}

// Runs fork requests on one thread that lives until the process exits, so the
// parent-death signal of every child refers to a thread that does not end
// while the child should live.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner s;
    return s;
  }

  // Blocks until fn has run on the spawner thread, so fn may refer to the caller's locals. Calling
  // Run from inside fn would deadlock, as that thread would wait for itself.
  void Run(const std::function<void()>& fn) {
    base::Mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      base::MutexLock lock(mu_);
      tasks_.push_back([&] {
        fn();
        base::MutexLock l(done_mu);
        done = true;
        // Notified with done_mu held: the waiter cannot return and destroy done_cv, which lives on
        // its stack, while this call is still using it.
        done_cv.notify_one();
      });
      cv_.notify_one();
    }
    base::UniqueLock l(done_mu);
    done_cv.wait(l.native(), [&]() REQUIRES(done_mu) { return done; });
  }

  ~Spawner() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  Spawner() : thread_([this] { Loop(); }) {}

  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        base::UniqueLock lock(mu_);
        cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stop_ || !tasks_.empty(); });
        // Reached with an empty queue only when stopping, so tasks queued before the stop still
        // run.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flag exist before Loop starts using them.
  std::thread thread_;
};

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  char step;  // 'd' dup2, 'c' chdir, 'e' exec
  int err;
};

void WriteFailure(int fd, char step, int err) {
  ChildFailure f{step, err};
  ssize_t r = write(fd, &f, sizeof f);
  (void)r;
}

}  // namespace

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProgramSpec& launch) {
  auto path = LookPath(launch.Name);
  if (!path.ok()) return path.err;

  // Everything the child touches is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> argvStore;
  argvStore.push_back(launch.Name);
  argvStore.insert(argvStore.end(), launch.Args.begin(), launch.Args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvStore is full, because growing it could move the strings.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = launch.Env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& exe = path.value;
  const char* dir = launch.Dir.empty() ? nullptr : launch.Dir.c_str();

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return ErrnoError("open /dev/null", errno);
  const int in = launch.Stdin >= 0 ? launch.Stdin : devnull;
  const int out = launch.Stdout >= 0 ? launch.Stdout : devnull;
  const int err = launch.Stderr >= 0 ? launch.Stderr : devnull;
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close(devnull);
    return ErrnoError("pipe", e);
  }

  pid_t pid = -1;
  int forkErrno = 0;
  const bool group = launch.OwnProcessGroup;
  Spawner::Get().Run([&] {
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
      forkErrno = errno;
      return;
    }
    if (pid != 0) return;
    // Start returns only after exec has succeeded or failed, so the group exists before a caller
    // can Kill it.
    if (group) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
    // A blocked signal mask survives exec, so it is cleared for the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Moved out of the way first, so that dup2 onto 0, 1 and 2 cannot close a
    // descriptor still to be copied.
    int in2 = fcntl(in, F_DUPFD_CLOEXEC, 3);
    int out2 = fcntl(out, F_DUPFD_CLOEXEC, 3);
    int err2 = fcntl(err, F_DUPFD_CLOEXEC, 3);
    // The copies dup2 makes on 0, 1 and 2 lack close-on-exec and survive exec; those at 3 and
    // above do not.
    if (in2 < 0 || out2 < 0 || err2 < 0 || dup2(in2, 0) < 0 || dup2(out2, 1) < 0 ||
        dup2(err2, 2) < 0) {
      WriteFailure(status[1], 'd', errno);
      _exit(127);
    }
    // This precedes execve, so a relative program path containing a slash is resolved against Dir.
    if (dir && chdir(dir) != 0) {
      WriteFailure(status[1], 'c', errno);
      _exit(127);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    WriteFailure(status[1], 'e', errno);
    _exit(127);
  });
  // While the parent held this write end, the read below would never see the end of the pipe after
  // a successful exec.
  close(status[1]);
  close(devnull);
  if (pid < 0) {
    close(status[0]);
    return ErrnoError("fork", forkErrno);
  }
  // The status pipe closes on a successful exec (close-on-exec) or carries
  // what failed.
  ChildFailure f{};
  ssize_t r;
  do {
    r = read(status[0], &f, sizeof f);
  } while (r < 0 && errno == EINTR);
  close(status[0]);
  if (r > 0) {
    int st;
    // The child is already exiting with 127; reaping it here leaves no zombie behind the returned
    // error.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (f.step == 'c') return ErrnoError("chdir " + launch.Dir, f.err);
    if (f.step == 'd') return ErrnoError("fork/exec " + exe + ": dup2", f.err);
    return ErrnoError("fork/exec " + exe, f.err);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, group, exe));
}

ChildProcess::~ChildProcess() {
  // Without the kill, Wait would block until the child ended by itself.
  Kill();
  (void)Wait();  // reaps the child; nobody is left to want its exit status
}

bool ChildProcess::Kill() {
  base::MutexLock lock(mu_);
  if (reaped_) return false;
  // A negative PID addresses the whole process group, so helpers still in it die too.
  if (group_) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  return true;
}

base::Error ChildProcess::Wait() {
  // Held for the whole wait, so a second caller blocks and then gets the stored result. mu_ is
  // taken only for the reap; holding it during the long wait would shut Kill out.
  base::MutexLock waitLock(wait_mu_);
  if (waited_) return result_;
  // Wait for the exit without reaping: until the reap below the PID still
  // names this child's zombie, so a concurrent Kill cannot reach another
  // process.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  int e = 0;
  {
    base::MutexLock lock(mu_);
    pid_t r;
    while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) e = errno;
    reaped_ = true;
  }
  waited_ = true;
  if (e != 0) {
    result_ = ErrnoError("wait", e);
  } else if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    result_ =
        base::Error::New(std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig)));
  } else if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    // CmdDialer::DescribeEnd recognises the prefixes "exit status " and "signal: " and cuts them
    // off by length, so these texts must change together.
    result_ = base::Error::New("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  return result_;
}

bool ChildProcess::EndsWithin(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (reaped_) return true;
      // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended, leaving si_pid
      // at 0.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return true;
      }
    }
    // Tested after the probe, so a zero wait still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<std::string> RunProgram(const base::Context& ctx, const std::string& program,
                                     const std::string& dir,
                                     const std::vector<std::string>& extraEnv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  ProgramSpec launch;
  launch.Name = program;
  launch.Dir = dir;
  launch.Env = CurrentEnviron();
  launch.Env.insert(launch.Env.end(), extraEnv.begin(), extraEnv.end());
  launch.Stdout = out[1];
  auto child = ChildProcess::Start(launch);
  close(out[1]);
  if (!child.ok()) {
    close(out[0]);
    return child.err;
  }
  ChildProcess* c = child.value.get();
  base::Subscription killOnDone = ctx.OnDone([c] { c->Kill(); });
  std::string output;
  char buf[65536];
  // Drains the pipe before Wait: a child with more output than the pipe holds would otherwise
  // block on writing and never exit.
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
  base::Error err = c->Wait();
  killOnDone.Reset();
  // On failure the output collected so far is dropped and only the error is returned.
  if (err) return err;
  return output;
}

}  // namespace process
