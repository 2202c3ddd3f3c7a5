// What every record of the language-server protocol has: its unions' form and
// its JSON hooks. Included by the record headers; see tsprotocol.h for the
// conventions of the records and their JSON forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "base/decode_error.h"
#include "base/error.h"

namespace protocol {

// The error of a failed union decoding; msg is the whole error text.
using UnmarshalError = base::UnmarshalError;

// Thrown by from_json (and by to_json for a union whose variant is valueless)
// so that nlohmann's get<T>() can report a failure: the program's one decoding
// error, whose what() is the plain error text and whose Cause() keeps the
// error value (an UnmarshalError for a union none of whose alternatives fit).
using DecodeError = base::DecodeError;

// Declares, for one record, the nlohmann hooks and the non-throwing codec.
#define QF_LSP_DECLARE_JSON(T)                           \
  void to_json(nlohmann::json& j, const T& v);           \
  void to_json(nlohmann::ordered_json& j, const T& v);   \
  void from_json(const nlohmann::json& j, T& v);         \
  base::Error DecodeJSON(const nlohmann::json& j, T& v); \
  base::Error EncodeJSON(const T& v, nlohmann::ordered_json& j)

// A union: a record with one member, Value, std::monostate when absent. Each
// union names its alternatives (as written in its error texts) in
// kAlternatives and its own name in kName.
#define QF_LSP_UNION(Name, AltText, ...)                       \
  struct Name {                                                \
    static constexpr std::string_view kName = #Name;           \
    static constexpr std::string_view kAlternatives = AltText; \
    std::variant<std::monostate, __VA_ARGS__> Value;           \
  }

}  // namespace protocol
