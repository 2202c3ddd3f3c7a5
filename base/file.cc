/*
 * Reads a regular file whole under a size limit and reports refusals so that callers can tell them
 * from failed reads. The two refusals wrap shared sentinels, which the predicates look for by
 * identity, while their text names the path.
 */
#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace base {

namespace {
const Error& ErrNotRegularFile() {
  static const Error err = Error::New("not a regular file");
  return err;
}
const Error& ErrFileTooLarge() {
  static const Error err = Error::New("file too large");
  return err;
}
}  // namespace

bool IsSkippedFile(const Error& err) {
  return err.Is(ErrNotRegularFile()) || err.Is(ErrFileTooLarge());
}

bool IsFileTooLarge(const Error& err) { return err.Is(ErrFileTooLarge()); }

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closeFd{fd};
  struct stat st;
  // The open descriptor is examined, not the path, so the check and the reads concern the same
  // file even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) return Error::New("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode))
    return Error::WrapWithText(path + ": not a regular file", ErrNotRegularFile());
  auto tooLarge = [&](uint64_t size) {
    return Error::WrapWithText(path + ": file too large (" + std::to_string(size) +
                                   " bytes; the limit is " + std::to_string(limit) + ")",
                               ErrFileTooLarge());
  };
  // Checked before reserve, so an oversized file costs no memory. A size equal to the limit is
  // accepted.
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      // Here the reported size is what was read so far, at most one buffer beyond the limit.
      if (out.size() > limit) return tooLarge(out.size());  // it grew while read
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    return Error::New("read " + path + ": " + ErrnoText(errno));
  }
  return out;
}

}  // namespace base
