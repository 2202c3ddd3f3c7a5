/*
 * Makes temporary directories whose names carry the pid of the process that made them, and sweeps
 * away those whose maker has gone. MakeOwnedTempDir writes the name and OwnerOf parses it, so the
 * two must agree on its form; the sweep leaves alone any name OwnerOf cannot read. Both take the
 * prefix from one mutex-guarded string, so directories made under a different prefix are not
 * matched.
 */
#include "process/temp_dirs.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/mutex.h"

namespace process {
namespace {

// The prefix of the folders this process makes, set at start-up and read by
// every client's start; made on first use.
struct Prefix {
  base::Mutex mu;
  std::string value GUARDED_BY(mu) = "lsp-client";
};
Prefix& folderPrefix() {
  static Prefix p;
  return p;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  // The cast matters: isdigit is undefined for a negative char.
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The owner's pid when name is "<prefix>-<kind>-<pid>-XXXXXX" with a known
// kind, else 0.
pid_t OwnerOf(const std::string& name, const std::string& prefix) {
  for (const char* kind : {"ls", "ws", "ts"}) {
    std::string head = prefix + "-" + kind + "-";
    if (name.rfind(head, 0) != 0) continue;
    std::string rest = name.substr(head.size());
    size_t dash = rest.find('-');
    // For "lsp-client-ls-4321-a1B2c3" rest is "4321-a1B2c3": dash is 4 and 11 - 4 - 1 = 6
    // characters follow, so the owner is 4321.
    if (dash == std::string::npos || rest.size() - dash - 1 != 6) return 0;
    std::string pid = rest.substr(0, dash);
    if (!AllDigits(pid)) return 0;
    long v = strtol(pid.c_str(), nullptr, 10);
    return v > 0 ? static_cast<pid_t>(v) : 0;
  }
  return 0;
}

}  // namespace

void SetTempDirPrefix(const std::string& prefix) {
  std::string clean;
  for (char c : prefix) {
    // A '-' is replaced too, so "my-tool" becomes "my_tool". An empty prefix leaves the earlier
    // value in force.
    clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') ? c : '_';
  }
  if (clean.empty()) return;
  Prefix& p = folderPrefix();
  base::MutexLock lock(p.mu);
  p.value = clean;
}

std::string TempDirPrefix() {
  Prefix& p = folderPrefix();
  base::MutexLock lock(p.mu);
  return p.value;
}

std::string TempBase() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

base::Result<std::string> MakeOwnedTempDir(const std::string& kind) {
  std::string tmpl =
      TempBase() + "/" + TempDirPrefix() + "-" + kind + "-" + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so on success tmpl holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::Error::New("mkdtemp " + tmpl + ": " + base::ErrnoText(errno));
  }
  return tmpl;
}

std::vector<std::string> RemoveStaleTempDirs() {
  std::vector<std::string> removed;
  const std::string base = TempBase();
  const std::string prefix = TempDirPrefix();
  DIR* d = opendir(base.c_str());
  if (!d) return removed;
  const pid_t self = getpid();
  const uid_t uid = geteuid();
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    pid_t owner = OwnerOf(name, prefix);
    if (owner <= 0 || owner == self) continue;
    std::string path = base + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the directory test and its target is
    // left untouched.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    // A running owner (or one we may not signal) keeps its directory.
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) removed.push_back(path);
  }
  closedir(d);
  return removed;
}

}  // namespace process
