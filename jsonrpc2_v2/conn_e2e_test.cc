// The transport against a real language server over its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "jsonrpc2_v2/conn.h"

extern char** environ;

namespace jsonrpc2 {
namespace {

using nlohmann::json;

TEST(LanguageServerTest, InitializeAndShutdown) {
  const std::string server = QF_LANGUAGE_SERVER;
  // A missing server is a broken install (scripts/setup puts it there), not a
  // reason to pass; a machine without Node.js may opt out explicitly.
  if (access(server.c_str(), X_OK) != 0) {
    const char* optOut = getenv("QF_SKIP_LANGUAGE_SERVER_TESTS");
    if (optOut != nullptr && std::string(optOut) == "1") {
      GTEST_SKIP() << "no language server at " << server << " (QF_SKIP_LANGUAGE_SERVER_TESTS=1)";
    }
    FAIL() << "no language server at " << server
           << ": run scripts/setup, or set QF_SKIP_LANGUAGE_SERVER_TESTS=1 to skip this test";
  }
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const char* argv[] = {server.c_str(), "--stdio", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, server.c_str(), &actions, nullptr, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);

  ConnectionOptions options;  // every server request: method not found
  auto conn = NewFdConnection(base::Context::Background(), from_child[0], to_child[1], options);
  ASSERT_TRUE(conn.ok()) << conn.err.Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));

  json init = {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}};
  json result;
  base::Error err = conn.value->StartCall(ctx, "initialize", init)->AwaitJSON(ctx, &result);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.contains("capabilities"));
  EXPECT_FALSE(conn.value->Notify(ctx, "initialized", json::object()));

  std::string raw;
  err = conn.value->StartCall(ctx, "shutdown", NoParams())->Await(ctx, &raw);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(raw, "null");
  EXPECT_FALSE(conn.value->Notify(ctx, "exit", NoParams()));
  EXPECT_FALSE(conn.value->Close());  // returns once the server has gone
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
}  // namespace jsonrpc2
