// The records and interfaces that join the gRPC boundary to the language layers.
//
// Records are plain values, copied freely. "Any value" fields are JSON values
// (nlohmann::json); free-form maps are std::map<std::string, nlohmann::json>.
// Only InitConfig refers to a live resource: its RPC member, a shared handle to
// an already connected JSON-RPC connection.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "codec/yaml_json.h"
#include "engine/types.h"
#include "jsonrpc2_v2/rpc_client.h"

namespace progress {
class Progress;
}

namespace provider {

using AnyMap = std::map<std::string, nlohmann::json>;

// The key of the chain template that carries a rule's path scope (the engine's).
using engine::PathScopeTemplateKey;

// The readers and writers of records (provider/codec), under the names the
// language layers use.
using codec::DecodeError;
using codec::DecodeJSON;
using codec::KindName;
using codec::MarshalJSON;
using codec::MarshalYAML;
using codec::ReadField;
using codec::UnmarshalJSON;
using codec::UnmarshalYAML;

// One thing a provider can evaluate. Input is an OpenAPI 3 schema (as JSON);
// Output is left empty by this system.
struct Capability {
  std::string Name;
  nlohmann::json Input;
  nlohmann::json Output;
};

using AnalysisMode = std::string;
inline constexpr std::string_view FullAnalysisMode = "full";
inline constexpr std::string_view SourceOnlyAnalysisMode = "source-only";

// Keys: "httpProxy", "httpsProxy", "noProxy" (each omitted when empty).
struct Proxy {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool empty() const { return HTTPProxy.empty() && HTTPSProxy.empty() && NoProxy.empty(); }
  // "http_proxy", "https_proxy", "no_proxy" for the non-empty fields.
  std::map<std::string, std::string> ToEnvVars() const;
};

// The JSON-RPC client interface, defined low in the module order so the
// transport that implements it needs nothing from this model.
using AsyncCall = jsonrpc2::AsyncCall;
using RPCClient = jsonrpc2::RPCClient;

// Configuration of one analysis client. Keys, the same in YAML and JSON:
// "location", "dependencyPath", "providerSpecificConfig", "proxyConfig" (absent
// or with no field set) and "logLevel" are omitted when empty or absent; "analysisMode", "pipeName"
// and "initialized" are always written; RPC is never serialised.
struct InitConfig {
  std::string Location;
  std::string DependencyPath;
  provider::AnalysisMode AnalysisMode;
  std::optional<AnyMap> ProviderSpecificConfig;  // absent when not given
  std::optional<provider::Proxy> Proxy;
  std::shared_ptr<RPCClient> RPC;  // never serialised
  std::string PipeName;
  bool Initialized = false;
  std::optional<int64_t> LogLevel;
};

// The context the engine attaches to every condition document. It is read from
// the condition document itself (keys the record does not name are ignored), so
// a condition record embeds it and decodes it with from_json on the same value.
// "depLabelSelector" is omitted when empty.
struct ProviderContext {
  AnyMap Tags;                                                           // "tags"
  std::optional<std::map<std::string, engine::ChainTemplate>> Template;  // "template"
  std::string RuleID;                                                    // "ruleID"
  std::string DepLabelSelector;                                          // "depLabelSelector"

  // The included and excluded paths of the rule's path scope (both empty when
  // there is no path-scope entry).
  std::pair<std::vector<std::string>, std::vector<std::string>> GetScopedFilepaths() const;
};

// Keys: "line", "character".
struct Position {
  double Line = 0;
  double Character = 0;
};

// Keys: "startPosition", "endPosition".
struct Location {
  Position StartPosition;
  Position EndPosition;
};

struct ExternalLinks {
  std::string URL;    // "url"
  std::string Title;  // "title"
};

// "effort", "lineNumber" and "location" are omitted when absent, "variables"
// and "externalLink" when empty; the dependency flag is written under
// "IsDependencyIncident".
struct IncidentContext {
  std::string FileURI;                   // "fileURI"
  std::optional<int64_t> Effort;         // "effort"
  std::optional<int64_t> LineNumber;     // "lineNumber"
  AnyMap Variables;                      // "variables"
  std::vector<ExternalLinks> Links;      // "externalLink"
  std::optional<Location> CodeLocation;  // "location"
  bool IsDependencyIncident = false;
};

// One incident as an IncidentSource hands it out: views into what the source
// keeps alive. Such an incident has no effort, links or dependency flag, and
// its variables are strings.
struct IncidentView {
  std::string_view FileURI;
  std::optional<int64_t> LineNumber;
  std::optional<Location> CodeLocation;
  // Names and values, names in order and without repeats. The vector is the
  // caller's, reused from one incident to the next.
  std::vector<std::pair<std::string_view, std::string_view>> Variables;
};

// Incidents left where an evaluation found them. A large answer built as
// records costs a few allocations per incident; written from a source, it
// costs none. Immutable once handed out; any thread may read it.
class IncidentSource {
 public:
  virtual ~IncidentSource() = default;
  virtual size_t Size() const = 0;
  // Fills *out with incident i (i < Size()); its views stay valid as long as
  // the source does.
  virtual void View(size_t i, IncidentView* out) const = 0;

  // Appends the same incidents as records.
  void AppendRecords(std::vector<IncidentContext>* out) const {
    out->reserve(out->size() + Size());
    IncidentView v;
    for (size_t i = 0; i < Size(); ++i) {
      View(i, &v);
      IncidentContext& in = out->emplace_back();
      in.FileURI = v.FileURI;
      in.LineNumber = v.LineNumber;
      in.CodeLocation = v.CodeLocation;
      for (const auto& [k, val] : v.Variables) in.Variables.emplace(k, val);
    }
  }
};

struct ProviderEvaluateResponse {
  bool Matched = false;                    // "matched"
  std::vector<IncidentContext> Incidents;  // "incidents"
  AnyMap TemplateContext;                  // "templateContext"
  // Only from ServiceClient::EvaluateInPlace: more incidents, after those of
  // Incidents, left where they were found. The answer's wire writer writes
  // them as they stand; any other form needs TakeFound to make them records.
  std::shared_ptr<const IncidentSource> Found;

  size_t IncidentCount() const { return Incidents.size() + (Found ? Found->Size() : 0); }
  // Moves the incidents of Found into Incidents, as records.
  void TakeFound() {
    if (!Found) return;
    Found->AppendRecords(&Incidents);
    Found.reset();
  }
};

struct FileChange {
  std::string Path;  // the file's URI as the engine sends it
  std::string Content;
  bool Saved = false;
};

// The conditions of one capability, for Prepare. In JSON each condition
// document is written as its text.
struct ConditionsByCap {
  std::string Cap;                      // "cap"
  std::vector<std::string> Conditions;  // "conditions": raw condition documents
};

// ---- serialisation ----
//
// nlohmann ADL hooks with the keys documented on each record. from_json
// ignores unknown keys, leaves missing ones at their defaults and throws
// DecodeError on a value of the wrong kind; callers use DecodeJSON<T>,
// UnmarshalYAML<T> and UnmarshalJSON<T> (codec/yaml_json.h), which return errors
// instead. MarshalYAML/MarshalJSON write them.

void to_json(nlohmann::json& j, const Proxy& v);
void from_json(const nlohmann::json& j, Proxy& v);
void to_json(nlohmann::json& j, const InitConfig& v);
void from_json(const nlohmann::json& j, InitConfig& v);
void to_json(nlohmann::json& j, const ProviderContext& v);
void from_json(const nlohmann::json& j, ProviderContext& v);
void to_json(nlohmann::json& j, const Position& v);
void from_json(const nlohmann::json& j, Position& v);
void to_json(nlohmann::json& j, const Location& v);
void from_json(const nlohmann::json& j, Location& v);
void to_json(nlohmann::json& j, const ExternalLinks& v);
void from_json(const nlohmann::json& j, ExternalLinks& v);
void to_json(nlohmann::json& j, const IncidentContext& v);
void from_json(const nlohmann::json& j, IncidentContext& v);
void to_json(nlohmann::json& j, const ProviderEvaluateResponse& v);
void from_json(const nlohmann::json& j, ProviderEvaluateResponse& v);
void to_json(nlohmann::json& j, const ConditionsByCap& v);
void from_json(const nlohmann::json& j, ConditionsByCap& v);

// ---- capabilities from sample types ----
//
// C++ has no reflection, so a condition type states its own JSON Schema with a
// static member function, named by its JSON keys:
//
//   struct MyCondition {
//     static nlohmann::json JSONSchema() {   // or base::Result<nlohmann::json>
//       return {{"type", "object"}, {"properties", {{"pattern", {{"type", "string"}}}}}};
//     }
//   };
//
// A type whose fields carry no JSON keys returns {"type": "object"}.
template <typename T>
concept JSONSchemaProvider = requires {
  { T::JSONSchema() } -> std::convertible_to<base::Result<nlohmann::json>>;
};

// Generates OpenAPI schema objects for one OpenAPI document version. For 3.0.x
// the JSON Schema is rewritten into the OpenAPI dialect (local references
// inlined, "null" in a type list becomes "nullable", "const" becomes a
// one-entry "enum", ...); for 3.1.x, whose schemas are JSON Schema, only
// "$schema" is dropped. Immutable; safe to share between threads.
class OpenAPISchemaReflector {
 public:
  explicit OpenAPISchemaReflector(std::string openapi_version = "3.0.3")
      : version_(std::move(openapi_version)) {}
  const std::string& Version() const { return version_; }

  // The OpenAPI schema of T, from T::JSONSchema().
  template <JSONSchemaProvider T>
  base::Result<nlohmann::json> Reflect(const T& /*sample*/) const {
    base::Result<nlohmann::json> schema = T::JSONSchema();
    if (!schema.ok()) return schema.err;
    return ToOpenAPISchema(schema.value);
  }

  // Converts a JSON Schema into an OpenAPI schema object of this version.
  base::Result<nlohmann::json> ToOpenAPISchema(const nlohmann::json& json_schema) const;

 private:
  std::string version_;
};

// A Capability named name whose Input is the OpenAPI schema of the sample's
// type and whose Output is empty. On failure logs "fix it" with the error and
// returns the error (the value is an empty Capability).
template <JSONSchemaProvider T>
base::Result<Capability> ToProviderCap(const OpenAPISchemaReflector& reflector,
                                       const base::Logger& log, const T& sample,
                                       std::string_view name) {
  base::Result<nlohmann::json> schema = reflector.Reflect(sample);
  if (!schema.ok()) {
    log.Error(schema.err, "fix it");
    return schema.err;
  }
  return Capability{std::string(name), std::move(schema.value), nlohmann::json()};
}

}  // namespace provider

namespace tarnwick {
struct Dep;
struct DepDAGItem;
}  // namespace tarnwick

namespace provider {

// One running analysis client; every operation may be called concurrently.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  virtual base::Result<ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                          const std::string& cap,
                                                          const std::string& condition_info) = 0;
  // The same evaluation, for a caller that writes the answer out from
  // ProviderEvaluateResponse::Found as well: a client may leave the incidents
  // there rather than build their records. By default, Evaluate.
  virtual base::Result<ProviderEvaluateResponse> EvaluateInPlace(
      const base::Context& ctx, const std::string& cap, const std::string& condition_info) {
    return Evaluate(ctx, cap, condition_info);
  }
  virtual base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>>
  GetDependencies(const base::Context& ctx) = 0;
  virtual base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context& ctx) = 0;
  virtual base::Error NotifyFileChanges(const base::Context& ctx,
                                        const std::vector<FileChange>& changes) = 0;
  virtual base::Error Prepare(const base::Context& ctx,
                              const std::vector<ConditionsByCap>& conditions) = 0;
  virtual void Stop() = 0;
};

struct InitResult {
  std::shared_ptr<ServiceClient> client;
  InitConfig config;
};

// A language provider before any analysis client exists.
class BaseClient {
 public:
  virtual ~BaseClient() = default;
  virtual std::vector<Capability> Capabilities() = 0;
  virtual base::Result<InitResult> Init(const base::Context& ctx, const base::Logger& log,
                                        const InitConfig& config) = 0;
};

// Optional interfaces a BaseClient may also implement (found by dynamic_cast).
class DependencyLocationResolver {
 public:
  virtual ~DependencyLocationResolver() = default;
  virtual base::Result<engine::Location> GetLocation(const base::Context& ctx,
                                                     const tarnwick::Dep& dep,
                                                     const std::string& dep_file) = 0;
};

class ProgressSetter {
 public:
  virtual ~ProgressSetter() = default;
  virtual void SetProgress(std::shared_ptr<progress::Progress> hub) = 0;
};

}  // namespace provider
