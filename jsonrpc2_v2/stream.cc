#include "jsonrpc2_v2/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/mutex.h"

namespace jsonrpc2 {
namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which by default
// ends the process. Sockets are written with MSG_NOSIGNAL; for pipes the
// signal is ignored process-wide (once, and only while it is at its default),
// so such a write fails with EPIPE ("broken pipe") instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old = {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign = {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// A stream over owned descriptors. A socket on one descriptor is used
// blocking and Close shuts it down, which wakes a blocked reader or writer;
// pipes are non-blocking and wait in poll() together with an eventfd that
// Close signals. Either way Close unblocks a reader or writer at once.
// Descriptors are closed by Close when no operation uses them, or otherwise by
// the last operation to leave, so a number is never reused under a thread
// still using it.
class FdStream : public Stream {
 public:
  FdStream(int rfd, int wfd, int wake, bool socket, std::string name)
      : rfd_(rfd),
        wfd_(wfd),
        wake_(wake),
        socket_(socket),
        blocking_(socket && rfd == wfd),
        name_(std::move(name)) {}

  ~FdStream() override {
    if (rfd_ >= 0) ::close(rfd_);
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    ::close(wake_);
  }

  base::Error Read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    int fd;
    {
      base::MutexLock lock(mu_);
      if (closed_ || rfd_ < 0) return Closed("read");
      ++readers_;
      fd = rfd_;
    }
    base::Error err;
    // A pipe that was drained by the last read is most likely empty now:
    // wait for it first instead of asking and being told to wait.
    if (!blocking_ && pollFirst_ && !WaitFor(fd, POLLIN)) {
      Leave(&readers_);
      return Closed("read");
    }
    for (;;) {
      ssize_t r = ::read(fd, buf, cap);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        pollFirst_ = *n < cap;
        break;
      }
      if (r == 0) {
        // Our own shutdown also reads as the end of the stream.
        err = IsClosed() ? Closed("read") : ErrEOF();
        break;
      }
      if (errno == EINTR) continue;
      if (!blocking_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(fd, POLLIN)) {
          err = Closed("read");
          break;
        }
        continue;
      }
      err = IsClosed() ? Closed("read") : OpError("read", errno);
      break;
    }
    Leave(&readers_);
    return err;
  }

  base::Error Write(const char* data, size_t len, size_t* n) override {
    struct iovec iov[1] = {{const_cast<char*>(data), len}};
    return WriteIov(iov, 1, n);
  }

  base::Error Write2(std::string_view a, std::string_view b, size_t* n) override {
    struct iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                           {const_cast<char*>(b.data()), b.size()}};
    return WriteIov(iov, 2, n);
  }

  base::Error Close() override {
    base::MutexLock lock(mu_);
    if (closed_) return Closed("close");
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // A socket is shut down at once so the peer sees the end even while our
    // own reader still has the descriptor.
    if (socket_) ::shutdown(wfd_, SHUT_RDWR);
    return ReleaseLocked();
  }

 private:
  base::Error Closed(const char* op) const {
    return base::Error::New(std::string(op) + " " + name_ + ": file already closed");
  }
  base::Error OpError(const char* op, int e) const {
    return base::Error::New(std::string(op) + " " + name_ + ": " + base::ErrnoText(e));
  }

  // Writes every byte of iov[0..count) (the array is consumed), in as few
  // system calls as the descriptor takes.
  base::Error WriteIov(struct iovec* iov, int count, size_t* n) {
    *n = 0;
    int fd;
    {
      base::MutexLock lock(mu_);
      if (closed_ || wfd_ < 0) return Closed("write");
      ++writers_;
      fd = wfd_;
    }
    base::Error err;
    while (count > 0) {
      if (iov->iov_len == 0) {
        ++iov;
        --count;
        continue;
      }
      ssize_t w;
      if (socket_) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      } else {
        w = ::writev(fd, iov, count);
      }
      if (w >= 0) {
        size_t done = static_cast<size_t>(w);
        *n += done;
        while (count > 0 && done >= iov->iov_len) {
          done -= iov->iov_len;
          ++iov;
          --count;
        }
        if (count > 0) {
          iov->iov_base = static_cast<char*>(iov->iov_base) + done;
          iov->iov_len -= done;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (!blocking_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(fd, POLLOUT)) {
          err = Closed("write");
          break;
        }
        continue;
      }
      err = IsClosed() ? Closed("write") : OpError("write", errno);
      break;
    }
    Leave(&writers_);
    return err;
  }

  bool IsClosed() {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Waits until fd is ready for events or the stream is closed (false).
  bool WaitFor(int fd, short events) {
    struct pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (fds[1].revents) return false;
      return true;  // ready, or an error poll() reports: the next call says which
    }
  }

  void Leave(int* counter) {
    base::MutexLock lock(mu_);
    --*counter;
    // A close deferred until the last user left has no caller to tell:
    // Close() already answered.
    if (closed_) (void)ReleaseLocked();
  }

  // Closes each descriptor no operation is using; returns what closing the
  // write side said.
  base::Error ReleaseLocked() REQUIRES(mu_) {
    base::Error err;
    bool same = rfd_ == wfd_;
    if (wfd_ >= 0 && writers_ == 0 && (!same || readers_ == 0)) {
      if (::close(wfd_) != 0) err = OpError("close", errno);
      if (same) rfd_ = -1;
      wfd_ = -1;
    }
    if (rfd_ >= 0 && readers_ == 0) {
      ::close(rfd_);
      rfd_ = -1;
    }
    return err;
  }

  base::Mutex mu_;
  int rfd_ GUARDED_BY(mu_);
  int wfd_ GUARDED_BY(mu_);
  const int wake_;
  const bool socket_;
  // A connected socket on one descriptor is read and written blocking: Close
  // shuts it down, which wakes a blocked reader or writer at once. Pipes stay
  // non-blocking and wait in poll() beside the wake-up descriptor, since
  // closing a pipe does not wake a thread blocked on it.
  const bool blocking_;
  const std::string name_;
  bool pollFirst_ = false;  // touched by the one reader only
  bool closed_ GUARDED_BY(mu_) = false;
  int readers_ GUARDED_BY(mu_) = 0;
  int writers_ GUARDED_BY(mu_) = 0;
};

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

}  // namespace

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

const base::Error& ErrLineTooLong() {
  static const base::Error e = base::Error::New("line too long");
  return e;
}

base::Error Stream::Write2(std::string_view a, std::string_view b, size_t* n) {
  size_t na = 0, nb = 0;
  base::Error err = Write(a.data(), a.size(), &na);
  if (!err) err = Write(b.data(), b.size(), &nb);
  *n = na + nb;
  return err;
}

base::Result<std::shared_ptr<Stream>> NewFdStream(int read_fd, int write_fd, std::string name) {
  if (read_fd < 0 || write_fd < 0)
    return base::Error::New("new stream " + name + ": bad descriptor");
  struct stat st;
  bool socket = ::fstat(write_fd, &st) == 0 && S_ISSOCK(st.st_mode);
  const bool nonblocking = !(socket && read_fd == write_fd);
  if (!SetNonBlocking(read_fd, nonblocking) || !SetNonBlocking(write_fd, nonblocking)) {
    return base::Error::New("new stream " + name + ": " + base::ErrnoText(errno));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return base::Error::New("new stream " + name + ": " + base::ErrnoText(errno));
  if (!socket) IgnoreSigpipe();
  return std::shared_ptr<Stream>(
      std::make_shared<FdStream>(read_fd, write_fd, wake, socket, std::move(name)));
}

BufferedReader::BufferedReader(std::shared_ptr<Stream> in, size_t size)
    : in_(std::move(in)), buf_(size ? size : kDefaultSize, '\0') {}

base::Error BufferedReader::Fill() {
  if (err_) return err_;
  if (r_ > 0) {
    std::copy(buf_.begin() + r_, buf_.begin() + w_, buf_.begin());
    w_ -= r_;
    r_ = 0;
  }
  size_t n = 0;
  err_ = in_->Read(buf_.data() + w_, buf_.size() - w_, &n);
  w_ += n;
  return err_;
}

base::Error BufferedReader::ReadLine(std::string* line, size_t* n, size_t max) {
  *n = 0;
  const size_t start = line->size();
  for (;;) {
    const char* begin = buf_.data() + r_;
    const char* nl = static_cast<const char*>(memchr(begin, '\n', w_ - r_));
    size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : w_ - r_;
    line->append(begin, take);
    *n += take;
    r_ += take;
    if (nl) return base::Error();
    // Checked before reading more, so a line that never ends costs at most
    // max plus one buffer.
    if (line->size() - start > max) return ErrLineTooLong();
    if (base::Error err = Fill(); err && r_ == w_) return err;
  }
}

base::Error BufferedReader::ReadFull(std::string* out, size_t len, size_t* n) {
  out->clear();
  *n = 0;
  // The buffer grows with what arrives, so a frame that claims a huge length
  // but never delivers it costs nothing up front.
  constexpr size_t kChunk = 1 << 20;
  while (*n < len) {
    if (r_ < w_) {
      size_t take = std::min(len - *n, w_ - r_);
      out->append(buf_.data() + r_, take);
      r_ += take;
      *n += take;
      continue;
    }
    if (err_) return *n == 0 ? err_ : (err_ == ErrEOF() ? ErrUnexpectedEOF() : err_);
    size_t want = len - *n;
    if (want >= buf_.size()) {
      size_t chunk = std::min(want, kChunk);
      size_t old = out->size();
      out->resize(old + chunk);
      size_t got = 0;
      err_ = in_->Read(out->data() + old, chunk, &got);
      out->resize(old + got);
      *n += got;
    } else {
      (void)Fill();  // kept in err_, which the next round returns
    }
  }
  return base::Error();
}

base::Error BufferedReader::Read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (cap == 0) return base::Error();
  if (r_ == w_) {
    if (err_) return err_;
    if (cap >= buf_.size()) {
      err_ = in_->Read(buf, cap, n);
      return *n > 0 ? base::Error() : err_;
    }
    (void)Fill();  // kept in err_
    if (r_ == w_) return err_;
  }
  size_t take = std::min(cap, w_ - r_);
  std::copy(buf_.begin() + r_, buf_.begin() + r_ + take, buf);
  r_ += take;
  *n = take;
  return base::Error();
}

}  // namespace jsonrpc2
