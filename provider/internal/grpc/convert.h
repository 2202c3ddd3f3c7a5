// Conversions between the wire messages of library.proto (namespace
// provider::pb) and the provider records.
//
// Free-form maps travel as google.protobuf.Struct. MapToStruct fails on values
// that have no Struct form (strings or keys that are not valid UTF-8, discarded
// values); the failure's message is what the handlers report. Struct to map
// never fails: numbers come back as doubles, null as a null value.
//
// All functions are pure and thread-safe.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/types.h"
#include "output/v1/tarnwick/violations.h"
#include "provider/internal/grpc/library.pb.h"
#include "provider/provider.h"

namespace provider::convert {

// ---- text bound for the wire ----

// A protobuf string field must hold UTF-8, or the whole message fails to
// serialise and the engine loses the reply. Text from outside (file names,
// file contents, a language server's answers) can hold any bytes: this
// replaces every ill-formed part of every string field of msg, nested
// messages, lists and maps included, with U+FFFD. Valid text stays as it is;
// bytes fields are left alone.
void MakeStringsValidUTF8(google::protobuf::Message* msg);

// The longest error text a reply carries, and the longest a status message
// carries (status messages travel in HTTP/2 trailers, whose size peers limit).
inline constexpr size_t kMaxReplyErrorBytes = 64 * 1024;
inline constexpr size_t kMaxStatusMessageBytes = 4 * 1024;

// err's text made fit for a reply's error field: valid UTF-8 and at most
// kMaxReplyErrorBytes (cut at a character boundary and marked).
std::string ReplyErrorText(const base::Error& err);
// The same for a status message, at most kMaxStatusMessageBytes.
std::string StatusMessageText(std::string_view text);

// ---- Struct ----

// One value by kind: null; bool; any number as a double; a UTF-8 string; a
// byte string (JSON binary) as its standard base64 text; an object as a nested
// Struct; an array as a list.
base::Error ToValue(const nlohmann::json& value, google::protobuf::Value* out);
// Map to Struct. The Struct is always set, empty for an empty map.
base::Error MapToStruct(const AnyMap& map, google::protobuf::Struct* out);
// An absent map gives an empty Struct.
base::Error MapToStruct(const std::optional<AnyMap>& map, google::protobuf::Struct* out);

nlohmann::json FromValue(const google::protobuf::Value& value);
AnyMap StructToMap(const google::protobuf::Struct& s);

// ---- messages in ----

// The analysis client's configuration from an Init request. Fails with
// "invalid Analysis Mode" unless analysisMode is empty (read as "full"),
// "full" or "source-only". RPC is left for the Init handler to fill.
base::Result<InitConfig> InitConfigFromMessage(const pb::Config& config);

ConditionsByCap ConditionsByCapFromMessage(const pb::ConditionsByCapability& msg);
std::vector<ConditionsByCap> ConditionsFromMessage(const pb::PrepareRequest& req);

FileChange FileChangeFromMessage(const pb::FileChange& msg);
std::vector<FileChange> FileChangesFromMessage(const pb::NotifyFileChangesRequest& req);

// Coordinates truncated toward zero; an absent position counts as (0, 0).
// Values that fit no 64-bit integer are clamped (NaN reads as 0).
engine::Location EngineLocationFromMessage(const pb::Location& msg);

// A Dep from a Dependency; extras by Struct to map (absent gives empty).
tarnwick::Dep DepFromMessage(const pb::Dependency& msg);

// ---- messages out ----

// The "builtinConfig" of an Init reply: location and dependency path when the
// location is not empty, otherwise no fields at all.
pb::Config BuiltinConfigToMessage(const InitConfig& config);

// The name only; the schemas never travel.
pb::Capability CapabilityToMessage(const Capability& cap);

// variables always present; LineNumber, Effort and codeLocation exactly when
// the record has them. The file URI and the links are made valid UTF-8 (as
// MakeStringsValidUTF8 does); the variables must be valid already, as
// MapToStruct requires, so the message needs no further pass.
base::Error IncidentContextToMessage(const IncidentContext& incident, pb::IncidentContext* out);

// templateContext first (always present), then every incident in order; stops
// at the first map that cannot be converted.
base::Error ProviderEvaluateResponseToMessage(const ProviderEvaluateResponse& resp,
                                              pb::ProviderEvaluateResponse* out);
// The same, taking the record's strings instead of copying them (out may live
// on an arena), so that a large answer is not held twice; resp's incidents
// are gone afterwards, whether the conversion failed or not.
base::Error ProviderEvaluateResponseToMessage(ProviderEvaluateResponse&& resp,
                                              pb::ProviderEvaluateResponse* out);

// Both positions present, integer coordinates as doubles.
pb::Location EngineLocationToMessage(const engine::Location& loc);

// A Dependency from a Dep; extras by map to Struct. indirect is copied.
base::Error DepToMessage(const tarnwick::Dep& dep, pb::Dependency* out);

// A dependency tree, depth first, children in order; indirect is always false
// inside a tree.
base::Error DepDAGItemToMessage(const tarnwick::DepDAGItem& item, pb::DependencyDAGItem* out);

}  // namespace provider::convert
