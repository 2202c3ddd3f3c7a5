// A language server that breaks the protocol after the handshake: whatever
// it writes, the client either goes on working or reports its connection lost
// with a clear error; the process stays up, nothing hangs, and Stop leaves no
// child process and no temporary directory behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/temp_dirs.h"
#include "lsp/base_service_client/test_util.h"

namespace base_service_client {
namespace {

using namespace testing;  // NOLINT

std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TransportFaults, GarbageAfterTheHandshake) {
  const std::string note = R"({"jsonrpc":"2.0","method":"window/logMessage","params":)";
  struct Case {
    std::string name;
    std::string bytes;
    bool mustFail;  // the connection cannot go on after these bytes
  };
  std::vector<Case> cases = {
      {"no header", "{\"jsonrpc\":\"2.0\"}\r\n\r\n", true},
      {"header without Content-Length", "Content-Type: x\r\n\r\n{}", true},
      {"bad Content-Length", "Content-Length: twelve\r\n\r\n{}", true},
      {"Content-Length beyond any frame", "Content-Length: 99999999999\r\n\r\n{}", true},
      {"negative Content-Length", "Content-Length: -5\r\n\r\n{}", true},
      {"truncated body", "Content-Length: 400\r\n\r\n{\"jsonrpc\":\"2.0\"", false},
      {"invalid JSON", Frame("{\"jsonrpc\":\"2.0\",\"method\":"), false},
      {"not UTF-8", Frame(note + "{\"type\":3,\"message\":\"caf\xe9 \xff\"}}"), false},
      {"deep nesting", Frame(note + Nested(20000) + "}"), false},
      {"unpaired surrogate escape", Frame(note + R"({"type":3,"message":"\ud800"}})"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fs(json{{"rawAfterInitialized", json::array({{{"hex", Hex(tc.bytes)}}})}});
    fs.useProjectRoot = false;  // a temporary root, which Stop must remove
    fs.project.Write("a.ts", "const widget = 1;\n");
    auto r = fs.Start();
    ASSERT_TRUE(r.ok()) << r.err.Message();
    auto c = r.value;
    pid_t pid = ServerPid(fs.logPath);
    ASSERT_GT(pid, 0);
    std::string tempRoot = c->TempDir;
    ASSERT_FALSE(tempRoot.empty());

    if (tc.mustFail) {
      // The reader gives up on the stream: the client is marked failed.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!c->Failed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(c->Failed());
      EXPECT_EQ(c->Failed().Message().rfind("language server connection lost: ", 0), 0u)
          << c->Failed().Message();
    }
    // Either way no call waits for ever: the server answers nothing more.
    std::promise<base::Error> done;
    auto result = done.get_future();
    std::thread evaluating(
        [&] { done.set_value(c->Evaluate(base::Context::Background(), "referenced", "{}").err); });
    bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) c->Stop();
    evaluating.join();
    ASSERT_TRUE(ended);
    base::Error err = result.get();
    ASSERT_TRUE(err);
    // The client's own answer, or the connection's end told as such (the
    // bytes may still be in flight when the evaluation runs).
    EXPECT_TRUE(err.Message() == "capability 'referenced' not supported" ||
                err.Message().rfind("language server connection lost: ", 0) == 0)
        << err.Message();

    c->Stop();
    EXPECT_EQ(kill(pid, 0), -1) << "the language server outlived Stop";
    EXPECT_FALSE(std::filesystem::exists(tempRoot));
  }
}

}  // namespace
}  // namespace base_service_client
