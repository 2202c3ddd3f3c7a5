/*
 * Exercises ConnectRPC against a real listening Unix socket, with the test itself playing the
 * server. The fixture binds the socket in a temporary directory, and Accept wraps the server's end
 * so that a test can send hand-written frames and decode the replies. The tests cover a full
 * exchange in both directions, the error texts of failed dials, and a dial that must give up when
 * its context expires. Tests that close the listener early set its descriptor to -1, which
 * TearDown relies on.
 */
#include "jsonrpc2_v2/socket/dialer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace jsonrpc2::socket {
namespace {

// A listening Unix socket in a fresh temporary directory.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dialer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ls.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, which copy() does not write.
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listen_fd_, 4), 0);
  }
  void TearDown() override {
    if (listen_fd_ >= 0) close(listen_fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The server's end of the next accepted connection, as a frame reader/writer.
  struct Server {
    std::shared_ptr<jsonrpc2::Stream> stream;
    std::unique_ptr<jsonrpc2::Reader> reader;
    void SendRaw(const std::string& s) {
      size_t n = 0;
      ASSERT_FALSE(stream->Write(s.data(), s.size(), &n));
    }
  };
  Server Accept() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    // One descriptor serves both directions, so the stream treats it as a connected socket and
    // owns it from here on.
    auto s = jsonrpc2::NewFdStream(fd, fd, "server");
    EXPECT_TRUE(s.ok());
    return {s.value, jsonrpc2::HeaderFramer()->Reader(s.value)};
  }

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
};

TEST_F(SocketDir, CallsAndServerRequestsOverTheSocket) {
  // The first round passes an empty handler and the second a DefaultHandler; the peer must see the
  // same answers from both. Each round opens a new connection, so the expected ID is 1 both times.
  for (bool explicit_default : {false, true}) {
    SCOPED_TRACE(explicit_default);
    std::shared_ptr<jsonrpc2::Handler> handler;
    if (explicit_default) handler = std::make_shared<jsonrpc2::DefaultHandler>();
    auto conn = ConnectRPC(base::Context::Background(), path_, handler);
    ASSERT_TRUE(conn.ok()) << conn.err.Message();
    Server server = Accept();

    auto call = conn.value->StartCall(base::Context::Background(), "workspace/symbol",
                                      nlohmann::json{{"query", "x"}});
    // Read the raw frame: header framing and the first ID.
    std::string raw(200, '\0');
    size_t n = 0;
    std::string got;
    const std::string want_body =
        R"({"jsonrpc":"2.0","id":1,"method":"workspace/symbol","params":{"query":"x"}})";
    // The body is 75 bytes long, so the frame starts with "Content-Length: 75" and is 97 bytes in
    // total.
    const std::string want =
        "Content-Length: " + std::to_string(want_body.size()) + "\r\n\r\n" + want_body;
    // A stream read may return only part of the frame, so pieces are collected until the expected
    // size is reached or a read fails. This bypasses server.reader, which has not read anything
    // yet.
    while (got.size() < want.size() && !server.stream->Read(raw.data(), raw.size(), &n)) {
      got.append(raw.data(), n);
    }
    EXPECT_EQ(got, want);

    // A request from the server is answered with method-not-found.
    std::string req = R"({"jsonrpc":"2.0","id":"s1","method":"client/registerCapability"})";
    server.SendRaw("Content-Length: " + std::to_string(req.size()) + "\r\n\r\n" + req);
    jsonrpc2::ReadResult answer = server.reader->Read(base::Context::Background());
    ASSERT_FALSE(answer.Err) << answer.Err.Message();
    // Throws, and so fails the test, if the client sent a request instead of a response.
    const auto& resp = std::get<jsonrpc2::Response>(answer.Msg);
    EXPECT_EQ(resp.ID, jsonrpc2::StringID("s1"));
    EXPECT_TRUE(resp.Error.Is(jsonrpc2::ErrMethodNotFound()));
    EXPECT_EQ(resp.Error.Message(), "JSON RPC method not found: \"client/registerCapability\"");

    // ID 1 matches this response to the call started above, although the server's own request was
    // answered in between.
    std::string result = R"({"jsonrpc":"2.0","id":1,"result":[]})";
    server.SendRaw("Content-Length: " + std::to_string(result.size()) + "\r\n\r\n" + result);
    std::string raw_result;
    EXPECT_FALSE(call->Await(base::Context::Background(), &raw_result));
    EXPECT_EQ(raw_result, "[]");

    // Closing the connection closes the socket: the server sees the end.
    EXPECT_FALSE(conn.value->Close());
    EXPECT_EQ(server.reader->Read(base::Context::Background()).Err, jsonrpc2::ErrEOF());
  }
}

TEST_F(SocketDir, UnservedPathFails) {
  const std::string missing = dir_ + "/nobody.sock";
  auto conn = ConnectRPC(base::Context::Background(), missing, nullptr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.value, nullptr);
  EXPECT_EQ(conn.err.Message(), "dial unix " + missing + ": connect: no such file or directory");

  // A path that exists but is not served.
  close(listen_fd_);
  // Keeps TearDown from closing the same descriptor number again. The socket file stays on disk,
  // hence "connection refused" below rather than a missing file.
  listen_fd_ = -1;
  auto refused = ConnectRPC(base::Context::Background(), path_, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.Message(), "dial unix " + path_ + ": connect: connection refused");

  // Dial checks the context before it creates a socket, so the text has no "connect:" part and the
  // missing listener does not show.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ConnectRPC(ctx, path_, nullptr).err.Message(),
            "dial unix " + path_ + ": context canceled");
  // 200 characters do not fit in sun_path, so Dial rejects the address before connecting.
  EXPECT_FALSE(ConnectRPC(base::Context::Background(), std::string(200, 'x'), nullptr).ok());
}

TEST_F(SocketDir, FullBacklogWaitEndsWithTheContext) {
  // Nobody accepts: fill the listen queue until a further connect would wait.
  std::vector<int> pending;
  // 64 attempts are far more than the backlog of 4 passed to listen(), so the loop is expected to
  // stop early at EAGAIN.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    pending.push_back(fd);
  }
  ASSERT_FALSE(pending.empty());

  // Dial keeps retrying on EAGAIN with growing pauses, so only this 200 ms deadline can end it
  // while the queue stays full.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  std::promise<base::Error> done;
  auto result = done.get_future();
  std::thread dialing([&, c = ctx] { done.set_value(ConnectRPC(c, path_, nullptr).err); });
  // The 20 second limit is only a backstop: a dial that ignores its deadline becomes a test
  // failure instead of a hang.
  bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    // Unblocks a connect stuck in the kernel so the thread can be joined.
    close(listen_fd_);
    listen_fd_ = -1;
  }
  // Joined before any further assertion, since a failed ASSERT returns at once and destroying a
  // joinable thread terminates the process.
  dialing.join();
  cancel();
  for (int fd : pending) close(fd);
  ASSERT_TRUE(ended) << "the dial ignored its context";
  EXPECT_EQ(result.get().Message(), "dial unix " + path_ + ": context deadline exceeded");
}

}  // namespace
}  // namespace jsonrpc2::socket
