#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "base/filepath.h"
#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "provider/lib/file_searcher.h"

namespace quillfern {
namespace {

namespace bsc = base_service_client;

// Source files by extension: .ts, .js, .tsx, .jsx (declaration files included).
constexpr const char* kIncludePattern = ".*\\.(ts|js)(x?)$";
// Minified bundles. The dots are escaped and the name must end there, so names
// such as admin.js stay candidates.
constexpr const char* kMinifiedPattern = ".*\\.min\\.js$";

const protocol::Location* FullLocation(const protocol::WorkspaceSymbol& s) {
  return std::get_if<protocol::Location>(&s.Location.Value);
}

bool ContainsAtBoundary(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return false;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    size_t end = pos + needle.size();
    if (end == haystack.size() || haystack[end] == '/' || needle.back() == '/') return true;
  }
  return false;
}

}  // namespace

bool uriInPackage(const std::string& uri, const std::string& packageText) {
  if (ContainsAtBoundary(uri, packageText)) return true;
  std::optional<std::string> decoded = percentDecoded(uri);
  return decoded && ContainsAtBoundary(*decoded, packageText);
}

std::vector<std::string> nodejsExcludePatterns(const std::string& primaryPath) {
  namespace fp = base::filepath;
  return {fp::Join(primaryPath, ".git"),
          fp::Join(primaryPath, "dist"),
          fp::Join(primaryPath, ".vscode"),
          fp::Join(primaryPath, ".husky"),
          ".*node_modules.*",
          kMinifiedPattern};
}

nodejsSymbolSearchHelper::nodejsSymbolSearchHelper(
    base::Logger log, provider::InitConfig config,
    std::shared_ptr<bsc::SymbolSearchHelper> fallback)
    : log_(std::move(log)), config_(std::move(config)), fallback_(std::move(fallback)) {}

std::pair<std::string, std::vector<std::string>> nodejsSymbolSearchHelper::projectRoots() const {
  std::string primary = fileURIToPath(config_.Location);
  std::vector<std::string> additional;
  if (config_.ProviderSpecificConfig) {
    auto it = config_.ProviderSpecificConfig->find("workspaceFolders");
    if (it != config_.ProviderSpecificConfig->end() && it->second.is_array()) {
      for (const nlohmann::json& e : it->second) {
        if (!e.is_string()) continue;
        std::string path = fileURIToPath(e.get<std::string>());
        if (primary.empty()) {
          primary = path;
        } else if (path != primary) {
          additional.push_back(path);
        }
      }
    }
  }
  return {primary, additional};
}

base::Error nodejsSymbolSearchHelper::CheckProjectRoot() const {
  const std::string primary = projectRoots().first;
  if (primary.empty()) return base::Error();
  DIR* dir = ::opendir(primary.c_str());
  if (dir == nullptr) {
    const int e = errno;
    return base::Error::New("unable to read the project root " + primary + ": " + std::strerror(e));
  }
  ::closedir(dir);
  return base::Error();
}

std::vector<std::string> nodejsSymbolSearchHelper::GetDocumentUris(
    const std::vector<provider::ConditionsByCap>&) {
  auto [primary, additional] = projectRoots();
  provider::lib::FileSearcher searcher;
  searcher.BasePath = primary;
  searcher.AdditionalPaths = additional;
  searcher.ProviderConfigConstraints.IncludePathsOrPatterns = {kIncludePattern};
  searcher.ProviderConfigConstraints.ExcludePathsOrPatterns = nodejsExcludePatterns(primary);
  searcher.FailFast = false;
  provider::lib::FileSearchResult found = searcher.Search(provider::lib::SearchCriteria{});
  for (const provider::lib::SkippedDirectory& d : found.skipped) {
    log_.Error(d.err, "skipping unreadable directory", "path", d.path);
  }
  if (found.err) {
    log_.Error(found.err, "error searching for files");
    return {};
  }
  std::vector<std::string> uris;
  uris.reserve(found.files.size());
  for (const std::string& f : found.files) uris.push_back(base::PathToFileURI(f));
  return uris;
}

std::string nodejsSymbolSearchHelper::GetLanguageID(const std::string& uri) {
  return fallback_ ? fallback_->GetLanguageID(uri) : "";
}

std::vector<std::vector<int>> nodejsSymbolSearchHelper::MatchFileContentByConditions(
    const std::string& text, const std::vector<provider::ConditionsByCap>& conditions) {
  return matchContentByConditions(log_, text, conditions);
}

bool nodejsSymbolSearchHelper::fallbackMatches(const protocol::WorkspaceSymbol& symbol,
                                               const std::string& query) {
  if (!fallback_) return false;
  bsc::WorkspaceSymbolDefinitionsPair alone{symbol, {}};
  return fallback_->MatchSymbolByPatterns(alone, {query});
}

bool nodejsSymbolSearchHelper::MatchSymbolByPatterns(
    const bsc::WorkspaceSymbolDefinitionsPair& pair, const std::vector<std::string>& patterns) {
  std::vector<parsedQuery> scoped, unscoped;
  for (const std::string& p : patterns) {
    parsedQuery q = parseQuery(p);
    if (!q.Query) continue;
    if (q.Package && q.Scope) {
      scoped.push_back(std::move(q));
    } else {
      unscoped.push_back(std::move(q));
    }
  }
  for (const parsedQuery& q : scoped) {
    std::string packageText = *q.Package + "/" + *q.Scope;
    if (!pair.Definitions.empty()) {
      for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
        const protocol::Location* loc = FullLocation(def);
        if (!loc || !uriInPackage(loc->URI, packageText)) continue;
        if (fallbackMatches(def, *q.Query)) return true;
      }
    } else if (const protocol::Location* loc = FullLocation(pair.WorkspaceSymbol)) {
      if (uriInPackage(loc->URI, packageText) && fallbackMatches(pair.WorkspaceSymbol, *q.Query)) {
        return true;
      }
    }
  }
  for (const parsedQuery& q : unscoped) {
    if (!pair.Definitions.empty()) {
      for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
        if (fallbackMatches(def, *q.Query)) return true;
      }
    } else if (fallbackMatches(pair.WorkspaceSymbol, *q.Query)) {
      return true;
    }
  }
  return false;
}

bool nodejsSymbolSearchHelper::MatchSymbolByConditions(
    const bsc::WorkspaceSymbolDefinitionsPair& pair,
    const std::vector<provider::ConditionsByCap>& conditions) {
  for (const provider::ConditionsByCap& c : conditions) {
    if (c.Cap != "referenced") continue;
    for (const std::string& doc : c.Conditions) {
      base::Result<referencedCondition> rc = ReadReferencedCondition(doc);
      if (!rc.ok()) {
        log_.Error(rc.err, "error unmarshaling referenced condition");
        continue;
      }
      if (MatchSymbolByPatterns(pair, {rc.value.Referenced.Pattern})) return true;
    }
  }
  return false;
}

std::shared_ptr<nodejsSymbolSearchHelper> NewNodejsSymbolCacheHelper(
    const base::Logger& log, const provider::InitConfig& config) {
  return std::make_shared<nodejsSymbolSearchHelper>(log, config,
                                                    bsc::NewDefaultSymbolCacheHelper(log, config));
}

}  // namespace quillfern
