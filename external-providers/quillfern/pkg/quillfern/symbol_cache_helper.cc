#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "base/filepath.h"
#include "base/regex_matches.h"
#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/js_lexer.h"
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
    : log_(std::move(log)),
      config_(std::move(config)),
      fallback_(std::move(fallback)),
      fallbackIsDefault_(dynamic_cast<bsc::defaultSymbolSearchHelper*>(fallback_.get()) !=
                         nullptr) {}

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
    return base::Error::New("unable to read the project root " + primary + ": " +
                            base::ErrnoText(e));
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

bsc::ChangedFileKind nodejsSymbolSearchHelper::ClassifyChangedFile(const std::string& uri) {
  namespace fp = base::filepath;
  base::Result<std::string> path = base::FileURIToPath(uri);
  if (!path.ok()) return bsc::ChangedFileKind::OutsideProject;
  const std::string file = fp::Clean(path.value);
  auto [primary, additional] = projectRoots();
  if (primary.empty() || !provider::lib::isWithinBase(primary, file)) {
    for (const std::string& a : additional) {
      if (provider::lib::isWithinBase(a, file)) return bsc::ChangedFileKind::NotCandidate;
    }
    return bsc::ChangedFileKind::OutsideProject;
  }
  base::Result<std::string> rel = fp::Rel(fp::Clean(primary), file);
  if (!rel.ok() || rel.value == ".") return bsc::ChangedFileKind::NotCandidate;
  const std::string relSlash = "/" + rel.value;
  const std::string name = fp::Base(file);
  static const RE2 kInclude(kIncludePattern);
  static const RE2 kNodeModules(".*node_modules.*");
  static const RE2 kMinified(kMinifiedPattern);
  // Excluded folders of the project root.
  for (const char* d : {".git", "dist", ".vscode", ".husky"}) {
    const std::string dir(d);
    if (rel.value == dir || rel.value.rfind(dir + "/", 0) == 0) {
      return bsc::ChangedFileKind::NotCandidate;
    }
  }
  // The excluded patterns prune every folder whose full path or name they
  // match (the root's own included), then drop files by relative path or name.
  for (std::string dir = fp::Dir(file);; dir = fp::Dir(dir)) {
    const std::string dirName = fp::Base(dir);
    for (const RE2* re : {&kNodeModules, &kMinified}) {
      if (RE2::PartialMatch(dir, *re) || RE2::PartialMatch(dirName, *re)) {
        return bsc::ChangedFileKind::NotCandidate;
      }
    }
    if (dir == "/" || dir == "." || !provider::lib::isWithinBase(primary, dir) ||
        fp::Clean(dir) == fp::Clean(primary)) {
      break;
    }
  }
  for (const RE2* re : {&kNodeModules, &kMinified}) {
    if (RE2::PartialMatch(relSlash, *re) || RE2::PartialMatch(name, *re)) {
      return bsc::ChangedFileKind::NotCandidate;
    }
  }
  if (!RE2::PartialMatch(relSlash, kInclude) && !RE2::PartialMatch(name, kInclude)) {
    return bsc::ChangedFileKind::NotCandidate;
  }
  return bsc::ChangedFileKind::Candidate;
}

std::string nodejsSymbolSearchHelper::GetLanguageID(const std::string& uri) {
  return fallback_ ? fallback_->GetLanguageID(uri) : "";
}

std::optional<bsc::ByteRanges> nodejsSymbolSearchHelper::CodeRanges(const std::string& uri,
                                                                    std::string_view content) {
  static constexpr std::string_view kSourceExtensions[] = {".ts",  ".tsx", ".js",  ".jsx",
                                                           ".mjs", ".cjs", ".mts", ".cts"};
  const std::string_view path = std::string_view(uri).substr(0, uri.find_first_of("?#"));
  for (std::string_view ext : kSourceExtensions) {
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return quillfern::CodeRanges(content);
    }
  }
  return std::nullopt;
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

namespace {

// The patterns of one MatchSymbolByPatterns call, parsed and compiled. The
// declaration query asks about every cached pair with the same pattern, so
// each thread keeps the last one; matching a pair is then one expression
// match per definition, with no copy of the symbol and no shared lock.
struct compiledPatterns {
  struct one {
    std::optional<std::string> packageText;  // set for a package-qualified pattern
    std::string query;
    std::shared_ptr<const RE2> re;  // the fallback's expression for query; null: it doesn't compile
  };
  std::vector<std::string> patterns;
  std::vector<one> scoped, unscoped;
};

const compiledPatterns& compiled(const std::vector<std::string>& patterns) {
  thread_local compiledPatterns last;
  thread_local bool valid = false;
  if (valid && last.patterns == patterns) return last;
  compiledPatterns c;
  c.patterns = patterns;
  for (const std::string& p : patterns) {
    parsedQuery q = parseQuery(p);
    if (!q.Query) continue;
    compiledPatterns::one o;
    o.query = *q.Query;
    base::Result<std::shared_ptr<const RE2>> re = bsc::compileSymbolQueryRegex(o.query);
    if (re.ok()) o.re = re.value;
    if (q.Package && q.Scope) {
      o.packageText = *q.Package + "/" + *q.Scope;
      c.scoped.push_back(std::move(o));
    } else {
      c.unscoped.push_back(std::move(o));
    }
  }
  last = std::move(c);
  valid = true;
  return last;
}

}  // namespace

bool nodejsSymbolSearchHelper::nameMatches(const protocol::WorkspaceSymbol& symbol,
                                           const std::string& query, const RE2* re) {
  // Without an expression the fallback reports the failure; with one the
  // fallback's own rule applies (the expression already encodes it).
  if (re == nullptr || !fallbackIsDefault_) return fallbackMatches(symbol, query);
  return base::MatchesNonEmpty(*re, symbol.Name);
}

bool nodejsSymbolSearchHelper::MatchSymbolByPatterns(
    const bsc::WorkspaceSymbolDefinitionsPair& pair, const std::vector<std::string>& patterns) {
  const compiledPatterns& c = compiled(patterns);
  for (const compiledPatterns::one& q : c.scoped) {
    if (!pair.Definitions.empty()) {
      for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
        const protocol::Location* loc = FullLocation(def);
        if (!loc || !uriInPackage(loc->URI, *q.packageText)) continue;
        if (nameMatches(def, q.query, q.re.get())) return true;
      }
    } else if (const protocol::Location* loc = FullLocation(pair.WorkspaceSymbol)) {
      if (uriInPackage(loc->URI, *q.packageText) &&
          nameMatches(pair.WorkspaceSymbol, q.query, q.re.get())) {
        return true;
      }
    }
  }
  for (const compiledPatterns::one& q : c.unscoped) {
    if (!pair.Definitions.empty()) {
      for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
        if (nameMatches(def, q.query, q.re.get())) return true;
      }
    } else if (nameMatches(pair.WorkspaceSymbol, q.query, q.re.get())) {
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
