// Small helpers the client's discovery and document code share: reading a
// project file, the cache key of a position, the location of a symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

// Project files are read through base's guarded reader: regular files only,
// opened without blocking, at most kMaxFileBytes (bigger ones are skipped with
// a log).
inline constexpr size_t kMaxFileBytes = base::kMaxFileBytes;
using base::IsSkippedFile;
using base::ReadFile;
// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri);
// "uri:line:character", the key pairs and definitions are de-duplicated by.
std::string Key(const std::string& uri, uint32_t line, uint32_t character);
// The symbol's location when it holds a full Location, else null.
const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s);

}  // namespace base_service_client
