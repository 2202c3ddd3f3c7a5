// Member tables: the one way records are read from JSON values and written back.
//
// A record is described by a table of its members, in the order they are
// written: each entry names the JSON key and the member, and says whether the
// member is always written (Req) or left out when empty (Opt: zero number,
// false, empty string, list or map, absent optional, JSON null; OptWhen: when
// the record's own test says so). Decoding looks every key of the table up in
// the object: unknown keys are ignored, and a missing member keeps its value
// (a required one too: "required" is about writing, since a reader of
// language-server answers and of configuration must take what it is given).
//
// Who wrote the value decides how it is read; that is the table's Policy:
//   kStrict      (records of a language server): a value must have its
//                member's JSON kind; a failure reads
//                "json: cannot unmarshal <kind> into <Record>.<key> of type <type>";
//                a null member goes through (an optional becomes absent, a
//                union empty, anything else keeps its value); encoding refuses
//                values nested deeper than base::kMaxJSONDepth.
//   kLenient     (configuration and condition documents a person writes):
//                scalars are read the way YAML readers do (a number or bool
//                into a string member gives its text; a whole float into an
//                integer member is accepted); a failure reads "<path>: <reason>"
//                where the path names the value ("template.scope.filepaths[0]");
//                a null member is skipped, a null element or map value is empty.
//   kExactPath   (records another program writes): kinds as kStrict, failures
//                and nulls as kLenient.
// A union none of whose alternatives fit fails with the same text under every
// policy (a path policy puts the path before it).
//
// A Codec binds a policy to the tables a file knows by type
// (Codec::kPolicy, Codec::kHasTable<T>, Codec::Fields<T>(), Codec::Name<T>());
// a record without a table in the codec is read and written through its own
// nlohmann hooks (from_json / to_json), so tables can live beside their
// records in different files. Unions are records with one member, Value, a
// std::variant<std::monostate, ...> plus kName and kAlternatives (the
// alternatives' names as written in the error text); decoding tries the
// alternatives in order and keeps the first that decodes.
//
// Failures are values (Failure, an optional base::DecodeError); the nlohmann
// hooks built on these functions throw the DecodeError. Everything here is a
// plain function of its arguments except the encoding depth, counted per
// thread; thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/decode_error.h"
#include "base/error.h"
#include "base/json.h"

namespace base::record {

// ---------------------------------------------------------------------------
// Tables.

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*ptr;
  bool required;                     // always written
  bool (*omit)(const C&) = nullptr;  // when set, decides the leaving out instead of emptiness
};

template <typename C, typename M>
constexpr Field<C, M> Req(std::string_view key, M C::*ptr) {
  return {key, ptr, true, nullptr};
}
template <typename C, typename M>
constexpr Field<C, M> Opt(std::string_view key, M C::*ptr) {
  return {key, ptr, false, nullptr};
}
template <typename C, typename M>
constexpr Field<C, M> OptWhen(std::string_view key, M C::*ptr,
                              std::type_identity_t<bool (*)(const C&)> omit) {
  return {key, ptr, false, omit};
}

// ---------------------------------------------------------------------------
// Policies.

enum class Kinds {
  kExact,           // a value must have its member's JSON kind
  kConvertScalars,  // scalars read the way YAML readers do
};
enum class Messages {
  kTyped,  // "json: cannot unmarshal <kind> into <Record>.<key> of type <type>"
  kPath,   // "<path>: expected <kind>, got <kind>"
};
enum class Nulls {
  kPassThrough,  // a null member is decoded: optional absent, union empty, others unchanged
  kSkip,         // a null member is skipped; a null element or map value is empty
};

struct Policy {
  Kinds kinds;
  Messages messages;
  Nulls nulls;
  bool bound_encoding_depth;
};

inline constexpr Policy kStrict{Kinds::kExact, Messages::kTyped, Nulls::kPassThrough, true};
inline constexpr Policy kLenient{Kinds::kConvertScalars, Messages::kPath, Nulls::kSkip, false};
inline constexpr Policy kExactPath{Kinds::kExact, Messages::kPath, Nulls::kSkip, false};

// A codec that knows no tables by type: the records of its members are read
// through their own hooks. For tables written at the call site (DecodeObject,
// EncodeObject).
template <Policy P>
struct Plain {
  static constexpr Policy kPolicy = P;
  template <typename T>
  static constexpr bool kHasTable = false;
};

// A codec that knows the tables of a file by type: Tables<T> has kName (the
// record's name in typed messages) and Fields() (its table); members whose
// type has no table are read through their hooks.
//
// Give each file's Tables a name no other file uses (its own name, or a named
// namespace; an unnamed one is not enough): the codec's templates instantiated for a file's tables
// may get weak linkage, unnamed namespaces of two files mangle alike, and the linker would then
// keep one file's instantiation for both, so a record with a table in one file would be written
// through its hook (and so through itself) in the other.
template <Policy P, template <typename> class Tables>
struct TableCodec {
  static constexpr Policy kPolicy = P;
  template <typename T>
  static constexpr bool kHasTable = requires {
    Tables<T>::kName;
  };
  template <typename T>
  static auto Fields() {
    return Tables<T>::Fields();
  }
  template <typename T>
  requires kHasTable<T>
  static constexpr std::string_view Name() { return Tables<T>::kName; }
};

using Failure = std::optional<DecodeError>;

// The JSON kind of a value as the path messages write it ("string", "boolean",
// "object", ...).
std::string_view KindName(const nlohmann::json& value);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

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
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <typename T>
concept Union = requires {
  T::kAlternatives;
  T::kName;
};

// Where a value sits, for the typed messages: a record's member, or the top.
struct Where {
  std::string_view record;
  std::string_view key;
  std::string Text() const {
    if (record.empty()) return "value";
    return std::string(record) + "." + std::string(key);
  }
};

// The kind of a value as the typed messages write it ("bool", "number", ...).
std::string TypedKind(const nlohmann::json& j);

template <typename Codec, typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_enum_v<T>) {
    return "uint32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<Codec, typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<Codec, typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<Codec, typename T::mapped_type>();
  } else if constexpr (Union<T>) {
    return std::string(T::kName);
  } else if constexpr (requires { Codec::template Name<T>(); }) {
    return std::string(Codec::template Name<T>());
  } else {
    return "any";
  }
}

// A value of the wrong kind for a member of type T; want is the kind the path
// messages name ("string", "array", ...).
template <typename Codec, typename T>
DecodeError Mismatch(const nlohmann::json& j, const Where& where, std::string_view want) {
  if constexpr (Codec::kPolicy.messages == Messages::kTyped) {
    std::string value = TypedKind(j);
    if (j.is_number()) value += " " + j.dump();
    return DecodeError("", "json: cannot unmarshal " + value + " into " + where.Text() +
                               " of type " + TypeName<Codec, T>());
  } else {
    return DecodeError("", "expected " + std::string(want) + ", got " + std::string(KindName(j)));
  }
}

// The failure of a value under key (a member name or "[i]") of its holder.
template <typename Codec>
DecodeError Under(DecodeError f, std::string_view key) {
  if constexpr (Codec::kPolicy.messages == Messages::kPath) {
    return f.Within(key);
  } else {
    return f;
  }
}

// Integers of a language server: integer kinds only, within the type's range.
template <typename Codec, typename I, typename T>
Failure ExactInteger(const nlohmann::json& j, I& out, const Where& where) {
  using Lim = std::numeric_limits<I>;
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(Lim::max())) return Mismatch<Codec, T>(j, where, "integer");
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < static_cast<int64_t>(Lim::min()) || v > static_cast<int64_t>(Lim::max())) {
      return Mismatch<Codec, T>(j, where, "integer");
    }
    out = static_cast<I>(v);
    return {};
  }
  return Mismatch<Codec, T>(j, where, "integer");
}

// Integers a person writes: a whole float counts; the range is named.
Failure ConvertInteger(const nlohmann::json& j, int64_t& out);
Failure ConvertInteger(const nlohmann::json& j, int32_t& out);
// Text from any scalar.
Failure ConvertString(const nlohmann::json& j, std::string& out);

template <typename Codec, typename T>
Failure DecodeValue(const nlohmann::json& j, T& out, const Where& where);

template <typename Codec, typename U, size_t I = 1>
bool TryAlternatives(const nlohmann::json& j, U& out) {
  using V = decltype(U::Value);
  if constexpr (I >= std::variant_size_v<V>) {
    return false;
  } else {
    std::variant_alternative_t<I, V> alt{};
    if (!DecodeValue<Codec>(j, alt, Where{U::kName, "Value"})) {
      out.Value.template emplace<I>(std::move(alt));
      return true;
    }
    return TryAlternatives<Codec, U, I + 1>(j, out);
  }
}

template <typename Codec, typename C, typename M>
Failure DecodeMember(const nlohmann::json& obj, C& out, const Field<C, M>& field,
                     std::string_view record) {
  auto it = obj.find(std::string(field.key));
  if (it == obj.end()) return {};
  if (Codec::kPolicy.nulls == Nulls::kSkip && it->is_null()) return {};
  if (Failure f = DecodeValue<Codec>(*it, out.*(field.ptr), Where{record, field.key})) {
    return Under<Codec>(std::move(*f), field.key);
  }
  return {};
}

// The members of a table from an object (whose kind the caller has checked).
template <typename Codec, typename C, typename Fields>
Failure DecodeFields(const nlohmann::json& obj, C& out, const Fields& fields,
                     std::string_view record) {
  Failure failure;
  std::apply(
      [&](const auto&... field) {
        (void)(([&] {
                 Failure f = DecodeMember<Codec>(obj, out, field, record);
                 if (!f) return true;
                 failure.emplace(std::move(*f));
                 return false;
               }()) &&
               ...);
      },
      fields);
  return failure;
}

// A record decoded by its own from_json (its table lives in another file).
template <typename T>
Failure DecodeByHook(const nlohmann::json& j, T& out) {
  try {
    nlohmann::adl_serializer<T>::from_json(j, out);
  } catch (const DecodeError& e) {
    return e;
  } catch (const std::exception& e) {
    return DecodeError("", e.what());
  }
  return {};
}

template <typename Codec, typename T>
Failure DecodeValue(const nlohmann::json& j, T& out, const Where& where) {
  constexpr Policy P = Codec::kPolicy;
  constexpr bool kConvert = P.kinds == Kinds::kConvertScalars;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (Failure f = DecodeValue<Codec>(j, v, where)) return f;
    out = std::move(v);
    return {};
  } else if constexpr (Union<T>) {
    if (j.is_null()) {
      out.Value = std::monostate{};
      return {};
    }
    if (TryAlternatives<Codec>(j, out)) return {};
    return DecodeError(Error(std::make_shared<UnmarshalError>(
        "unmarshal failed to match one of [" + std::string(T::kAlternatives) + "]")));
  } else if constexpr (Codec::template kHasTable<T> ||
                       !(std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                         std::is_same_v<T, std::string> || IsVector<T>::value ||
                         IsStringMap<T>::value)) {
    // A record: a null leaves it as it is.
    if (j.is_null()) return {};
    if constexpr (Codec::template kHasTable<T>) {
      if (!j.is_object()) return Mismatch<Codec, T>(j, where, "object");
      return DecodeFields<Codec>(j, out, Codec::template Fields<T>(), Codec::template Name<T>());
    } else {
      // Typed messages name the member that holds the record; its own hook
      // could only say "value".
      if (P.messages == Messages::kTyped && !j.is_object()) {
        return Mismatch<Codec, T>(j, where, "object");
      }
      return DecodeByHook(j, out);
    }
  } else if (j.is_null()) {
    if (P.nulls == Nulls::kSkip) out = T{};
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch<Codec, T>(j, where, "boolean");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kConvert) return ConvertString(j, out);
    if (!j.is_string()) return Mismatch<Codec, T>(j, where, "string");
    out = j.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (kConvert && (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>)) {
      return ConvertInteger(j, out);
    } else {
      return ExactInteger<Codec, T, T>(j, out, where);
    }
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> v{};
    if (Failure f = ExactInteger<Codec, std::underlying_type_t<T>, T>(j, v, where)) return f;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Mismatch<Codec, T>(j, where, "number");
    out = j.get<T>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch<Codec, T>(j, where, "array");
    T v(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (Failure f = DecodeValue<Codec>(j[i], v[i], where)) {
        return Under<Codec>(std::move(*f), "[" + std::to_string(i) + "]");
      }
    }
    out = std::move(v);
    return {};
  } else {
    static_assert(IsStringMap<T>::value, "no JSON rule for this member type");
    if (!j.is_object()) return Mismatch<Codec, T>(j, where, "object");
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (Failure f = DecodeValue<Codec>(it.value(), m[it.key()], where)) {
        return Under<Codec>(std::move(*f), it.key());
      }
    }
    out = std::move(m);
    return {};
  }
}

// Nesting of the value being encoded on this thread: records, lists and maps
// each add a level, across every file's tables. Records can nest without
// bound (document symbols and their children), so a bounded encoding stops at
// the depth decoding allows.
inline thread_local size_t encode_depth = 0;

struct EncodeLevel {
  EncodeLevel() { ++encode_depth; }
  ~EncodeLevel() { --encode_depth; }
  EncodeLevel(const EncodeLevel&) = delete;
  EncodeLevel& operator=(const EncodeLevel&) = delete;
  bool TooDeep() const { return encode_depth > kMaxJSONDepth; }
};

Error TooDeep();

// A value of nlohmann's default flavour in either flavour (ordered_json keeps
// the table's member order).
template <typename J>
J ConvertAny(const nlohmann::json& v) {
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    return v;
  } else {
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        J out = J::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ConvertAny<J>(it.value());
        return out;
      }
      case nlohmann::json::value_t::array: {
        J out = J::array();
        for (const auto& e : v) out.push_back(ConvertAny<J>(e));
        return out;
      }
      case nlohmann::json::value_t::string:
        return J(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::boolean:
        return J(v.get<bool>());
      case nlohmann::json::value_t::number_integer:
        return J(v.get<int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return J(v.get<uint64_t>());
      case nlohmann::json::value_t::number_float:
        return J(v.get<double>());
      default:
        return J();
    }
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records and unions are written whenever they are members
  }
}

template <typename Codec, typename J, typename T>
Error EncodeValue(const T& v, J& out);

template <typename Codec, typename J, typename C, typename Fields>
Error EncodeFields(const C& v, J& out, const Fields& fields) {
  out = J::object();
  Error err;
  std::apply(
      [&](const auto&... field) {
        (void)((
                   err =
                       [&] {
                         const auto& member = v.*(field.ptr);
                         if (!field.required && (field.omit ? field.omit(v) : IsEmpty(member))) {
                           return Error();
                         }
                         J ej;
                         if (Error e = EncodeValue<Codec>(member, ej)) return e;
                         out[std::string(field.key)] = std::move(ej);
                         return Error();
                       }(),
                   !err) &&
               ...);
      },
      fields);
  return err;
}

template <typename Codec, typename J, typename T>
Error EncodeValue(const T& v, J& out) {
  constexpr bool kBounded = Codec::kPolicy.bound_encoding_depth;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (kBounded && !JSONDepthWithin(v, kMaxJSONDepth - std::min(encode_depth, kMaxJSONDepth))) {
      return TooDeep();
    }
    out = ConvertAny<J>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out = nullptr;
      return Error();
    }
    return EncodeValue<Codec>(*v, out);
  } else if constexpr (Union<T>) {
    if (v.Value.valueless_by_exception()) {
      return Error::New("type " + std::string(T::kName) + " not one of [" +
                        std::string(T::kAlternatives) + "]");
    }
    return std::visit(
        [&](const auto& alt) -> Error {
          if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>) {
            out = nullptr;
            return Error();
          } else {
            return EncodeValue<Codec>(alt, out);
          }
        },
        v.Value);
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (IsVector<T>::value) {
    EncodeLevel level;
    if (kBounded && level.TooDeep()) return TooDeep();
    out = J::array();
    for (const auto& e : v) {
      J ej;
      if (Error err = EncodeValue<Codec>(e, ej)) return err;
      out.push_back(std::move(ej));
    }
  } else if constexpr (IsStringMap<T>::value) {
    EncodeLevel level;
    if (kBounded && level.TooDeep()) return TooDeep();
    out = J::object();
    for (const auto& [k, e] : v) {
      J ej;
      if (Error err = EncodeValue<Codec>(e, ej)) return err;
      out[k] = std::move(ej);
    }
  } else if constexpr (Codec::template kHasTable<T>) {
    EncodeLevel level;
    if (kBounded && level.TooDeep()) return TooDeep();
    return EncodeFields<Codec>(v, out, Codec::template Fields<T>());
  } else {
    // A record written by its own to_json (its table lives in another file).
    try {
      out = J(v);
    } catch (const DecodeError& e) {
      return e.Cause();
    }
  }
  return Error();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points.

// A record from an object through the table fields; the record itself must
// be an object (not null). For the from_json hooks of records whose table is
// written at the call site.
template <typename Codec, typename C, typename Fields>
Failure DecodeObject(const nlohmann::json& j, C& out, const Fields& fields,
                     std::string_view record) {
  if (!j.is_object()) {
    return detail::Mismatch<Codec, C>(j, detail::Where{}, "object");
  }
  return detail::DecodeFields<Codec>(j, out, fields, record);
}

// Any value the codec can read: a record it has a table for, a union, a
// container or a scalar. Values from outside must have been measured first
// (base::JSONDepthWithin): decoding recurses along the value.
template <typename Codec, typename T>
Failure Decode(const nlohmann::json& j, T& out) {
  return detail::DecodeValue<Codec>(j, out, detail::Where{});
}

// One member read by hand, for records that read part of themselves outside a
// table (a key holding a nested mapping read in place): obj[key] into out,
// under the codec's policy; a missing key leaves out as it is.
template <typename Codec, typename T>
Failure DecodeKey(const nlohmann::json& obj, std::string_view key, T& out) {
  if constexpr (Codec::kPolicy.nulls == Nulls::kSkip) {
    if (obj.is_null()) return {};
  }
  if (!obj.is_object()) return detail::Mismatch<Codec, T>(obj, detail::Where{}, "object");
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (Codec::kPolicy.nulls == Nulls::kSkip && it->is_null()) return {};
  if (Failure f = detail::DecodeValue<Codec>(*it, out, detail::Where{})) {
    return detail::Under<Codec>(std::move(*f), key);
  }
  return {};
}

// The table's members of v as an object of flavour J, in table order.
template <typename Codec, typename J, typename C, typename Fields>
Error EncodeObject(const C& v, J& out, const Fields& fields) {
  return detail::EncodeFields<Codec>(v, out, fields);
}

// Any value the codec can write.
template <typename Codec, typename J, typename T>
Error Encode(const T& v, J& out) {
  return detail::EncodeValue<Codec>(v, out);
}

}  // namespace base::record
