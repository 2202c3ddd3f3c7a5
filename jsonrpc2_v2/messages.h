// JSON-RPC 2.0 messages in memory: IDs, requests and responses.
//
// "params" and "result" are kept as raw JSON text, exactly the bytes received
// (or the encoding of what we send), so a caller can parse them into whatever
// record it wants without a round trip through a generic tree. Plain values,
// freely copied; no internal synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace jsonrpc2 {

// The ID of a call: absent (a notification), a signed 64-bit integer, or a
// string. The integer 5 and the string "5" are different IDs.
class ID {
 public:
  ID() = default;  // absent
  bool IsValid() const { return !std::holds_alternative<std::monostate>(value_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(value_); }
  bool IsString() const { return std::holds_alternative<std::string>(value_); }
  const std::variant<std::monostate, int64_t, std::string>& Raw() const { return value_; }
  // 0 / "" when the ID is of the other kind.
  int64_t Int() const { return IsInt() ? std::get<int64_t>(value_) : 0; }
  std::string Str() const { return IsString() ? std::get<std::string>(value_) : std::string(); }
  // Text for messages: 7, "seven" (quoted) or <nil>.
  std::string String() const;
  // The value as JSON: a number, a string, or null when absent.
  nlohmann::json ToJSON() const;

  bool operator==(const ID& o) const { return value_ == o.value_; }
  bool operator!=(const ID& o) const { return !(*this == o); }

 private:
  friend ID Int64ID(int64_t);
  friend ID StringID(std::string);
  std::variant<std::monostate, int64_t, std::string> value_;
};

ID Int64ID(int64_t n);
ID StringID(std::string s);

// A call (ID present) or a notification (ID absent).
struct Request {
  jsonrpc2::ID ID;
  std::string Method;
  std::string Params;  // raw JSON; empty: the message has no "params"
  // Params was written by our own serializer (NewCall), so encoding need not
  // check it again. Left false for anything taken from elsewhere.
  bool ParamsChecked = false;
  bool IsCall() const { return ID.IsValid(); }
};

// The answer to a call. Consumers look at Error first.
struct Response {
  std::string Result;  // raw JSON; empty: the message has no "result"
  base::Error Error;
  jsonrpc2::ID ID;
  // Result was written by our own serializer (NewResponse); see Request.
  bool ResultChecked = false;
};

// One decoded or to-be-encoded message; exactly one of the two kinds.
using Message = std::variant<Request, Response>;

// The value that stands for "no params"/"no result": the key is left out on
// the wire. Any other value, null included, is encoded and sent.
const nlohmann::json& NoParams();
inline bool IsAbsent(const nlohmann::json& v) { return v.is_discarded(); }

// Encodes v as raw JSON text; NoParams() gives "". Fails (with an empty text)
// when v cannot be encoded, for example a string that is not UTF-8.
base::Result<std::string> MarshalToRaw(const nlohmann::json& v);

// A call request. On an encoding failure the request is still returned (with
// empty Params) beside the error; the caller decides.
std::pair<Request, base::Error> NewCall(ID id, std::string_view method,
                                        const nlohmann::json& params);
std::pair<Request, base::Error> NewNotification(std::string_view method,
                                                const nlohmann::json& params);
// A response with result encoded (NoParams() for none) and err unchanged.
std::pair<Response, base::Error> NewResponse(ID id, const nlohmann::json& result, base::Error err);

}  // namespace jsonrpc2

template <>
struct std::hash<jsonrpc2::ID> {
  size_t operator()(const jsonrpc2::ID& id) const noexcept;
};
