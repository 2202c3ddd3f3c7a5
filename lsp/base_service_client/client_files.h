// Small helpers the client's discovery and document code share: reading a
// project file, the cache key of a position, the location of a symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

// The largest file the client reads (16 MiB): bigger ones are skipped with a
// log. Real sources stay far below it; generated bundles above it would cost
// the language server more than they can give.
inline constexpr size_t kMaxFileBytes = 16u << 20;

// The whole file at path, when it is a regular file (links followed) of at
// most kMaxFileBytes. It is opened without blocking (a FIFO never stalls the
// reader) and close-on-exec (no child inherits it). A file of another kind or
// too large fails with an error for which IsSkippedFile is true.
base::Result<std::string> ReadFile(const std::string& path);
// True for the errors of ReadFile that mean "not a file to read", as opposed
// to a failure to read one.
bool IsSkippedFile(const base::Error& err);
// The file behind a file URI, read whole.
base::Result<std::string> ReadURI(const std::string& uri);
// "uri:line:character", the key pairs and definitions are de-duplicated by.
std::string Key(const std::string& uri, uint32_t line, uint32_t character);
// The symbol's location when it holds a full Location, else null.
const protocol::Location* LocationOf(const protocol::WorkspaceSymbol& s);

}  // namespace base_service_client
