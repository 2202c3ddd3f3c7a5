/*
 * Classifies an error by the tail of its message text alone.
 */
#include "jsonrpc2_v2/rpcerr.h"

#include <string>

namespace jsonrpc2 {

bool IsRPCClosed(const base::Error& err) {
  std::string text = err.Message();
  return text.ends_with(errFileClosed) || text.ends_with(errBrokenPipe);
}

}  // namespace jsonrpc2
