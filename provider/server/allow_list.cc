/*
 * Decides whether a requested program may be started by comparing fully resolved paths as plain
 * strings. New resolves the configured entries once and sorts them into files and directories.
 * Check puts each request through ResolveProgram, then looks for the result among the files and
 * for its parent among the directories. The path handed back is the resolved one, not the caller's
 * spelling.
 */
#include "provider/server/allow_list.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/look_path.h"

namespace provider::server {
namespace {

// The absolute path with every link followed and "." and ".." removed.
base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Error::New(path + ": " + base::ErrnoText(errno));
  }
  return std::string(buf);
}

std::string ParentOf(const std::string& resolved) {
  size_t slash = resolved.rfind('/');
  // "/usr/bin/tool" gives "/usr/bin"; "/tool" has its only slash at index 0, where substr would
  // give an empty string, so the root is named outright.
  if (slash == 0 || slash == std::string::npos) return "/";
  return resolved.substr(0, slash);
}

}  // namespace

base::Result<std::string> ResolveProgram(const std::string& program) {
  base::Result<std::string> found = base::LookPath(program);
  if (!found.ok()) return found.err;
  base::Result<std::string> real = RealPath(found.value);
  if (!real.ok()) return real.err;
  struct stat st;
  if (::stat(real.value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::New(real.value + ": not a regular file");
  }
  return real.value;
}

base::Result<ProgramAllowList> ProgramAllowList::New(const std::vector<std::string>& entries) {
  ProgramAllowList list;
  for (const std::string& entry : entries) {
    // One bad entry fails the whole list, so a typing error cannot leave a shorter list in force
    // unnoticed.
    if (entry.empty()) return base::Error::New("allow-program: empty entry");
    base::Result<std::string> real = RealPath(entry);
    if (!real.ok()) return base::Error::Wrap("allow-program " + entry, real.err);
    struct stat st;
    if (::stat(real.value.c_str(), &st) != 0) {
      return base::Error::New("allow-program " + entry + ": " + base::ErrnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      list.dirs_.push_back(real.value == "/" ? "" : real.value);
    } else if (S_ISREG(st.st_mode)) {
      list.files_.push_back(real.value);
    } else {
      return base::Error::New("allow-program " + entry + ": neither a program nor a directory");
    }
  }
  return list;
}

base::Result<std::string> ProgramAllowList::Check(const std::string& program) const {
  base::Result<std::string> resolved = ResolveProgram(program);
  if (!resolved.ok()) {
    return base::Error::New("program \"" + program +
                            "\" is not allowed: it cannot be resolved: " + resolved.err.Message());
  }
  // Even without restrictions a program must resolve to a regular file to get this far.
  if (empty()) return resolved;
  for (const std::string& f : files_) {
    if (f == resolved.value) return resolved;
  }
  // A link is judged by where its target lives, not by the directory holding the link.
  std::string parent = ParentOf(resolved.value);
  // Must match how New stores the root, or an entry of "/" would never allow "/tool".
  if (parent == "/") parent = "";
  // Equality, not a prefix test: "/opt/a" allows "/opt/a/x" but neither "/opt/a/b/x" nor
  // "/opt/ab/x".
  for (const std::string& d : dirs_) {
    if (d == parent) return resolved;
  }
  std::string shown = "program \"" + program + "\"";
  if (resolved.value != program) shown += " (resolved to \"" + resolved.value + "\")";
  return base::Error::New(shown + " is not allowed by -allow-program");
}

}  // namespace provider::server
