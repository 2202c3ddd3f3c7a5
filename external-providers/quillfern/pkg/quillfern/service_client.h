// NodeServiceClient: one analysis client of a JavaScript/TypeScript project, and
// NodeServiceClientBuilder, which makes it.
//
// The client is the generic language-server client (LSPServiceClientBase, which
// it owns) plus the "referenced" evaluation: EvaluateReferenced reads a
// condition, lists the files the condition may report on (on a thread of its
// own) while it selects the cached symbols that match the pattern, and turns
// them into incidents. Prepare, file changes, server messages and Stop are the
// base's.
//
// Threads: every operation may be called concurrently once Init has returned.
// Its configuration is fixed at construction and the base guards its cache;
// the client's own lock (fileSetsMu_) guards only the remembered file sets of
// recent evaluations and is never held across a file search or a request.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "lsp/base_service_client/base_service_client.h"
#include "lsp/base_service_client/config.h"
#include "lsp/base_service_client/evaluator.h"
#include "lsp/base_service_client/project.h"
#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace quillfern {

class nodejsSymbolSearchHelper;
class QuietTsserver;

// Read from the same keys as LSPServiceClientConfig; adds none.
struct NodeServiceClientConfig : base_service_client::LSPServiceClientConfig {};

class NodeServiceClient : public provider::ServiceClient {
 public:
  NodeServiceClient() = default;
  ~NodeServiceClient() override;

  // ---- provider::ServiceClient ----
  base::Result<provider::ProviderEvaluateResponse> Evaluate(
      const base::Context& ctx, const std::string& cap, const std::string& condition_info) override;
  // The incidents of "referenced" are left in the cache's lists
  // (ProviderEvaluateResponse::Found), which the answer keeps alive.
  base::Result<provider::ProviderEvaluateResponse> EvaluateInPlace(
      const base::Context& ctx, const std::string& cap, const std::string& condition_info) override;
  // Always an empty answer: dependencies are not listed for Node.js projects.
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> GetDependencies(
      const base::Context& ctx) override;
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context& ctx) override;
  base::Error NotifyFileChanges(const base::Context& ctx,
                                const std::vector<provider::FileChange>& changes) override;
  base::Error Prepare(const base::Context& ctx,
                      const std::vector<provider::ConditionsByCap>& conditions) override;
  void Stop() override;

  // ---- the "referenced" capability ----
  // cap is not looked at. Fails with "error unmarshaling query info" for a
  // document that is not a referenced condition and "unable to get query info"
  // without a pattern. The incidents are in Found, none in Incidents.
  base::Result<provider::ProviderEvaluateResponse> EvaluateReferenced(const base::Context& ctx,
                                                                      const std::string& cap,
                                                                      const std::string& info);
  // Normalised paths (NormalizePathForComparison) of the files an evaluation
  // may report on.
  using fileSet = std::unordered_set<std::string>;

  // One incident per distinct place (file URI, start line, start and end
  // character) among symbols that lie in the project's first workspace folder,
  // outside its dependency folders and, when files is given, in one of files;
  // ordered by that place. Fails when a kept symbol's URI can't be read.
  base::Result<std::vector<provider::IncidentContext>> EvaluateSymbols(
      const base::Context& ctx, const std::vector<protocol::WorkspaceSymbol>& symbols,
      const fileSet* files = nullptr);

  base_service_client::LSPServiceClientBase* GetLSPServiceClientBase() { return base_.get(); }

  // A package-qualified pattern that finds nothing because its package part
  // names no folder the symbol's definitions lie in, although the symbol has
  // definitions elsewhere (a re-export, types in @types/..., a subpath).
  struct QualifierFinding {
    std::string pattern;
    std::string package;                 // the pattern's package part
    std::vector<std::string> definedIn;  // folders of the name's definitions, sorted, at most 5
  };
  // The findings over what the cache holds now (after a Prepare): one per
  // such pattern of the conditions, in their order. Prepare logs each at
  // info level ("package qualifier matches no definition").
  std::vector<QualifierFinding> UnmatchedQualifiers(
      const std::vector<provider::ConditionsByCap>& conditions) const;

  std::vector<std::string> includedPaths;

 private:
  friend class NodeServiceClientBuilder;
  std::shared_ptr<base_service_client::LSPServiceClientBase> base_;
  std::shared_ptr<nodejsSymbolSearchHelper> helper_;  // also held by base_
  base::Logger log_;

  // The tsserver without diagnostics that the language server was told to
  // start (quiet_tsserver.h); null when none. Set before the client is
  // shared; its folder is removed by Stop, after the language server is gone,
  // or with the client.
  std::unique_ptr<QuietTsserver> quietTsserver_;

  // The file sets of recent evaluations by file paths and path scope. Any
  // Prepare or file change forgets them (and bumps filesGeneration_, so a
  // search that began before it is not stored). fileSetsMu_ guards fileSets_
  // and is never held across a search.
  static constexpr size_t kMaxCachedFileSets = 64;
  std::shared_ptr<const fileSet> cachedFileSet(const std::string& key);
  void storeFileSet(const std::string& key, uint64_t generation,
                    std::shared_ptr<const fileSet> files);
  void forgetFileSets();
  // The places of EvaluateSymbols' incidents, in their order, over symbols
  // read in place (the cache's own records): views into the symbols.
  base::Result<std::vector<const protocol::Location*>> incidentPlaces(
      const std::vector<const protocol::WorkspaceSymbol*>& symbols, const fileSet* files);
  base::Mutex fileSetsMu_;
  std::map<std::string, std::shared_ptr<const fileSet>> fileSets_ GUARDED_BY(fileSetsMu_);
  std::atomic<uint64_t> filesGeneration_{0};
  std::unique_ptr<base_service_client::LSPServiceClientEvaluator<NodeServiceClient>> evaluator_;
};

// What the builder settles before it starts the language server: the
// configuration (with its workspace folders), the project folders they make,
// the include scope and the initialize parameters. Exposed for tests.
struct NodeClientSetup {
  NodeServiceClientConfig Config;
  base_service_client::ProjectRoots Roots;
  std::vector<std::string> includedPaths;
  protocol::InitializeParams Params;
};

// Reads the configuration from c's provider-specific map (once: the client
// is handed the typed values), lets a non-empty c.Location replace any
// configured workspace folders, and builds the initialize parameters. Fails
// only when the map can't be read.
base::Result<NodeClientSetup> settleNodeClient(const provider::InitConfig& c);

// Refuses a project location the client could not analyse: one that is
// relative, does not exist or is not a directory. An empty location (no
// project) is accepted. The builder checks it before it starts anything.
base::Error checkLocation(const std::string& location);

// The initialization options as configured: the JSON object; an empty object
// when the text is empty or not a JSON object; null for the text null. The
// options for the kind of server are added at start-up (AddServerOptions).
nlohmann::json parseInitializationOptions(const std::string& text);

class NodeServiceClientBuilder {
 public:
  std::shared_ptr<progress::Progress> Progress;

  base::Result<std::shared_ptr<provider::ServiceClient>> Init(const base::Context& ctx,
                                                              const base::Logger& log,
                                                              provider::InitConfig c);
  // The one capability, "referenced", with its evaluation function; empty when
  // the capability can't be described.
  std::vector<base_service_client::LSPServiceClientCapability<NodeServiceClient>>
  GetNodeServiceClientCapabilities(const base::Logger& log);

  // Settings for tests (the language server's start-up wait).
  base_service_client::LSPServiceClientOptions Options;
};

}  // namespace quillfern
