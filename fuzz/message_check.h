// Shared by the frame and message targets: what must hold for a message that
// decoded, so that relaying it cannot change it.
#pragma once

#include <string>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "jsonrpc2_v2/wire.h"

namespace fuzz {

inline std::string Describe(const jsonrpc2::Message& m) {
  auto enc = jsonrpc2::EncodeMessage(m);
  return enc.ok() ? enc.value : "<unencodable: " + enc.err.Message() + ">";
}

// Two messages agree in kind, ID, method, the raw params/result bytes, and the
// error's code, message and data.
inline void CheckSameMessage(const jsonrpc2::Message& a, const jsonrpc2::Message& b) {
  std::string both = Describe(a) + " vs " + Describe(b);
  FUZZ_CHECK(a.index() == b.index(), both);
  if (const auto* ra = std::get_if<jsonrpc2::Request>(&a)) {
    const auto& rb = std::get<jsonrpc2::Request>(b);
    FUZZ_CHECK(ra->ID == rb.ID, both);
    FUZZ_CHECK(ra->Method == rb.Method, both);
    FUZZ_CHECK(ra->Params == rb.Params, both);
    return;
  }
  const auto& ra = std::get<jsonrpc2::Response>(a);
  const auto& rb = std::get<jsonrpc2::Response>(b);
  FUZZ_CHECK(ra.ID == rb.ID, both);
  FUZZ_CHECK(ra.Result == rb.Result, both);
  auto wa = jsonrpc2::ToWireError(ra.Error);
  auto wb = jsonrpc2::ToWireError(rb.Error);
  FUZZ_CHECK(!wa == !wb, both);
  if (wa) {
    FUZZ_CHECK(wa->Code == wb->Code, both);
    FUZZ_CHECK(wa->Text == wb->Text, both);
    FUZZ_CHECK(wa->Data == wb->Data, both);
  }
}

// A decoded message encodes, and the encoding decodes to the same message.
inline void CheckRoundTrip(const jsonrpc2::Message& m) {
  auto enc = jsonrpc2::EncodeMessage(m);
  FUZZ_CHECK(enc.ok(), "a decoded message does not encode: " + enc.err.Message());
  auto again = jsonrpc2::DecodeMessage(enc.value);
  FUZZ_CHECK(again.ok(),
             "its encoding does not decode: " + again.err.Message() + " in " + enc.value);
  CheckSameMessage(m, again.value);
}

}  // namespace fuzz
