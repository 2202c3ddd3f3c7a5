/*
 * Builds and deletes folder chains too deep to name by full path. Below the starting folder both
 * work one level at a time, passing a single name relative to an open parent descriptor, so the
 * total length never matters.
 */
#include "test_support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace test_support {
namespace {

void removeAt(int parent, const char* name) {
  // O_NOFOLLOW makes this fail on a symbolic link, so the link itself is unlinked and its target
  // stays.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // The names were gathered first so that deleting does not disturb readdir.
  for (const auto& n : names) removeAt(::dirfd(d), n.c_str());
  ::closedir(d);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

bool MakeUnopenableChain(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  // 25 names of 200 bytes: 5,000 bytes below dir, beyond PATH_MAX (4,096).
  const std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) {
      ::close(fd);
      return false;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  ::close(fd);
  return true;
}

void RemoveTree(const std::string& path) { removeAt(AT_FDCWD, path.c_str()); }

}  // namespace test_support
