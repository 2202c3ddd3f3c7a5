#include "provider/provider.h"

#include <set>

namespace provider {

using nlohmann::json;

std::map<std::string, std::string> Proxy::ToEnvVars() const {
  std::map<std::string, std::string> env;
  if (!HTTPProxy.empty()) env["http_proxy"] = HTTPProxy;
  if (!HTTPSProxy.empty()) env["https_proxy"] = HTTPSProxy;
  if (!NoProxy.empty()) env["no_proxy"] = NoProxy;
  return env;
}

std::pair<std::vector<std::string>, std::vector<std::string>> ProviderContext::GetScopedFilepaths()
    const {
  if (!Template) return {};
  auto it = Template->find(std::string(PathScopeTemplateKey));
  if (it == Template->end()) return {};
  return {it->second.Filepaths, it->second.ExcludedPaths};
}

namespace {

// from_json is only reached for non-null values (DecodeValue handles null), but
// a record must still be an object.
void RequireObject(const json& j) {
  if (!j.is_object()) throw DecodeError("", "expected object, got " + std::string(KindName(j)));
}

json MapToJSON(const AnyMap& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

void to_json(json& j, const Proxy& v) {
  j = json::object();
  if (!v.HTTPProxy.empty()) j["httpProxy"] = v.HTTPProxy;
  if (!v.HTTPSProxy.empty()) j["httpsProxy"] = v.HTTPSProxy;
  if (!v.NoProxy.empty()) j["noProxy"] = v.NoProxy;
}

void from_json(const json& j, Proxy& v) {
  RequireObject(j);
  ReadField(j, "httpProxy", v.HTTPProxy);
  ReadField(j, "httpsProxy", v.HTTPSProxy);
  ReadField(j, "noProxy", v.NoProxy);
}

void to_json(json& j, const InitConfig& v) {
  j = json::object();
  if (!v.Location.empty()) j["location"] = v.Location;
  if (!v.DependencyPath.empty()) j["dependencyPath"] = v.DependencyPath;
  j["analysisMode"] = v.AnalysisMode;
  if (v.ProviderSpecificConfig && !v.ProviderSpecificConfig->empty()) {
    j["providerSpecificConfig"] = MapToJSON(*v.ProviderSpecificConfig);
  }
  if (v.Proxy && !v.Proxy->empty()) j["proxyConfig"] = *v.Proxy;
  j["pipeName"] = v.PipeName;
  j["initialized"] = v.Initialized;
  if (v.LogLevel) j["logLevel"] = *v.LogLevel;
}

void from_json(const json& j, InitConfig& v) {
  RequireObject(j);
  ReadField(j, "location", v.Location);
  ReadField(j, "dependencyPath", v.DependencyPath);
  ReadField(j, "analysisMode", v.AnalysisMode);
  ReadField(j, "providerSpecificConfig", v.ProviderSpecificConfig);
  ReadField(j, "proxyConfig", v.Proxy);
  ReadField(j, "pipeName", v.PipeName);
  ReadField(j, "initialized", v.Initialized);
  ReadField(j, "logLevel", v.LogLevel);
}

void to_json(json& j, const ProviderContext& v) {
  j = json::object();
  j["tags"] = MapToJSON(v.Tags);
  if (v.Template) {
    json t = json::object();
    for (const auto& [k, tmpl] : *v.Template) t[k] = tmpl;
    j["template"] = std::move(t);
  } else {
    j["template"] = nullptr;
  }
  j["ruleID"] = v.RuleID;
  if (!v.DepLabelSelector.empty()) j["depLabelSelector"] = v.DepLabelSelector;
}

void from_json(const json& j, ProviderContext& v) {
  RequireObject(j);
  ReadField(j, "tags", v.Tags);
  ReadField(j, "template", v.Template);
  ReadField(j, "ruleID", v.RuleID);
  ReadField(j, "depLabelSelector", v.DepLabelSelector);
}

void to_json(json& j, const Position& v) { j = {{"line", v.Line}, {"character", v.Character}}; }

void from_json(const json& j, Position& v) {
  RequireObject(j);
  ReadField(j, "line", v.Line);
  ReadField(j, "character", v.Character);
}

void to_json(json& j, const Location& v) {
  j = {{"startPosition", v.StartPosition}, {"endPosition", v.EndPosition}};
}

void from_json(const json& j, Location& v) {
  RequireObject(j);
  ReadField(j, "startPosition", v.StartPosition);
  ReadField(j, "endPosition", v.EndPosition);
}

void to_json(json& j, const ExternalLinks& v) { j = {{"url", v.URL}, {"title", v.Title}}; }

void from_json(const json& j, ExternalLinks& v) {
  RequireObject(j);
  ReadField(j, "url", v.URL);
  ReadField(j, "title", v.Title);
}

void to_json(json& j, const IncidentContext& v) {
  j = json::object();
  j["fileURI"] = v.FileURI;
  if (v.Effort) j["effort"] = *v.Effort;
  if (v.LineNumber) j["lineNumber"] = *v.LineNumber;
  if (!v.Variables.empty()) j["variables"] = MapToJSON(v.Variables);
  if (!v.Links.empty()) j["externalLink"] = v.Links;
  if (v.CodeLocation) j["location"] = *v.CodeLocation;
  j["IsDependencyIncident"] = v.IsDependencyIncident;
}

void from_json(const json& j, IncidentContext& v) {
  RequireObject(j);
  ReadField(j, "fileURI", v.FileURI);
  ReadField(j, "effort", v.Effort);
  ReadField(j, "lineNumber", v.LineNumber);
  ReadField(j, "variables", v.Variables);
  ReadField(j, "externalLink", v.Links);
  ReadField(j, "location", v.CodeLocation);
  ReadField(j, "IsDependencyIncident", v.IsDependencyIncident);
}

void to_json(json& j, const ProviderEvaluateResponse& v) {
  j = json::object();
  j["matched"] = v.Matched;
  j["incidents"] = v.Incidents.empty() ? json::array() : json(v.Incidents);
  j["templateContext"] = MapToJSON(v.TemplateContext);
}

void from_json(const json& j, ProviderEvaluateResponse& v) {
  RequireObject(j);
  ReadField(j, "matched", v.Matched);
  ReadField(j, "incidents", v.Incidents);
  ReadField(j, "templateContext", v.TemplateContext);
}

void to_json(json& j, const ConditionsByCap& v) {
  j = {{"cap", v.Cap}, {"conditions", v.Conditions.empty() ? json::array() : json(v.Conditions)}};
}

void from_json(const json& j, ConditionsByCap& v) {
  RequireObject(j);
  ReadField(j, "cap", v.Cap);
  ReadField(j, "conditions", v.Conditions);
}

// ---- OpenAPI schemas ----

namespace {

class OpenAPI30Converter {
 public:
  explicit OpenAPI30Converter(const json& root) : root_(root) {}

  base::Result<json> Convert(const json& s, int depth) {
    if (depth > 64) return base::Error::New("invalid JSON schema: nested too deeply");
    if (s.is_boolean()) return s.get<bool>() ? json::object() : json{{"not", json::object()}};
    if (!s.is_object()) {
      return base::Error::New("invalid JSON schema: expected an object, got " +
                              std::string(KindName(s)));
    }
    if (auto ref = s.find("$ref"); ref != s.end()) return Resolve(*ref, depth);

    json out = json::object();
    for (const auto& [key, value] : s.items()) {
      if (key == "$schema" || key == "$id" || key == "$comment" || key == "$defs" ||
          key == "definitions" || key == "$anchor") {
        continue;
      }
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
        out["enum"] = json::array({value});
      } else if (key == "examples") {
        if (value.is_array() && !value.empty()) out["example"] = value[0];
      } else if ((key == "exclusiveMaximum" || key == "exclusiveMinimum") && value.is_number()) {
        out[key == "exclusiveMaximum" ? "maximum" : "minimum"] = value;
        out[key] = true;
      } else if (key == "properties") {
        if (!value.is_object()) return Invalid(key);
        json props = json::object();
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
        out[key] = value;
      }
    }
    return out;
  }

 private:
  static base::Error Invalid(std::string_view key) {
    return base::Error::New("invalid JSON schema: malformed \"" + std::string(key) + "\"");
  }

  base::Result<json> Resolve(const json& ref, int depth) {
    if (!ref.is_string()) return Invalid("$ref");
    const std::string& r = ref.get_ref<const std::string&>();
    const json* target = nullptr;
    for (std::string_view prefix : {"#/$defs/", "#/definitions/"}) {
      if (r.rfind(prefix, 0) != 0) continue;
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
    if (!resolving_.insert(r).second) {
      return base::Error::New("invalid JSON schema: recursive reference \"" + r + "\"");
    }
    auto out = Convert(*target, depth + 1);
    resolving_.erase(r);
    return out;
  }

  const json& root_;
  std::set<std::string> resolving_;
};

}  // namespace

base::Result<json> OpenAPISchemaReflector::ToOpenAPISchema(const json& json_schema) const {
  if (version_.rfind("3.0", 0) != 0) {
    if (!json_schema.is_object() && !json_schema.is_boolean()) {
      return base::Error::New("invalid JSON schema: expected an object, got " +
                              std::string(KindName(json_schema)));
    }
    json out = json_schema;
    if (out.is_object()) out.erase("$schema");
    return out;
  }
  OpenAPI30Converter c(json_schema);
  return c.Convert(json_schema, 0);
}

}  // namespace provider
