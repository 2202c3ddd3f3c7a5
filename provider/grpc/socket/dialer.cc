/*
 * Opens the client side of a JSON-RPC connection over a Unix domain socket. ConnectRPC hands a
 * wrapper holding the address to jsonrpc2::Dial together with the handler; the wrapper's Dial
 * connects the socket and turns it into a stream. Failures to connect carry the prefix "dial unix"
 * and the address.
 */
#include "provider/grpc/socket/dialer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace provider::socket {
namespace {

std::string ErrnoText(int e) {
  char buf[128];
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

base::Result<std::shared_ptr<jsonrpc2::Stream>> jsonrpc2UnixWrapper::Dial(
    const base::Context& ctx) {
  const std::string prefix = "dial unix " + address;
  if (ctx.Done()) return base::Error::Wrap(prefix, ctx.Err());
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the zeroed byte after the copied path must
  // remain as its terminator.
  if (address.empty() || address.size() >= sizeof addr.sun_path) {
    return base::Error::New(prefix + ": invalid socket path length");
  }
  address.copy(addr.sun_path, address.size());

  // A listener whose backlog is full refuses with EAGAIN; keep trying until it
  // accepts or ctx ends.
  for (auto backoff = std::chrono::milliseconds(1);;
       backoff = std::min(backoff * 2, std::chrono::milliseconds(100))) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error::New(prefix + ": socket: " + ErrnoText(errno));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      auto stream = jsonrpc2::NewFdStream(fd, fd, address);
      // On success the stream keeps the descriptor, for both reading and writing; on failure it is
      // still ours to close.
      if (!stream.ok()) ::close(fd);
      return stream;
    }
    int e = errno;
    ::close(fd);
    if (e != EAGAIN) return base::Error::New(prefix + ": connect: " + ErrnoText(e));
    // Waits 1, 2, 4 and so on up to 64 ms, then 100 ms each time, and every attempt uses a new
    // socket.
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

}  // namespace provider::socket
