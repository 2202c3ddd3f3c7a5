// What the check's tests share: the whole command run in this process with
// its output captured, and the scripted language server given to it.
// FAKE_LSP_SERVER is the scripted server's path, defined by the test target.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "external-providers/quillfern/check/check.h"
#include "test_support/file_capture.h"
#include "test_support/scratch_dir.h"

namespace quillfern::check {

struct Ran {
  int status = -1;
  std::string out, err;
};

inline Ran RunCheck(const std::vector<std::string>& args,
                    std::chrono::milliseconds interval = std::chrono::seconds(5)) {
  test_support::FileCapture out, err;
  MainIO io{out.get(), err.get(), /*handleSignals=*/false, base::Context::Background(), interval};
  Ran r;
  r.status = Main(args, io);
  r.out = out.Text();
  r.err = err.Text();
  return r;
}

// The command-line arguments that start the scripted server with script as
// its script and every message it receives logged to d/server/log.
inline std::vector<std::string> FakeServer(const test_support::ScratchDir& d,
                                           const nlohmann::json& script) {
  std::string scriptPath = d.Write("server/script.json", script.dump());
  return {"--lsp",    FAKE_LSP_SERVER, "--lsp-arg", "--script",  "--lsp-arg",
          scriptPath, "--lsp-arg",     "--log",     "--lsp-arg", d.path() + "/server/log"};
}

}  // namespace quillfern::check
