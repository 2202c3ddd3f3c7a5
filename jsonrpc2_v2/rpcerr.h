// Recognising a peer whose stream has gone away.
#pragma once

#include <string_view>

#include "base/error.h"

namespace jsonrpc2 {

// The tail texts of errors from a stream that was closed by us or whose peer
// has stopped reading.
inline constexpr std::string_view errFileClosed = "file already closed";
inline constexpr std::string_view errBrokenPipe = "broken pipe";

// True when err's text ends with "file already closed" or "broken pipe": the
// language server on the other end is no longer running. err must be non-nil.
bool IsRPCClosed(const base::Error& err);

}  // namespace jsonrpc2
