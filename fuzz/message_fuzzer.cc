// JSON-RPC message decoding: any bytes give a message or an error, never a
// crash; a decoded message survives encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/message_check.h"
#include "jsonrpc2_v2/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = jsonrpc2::DecodeMessage(text);
  if (!msg.ok()) {
    FUZZ_CHECK(!msg.err.Message().empty());
    return 0;
  }
  fuzz::CheckRoundTrip(msg.value);
  return 0;
}
