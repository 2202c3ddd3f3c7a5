// Runs a helper program to completion and collects its standard output (the
// dependency-listing program is run this way).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base_service_client {

// Runs program (looked up on PATH when it has no "/") with no arguments in dir
// (the current directory when empty), with this process's environment plus
// extraEnv ("KEY=value" entries). Standard input and error are the null
// device. Returns the standard output, or an error when the program cannot be
// started or does not exit with status 0. The child is killed when ctx ends.
base::Result<std::string> RunProgram(const base::Context& ctx, const std::string& program,
                                     const std::string& dir,
                                     const std::vector<std::string>& extraEnv);

}  // namespace base_service_client
