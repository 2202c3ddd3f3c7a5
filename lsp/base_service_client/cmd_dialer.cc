#include "lsp/base_service_client/cmd_dialer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

extern char** environ;

namespace base_service_client {
namespace {

base::Error ErrnoError(const std::string& what, int e) {
  return base::Error::New(what + ": " + strerror(e));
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

  void Run(std::function<void()> fn) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back([&] {
        fn();
        std::lock_guard<std::mutex> l(done_mu);
        done = true;
        done_cv.notify_one();
      });
      cv_.notify_one();
    }
    std::unique_lock<std::mutex> l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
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
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// The program's path: name itself when it holds a "/", else the first
// executable match on PATH.
base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Error::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    start = end + 1;
  }
  return base::Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

base::Result<std::shared_ptr<CmdDialer>> CmdDialer::NewCmdDialer(
    const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  IgnoreSigpipeOnce();
  std::shared_ptr<CmdDialer> d(new CmdDialer());
  d->name_ = name;
  d->args_ = args;
  auto [dctx, cancel] = base::WithCancel(ctx);
  d->cancel_ = cancel;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return ErrnoError("pipe", e);
  }
  d->stdin_fd_ = in[1];
  d->stdout_fd_ = out[0];

  auto path = LookPath(name);
  if (!path.ok()) {
    close(in[0]);
    close(out[1]);
    d->err_ = base::Error::Wrap("cmd failed", path.err);
    d->reaped_ = true;
    return d;
  }

  // Everything the child touches is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> argv_store;
  argv_store.push_back(name);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string exe = path.value;

  // A private temporary directory for the child, passed as TMPDIR.
  {
    const char* base_tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base_tmp && *base_tmp ? base_tmp : "/tmp") + "/quillfern-ls-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) d->tmp_dir_ = tmpl;
  }
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (!d->tmp_dir_.empty() && strncmp(*e, "TMPDIR=", 7) == 0) continue;
    env_store.emplace_back(*e);
  }
  if (!d->tmp_dir_.empty()) env_store.push_back("TMPDIR=" + d->tmp_dir_);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(out[1]);
    return ErrnoError("pipe", e);
  }

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::Get().Run([&] {
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      int devnull = open("/dev/null", O_WRONLY);
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || (devnull >= 0 && dup2(devnull, 2) < 0)) {
        int e = errno;
        ssize_t r = write(status_pipe[1], &e, sizeof e);
        (void)r;
        _exit(127);
      }
      execve(exe.c_str(), argv.data(), envp.data());
      int e = errno;
      ssize_t r = write(status_pipe[1], &e, sizeof e);
      (void)r;
      _exit(127);
    }
  });
  close(in[0]);
  close(out[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    d->err_ = base::Error::Wrap("cmd failed", ErrnoError("fork", fork_errno));
    d->reaped_ = true;
    return d;
  }
  // The status pipe closes on a successful exec (close-on-exec) or carries the
  // errno of the failed one.
  int child_errno = 0;
  ssize_t r;
  do {
    r = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  close(status_pipe[0]);
  d->pid_ = pid;
  if (r > 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    d->reaped_ = true;
    d->err_ = base::Error::Wrap("cmd failed", ErrnoError("fork/exec " + exe, child_errno));
    return d;
  }
  CmdDialer* raw = d.get();
  d->on_done_ = dctx.OnDone([raw] { raw->Kill(); });
  return d;
}

CmdDialer::~CmdDialer() {
  on_done_.Reset();
  Close();  // reaps the child unless Close already did
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  RemoveTmpDir();
}

void CmdDialer::RemoveTmpDir() {
  if (tmp_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tmp_dir_, ec);
  tmp_dir_.clear();
}

void CmdDialer::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

base::Error CmdDialer::Read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (err_) return base::Error::Wrap("cannot read", err_);
  for (;;) {
    ssize_t r = read(stdout_fd_, buf, cap);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      return {};
    }
    if (r == 0) return jsonrpc2::ErrEOF();
    if (errno == EINTR) continue;
    return ErrnoError("read |0", errno);
  }
}

base::Error CmdDialer::Write(const char* data, size_t len, size_t* n) {
  *n = 0;
  if (err_) return base::Error::Wrap("cannot write", err_);
  while (*n < len) {
    ssize_t r = write(stdin_fd_, data + *n, len - *n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write |1", errno);
    }
    *n += static_cast<size_t>(r);
  }
  return {};
}

base::Error CmdDialer::Close() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return base::Error::New("close cmd: file already closed");
  closed_ = true;
  if (cancel_) cancel_();  // kills the child through the OnDone hook
  Kill();
  bool need_wait;
  {
    std::lock_guard<std::mutex> lock(mu_);
    need_wait = !reaped_ && pid_ > 0;
  }
  if (!need_wait) return {};
  int st = 0;
  base::Error err;
  while (waitpid(pid_, &st, 0) < 0) {
    if (errno == EINTR) continue;
    err = ErrnoError("wait", errno);
    break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
  }
  RemoveTmpDir();
  if (err) return err;
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    return base::Error::New(std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig)));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  return {};
}

base::Result<std::shared_ptr<jsonrpc2::Stream>> CmdDialer::Dial(const base::Context&) {
  if (err_) return base::Error::Wrap("cannot close", err_);
  return std::static_pointer_cast<jsonrpc2::Stream>(shared_from_this());
}

std::string CmdDialer::String() const {
  std::string s = "&{Cmd:" + name_;
  for (const auto& a : args_) s += " " + a;
  s += " Pid:" + std::to_string(pid_) + "}";
  return s;
}

}  // namespace base_service_client
