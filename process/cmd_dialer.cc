#include "process/cmd_dialer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/mutex.h"
#include "process/temp_dirs.h"

namespace process {

base::Result<std::shared_ptr<CmdDialer>> CmdDialer::NewCmdDialer(
    const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  std::shared_ptr<CmdDialer> d(new CmdDialer());
  d->name_ = name;
  d->args_ = args;
  auto [dctx, cancel] = base::WithCancel(ctx);
  d->cancel_ = cancel;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return base::Error::New(std::string("pipe: ") + base::ErrnoText(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return base::Error::New(std::string("pipe: ") + base::ErrnoText(e));
  }
  auto pipes = jsonrpc2::NewFdStream(out[0], in[1], "|0");
  if (!pipes.ok()) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return pipes.err;
  }
  d->pipes_ = pipes.value;
  // Without these pipes the server still runs; only its last words are lost.
  int errPipe[2] = {-1, -1};
  if (pipe2(errPipe, O_CLOEXEC) == 0 && pipe2(d->stderr_stop_, O_CLOEXEC) != 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    errPipe[0] = errPipe[1] = -1;
    d->stderr_stop_[0] = d->stderr_stop_[1] = -1;
  }

  // A private temporary directory for the child, passed as TMPDIR.
  auto tmp = MakeOwnedTempDir("ls");
  if (tmp.ok()) d->tmp_dir_ = tmp.value;
  ProgramSpec launch;
  launch.Name = name;
  launch.Args = args;
  for (std::string& e : CurrentEnviron()) {
    if (!d->tmp_dir_.empty() && e.rfind("TMPDIR=", 0) == 0) continue;
    launch.Env.push_back(std::move(e));
  }
  if (!d->tmp_dir_.empty()) launch.Env.push_back("TMPDIR=" + d->tmp_dir_);
  launch.Stdin = in[0];
  launch.Stdout = out[1];
  launch.Stderr = errPipe[1];
  launch.OwnProcessGroup = true;
  auto child = ChildProcess::Start(launch);
  close(in[0]);
  close(out[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (!child.ok()) {
    d->err_ = base::Error::Wrap("cmd failed", child.err);
    d->RemoveTmpDir();
    if (errPipe[0] >= 0) close(errPipe[0]);
    return d;
  }
  if (errPipe[0] >= 0) {
    d->stderr_fd_ = errPipe[0];
    d->stderr_reader_ = std::thread([raw = d.get()] { raw->readStderr(); });
  }
  d->child_ = std::move(child.value);
  ChildProcess* c = d->child_.get();
  d->on_done_ = dctx.OnDone([c] { c->Kill(); });
  return d;
}

CmdDialer::~CmdDialer() {
  on_done_.Reset();
  (void)Close();  // reaps the child unless Close already did; no one to tell how it ended
  RemoveTmpDir();
  for (int fd : stderr_stop_) {
    if (fd >= 0) close(fd);
  }
}

void CmdDialer::readStderr() {
  char buf[4096];
  bool stopping = false;
  for (;;) {
    if (!stopping) {
      struct pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stderr_stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        // The child is gone; what it wrote is in the pipe unless a helper it
        // left behind still holds the pipe open: read what is there, no more.
        stopping = true;
        fcntl(stderr_fd_, F_SETFL, fcntl(stderr_fd_, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN && !stopping) continue;
      break;
    }
    base::MutexLock lock(tail_mu_);
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        tail_.push_back(std::move(partial_));
        if (tail_.size() > kTailLines) tail_.pop_front();
        partial_.clear();
        partial_cut_ = false;
      } else if (partial_.size() < kTailLineBytes) {
        partial_ += c;
      } else if (!partial_cut_) {
        partial_cut_ = true;
        partial_ += "...";
      }
    }
  }
  close(stderr_fd_);
}

std::vector<std::string> CmdDialer::StderrTail() const {
  base::MutexLock lock(tail_mu_);
  std::vector<std::string> out(tail_.begin(), tail_.end());
  if (!partial_.empty()) out.push_back(partial_);
  if (out.size() > kTailLines) out.erase(out.begin());
  return out;
}

bool MentionsOutOfMemory(std::string_view text) {
  for (std::string_view sign :
       {"JavaScript heap out of memory", "Reached heap limit", "near heap limit"}) {
    if (text.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::string OutOfMemoryAdvice() {
  return "raise the heap limit: typescript-language-server takes the initialization option "
         "maxTsServerMemory (megabytes, for example {\"maxTsServerMemory\": 8192} in "
         "lspServerInitializationOptions); for Node.js itself set "
         "NODE_OPTIONS=--max-old-space-size";
}

std::string CmdDialer::DescribeEnd(std::chrono::milliseconds grace, const std::string& when,
                                   bool* ended_by_itself) {
  bool ended = child_ && child_->EndsWithin(grace);
  if (ended_by_itself) *ended_by_itself = ended;
  (void)Close();  // how the child ended is read from Wait below
  base::Error how = child_ ? child_->Wait() : base::Error();  // the same as Close's, every time
  std::string status;
  if (!how) {
    status = "exited with status 0";
  } else if (how.Message().rfind("exit status ", 0) == 0) {
    status = "exited with status " + how.Message().substr(12);
  } else if (how.Message().rfind("signal: ", 0) == 0) {
    status = "was ended by a signal (" + how.Message().substr(8) + ")";
  } else {
    status = "ended (" + how.Message() + ")";
  }
  std::vector<std::string> lines = StderrTail();
  // Blank lines say nothing in one line of text.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) {
                               return l.find_first_not_of(" \t\r") == std::string::npos;
                             }),
              lines.end());
  std::string text;
  if (!child_) {
    text = "the language server did not start";
  } else if (!ended) {
    text = "the language server was still running (now stopped)";
  } else if (std::any_of(lines.begin(), lines.end(), MentionsOutOfMemory)) {
    text = "the language server ran out of memory " + when + " (it " + status + "); " +
           OutOfMemoryAdvice();
  } else {
    text = "the language server " + status + " " + when;
  }
  if (lines.empty()) return text + "; it wrote nothing on its standard error";
  text += ": ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += " | ";
    text += lines[i];
  }
  return text;
}

void CmdDialer::RemoveTmpDir() {
  if (tmp_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tmp_dir_, ec);
  tmp_dir_.clear();
}

base::Error CmdDialer::Read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (err_) return base::Error::Wrap("cannot read", err_);
  base::Error err = pipes_->Read(buf, cap, n);
  // Close shuts the pipes as well as ending the child; to a reader both are
  // the end of the child's output.
  if (err && !err.Is(jsonrpc2::ErrEOF()) && closing_.load()) return jsonrpc2::ErrEOF();
  if (err && err.Is(jsonrpc2::ErrEOF()) && !closing_.load()) output_ended_ = true;
  return err;
}

base::Error CmdDialer::Write(const char* data, size_t len, size_t* n) {
  *n = 0;
  if (err_) return base::Error::Wrap("cannot write", err_);
  return pipes_->Write(data, len, n);
}

base::Error CmdDialer::Close() {
  base::MutexLock close_lock(close_mu_);
  if (closed_) return base::Error::New("close cmd: file already closed");
  closed_ = true;
  closing_ = true;
  // A child that closed its output is usually exiting, and may already be
  // past the point where it closes its descriptors but not yet a zombie. A
  // kill then still lands and replaces its exit status with "killed", so the
  // status people see would depend on timing. Let it finish first.
  if (child_ && output_ended_.load()) (void)child_->EndsWithin(kExitGrace);
  if (cancel_) cancel_();  // kills the child through the OnDone hook
  base::Error err;
  if (child_) {
    child_->Kill();
    err = child_->Wait();
    RemoveTmpDir();
  }
  // Also wakes a reader still blocked on a pipe some escaped grandchild holds.
  // The child's exit is what Close reports; the pipes' own close adds nothing.
  if (pipes_) (void)pipes_->Close();
  if (stderr_reader_.joinable()) {
    char one = 1;
    (void)!write(stderr_stop_[1], &one, 1);
    stderr_reader_.join();
  }
  return err;
}

base::Result<std::shared_ptr<jsonrpc2::Stream>> CmdDialer::Dial(const base::Context&) {
  if (err_) return base::Error::Wrap("cannot close", err_);
  return std::static_pointer_cast<jsonrpc2::Stream>(shared_from_this());
}

std::string CmdDialer::String() const {
  std::string s = "&{Cmd:" + name_;
  for (const auto& a : args_) s += " " + a;
  s += " Pid:" + std::to_string(Pid()) + "}";
  return s;
}

}  // namespace process
