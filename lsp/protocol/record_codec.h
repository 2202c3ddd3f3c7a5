// The protocol's use of the member tables (base/record.h), for the files of
// this module that define record tables; not for other modules.
//
// Each such file declares its own table template in an unnamed namespace,
// fills it with QF_LSP_RECORD, names the codec Codec, and defines the hooks
// of its records with QF_LSP_DEFINE_JSON:
//
//   namespace {
//   template <typename T> struct Traits;
//   using Codec = internal::Codec<Traits>;
//   QF_LSP_RECORD(Position, QF_LSP_REQ("line", Line), QF_LSP_REQ("character", Character));
//   }  // namespace
//   QF_LSP_DEFINE_JSON(Position)
//
// Records are read strictly (base::record::kStrict): a value from a language
// server must have its member's JSON kind. A member whose record has its table
// in another file is read and written through that record's hooks.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "lsp/protocol/tsprotocol.h"

namespace protocol::internal {

// The names of records that other files hold tables for, so that a failure
// about a member holding one names its type.
template <typename T>
struct RecordName;
template <>
struct RecordName<ServerCapabilities> {
  static constexpr std::string_view kName = "ServerCapabilities";
};
template <>
struct RecordName<ClientCapabilities> {
  static constexpr std::string_view kName = "ClientCapabilities";
};

template <template <typename> class Tables>
struct Codec : base::record::TableCodec<base::record::kStrict, Tables> {
  using Base = base::record::TableCodec<base::record::kStrict, Tables>;
  template <typename T>
  requires(Base::template kHasTable<T> ||
           requires { RecordName<T>::kName; }) static constexpr std::string_view Name() {
    if constexpr (Base::template kHasTable<T>) {
      return Base::template Name<T>();
    } else {
      return RecordName<T>::kName;
    }
  }
};

// Decoding recurses along the value (document symbols nest through their
// children), so a value from outside is measured first, without recursion.
template <typename C, typename T>
base::Error DecodeTop(const nlohmann::json& j, T& v) {
  if (!base::JSONDepthWithin(j)) return base::record::detail::TooDeep();
  if (base::record::Failure f = base::record::Decode<C>(j, v)) return f->Cause();
  return base::Error();
}

}  // namespace protocol::internal

// A table entry Traits<T> in the enclosing unnamed namespace; S names T in the
// member entries.
#define QF_LSP_RECORD(T, ...)                     \
  template <>                                     \
  struct Traits<T> {                              \
    static constexpr std::string_view kName = #T; \
    static auto Fields() {                        \
      using S = T;                                \
      (void)sizeof(S);                            \
      return std::make_tuple(__VA_ARGS__);        \
    }                                             \
  }
#define QF_LSP_REQ(key, member) base::record::Req(key, &S::member)
#define QF_LSP_OPT(key, member) base::record::Opt(key, &S::member)

// The hooks declared by QF_LSP_DECLARE_JSON, through the file's Codec.
#define QF_LSP_DEFINE_JSON(T)                                                        \
  void to_json(nlohmann::json& j, const T& v) {                                      \
    if (base::Error err = base::record::Encode<Codec>(v, j)) throw DecodeError(err); \
  }                                                                                  \
  void to_json(nlohmann::ordered_json& j, const T& v) {                              \
    if (base::Error err = base::record::Encode<Codec>(v, j)) throw DecodeError(err); \
  }                                                                                  \
  void from_json(const nlohmann::json& j, T& v) {                                    \
    if (base::Error err = internal::DecodeTop<Codec>(j, v)) throw DecodeError(err);  \
  }                                                                                  \
  base::Error DecodeJSON(const nlohmann::json& j, T& v) {                            \
    return internal::DecodeTop<Codec>(j, v);                                         \
  }                                                                                  \
  base::Error EncodeJSON(const T& v, nlohmann::ordered_json& j) {                    \
    return base::record::Encode<Codec>(v, j);                                        \
  }
