#include "lsp/base_service_client/client_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/uri.h"

namespace base_service_client {

namespace {
const base::Error& ErrNotRegularFile() {
  static const base::Error err = base::Error::New("not a regular file");
  return err;
}
const base::Error& ErrFileTooLarge() {
  static const base::Error err = base::Error::New("file too large");
  return err;
}
}  // namespace

bool IsSkippedFile(const base::Error& err) {
  return err.Is(ErrNotRegularFile()) || err.Is(ErrFileTooLarge());
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closeFd{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Error::New("stat " + path + ": " + base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Error::WrapWithText(path + ": not a regular file", ErrNotRegularFile());
  }
  auto tooLarge = [&](uint64_t size) {
    return base::Error::WrapWithText(path + ": file too large (" + std::to_string(size) +
                                         " bytes; the limit is " + std::to_string(kMaxFileBytes) +
                                         ")",
                                     ErrFileTooLarge());
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      if (out.size() > kMaxFileBytes) return tooLarge(out.size());  // it grew while read
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    return base::Error::New("read " + path + ": " + base::ErrnoText(errno));
  }
  return out;
}

// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri) {
  auto path = base::FileURIToPath(uri);
  if (!path.ok()) return path.err;
  return ReadFile(path.value);
}

std::string Key(const std::string& uri, uint32_t line, uint32_t character) {
  return uri + ":" + std::to_string(line) + ":" + std::to_string(character);
}

const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s) {
  return std::get_if<protocol::Location>(&s.Location.Value);
}

}  // namespace base_service_client
