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
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/decode_error.h"
#include "base/error.h"
#include "base/record.h"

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
//
// Configuration, condition documents and provider records are read through
// member tables (base/record.h) under the lenient policy: scalars the way YAML
// readers do (a number or bool into a string field gives its text; a whole
// float into an integer field is accepted); containers must have the right
// kind; null leaves containers empty and optionals absent; failures name the
// path of the value ("template.scope.filepaths[0]: expected string, got
// number").

// The policy of configuration records, for their tables.
using Lenient = base::record::Plain<base::record::kLenient>;

// Thrown by the helpers below (and by every record's from_json): the one
// decoding error of the whole program.
using DecodeError = base::DecodeError;

// The JSON kind of a value as written in messages ("string", "object", ...).
using base::record::KindName;

// Decodes v into out; other types use their from_json.
template <typename T>
void DecodeValue(const nlohmann::json& v, T& out) {
  if (base::record::Failure f = base::record::Decode<Lenient>(v, out)) throw *f;
}

// Reads obj[key] into out when the key is present and not null; otherwise out
// is left as it is. obj must be an object (or null, which reads nothing).
template <typename T>
void ReadField(const nlohmann::json& obj, std::string_view key, T& out) {
  if (base::record::Failure f = base::record::DecodeKey<Lenient>(obj, key, out)) throw *f;
}

// The body of a configuration record's from_json: the members of its table
// from j, which must be an object.
template <typename C, typename Fields>
void ReadRecord(const nlohmann::json& j, C& out, const Fields& fields) {
  if (base::record::Failure f = base::record::DecodeObject<Lenient>(j, out, fields, "")) throw *f;
}

// The body of a configuration record's to_json: the members of its table.
template <typename C, typename Fields>
void WriteRecord(nlohmann::json& j, const C& v, const Fields& fields) {
  if (base::Error err = base::record::EncodeObject<Lenient>(v, j, fields)) throw DecodeError(err);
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
