// quillfern: the JavaScript/TypeScript language provider process.
#include <string>
#include <vector>

#include "external-providers/quillfern/check/check.h"
#include "external-providers/quillfern/main/run.h"
#include "external-providers/quillfern/pkg/quillfern/provider.h"
#include "process/temp_dirs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The server takes no positional arguments, so "check" can only mean the command.
  if (args.size() > 1 && args[1] == "check") {
    return quillfern::check::Main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return quillfern::main::Run(args, [](const std::string& name, const base::Logger& log) {
    // Language-server clients name their private temporary directories after
    // this program; those left by a provider that was killed outright go now.
    process::SetTempDirPrefix("quillfern");
    for (const std::string& dir : process::RemoveStaleTempDirs()) {
      log.Info("removed temporary directory of a provider that is gone", "dir", dir);
    }
    // No hub yet: the server hands its hub over when it is built.
    return quillfern::NewNodejsProvider(name, log, nullptr);
  });
}
