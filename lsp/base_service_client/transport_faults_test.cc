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
  enum Outcome {
    kFails,         // the connection cannot go on after these bytes
    kMayFail,       // a broken message: the connection may end
    kKeepsWorking,  // odd but readable text: the connection goes on
  };
  struct Case {
    std::string name;
    std::string bytes;
    Outcome outcome;
    std::string reason;  // the framing error the failure's text must name, for kFails
  };
  std::vector<Case> cases = {
      {"no header", "{\"jsonrpc\":\"2.0\"}\r\n\r\n", kFails, "missing Content-Length header"},
      {"header without Content-Length", "Content-Type: x\r\n\r\n{}", kFails,
       "missing Content-Length header"},
      {"bad Content-Length", "Content-Length: twelve\r\n\r\n{}", kFails,
       "failed parsing Content-Length: twelve"},
      {"Content-Length beyond any frame", "Content-Length: 99999999999\r\n\r\n{}", kFails,
       "failed parsing Content-Length: 99999999999"},
      {"frame over the limit", "Content-Length: 300000000\r\n\r\n{}", kFails,
       "exceeds the frame limit of 268435456 bytes"},
      {"endless header line", "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n{}", kFails,
       "header longer than 65536 bytes"},
      {"negative Content-Length", "Content-Length: -5\r\n\r\n{}", kFails,
       "invalid Content-Length: -5"},
      {"truncated body", "Content-Length: 400\r\n\r\n{\"jsonrpc\":\"2.0\"", kMayFail, ""},
      {"invalid JSON", Frame("{\"jsonrpc\":\"2.0\",\"method\":"), kMayFail, ""},
      {"deep nesting", Frame(note + Nested(20000) + "}"), kMayFail, ""},
      {"not UTF-8", Frame(note + "{\"type\":3,\"message\":\"caf\xe9 \xff\"}}"), kKeepsWorking, ""},
      {"unpaired surrogate escape", Frame(note + R"({"type":3,"message":"\ud800"}})"),
       kKeepsWorking, ""},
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
    std::string tempRoot = c->TempDir();
    ASSERT_FALSE(tempRoot.empty());

    if (tc.outcome == kFails) {
      // The reader gives up on the stream: the client is marked failed.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!c->Failed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(c->Failed());
      EXPECT_EQ(c->Failed().Message().rfind("language server connection lost: ", 0), 0u)
          << c->Failed().Message();
      EXPECT_NE(c->Failed().Message().find(tc.reason), std::string::npos) << c->Failed().Message();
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

    if (tc.outcome == kKeepsWorking) {
      // The server wrote the note right after the handshake, so the answer to
      // a request sent now comes after it on the stream: an answer proves the
      // reader got past the note and the connection is still up.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      std::string raw;
      base::Error callErr =
          c->Conn()->Call(ctx, "workspace/symbol", json{{"query", ""}})->Await(ctx, &raw);
      cancel();
      EXPECT_FALSE(callErr) << callErr.Message();
      EXPECT_FALSE(c->Failed()) << c->Failed().Message();
    }
    c->Stop();
    EXPECT_EQ(kill(pid, 0), -1) << "the language server outlived Stop";
    EXPECT_FALSE(std::filesystem::exists(tempRoot));
  }
}

}  // namespace
}  // namespace base_service_client
