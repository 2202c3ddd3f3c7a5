// The programs an Init may start, when the operator restricts them.
//
// Init names programs to run (the language server, the dependency-listing
// program) in its provider-specific configuration. Whoever can call Init can
// therefore run any program as this process's user. An allow-list built from
// the command line's entries closes that: each entry is a program, or a
// directory whose programs directly inside it are allowed.
//
// Both the entries and the requested programs are resolved before they are
// compared: a bare name is looked up on PATH as the program runner does, a
// relative path is taken from the working directory, and every symbolic link
// is followed. So "..", a link that points elsewhere, or a name that PATH
// resolves somewhere unexpected cannot slip past the check. The resolved path
// is what the caller should then start, so that what was checked is what runs.
//
// Immutable after New; safe to use from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace provider::server {

class ProgramAllowList {
 public:
  // An empty list allows everything (no restriction).
  ProgramAllowList() = default;

  // Resolves every entry; an entry that does not exist or cannot be resolved
  // is an error ("allow-program ENTRY: <reason>").
  static base::Result<ProgramAllowList> New(const std::vector<std::string>& entries);

  bool empty() const { return files_.empty() && dirs_.empty(); }

  // The resolved, absolute path of program when the list allows it; an error
  // naming program (and what it resolves to) otherwise.
  base::Result<std::string> Check(const std::string& program) const;

 private:
  std::vector<std::string> files_;  // resolved allowed programs
  std::vector<std::string> dirs_;   // resolved directories, without a trailing "/"
};

// The program path that starting program would execute: program itself when
// it holds a "/", else the first regular, executable file of that name on PATH
// ("/usr/local/bin:/usr/bin:/bin" when PATH is unset). Relative results are
// made absolute against the working directory and every link is followed.
base::Result<std::string> ResolveProgram(const std::string& program);

}  // namespace provider::server
