#include "provider/grpc/socket/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace provider::socket {
namespace {

base::Error ListenError(const std::string& path, const std::string& reason) {
  return base::Error::New("listen unix " + path + ": " + reason);
}

// A socket address for path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when some process accepts connections on the socket file at addr.
bool Served(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

}  // namespace

base::Result<Listener> Listen(const std::string& path) {
  sockaddr_un addr;
  if (path.empty()) return ListenError(path, "empty socket path");
  if (!MakeAddress(path, &addr)) return ListenError(path, "socket path too long");

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return ListenError(path, "path exists and is not a socket");
    if (Served(addr)) return ListenError(path, "bind: address already in use");
    // Nobody answers: a file left behind by an earlier run.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return ListenError(path, "remove stale socket: " + base::ErrnoText(errno));
    }
  } else if (errno != ENOENT) {
    return ListenError(path, base::ErrnoText(errno));
  }

  // Bind once ourselves so that a missing directory or missing rights are
  // reported with the system's reason; the gRPC server binds again right after.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(path, "socket: " + base::ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError(path, "bind: " + base::ErrnoText(err));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return Listener{"unix:" + path, path};
}

}  // namespace provider::socket
