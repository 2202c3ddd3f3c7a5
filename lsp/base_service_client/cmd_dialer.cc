#include "lsp/base_service_client/cmd_dialer.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "base/mutex.h"
#include "lsp/base_service_client/temp_dirs.h"

namespace base_service_client {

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
  launch.OwnProcessGroup = true;
  auto child = ChildProcess::Start(launch);
  close(in[0]);
  close(out[1]);
  if (!child.ok()) {
    d->err_ = base::Error::Wrap("cmd failed", child.err);
    d->RemoveTmpDir();
    return d;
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

}  // namespace base_service_client
