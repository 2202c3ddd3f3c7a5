// Shared pieces of the client's tests: a recording log sink, a scratch
// directory, and a client talking to the scripted fake server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "lsp/base_service_client/base_service_client.h"
#include "test_support/capture_sink.h"
#include "test_support/scratch_dir.h"

namespace base_service_client::testing {

using nlohmann::json;

using Record = test_support::CaptureSink::Record;
using RecordingSink = test_support::CaptureSink;

using ScratchDir = test_support::ScratchDir;

// A condition document of the "referenced" capability.
inline provider::ConditionsByCap Referenced(const std::vector<std::string>& patterns) {
  provider::ConditionsByCap c{"referenced", {}};
  for (const auto& p : patterns) c.Conditions.push_back("referenced:\n  pattern: '" + p + "'\n");
  return c;
}

// Messages the fake server received, in order (from its log file).
inline std::vector<json> ReceivedMessages(const std::string& logPath) {
  std::vector<json> out;
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(j);
  }
  return out;
}

inline std::vector<json> ReceivedWithMethod(const std::string& logPath, const std::string& m) {
  std::vector<json> out;
  for (auto& e : ReceivedMessages(logPath)) {
    if (e["msg"].is_object() && e["msg"].value("method", "") == m) out.push_back(e["msg"]);
  }
  return out;
}

// Starts the fake server with a script through NewLSPServiceClientBase.
class FakeServer {
 public:
  explicit FakeServer(json script = json::object()) : script_(std::move(script)) {}
  void SetScript(json script) { script_ = std::move(script); }

  base::Result<std::shared_ptr<LSPServiceClientBase>> Start(
      protocol::InitializeParams params = {}, LSPServiceClientOptions opts = NoDelay(),
      std::shared_ptr<SymbolSearchHelper> helper = nullptr, provider::InitConfig c = {},
      base::Context ctx = base::Context::Background()) {
    std::string scriptPath = dir.Write("script.json", script_.dump());
    logPath = dir.path() + "/server.log";
    provider::AnyMap m = c.ProviderSpecificConfig.value_or(provider::AnyMap{});
    m["lspServerPath"] = FAKE_LSP_SERVER;
    m["lspServerArgs"] = json::array({"--script", scriptPath, "--log", logPath});
    m["lspServerName"] = "fake";
    c.ProviderSpecificConfig = m;
    if (c.Location.empty()) c.Location = project.path();
    if (params.RootURI.empty() && params.WorkspaceFolders.empty() && useProjectRoot) {
      params.RootURI = "file://" + project.path();
    }
    log = base::Logger(sink).WithName("test");
    return LSPServiceClientBase::NewLSPServiceClientBase(ctx, log, c, nullptr, params, helper,
                                                         nullptr, opts);
  }

  static LSPServiceClientOptions NoDelay() {
    LSPServiceClientOptions o;
    o.StartupDelay = std::chrono::milliseconds(0);
    return o;
  }

  std::vector<json> Received(const std::string& method) const {
    return ReceivedWithMethod(logPath, method);
  }
  // Waits (up to 20 s) until the server has logged count messages of method:
  // notifications are not acknowledged, so a test waits for them to land.
  std::vector<json> AwaitReceived(const std::string& method, size_t count = 1) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<json> got;
    while ((got = Received(method)).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }

  ScratchDir dir;
  ScratchDir project;
  std::string logPath;
  bool useProjectRoot = true;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  base::Logger log;

 private:
  json script_;
};

// The scripted server's process ID, read from its log (-1 when it does not
// appear within 20 s).
inline pid_t ServerPid(const std::string& logPath) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j["msg"].is_object() && j["msg"].contains("started")) {
        return j["msg"]["started"].get<pid_t>();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace base_service_client::testing
