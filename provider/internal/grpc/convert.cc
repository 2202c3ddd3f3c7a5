/*
 * Translates between protobuf messages and the plain structs the provider works with. Requests
 * come in through the FromMessage functions, whose free-form parts go through StructToMap and the
 * recursive FromValue. Answers go out through the ToMessage functions, whose free-form parts go
 * through mapToStruct and the recursive toValue. The first error stops a conversion and is passed
 * up, leaving the output message partly filled. Ill-formed UTF-8 is refused in map keys and string
 * values, but repaired in file URIs and link texts.
 */
#include "provider/internal/grpc/convert.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace provider::convert {

// Repairs msg in place by walking it through reflection and recursing into sub-messages.
// ListFields yields only fields that are set, so the MutableMessage calls below never create a
// sub-message that was absent.
void MakeStringsValidUTF8(google::protobuf::Message* msg) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(*msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(*msg, f); i < n; ++i) {
          MakeStringsValidUTF8(r->MutableRepeatedMessage(msg, f, i));
        }
      } else {
        MakeStringsValidUTF8(r->MutableMessage(msg, f));
      }
      continue;
    }
    // string and bytes fields share CPPTYPE_STRING, so the declared type has to tell them apart.
    // Bytes may hold anything and must not be rewritten.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
        f->type() == FieldDescriptor::TYPE_BYTES) {
      continue;
    }
    // Reflection may put a value here when the field is not stored as a std::string, so v is good
    // only until the next read. ToValidUTF8 builds the new text from v before the setter replaces
    // the field.
    std::string scratch;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(*msg, f); i < n; ++i) {
        const std::string& v = r->GetRepeatedStringReference(*msg, f, i, &scratch);
        if (!base::IsValidUTF8(v)) r->SetRepeatedString(msg, f, i, base::ToValidUTF8(v));
      }
    } else {
      const std::string& v = r->GetStringReference(*msg, f, &scratch);
      if (!base::IsValidUTF8(v)) r->SetString(msg, f, base::ToValidUTF8(v));
    }
  }
}

std::string ReplyErrorText(const base::Error& err) {
  return base::BoundedUTF8(err.Message(), kMaxReplyErrorBytes);
}

std::string StatusMessageText(std::string_view text) {
  return base::BoundedUTF8(text, kMaxStatusMessageBytes);
}
namespace {

using nlohmann::json;

base::Error InvalidUTF8(std::string_view s) {
  return base::Error::New("invalid UTF-8 in string: " + base::Quote(s));
}

// Truncation toward zero that never overflows: NaN reads as 0, values beyond
// the 64-bit range are clamped to it.
int64_t TruncToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly; int64 max, one less, would round up to it.
  // The largest double below the bound still fits, so the cast at the end is defined. For example
  // 3.9 gives 3, -3.9 gives -3 and 1e300 gives int64 max.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // conversion truncates toward zero
}

void PositionToMessage(const Position& p, pb::Position* out) {
  out->set_line(p.Line);
  out->set_character(p.Character);
}

}  // namespace

// ---- Struct ----

namespace {

// The conversions below either copy from their source (J is const json) or
// take its strings (J is json): a large answer then holds each text once.
template <typename J>
base::Error toValue(J& v, google::protobuf::Value* out) {
  // Recurses through objects and arrays, so the call depth equals the nesting of the value.
  switch (v.type()) {
    case json::value_t::null:
      out->set_null_value(google::protobuf::NULL_VALUE);
      return {};
    case json::value_t::boolean:
      out->set_bool_value(v.template get<bool>());
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // A protobuf Value has only doubles for numbers, so integers beyond 2^53 can lose their last
      // digits: 9007199254740993 becomes 9007199254740992.
      out->set_number_value(v.template get<double>());
      return {};
    case json::value_t::string: {
      auto& s = v.template get_ref<
          std::conditional_t<std::is_const_v<J>, const std::string&, std::string&>>();
      // The check comes before the move, while the text is still there for the error to quote.
      if (!base::IsValidUTF8(s)) return InvalidUTF8(s);
      if constexpr (std::is_const_v<J>) {
        out->set_string_value(s);
      } else {
        out->set_string_value(std::move(s));
      }
      return {};
    }
    case json::value_t::binary:
      // A Value has no kind for raw bytes, so they travel as base64 text. FromValue gives that
      // text back as a plain string, not as binary.
      out->set_string_value(base::EncodeBase64(std::string_view(
          reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size())));
      return {};
    case json::value_t::object: {
      google::protobuf::Struct* s = out->mutable_struct_value();
      for (auto& [k, item] : v.items()) {
        if (!base::IsValidUTF8(k)) return InvalidUTF8(k);
        // Indexing creates the entry before its value is converted, so a failure leaves an
        // unfinished entry in out. Callers must not use out after an error.
        if (auto err = toValue(item, &(*s->mutable_fields())[k])) return err;
      }
      return {};
    }
    case json::value_t::array: {
      google::protobuf::ListValue* l = out->mutable_list_value();
      for (auto& item : v) {
        if (auto err = toValue(item, l->add_values())) return err;
      }
      return {};
    }
    case json::value_t::discarded:
      break;
  }
  return base::Error::New("invalid type: " + std::string(v.type_name()));
}

template <typename M>
base::Error mapToStruct(M& map, google::protobuf::Struct* out) {
  // Entries from an earlier use of out would otherwise mix with the new ones. With a non-const map
  // the string values are moved from, so after the call, failed or not, the map should no longer
  // be read.
  out->Clear();
  for (auto& [k, v] : map) {
    if (!base::IsValidUTF8(k)) return InvalidUTF8(k);
    if (auto err = toValue(v, &(*out->mutable_fields())[k])) return err;
  }
  return {};
}

}  // namespace

base::Error ToValue(const json& v, google::protobuf::Value* out) { return toValue(v, out); }

base::Error MapToStruct(const AnyMap& map, google::protobuf::Struct* out) {
  return mapToStruct(map, out);
}

base::Error MapToStruct(const std::optional<AnyMap>& map, google::protobuf::Struct* out) {
  // A missing map and an empty one give the same empty Struct, so the receiver can't tell them
  // apart.
  if (!map) {
    out->Clear();
    return {};
  }
  return MapToStruct(*map, out);
}

// The reverse of toValue, though not an exact one: every number comes back as a floating-point
// json value, so an integer 42 returns as 42.0. A Value with no kind set reads as null.
json FromValue(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kNumberValue:
      return v.number_value();
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kStructValue: {
      json out = json::object();
      for (const auto& [k, item] : v.struct_value().fields()) out[k] = FromValue(item);
      return out;
    }
    case google::protobuf::Value::kListValue: {
      json out = json::array();
      for (const auto& item : v.list_value().values()) out.push_back(FromValue(item));
      return out;
    }
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

AnyMap StructToMap(const google::protobuf::Struct& s) {
  AnyMap out;
  for (const auto& [k, v] : s.fields()) out[k] = FromValue(v);
  return out;
}

// ---- messages in ----

base::Result<InitConfig> InitConfigFromMessage(const pb::Config& c) {
  // An empty mode means full analysis; any other text must equal one of the two known modes
  // exactly, or the whole config is refused.
  InitConfig out;
  if (c.analysismode().empty()) {
    out.AnalysisMode = std::string(FullAnalysisMode);
  } else if (c.analysismode() == FullAnalysisMode || c.analysismode() == SourceOnlyAnalysisMode) {
    out.AnalysisMode = c.analysismode();
  } else {
    return base::Error::New("invalid Analysis Mode");
  }
  out.Location = c.location();
  out.DependencyPath = c.dependencypath();
  if (c.has_providerspecificconfig()) {
    out.ProviderSpecificConfig = StructToMap(c.providerspecificconfig());
  }
  // An unset proxy message reads as its default instance, which gives three empty strings.
  out.Proxy = Proxy{c.proxy().httpproxy(), c.proxy().httpsproxy(), c.proxy().noproxy()};
  out.PipeName = c.languageserverpipe();
  // Initialized is derived, not sent: it is true exactly when the message names a language server
  // pipe.
  out.Initialized = !c.languageserverpipe().empty();
  if (c.has_loglevel()) out.LogLevel = c.loglevel();
  return out;
}

ConditionsByCap ConditionsByCapFromMessage(const pb::ConditionsByCapability& msg) {
  ConditionsByCap out;
  out.Cap = msg.cap();
  out.Conditions.assign(msg.conditioninfo().begin(), msg.conditioninfo().end());
  return out;
}

std::vector<ConditionsByCap> ConditionsFromMessage(const pb::PrepareRequest& req) {
  std::vector<ConditionsByCap> out;
  out.reserve(req.conditions_size());
  for (const auto& c : req.conditions()) out.push_back(ConditionsByCapFromMessage(c));
  return out;
}

FileChange FileChangeFromMessage(const pb::FileChange& msg) {
  return FileChange{msg.uri(), msg.content(), msg.saved()};
}

std::vector<FileChange> FileChangesFromMessage(const pb::NotifyFileChangesRequest& req) {
  std::vector<FileChange> out;
  out.reserve(req.changes_size());
  for (const auto& c : req.changes()) out.push_back(FileChangeFromMessage(c));
  return out;
}

engine::Location EngineLocationFromMessage(const pb::Location& msg) {
  // Unset sub-messages read as their defaults: line 0, character 0.
  engine::Location out;
  // The message carries doubles while the engine counts in int64, so fractions are dropped and NaN
  // becomes 0.
  out.StartPosition.Line = TruncToInt64(msg.startposition().line());
  out.StartPosition.Character = TruncToInt64(msg.startposition().character());
  out.EndPosition.Line = TruncToInt64(msg.endposition().line());
  out.EndPosition.Character = TruncToInt64(msg.endposition().character());
  return out;
}

tarnwick::Dep DepFromMessage(const pb::Dependency& msg) {
  tarnwick::Dep out;
  out.Name = msg.name();
  out.Version = msg.version();
  out.Classifier = msg.classifier();
  out.Type = msg.type();
  out.Indirect = msg.indirect();
  out.ResolvedIdentifier = msg.resolvedidentifier();
  out.Extras = StructToMap(msg.extras());
  out.Labels.assign(msg.labels().begin(), msg.labels().end());
  out.FileURIPrefix = msg.fileuriprefix();
  return out;
}

// ---- messages out ----

pb::Config BuiltinConfigToMessage(const InitConfig& config) {
  pb::Config out;
  // DependencyPath travels only along with a location: without one the message stays empty, even
  // if DependencyPath is set.
  if (!config.Location.empty()) {
    out.set_location(config.Location);
    out.set_dependencypath(config.DependencyPath);
  }
  return out;
}

pb::Capability CapabilityToMessage(const Capability& cap) {
  pb::Capability out;
  out.set_name(cap.Name);
  return out;
}

namespace {

// Text from the project (file names, link texts) may hold any bytes; the wire
// takes only UTF-8, so ill-formed parts become U+FFFD.
template <typename S>
std::string wireText(S&& s) {
  // The string is moved only in this branch; when it is ill-formed, s is still intact for
  // ToValidUTF8 to read.
  if (base::IsValidUTF8(s)) return std::string(std::forward<S>(s));
  return base::ToValidUTF8(s);
}

// In is IncidentContext (its strings are taken) or const IncidentContext.
template <typename In>
base::Error incidentToMessage(In& in, pb::IncidentContext* out) {
  constexpr bool kTake = !std::is_const_v<In>;
  // Hands a member on as an rvalue when the record may be emptied, else as a const reference, so
  // that wireText moves or copies accordingly. decltype(auto) keeps the result a reference; plain
  // auto would make a new string here.
  auto pass = [](auto& member) -> decltype(auto) {
    if constexpr (kTake) {
      return std::move(member);
    } else {
      return static_cast<const std::remove_reference_t<decltype(member)>&>(member);
    }
  };
  out->Clear();
  out->set_fileuri(wireText(pass(in.FileURI)));
  for (auto& l : in.Links) {
    pb::ExternalLink* link = out->add_links();
    link->set_url(wireText(pass(l.URL)));
    link->set_title(wireText(pass(l.Title)));
  }
  // mutable_variables marks the field as present, so an incident without variables still carries
  // an empty Struct. The writer in answer_writer.cc does the same, and its tests compare the
  // bytes.
  if (auto err = mapToStruct(in.Variables, out->mutable_variables())) return err;
  out->set_isdependencyincident(in.IsDependencyIncident);
  // These two are set only when the record has a value, which keeps a line number of 0 distinct
  // from no line number.
  if (in.LineNumber) out->set_linenumber(*in.LineNumber);
  if (in.Effort) out->set_effort(*in.Effort);
  if (in.CodeLocation) {
    // The mutable calls create both positions even when their numbers are 0, so a location at the
    // origin is still sent as a location.
    PositionToMessage(in.CodeLocation->StartPosition,
                      out->mutable_codelocation()->mutable_startposition());
    PositionToMessage(in.CodeLocation->EndPosition,
                      out->mutable_codelocation()->mutable_endposition());
  }
  return {};
}

template <typename In>
base::Error evaluateResponseToMessage(In& in, pb::ProviderEvaluateResponse* out) {
  out->Clear();
  out->set_matched(in.Matched);
  if (auto err = mapToStruct(in.TemplateContext, out->mutable_templatecontext())) return err;
  out->mutable_incidentcontexts()->Reserve(static_cast<int>(in.Incidents.size()));
  // Only Incidents is read here. Incidents still held in Found have to be moved over with
  // TakeFound first, or they are missing from the message.
  for (auto& incident : in.Incidents) {
    if (auto err = incidentToMessage(incident, out->add_incidentcontexts())) return err;
  }
  return {};
}

}  // namespace

base::Error IncidentContextToMessage(const IncidentContext& in, pb::IncidentContext* out) {
  return incidentToMessage(in, out);
}

base::Error ProviderEvaluateResponseToMessage(const ProviderEvaluateResponse& in,
                                              pb::ProviderEvaluateResponse* out) {
  return evaluateResponseToMessage(in, out);
}

base::Error ProviderEvaluateResponseToMessage(ProviderEvaluateResponse&& in,
                                              pb::ProviderEvaluateResponse* out) {
  // A named rvalue reference is an lvalue, so In is deduced as non-const and the strings are taken
  // from in. The swap below then releases the vector's storage, which clear() would keep. Both
  // happen on failure too, so in can't be converted a second time.
  base::Error err = evaluateResponseToMessage(in, out);
  // What was not taken is of no further use; free it before the answer is sent.
  std::vector<IncidentContext>().swap(in.Incidents);
  return err;
}

pb::Location EngineLocationToMessage(const engine::Location& loc) {
  pb::Location out;
  out.mutable_startposition()->set_line(static_cast<double>(loc.StartPosition.Line));
  out.mutable_startposition()->set_character(static_cast<double>(loc.StartPosition.Character));
  out.mutable_endposition()->set_line(static_cast<double>(loc.EndPosition.Line));
  out.mutable_endposition()->set_character(static_cast<double>(loc.EndPosition.Character));
  return out;
}

base::Error DepToMessage(const tarnwick::Dep& dep, pb::Dependency* out) {
  out->Clear();
  // Extras go first because they are the only part that can fail; on an error no other field has
  // been set.
  if (auto err = MapToStruct(dep.Extras, out->mutable_extras())) return err;
  out->set_name(dep.Name);
  out->set_version(dep.Version);
  out->set_classifier(dep.Classifier);
  out->set_type(dep.Type);
  out->set_resolvedidentifier(dep.ResolvedIdentifier);
  out->set_fileuriprefix(dep.FileURIPrefix);
  out->set_indirect(dep.Indirect);
  for (const std::string& label : dep.Labels) out->add_labels(label);
  return {};
}

base::Error DepDAGItemToMessage(const tarnwick::DepDAGItem& item, pb::DependencyDAGItem* out) {
  out->Clear();
  // The item's own extras first, then its children, depth first.
  if (auto err = DepToMessage(item.Dep, out->mutable_key())) return err;
  // Overrides what DepToMessage just copied: the key of an item in the graph is sent as not
  // indirect, whatever its Dep says.
  out->mutable_key()->set_indirect(false);
  for (const tarnwick::DepDAGItem& child : item.AddedDeps) {
    // The child is added before it is converted, so an error deep in the graph leaves a partial
    // tree in out.
    if (auto err = DepDAGItemToMessage(child, out->add_addeddeps())) return err;
  }
  return {};
}

}  // namespace provider::convert
