/*
 * Thin wrappers over base's URI and file readers and over the protocol's location variant; none of
 * them keeps state.
 */
#include "lsp/base_service_client/client_files.h"

#include "base/uri.h"

namespace base_service_client {

// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri) {
  auto path = base::FileURIToPath(uri);
  if (!path.ok()) return path.err;
  return ReadFile(path.value);
}

std::string Key(const std::string& uri, uint32_t line, uint32_t character) {
  return uri + ":" + std::to_string(line) + ":" + std::to_string(character);
}

// The pointer leads into s, so it lives no longer than s.
const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s) {
  return std::get_if<protocol::Location>(&s.Location.Value);
}

}  // namespace base_service_client
