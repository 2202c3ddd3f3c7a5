/*
 * Resolves a command name by trying the PATH directories in order until one holds a regular file
 * the process may execute.
 */
#include "base/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace base {

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Error::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : kDefaultPath;
  size_t start = 0;
  // The test is <= so that a trailing ":" counts as an empty entry: for "/bin:" start reaches 5,
  // the size, and "." is searched.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the working directory.
    std::string dir = end > start ? path.substr(start, end - start) : std::string(1, '.');
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace base
