// Finding the program that starting a command would run, as a shell does.
//
// Stateless; safe to call from any thread (reads the environment).
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The default search path when PATH is unset.
inline constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// name itself when it holds a "/"; otherwise the first regular, executable
// file called name in the directories of PATH (kDefaultPath when unset; an
// empty entry is the working directory). Errors read
// `exec: "NAME": executable file not found in $PATH` (or "exec: no command").
Result<std::string> LookPath(const std::string& name);

}  // namespace base
