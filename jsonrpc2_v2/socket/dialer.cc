#include "jsonrpc2_v2/socket/dialer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace jsonrpc2::socket {
namespace {

// Waits until fd is writable (a non-blocking connect has finished) or ctx
// ends. Returns 0 when the connect finished, with its outcome in *soError,
// else the errno of the wait (ECANCELED when ctx ended).
int WaitConnected(int fd, const base::Context& ctx, int* soError) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errno;
  base::Subscription sub = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  int result = 0;
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = errno;
    } else if (fds[1].revents) {
      result = ECANCELED;
    } else {
      socklen_t len = sizeof *soError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, soError, &len) != 0) result = errno;
    }
    break;
  }
  sub.Reset();
  ::close(wake);
  return result;
}

}  // namespace

base::Result<std::shared_ptr<jsonrpc2::Stream>> jsonrpc2UnixWrapper::Dial(
    const base::Context& ctx) {
  const std::string prefix = "dial unix " + address;
  if (ctx.Done()) return base::Error::Wrap(prefix, ctx.Err());
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof addr.sun_path) {
    return base::Error::New(prefix + ": invalid socket path length");
  }
  address.copy(addr.sun_path, address.size());

  // The socket never blocks: a listener whose backlog is full refuses with
  // EAGAIN, which is retried until it accepts or ctx ends, and a connect still
  // in progress is waited for together with ctx.
  for (auto backoff = std::chrono::milliseconds(1);;
       backoff = std::min(backoff * 2, std::chrono::milliseconds(100))) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Error::New(prefix + ": socket: " + base::ErrnoText(errno));
    int e = 0;
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
      e = errno;
      if (e == EINPROGRESS || e == EINTR) {
        int soError = 0;
        int waitErr = WaitConnected(fd, ctx, &soError);
        if (waitErr == ECANCELED) {
          ::close(fd);
          return base::Error::Wrap(prefix, ctx.Err());
        }
        e = waitErr != 0 ? waitErr : soError;
      }
    }
    if (e == 0) {
      auto stream = jsonrpc2::NewFdStream(fd, fd, address);
      if (!stream.ok()) ::close(fd);
      return stream;
    }
    ::close(fd);
    if (e != EAGAIN) return base::Error::New(prefix + ": connect: " + base::ErrnoText(e));
    if (base::Error err = base::SleepFor(ctx, backoff)) return base::Error::Wrap(prefix, err);
  }
}

base::Result<std::shared_ptr<jsonrpc2::Connection>> ConnectRPC(
    const base::Context& ctx, const std::string& address,
    std::shared_ptr<jsonrpc2::Handler> handler) {
  jsonrpc2UnixWrapper wrapper(address);
  jsonrpc2::ConnectionOptions options;
  options.Handler = std::move(handler);
  return jsonrpc2::Dial(ctx, wrapper, options);
}

}  // namespace jsonrpc2::socket
