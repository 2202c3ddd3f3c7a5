/*
 * Converts the provider records to and from JSON and rewrites JSON Schemas into the form an
 * OpenAPI version accepts. Each record has a table of keys and members, and a macro builds its
 * to_json and from_json on that table, so both directions use the same keys. For OpenAPI 3.0 a
 * converter walks the schema recursively and puts the target of each reference in its place; for
 * other versions the schema passes nearly unchanged. Failures of the schema conversion come back
 * as errors in the result, and the first one ends it.
 */
#include "provider/provider.h"

#include <set>
#include <tuple>

namespace provider {

using nlohmann::json;

// An empty setting gives no entry at all instead of an empty value, so a caller can tell "not
// configured" from "set to nothing". With HTTPProxy alone set, the map holds just http_proxy.
std::map<std::string, std::string> Proxy::ToEnvVars() const {
  std::map<std::string, std::string> env;
  if (!HTTPProxy.empty()) env["http_proxy"] = HTTPProxy;
  if (!HTTPSProxy.empty()) env["https_proxy"] = HTTPSProxy;
  if (!NoProxy.empty()) env["no_proxy"] = NoProxy;
  return env;
}

// Returns copies of the included paths first and the excluded paths second. Two empty lists mean
// no template, no path-scope entry in it, or an entry with empty lists; the caller can't tell
// these apart.
std::pair<std::vector<std::string>, std::vector<std::string>> ProviderContext::GetScopedFilepaths()
    const {
  if (!Template) return {};
  auto it = Template->find(std::string(PathScopeTemplateKey));
  if (it == Template->end()) return {};
  return {it->second.Filepaths, it->second.ExcludedPaths};
}

namespace {

using base::record::Opt;
using base::record::OptWhen;
using base::record::Req;

// The member tables of the records: key, member, and whether the member is
// always written or left out when empty.

constexpr auto kProxyFields =
    std::make_tuple(Opt("httpProxy", &Proxy::HTTPProxy), Opt("httpsProxy", &Proxy::HTTPSProxy),
                    Opt("noProxy", &Proxy::NoProxy));

constexpr auto kInitConfigFields = std::make_tuple(
    Opt("location", &InitConfig::Location), Opt("dependencyPath", &InitConfig::DependencyPath),
    Req("analysisMode", &InitConfig::AnalysisMode),
    OptWhen("providerSpecificConfig", &InitConfig::ProviderSpecificConfig,
            [](const InitConfig& c) {
              // Presence is tested first because an absent config must not be dereferenced. Absent
              // and empty are both left out, so the difference between them is lost when the JSON
              // is read back.
              return !c.ProviderSpecificConfig || c.ProviderSpecificConfig->empty();
            }),
    OptWhen("proxyConfig", &InitConfig::Proxy,
            [](const InitConfig& c) { return !c.Proxy || c.Proxy->empty(); }),
    Req("pipeName", &InitConfig::PipeName), Req("initialized", &InitConfig::Initialized),
    Opt("logLevel", &InitConfig::LogLevel));

// "template" is written as null when absent.
constexpr auto kProviderContextFields = std::make_tuple(
    Req("tags", &ProviderContext::Tags), Req("template", &ProviderContext::Template),
    Req("ruleID", &ProviderContext::RuleID),
    Opt("depLabelSelector", &ProviderContext::DepLabelSelector));

constexpr auto kPositionFields =
    std::make_tuple(Req("line", &Position::Line), Req("character", &Position::Character));

constexpr auto kLocationFields = std::make_tuple(Req("startPosition", &Location::StartPosition),
                                                 Req("endPosition", &Location::EndPosition));

constexpr auto kExternalLinksFields =
    std::make_tuple(Req("url", &ExternalLinks::URL), Req("title", &ExternalLinks::Title));

// The keys are the wire format and differ from the member names in places: Links is written as
// "externalLink" and CodeLocation as "location". Renaming a member is free, but changing a key
// breaks whoever reads the JSON.
constexpr auto kIncidentContextFields = std::make_tuple(
    Req("fileURI", &IncidentContext::FileURI), Opt("effort", &IncidentContext::Effort),
    Opt("lineNumber", &IncidentContext::LineNumber), Opt("variables", &IncidentContext::Variables),
    Opt("externalLink", &IncidentContext::Links), Opt("location", &IncidentContext::CodeLocation),
    Req("IsDependencyIncident", &IncidentContext::IsDependencyIncident));

constexpr auto kProviderEvaluateResponseFields =
    std::make_tuple(Req("matched", &ProviderEvaluateResponse::Matched),
                    Req("incidents", &ProviderEvaluateResponse::Incidents),
                    Req("templateContext", &ProviderEvaluateResponse::TemplateContext));

constexpr auto kConditionsByCapFields = std::make_tuple(
    Req("cap", &ConditionsByCap::Cap), Req("conditions", &ConditionsByCap::Conditions));

}  // namespace

// Pastes the type name into the table name, so QF_RECORD_JSON(Proxy) uses kProxyFields; a new
// record needs a table named that way above this point. The functions stay outside the unnamed
// namespace because nlohmann::json finds them by argument-dependent lookup in the record's own
// namespace.
#define QF_RECORD_JSON(T)                                                       \
  void to_json(json& j, const T& v) { codec::WriteRecord(j, v, k##T##Fields); } \
  void from_json(const json& j, T& v) { codec::ReadRecord(j, v, k##T##Fields); }

QF_RECORD_JSON(Proxy)
QF_RECORD_JSON(InitConfig)
QF_RECORD_JSON(ProviderContext)
QF_RECORD_JSON(Position)
QF_RECORD_JSON(Location)
QF_RECORD_JSON(ExternalLinks)
QF_RECORD_JSON(IncidentContext)
QF_RECORD_JSON(ProviderEvaluateResponse)
QF_RECORD_JSON(ConditionsByCap)

#undef QF_RECORD_JSON

// ---- OpenAPI schemas ----

namespace {

// Rewrites one JSON Schema document for OpenAPI 3.0. Convert handles a schema node and Resolve a
// reference; they call each other and share the root document and the set of references now being
// followed.
class OpenAPI30Converter {
 public:
  explicit OpenAPI30Converter(const json& root) : root_(root) {}

  // Builds a new node and leaves the input untouched. An error in any subschema is returned at
  // once and the partly built output is dropped.
  base::Result<json> Convert(const json& s, int depth) {
    // The root has depth 0, and each subschema or followed reference adds one, so depth 64 is
    // still accepted and 65 is refused. This bounds the recursion on the stack.
    if (depth > 64) return base::Error::New("invalid JSON schema: nested too deeply");
    // OpenAPI 3.0 has no boolean schemas. true becomes {}, which accepts everything, and false
    // becomes {"not": {}}, which accepts nothing.
    if (s.is_boolean()) return s.get<bool>() ? json::object() : json{{"not", json::object()}};
    if (!s.is_object()) {
      return base::Error::New("invalid JSON schema: expected an object, got " +
                              std::string(KindName(s)));
    }
    // The converted target takes the place of the whole node, so keywords beside "$ref" are
    // dropped, in line with OpenAPI 3.0, which ignores them.
    if (auto ref = s.find("$ref"); ref != s.end()) return Resolve(*ref, depth);

    json out = json::object();
    for (const auto& [key, value] : s.items()) {
      // Definitions can go because references to them are replaced by their content, so nothing in
      // the output points there.
      if (key == "$schema" || key == "$id" || key == "$comment" || key == "$defs" ||
          key == "definitions" || key == "$anchor") {
        continue;
      }
      // OpenAPI 3.0 allows a single type name. ["string", "null"] becomes type "string" with
      // nullable true, and ["string", "integer"] becomes an anyOf of two schemas with one type
      // each.
      if (key == "type" && value.is_array()) {
        json types = json::array();
        for (const json& t : value) {
          if (t == "null") {
            out["nullable"] = true;
          } else {
            types.push_back(t);
          }
        }
        if (types.size() == 1) {
          out["type"] = types[0];
        } else if (types.size() > 1) {
          json any = json::array();
          for (const json& t : types) any.push_back({{"type", t}});
          out["anyOf"] = std::move(any);
        }
      } else if (key == "const") {
        // There is no "const" in OpenAPI 3.0; an enum with one value says the same.
        out["enum"] = json::array({value});
      } else if (key == "examples") {
        if (value.is_array() && !value.empty()) out["example"] = value[0];
      } else if ((key == "exclusiveMaximum" || key == "exclusiveMinimum") && value.is_number()) {
        out[key == "exclusiveMaximum" ? "maximum" : "minimum"] = value;
        out[key] = true;
      } else if (key == "properties") {
        if (!value.is_object()) return Invalid(key);
        json props = json::object();
        // The names here are property names, not keywords, so a property called "definitions" or
        // "type" is kept and only its schema is converted.
        for (const auto& [name, sub] : value.items()) {
          auto c = Convert(sub, depth + 1);
          if (!c.ok()) return c.err;
          props[name] = std::move(c.value);
        }
        out[key] = std::move(props);
      } else if (key == "items") {
        if (value.is_array()) {
          // Tuple-style item lists have no OpenAPI 3.0 form; any of them fits.
          json any = json::array();
          for (const json& sub : value) {
            auto c = Convert(sub, depth + 1);
            if (!c.ok()) return c.err;
            any.push_back(std::move(c.value));
          }
          out[key] = json{{"anyOf", std::move(any)}};
        } else {
          auto c = Convert(value, depth + 1);
          if (!c.ok()) return c.err;
          out[key] = std::move(c.value);
        }
      } else if (key == "additionalProperties" || key == "not") {
        // A plain true or false is valid for additionalProperties in 3.0 and is kept. A boolean
        // under "not" must go through Convert to become an object.
        if (value.is_boolean() && key == "additionalProperties") {
          out[key] = value;
        } else {
          auto c = Convert(value, depth + 1);
          if (!c.ok()) return c.err;
          out[key] = std::move(c.value);
        }
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        if (!value.is_array()) return Invalid(key);
        json list = json::array();
        for (const json& sub : value) {
          auto c = Convert(sub, depth + 1);
          if (!c.ok()) return c.err;
          list.push_back(std::move(c.value));
        }
        out[key] = std::move(list);
      } else if (key == "patternProperties" || key == "dependentSchemas" ||
                 key == "unevaluatedProperties" || key == "prefixItems") {
        continue;  // no OpenAPI 3.0 counterpart
      } else {
        // Keywords with the same meaning in both forms, such as "required" or "minLength", are
        // copied as they are.
        out[key] = value;
      }
    }
    return out;
  }

 private:
  static base::Error Invalid(std::string_view key) {
    return base::Error::New("invalid JSON schema: malformed \"" + std::string(key) + "\"");
  }

  // Looks the reference up in the root document and returns its converted target. References that
  // don't lead to "$defs", "definitions" or the root itself end as unresolved.
  base::Result<json> Resolve(const json& ref, int depth) {
    if (!ref.is_string()) return Invalid("$ref");
    const std::string& r = ref.get_ref<const std::string&>();
    const json* target = nullptr;
    for (std::string_view prefix : {"#/$defs/", "#/definitions/"}) {
      if (r.rfind(prefix, 0) != 0) continue;
      // Cuts the container key out of the prefix by leaving off "#/" and the last slash:
      // "#/$defs/" has 8 characters, so 5 are taken from position 2, giving "$defs".
      std::string container(prefix.substr(2, prefix.size() - 3));
      std::string name = r.substr(prefix.size());
      auto defs = root_.find(container);
      if (defs != root_.end() && defs->is_object()) {
        auto it = defs->find(name);
        if (it != defs->end()) target = &*it;
      }
    }
    if (r == "#") target = &root_;
    if (!target) return base::Error::New("invalid JSON schema: unresolved reference \"" + r + "\"");
    // insert reports false when the reference is already being followed further up the call chain.
    // If A refers to B and B back to A, the second arrival at A stops here; inlining it would
    // never end.
    if (!resolving_.insert(r).second) {
      return base::Error::New("invalid JSON schema: recursive reference \"" + r + "\"");
    }
    auto out = Convert(*target, depth + 1);
    // Removed once the target is done, so two sibling properties may use the same definition. Only
    // a reference nested within its own target is refused.
    resolving_.erase(r);
    return out;
  }

  // Held by reference, so the document must outlive the converter.
  const json& root_;
  std::set<std::string> resolving_;
};

}  // namespace

base::Result<json> OpenAPISchemaReflector::ToOpenAPISchema(const json& json_schema) const {
  // Goes by the version's prefix: "3.0.3" is converted, while "3.1.0" takes this branch and keeps
  // its schema apart from the top-level "$schema".
  if (version_.rfind("3.0", 0) != 0) {
    if (!json_schema.is_object() && !json_schema.is_boolean()) {
      return base::Error::New("invalid JSON schema: expected an object, got " +
                              std::string(KindName(json_schema)));
    }
    json out = json_schema;
    // A boolean schema is allowed here too, and erasing a key from a value that isn't an object
    // makes nlohmann::json throw.
    if (out.is_object()) out.erase("$schema");
    return out;
  }
  // A new converter per call keeps the set of open references out of this const object.
  OpenAPI30Converter c(json_schema);
  return c.Convert(json_schema, 0);
}

}  // namespace provider
