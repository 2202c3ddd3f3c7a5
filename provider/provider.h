// The records and interfaces that join the gRPC boundary to the language layers.
//
// Records are plain values, copied freely. "Any value" fields are JSON values
// (nlohmann::json); free-form maps are std::map<std::string, nlohmann::json>.
// Only InitConfig refers to a live resource: its RPC member, a shared handle to
// an already connected JSON-RPC connection.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "engine/types.h"

namespace progress {
class Progress;
}

namespace provider {

using AnyMap = std::map<std::string, nlohmann::json>;

// The key of the chain template that carries a rule's path scope.
inline constexpr std::string_view PathScopeTemplateKey = "tarnwick.io/path-scope";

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

struct Proxy {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // "http_proxy", "https_proxy", "no_proxy" for the non-empty fields.
  std::map<std::string, std::string> ToEnvVars() const;
};

class RPCClient;

// Configuration of one analysis client. Keys: "location", "dependencyPath",
// "analysisMode", "providerSpecificConfig", "proxyConfig", "pipeName",
// "initialized", "logLevel" (omit-when-empty as documented in provider.cc).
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

// The context the engine attaches to every condition document.
struct ProviderContext {
  AnyMap Tags;                                                           // "tags"
  std::optional<std::map<std::string, engine::ChainTemplate>> Template;  // "template"
  std::string RuleID;                                                    // "ruleID"
  std::string DepLabelSelector;                                          // "depLabelSelector"

  // The included and excluded paths of the rule's path scope (both empty when
  // there is no path-scope entry).
  std::pair<std::vector<std::string>, std::vector<std::string>> GetScopedFilepaths() const;
};

struct Position {
  double Line = 0;
  double Character = 0;
};

struct Location {
  Position StartPosition;
  Position EndPosition;
};

struct ExternalLinks {
  std::string URL;    // "url"
  std::string Title;  // "title"
};

struct IncidentContext {
  std::string FileURI;                   // "fileURI"
  std::optional<int64_t> Effort;         // "effort"
  std::optional<int64_t> LineNumber;     // "lineNumber"
  AnyMap Variables;                      // "variables"
  std::vector<ExternalLinks> Links;      // "externalLink"
  std::optional<Location> CodeLocation;  // "location"
  bool IsDependencyIncident = false;
};

struct ProviderEvaluateResponse {
  bool Matched = false;                    // "matched"
  std::vector<IncidentContext> Incidents;  // "incidents"
  AnyMap TemplateContext;                  // "templateContext"
};

struct FileChange {
  std::string Path;  // the file's URI as the engine sends it
  std::string Content;
  bool Saved = false;
};

struct ConditionsByCap {
  std::string Cap;                      // "cap"
  std::vector<std::string> Conditions;  // "conditions": raw condition documents
};

// ---- interfaces ----

// The handle of one outgoing JSON-RPC call.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // Waits for the response or the end of ctx. On success stores the raw JSON
  // text of the result in *raw_result (when not null) and returns nil.
  virtual base::Error Await(const base::Context& ctx, std::string* raw_result) = 0;
};

// A JSON-RPC 2.0 client connection.
class RPCClient {
 public:
  virtual ~RPCClient() = default;
  virtual std::shared_ptr<AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                          const nlohmann::json& params) = 0;
  virtual base::Error Notify(const base::Context& ctx, std::string_view method,
                             const nlohmann::json& params) = 0;
  virtual base::Error Close() = 0;
};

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
