/*
 * Checks Listen against real Unix sockets in a temporary directory. SetUp makes a fresh directory
 * for each test, MakeSocket places a served or an abandoned socket file in it, and TearDown closes
 * the descriptors kept in fds_ before deleting the directory. The tests cover a free path, a path
 * left behind by a closed socket, and the paths that Listen must refuse with an exact message.
 */
#include "provider/grpc/socket/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace provider::socket {
namespace {

namespace fs = std::filesystem;

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qf-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    fs::remove_all(dir_);
  }

  // A socket file at path; listening when listen_too, else left stale.
  void MakeSocket(const std::string& path, bool listen_too) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind is what creates the file at path. Closing the descriptor does not remove it, so with
    // listen_too false a socket file stays behind that nobody answers on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listen_too) {
      ASSERT_EQ(::listen(fd, 1), 0);
      // The descriptor stays open until TearDown: closed here, the path would be stale, and Listen
      // would remove it instead of refusing it.
      fds_.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  std::string dir_;
  std::vector<int> fds_;
};

TEST_F(ListenTest, FreePathIsAccepted) {
  std::string path = dir_ + "/p.sock";
  base::Result<Listener> l = Listen(path);
  ASSERT_TRUE(l.ok()) << l.err.Message();
  EXPECT_EQ(l.value.address, "unix:" + path);
  EXPECT_EQ(l.value.path, path);
  EXPECT_FALSE(fs::exists(path)) << "the probe must not leave a file for the real bind";
}

TEST_F(ListenTest, StaleSocketIsRemoved) {
  std::string path = dir_ + "/stale.sock";
  MakeSocket(path, /*listen_too=*/false);
  ASSERT_TRUE(fs::is_socket(path));
  base::Result<Listener> l = Listen(path);
  ASSERT_TRUE(l.ok()) << l.err.Message();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ListenTest, RefusedPaths) {
  std::string regular = dir_ + "/regular";
  std::ofstream(regular) << "keep me";
  std::string served = dir_ + "/served.sock";
  MakeSocket(served, /*listen_too=*/true);

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {regular, "listen unix " + regular + ": path exists and is not a socket"},
      {served, "listen unix " + served + ": bind: address already in use"},
      {dir_ + "/missing/p.sock",
       "listen unix " + dir_ + "/missing/p.sock: bind: no such file or directory"},
      {dir_ + "/" + std::string(200, 'x'),
       "listen unix " + dir_ + "/" + std::string(200, 'x') + ": socket path too long"},
      {"", "listen unix : empty socket path"},
  };
  for (const Case& c : cases) {
    base::Result<Listener> l = Listen(c.path);
    ASSERT_FALSE(l.ok()) << c.path;
    EXPECT_EQ(l.err.Message(), c.want);
  }
  // Neither the regular file nor the served socket was touched.
  std::ifstream in(regular);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_socket(served));
}

}  // namespace
}  // namespace provider::socket
