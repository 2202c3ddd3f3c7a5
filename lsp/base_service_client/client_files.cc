#include "lsp/base_service_client/client_files.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "base/uri.h"

namespace base_service_client {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("open " + path + ": " + strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::New("read " + path + ": " + strerror(errno));
  return ss.str();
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
