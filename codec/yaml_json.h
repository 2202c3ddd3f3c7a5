// Bridges between YAML documents, nlohmann::json values and records.
//
// YAML is read into JSON values and records are decoded from those, so every
// record has exactly one set of keys for both formats. Plain (unquoted) YAML
// scalars are resolved the way YAML 1.2 core-schema readers do: "1" is a
// number, "true" a bool, "null"/"~"/empty is null; quoted scalars and scalars
// tagged !!str stay strings. Writing quotes every string that would otherwise
// read back as something else, so strings survive a round trip; object keys are
// written in sorted order.
//
// Records take part through nlohmann's ADL hooks, to_json(json&, const T&) and
// from_json(const json&, T&). from_json may throw (nlohmann's exceptions or
// DecodeError); the Decode/Unmarshal functions below catch and return errors, so
// nothing is thrown across module boundaries. All functions are thread-safe.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/decode_error.h"
#include "base/error.h"

namespace codec {

// ---- YAML <-> JSON values ----

// Converts a YAML node (aliases resolved) into a JSON value. Fails on mapping
// keys that are not scalars, on scalars whose explicit tag does not fit their
// text (!!int abc), on documents that are nested more than 512 levels deep,
// and on documents that alias expansion makes larger than their source: more
// than source_bytes + 4097 values or source_bytes + 64 KiB of scalar and key
// text. The conversion stops as soon as a limit is passed, so a hostile
// document costs memory in proportion to its own size, and bounded stack.
// source_bytes is the size of the text the node was read from; the default
// suits nodes built in memory.
base::Result<nlohmann::json> YamlToJson(const YAML::Node& node,
                                        size_t source_bytes = size_t{1} << 20);

// A YAML node holding the value. Strings that would read back as another kind
// carry the !!str tag, so emitting the node with yaml-cpp keeps them strings.
YAML::Node JsonToYaml(const nlohmann::json& value);

// Parses YAML text (the first document) into a JSON value; empty text is null.
base::Result<nlohmann::json> ParseYAML(std::string_view text);

// Writes a JSON value as a block-style YAML document (no trailing line feed).
std::string EmitYAML(const nlohmann::json& value);

// Parses JSON text.
base::Result<nlohmann::json> ParseJSON(std::string_view text);

// ---- decoding records ----

// Thrown by the ReadField/DecodeValue helpers (and by every record's
// from_json): the one decoding error of the whole program.
using DecodeError = base::DecodeError;

// The JSON kind of a value as written in messages ("string", "object", ...).
std::string_view KindName(const nlohmann::json& value);

namespace detail {
[[noreturn]] void ThrowMismatch(const nlohmann::json& value, std::string_view want);
[[noreturn]] void Rethrow(std::string_view key, const std::exception& e);
void DecodeScalar(const nlohmann::json& v, std::string& out);
void DecodeScalar(const nlohmann::json& v, bool& out);
void DecodeScalar(const nlohmann::json& v, int64_t& out);
void DecodeScalar(const nlohmann::json& v, int32_t& out);
void DecodeScalar(const nlohmann::json& v, double& out);
}  // namespace detail

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Decodes v into out. Scalars are read leniently the way YAML readers do (a
// number or bool into a string field gives its text; a whole float into an
// integer field is accepted); containers must have the right kind; null leaves
// containers empty and optionals absent. Other types use their from_json.
template <typename T>
void DecodeValue(const nlohmann::json& v, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      DecodeValue(v, inner);
      out = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) detail::ThrowMismatch(v, "array");
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      try {
        DecodeValue(v[i], item);
      } catch (const std::exception& e) {
        detail::Rethrow("[" + std::to_string(i) + "]", e);
      }
      out.push_back(std::move(item));
    }
  } else if constexpr (IsStringMap<T>::value) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_object()) detail::ThrowMismatch(v, "object");
    for (const auto& [k, item] : v.items()) {
      typename T::mapped_type m{};
      try {
        DecodeValue(item, m);
      } catch (const std::exception& e) {
        detail::Rethrow(k, e);
      }
      out.emplace(k, std::move(m));
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> ||
                       std::is_same_v<T, double>) {
    detail::DecodeScalar(v, out);
  } else {
    if (v.is_null()) return;
    from_json(v, out);
  }
}

// Reads obj[key] into out when the key is present and not null; otherwise out
// is left as it is. obj must be an object (or null, which reads nothing).
template <typename T>
void ReadField(const nlohmann::json& obj, std::string_view key, T& out) {
  if (obj.is_null()) return;
  if (!obj.is_object()) detail::ThrowMismatch(obj, "object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    DecodeValue(*it, out);
  } catch (const std::exception& e) {
    detail::Rethrow(key, e);
  }
}

// Decodes a record from a JSON value; errors carry the key path.
template <typename T>
base::Result<T> DecodeJSON(const nlohmann::json& value) {
  T out{};
  try {
    DecodeValue(value, out);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return out;
}

// Reads a record from YAML text; keys the record does not name are ignored.
template <typename T>
base::Result<T> UnmarshalYAML(std::string_view text) {
  auto value = ParseYAML(text);
  if (!value.ok()) return value.err;
  return DecodeJSON<T>(value.value);
}

// Reads a record from JSON text.
template <typename T>
base::Result<T> UnmarshalJSON(std::string_view text) {
  auto value = ParseJSON(text);
  if (!value.ok()) return value.err;
  return DecodeJSON<T>(value.value);
}

// Writes a record (anything with to_json) as a YAML document.
template <typename T>
std::string MarshalYAML(const T& record) {
  return EmitYAML(nlohmann::json(record));
}

// Writes a record as compact JSON text. Invalid UTF-8 in strings is replaced
// rather than failing.
template <typename T>
std::string MarshalJSON(const T& record) {
  return nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace codec
