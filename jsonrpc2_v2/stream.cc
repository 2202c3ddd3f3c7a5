#include "jsonrpc2_v2/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace jsonrpc2 {
namespace {

// The text of errno in the lower-case form the rest of the system matches on
// ("broken pipe", "connection reset by peer").
std::string ErrnoText(int e) {
  char buf[128];
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE (which
// would end the process): the signal is blocked on this thread for the write,
// and one raised by it is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  void Raised() { raised_ = true; }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// A stream over owned descriptors. Blocking is done in poll() together with an
// eventfd that Close signals, so Close unblocks a reader or writer at once.
// Descriptors are closed by Close when no operation uses them, or otherwise by
// the last operation to leave, so a number is never reused under a thread
// still polling it.
class FdStream : public Stream {
 public:
  FdStream(int rfd, int wfd, int wake, bool socket, std::string name)
      : rfd_(rfd), wfd_(wfd), wake_(wake), socket_(socket), name_(std::move(name)) {}

  ~FdStream() override {
    if (rfd_ >= 0) ::close(rfd_);
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    ::close(wake_);
  }

  base::Error Read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || rfd_ < 0) return Closed("read");
      ++readers_;
      fd = rfd_;
    }
    base::Error err;
    for (;;) {
      ssize_t r = ::read(fd, buf, cap);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        break;
      }
      if (r == 0) {
        err = ErrEOF();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(fd, POLLIN)) {
          err = Closed("read");
          break;
        }
        continue;
      }
      err = OpError("read", errno);
      break;
    }
    Leave(&readers_);
    return err;
  }

  base::Error Write(const char* data, size_t len, size_t* n) override {
    *n = 0;
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || wfd_ < 0) return Closed("write");
      ++writers_;
      fd = wfd_;
    }
    base::Error err;
    // Sockets are written with MSG_NOSIGNAL; only pipes need the guard.
    std::optional<SigpipeGuard> guard;
    if (!socket_) guard.emplace();
    while (*n < len) {
      ssize_t w = socket_ ? ::send(fd, data + *n, len - *n, MSG_NOSIGNAL)
                          : ::write(fd, data + *n, len - *n);
      if (w >= 0) {
        *n += static_cast<size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(fd, POLLOUT)) {
          err = Closed("write");
          break;
        }
        continue;
      }
      if (errno == EPIPE && guard) guard->Raised();
      err = OpError("write", errno);
      break;
    }
    Leave(&writers_);
    return err;
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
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
    return base::Error::New(std::string(op) + " " + name_ + ": " + ErrnoText(e));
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
    std::lock_guard<std::mutex> lock(mu_);
    --*counter;
    if (closed_) ReleaseLocked();
  }

  // Closes each descriptor no operation is using; returns what closing the
  // write side said.
  base::Error ReleaseLocked() {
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

  std::mutex mu_;
  int rfd_;
  int wfd_;
  const int wake_;
  const bool socket_;
  const std::string name_;
  bool closed_ = false;  // guarded by mu_, as are the fds and counters
  int readers_ = 0;
  int writers_ = 0;
};

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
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

base::Result<std::shared_ptr<Stream>> NewFdStream(int read_fd, int write_fd, std::string name) {
  if (read_fd < 0 || write_fd < 0)
    return base::Error::New("new stream " + name + ": bad descriptor");
  if (!SetNonBlocking(read_fd) || !SetNonBlocking(write_fd)) {
    return base::Error::New("new stream " + name + ": " + ErrnoText(errno));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return base::Error::New("new stream " + name + ": " + ErrnoText(errno));
  struct stat st;
  bool socket = ::fstat(write_fd, &st) == 0 && S_ISSOCK(st.st_mode);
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

base::Error BufferedReader::ReadLine(std::string* line, size_t* n) {
  *n = 0;
  for (;;) {
    const char* begin = buf_.data() + r_;
    const char* nl = static_cast<const char*>(memchr(begin, '\n', w_ - r_));
    size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : w_ - r_;
    line->append(begin, take);
    *n += take;
    r_ += take;
    if (nl) return base::Error();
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
      Fill();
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
    Fill();
    if (r_ == w_) return err_;
  }
  size_t take = std::min(cap, w_ - r_);
  std::copy(buf_.begin() + r_, buf_.begin() + r_ + take, buf);
  r_ += take;
  *n = take;
  return base::Error();
}

}  // namespace jsonrpc2
