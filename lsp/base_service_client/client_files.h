// Small helpers the client's discovery and document code share: reading a
// project file, the cache key of a position, the location of a symbol.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

// The whole file at path.
base::Result<std::string> ReadFile(const std::string& path);
// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri);
// "uri:line:character", the key pairs and definitions are de-duplicated by.
std::string Key(const std::string& uri, uint32_t line, uint32_t character);
// The symbol's location when it holds a full Location, else null.
const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s);

}  // namespace base_service_client
