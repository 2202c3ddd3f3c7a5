/*
 * Holds the parts of record decoding that need no template: naming JSON kinds for messages, and
 * the lenient conversion of scalars. A converter writes out only on success; otherwise it returns
 * a failure with an empty path, which the decoding templates extend under a path policy as it
 * passes outward.
 */
#include "base/record.h"

#include <cmath>

namespace base::record {

using nlohmann::json;

std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    // Messages do not tell apart the three ways nlohmann stores a number.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

namespace detail {

std::string TypedKind(const json& j) {
  // The typed messages say "bool" where the path messages say "boolean"; a
  // kind no JSON text holds is a "value".
  if (j.is_boolean()) return "bool";
  if (j.is_binary() || j.is_discarded()) return "value";
  return std::string(KindName(j));
}

Failure ConvertInteger(const json& v, int64_t& out) {
  // is_number_integer() is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The largest accepted value is 2^63 - 1; 9223372036854775808 would turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return DecodeError("", "integer " + v.dump() + " out of range");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_float()) {
    // 3.0 is accepted as 3, while 3.5 and non-finite values are refused.
    double d = v.get<double>();
    // 2^63 is exactly representable; anything at or above it overflows.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return {};
    }
    return DecodeError("", "expected integer, got " + v.dump());
  }
  return DecodeError("", "expected integer, got " + std::string(KindName(v)));
}

Failure ConvertInteger(const json& v, int32_t& out) {
  // Going through 64 bits reuses the rules for floats and unsigned values; 2147483648 converts
  // there and is refused by the narrower range below.
  int64_t wide = 0;
  if (Failure f = ConvertInteger(v, wide)) return f;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return DecodeError("", "integer " + std::to_string(wide) + " out of range");
  }
  out = static_cast<int32_t>(wide);
  return {};
}

Failure ConvertString(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::string:
      out = v.get_ref<const std::string&>();
      return {};
    case json::value_t::boolean:
      out = v.get<bool>() ? "true" : "false";
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // A number becomes its JSON text, so 8080 gives "8080".
      out = v.dump();
      return {};
    default:
      return DecodeError("", "expected string, got " + std::string(KindName(v)));
  }
}

Error TooDeep() {
  return Error::New("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
}

}  // namespace detail
}  // namespace base::record
