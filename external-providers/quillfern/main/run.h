// Start-up of the provider process: flags, the logger, the provider, the
// server, and the orderly stop on SIGTERM or SIGINT.
//
// Run is the whole program behind main(); tests drive it with a fake provider.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "provider/provider.h"

namespace quillfern::main {

// Builds the language provider from the "name" flag and the process logger.
using ProviderFactory = std::function<std::shared_ptr<provider::BaseClient>(
    const std::string& name, const base::Logger& log)>;

struct RunOptions {
  std::FILE* out = stdout;  // log records
  std::FILE* err = stderr;  // usage and flag errors
  // When set, SIGTERM and SIGINT stop every analysis client and end Run with
  // status 0. Tests that run in-process turn it off and use stop instead.
  bool handle_signals = true;
  // Ends serving as a signal would (for tests; a context that never ends by default).
  base::Context stop = base::Context::Background();
};

// The token secret held in the file at path: its content less one trailing
// line break ("\n" or "\r\n"). A missing, unreadable, non-regular, oversized
// (above 64 KiB) or empty file is an error naming the path.
base::Result<std::string> ReadSecretKeyFile(const std::string& path);

// args[0] is the program name. Returns the exit status: 0 on help or an
// orderly stop, 1 without a serving location, with a secret key file that
// cannot be used, or when the server fails, 2 on a flag that cannot be parsed.
int Run(const std::vector<std::string>& args, const ProviderFactory& factory,
        const RunOptions& options = {});

}  // namespace quillfern::main
