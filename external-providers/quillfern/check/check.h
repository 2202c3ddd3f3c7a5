// `quillfern check [options] [PROJECT]`: a rule author's command. It runs the
// conditions of --pattern and --rules over a project, through the Node.js
// provider in this process or through a provider server (--server), and
// writes the incidents as text, JSON or SARIF; with --watch it goes on
// re-checking after every change until interrupted.
//
// Exit status: 0 no incident, 1 incidents found, 2 bad usage or
// configuration, 3 the analysis failed, 130 interrupted before a result. In
// watch mode an interrupt ends the run with the status of the latest result.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillfern::check {

inline constexpr int kExitClean = 0;
inline constexpr int kExitIncidents = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailed = 3;
inline constexpr int kExitInterrupted = 130;

struct MainIO {
  std::FILE* out = stdout;  // the result (unless --output)
  std::FILE* err = stderr;  // progress, messages, the provider's log
  // SIGINT and SIGTERM end the run cleanly (the language server is stopped).
  // Tests that run in-process turn this off and use stop instead.
  bool handleSignals = true;
  base::Context stop = base::Context::Background();
  // Longest time without a progress line; tests shorten it.
  std::chrono::milliseconds progressInterval{5000};
};

// args are the words after "check". Returns the exit status.
int Main(const std::vector<std::string>& args, const MainIO& io = {});

// The language server to start: given (a path, or a name looked up on PATH),
// or by default the one installed beside the program (the package's), the one
// scripts/setup installs into this checkout's node_modules, then
// typescript-language-server on PATH.
base::Result<std::string> FindLanguageServer(const std::string& given);

// The initialization options the check sends to the language server: its
// defaults with extra (a JSON object, may be empty) merged over them as a
// merge patch. Fails when extra is not a JSON object.
base::Result<std::string> InitializationOptions(const std::string& extra);

}  // namespace quillfern::check
