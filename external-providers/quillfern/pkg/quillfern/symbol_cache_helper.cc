/*
 * Decides which files of a project are indexed and which cached symbols answer a "referenced"
 * pattern. GetDocumentUris lists the files at the start and ClassifyChangedFile judges later
 * changes; both build their rule from the primary root, so the two must stay in step. For
 * matching, patterns are parsed into a patternFilter, which checks the package part against a
 * definition's URI and leaves the name to the fallback helper's filter. MatchSymbolByConditions
 * takes the same question from whole condition documents.
 */
#include "external-providers/quillfern/pkg/quillfern/symbol_cache_helper.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "base/filepath.h"
#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/candidate_files.h"
#include "external-providers/quillfern/pkg/quillfern/js_lexer.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"
#include "lsp/base_service_client/default_symbol_search_helper.h"
#include "provider/lib/file_searcher.h"

namespace quillfern {
namespace {

namespace bsc = base_service_client;

// Null when the symbol's location holds the variant's other form, without a full Location. The
// pointer leads into s and is good only as long as s is.
const protocol::Location* FullLocation(const protocol::WorkspaceSymbol& s) {
  return std::get_if<protocol::Location>(&s.Location.Value);
}

// Only the end of a hit is tested: it must be the end of the text or a slash, unless the needle
// brings its own slash. With "react", the first hit in "/react-dom/react/index.d.ts" is followed
// by "-" and passed over, and the second, followed by "/", is accepted.
bool ContainsAtBoundary(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return false;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    size_t end = pos + needle.size();
    if (end == haystack.size() || haystack[end] == '/' || needle.back() == '/') return true;
  }
  return false;
}

// Whether a package text at or below "typescript/lib" (TypeScript's standard
// library, lib.*.d.ts) names the same folder of TypeScript 7, which keeps
// the library in its platform package: @typescript/typescript-<platform>/lib.
bool InNativeTypeScriptLib(const std::string& path, const std::string& packageText) {
  static constexpr std::string_view kLib = "typescript/lib";
  static constexpr std::string_view kPlatform = "/@typescript/typescript-";
  if (packageText.compare(0, kLib.size(), kLib) != 0) return false;
  const std::string rest = packageText.substr(kLib.size());
  if (!rest.empty() && rest[0] != '/') return false;  // "typescript/library" is another
  for (size_t pos = path.find(kPlatform); pos != std::string::npos;
       pos = path.find(kPlatform, pos + 1)) {
    const size_t slash = path.find('/', pos + kPlatform.size());
    // Skips a folder with no platform name, or a path that ends at the platform folder. Past this
    // check slash lies inside path, which the compare below needs in order not to throw.
    if (slash == std::string::npos || slash == pos + kPlatform.size()) continue;
    // For "typescript/lib/lib.dom.d.ts" rest is "/lib.dom.d.ts" and want is "/lib/lib.dom.d.ts",
    // which must follow the platform folder directly, as in
    // "/@typescript/typescript-linux-x64/lib/lib.dom.d.ts".
    const std::string want = "/lib" + rest;
    if (path.compare(slash, want.size(), want) != 0) continue;
    const size_t end = slash + want.size();
    if (end == path.size() || path[end] == '/' || want.back() == '/') return true;
  }
  return false;
}

}  // namespace

bool uriInPackage(const std::string& uri, const std::string& packageText) {
  // The URI is tried as written first, then decoded, because a server may escape characters that a
  // pattern spells plainly: "%40types/node" matches "@types/node" only once decoded.
  if (ContainsAtBoundary(uri, packageText)) return true;
  std::optional<std::string> decoded = percentDecoded(uri);
  if (decoded && ContainsAtBoundary(*decoded, packageText)) return true;
  return InNativeTypeScriptLib(decoded ? *decoded : uri, packageText);
}

nodejsSymbolSearchHelper::nodejsSymbolSearchHelper(
    base::Logger log, bsc::ProjectRoots roots, std::shared_ptr<bsc::SymbolSearchHelper> fallback)
    : log_(std::move(log)), roots_(std::move(roots)), fallback_(std::move(fallback)) {}

base::Result<std::vector<std::string>> nodejsSymbolSearchHelper::GetDocumentUris(
    const base::Context& ctx, const std::vector<provider::ConditionsByCap>&) {
  const std::string& primary = roots_.Primary;
  // An unreadable root would leave the cache empty and every evaluation
  // answering "no uses": fail instead.
  if (!primary.empty()) {
    DIR* dir = ::opendir(primary.c_str());
    if (dir == nullptr) {
      // errno is saved at once, as building the message allocates and could overwrite it.
      const int e = errno;
      return base::Error::New("unable to read the project root " + primary + ": " +
                              base::ErrnoText(e));
    }
    ::closedir(dir);
  }
  const CandidateFiles rule(primary);
  provider::lib::FileSearcher searcher;
  searcher.BasePath = primary;
  searcher.AdditionalPaths = roots_.Additional;
  searcher.ProviderConfigConstraints = rule.SearchConstraints();
  searcher.FailFast = false;
  provider::lib::FileSearchResult found = searcher.Search(ctx, provider::lib::SearchCriteria{});
  // A cancelled search may have stopped halfway, so its partial list must not pass for the whole
  // project.
  if (ctx.Done()) return ctx.Err();
  for (const provider::lib::SkippedDirectory& d : found.skipped) {
    log_.Error(d.err, "skipping unreadable directory", "path", d.path);
  }
  if (found.err) {
    if (primary.empty()) {
      // No project at all: nothing to index.
      log_.Error(found.err, "error searching for files");
      return std::vector<std::string>{};
    }
    // Only the folder that can't be read is lost; the others are indexed.
    for (const provider::lib::SkippedDirectory& f : found.rootFailures) {
      // Losing the primary root fails the call even though the probe above succeeded, since the
      // folder can become unreadable in between.
      if (f.path == primary) {
        return base::Error::Wrap("unable to read the project root " + primary, f.err);
      }
      log_.Error(f.err, "skipping unreadable workspace folder", "path", f.path);
    }
  }
  // Each path is replaced by its URI where it stands: no second list, and
  // the memory a path frees is at hand for the next URI.
  std::vector<std::string> uris = std::move(found.files);
  for (std::string& f : uris) f = base::PathToFileURI(f);
  return uris;
}

bsc::ChangedFileKind nodejsSymbolSearchHelper::ClassifyChangedFile(const std::string& uri) {
  namespace fp = base::filepath;
  base::Result<std::string> path = base::FileURIToPath(uri);
  if (!path.ok()) return bsc::ChangedFileKind::OutsideProject;
  // Cleaned first so that "." and ".." parts can't mislead the containment tests below.
  const std::string file = fp::Clean(path.value);
  const std::string& primary = roots_.Primary;
  if (primary.empty() || !provider::lib::isWithinBase(primary, file)) {
    // The primary root is tested first, so a file in an additional folder nested inside it still
    // goes through the candidate rule. Files found only under an additional folder belong to the
    // project but are not candidates.
    for (const std::string& a : roots_.Additional) {
      if (provider::lib::isWithinBase(a, file)) return bsc::ChangedFileKind::NotCandidate;
    }
    return bsc::ChangedFileKind::OutsideProject;
  }
  return CandidateFiles(primary).IsCandidate(file) ? bsc::ChangedFileKind::Candidate
                                                   : bsc::ChangedFileKind::NotCandidate;
}

std::string nodejsSymbolSearchHelper::GetLanguageID(const std::string& uri) {
  return fallback_ ? fallback_->GetLanguageID(uri) : "";
}

std::optional<bsc::ByteRanges> nodejsSymbolSearchHelper::CodeRanges(const std::string& uri,
                                                                    std::string_view content) {
  static constexpr std::string_view kSourceExtensions[] = {".ts",  ".tsx", ".js",  ".jsx",
                                                           ".mjs", ".cjs", ".mts", ".cts"};
  // A query or fragment is cut off before the extension is compared, so "a.ts?x=1" counts as
  // ".ts"; without either, substr keeps the whole URI. The comparison is case-sensitive.
  const std::string_view path = std::string_view(uri).substr(0, uri.find_first_of("?#"));
  for (std::string_view ext : kSourceExtensions) {
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) {
      // Qualified because the member function of the same name hides the free one.
      return quillfern::CodeRanges(content);
    }
  }
  // No value means the content was not lexed at all, which differs from a lexed file with an empty
  // list of ranges.
  return std::nullopt;
}

std::shared_ptr<const bsc::LineMatcher> nodejsSymbolSearchHelper::CompileLineMatcher(
    const std::vector<provider::ConditionsByCap>& conditions) {
  return std::make_shared<nodejsLineMatcher>(log_, conditions);
}

namespace {

// The patterns of one query, parsed and compiled: matching a pair is then one
// name match per definition, with no copy of the symbol.
class patternFilter : public bsc::SymbolFilter {
 public:
  // Sorts patterns by whether both a package and a scope were parsed: "a" and "b" become the
  // package text "a/b", and anything less is matched by name alone. A pattern without a query is
  // dropped. Without a fallback no name filter exists, and the pattern then matches nothing.
  patternFilter(const std::vector<std::string>& patterns, bsc::SymbolSearchHelper* fallback) {
    for (const std::string& p : patterns) {
      parsedQuery q = parseQuery(p);
      if (!q.Query) continue;
      one o;
      if (fallback) o.name = fallback->CompileSymbolFilter({*q.Query});
      if (q.Package && q.Scope) {
        o.packageText = *q.Package + "/" + *q.Scope;
        scoped_.push_back(std::move(o));
      } else {
        unscoped_.push_back(std::move(o));
      }
    }
  }

  // One matching pattern is enough. When a pair has definitions they alone decide, and the
  // workspace symbol is consulted only if there are none. For a scoped pattern the same definition
  // must satisfy both package and name; one without a full location can't.
  bool Matches(const bsc::WorkspaceSymbolDefinitionsPair& pair) const override {
    for (const one& q : scoped_) {
      if (!pair.Definitions.empty()) {
        for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
          const protocol::Location* loc = FullLocation(def);
          if (!loc || !uriInPackage(loc->URI, *q.packageText)) continue;
          if (q.named(def)) return true;
        }
      } else if (const protocol::Location* loc = FullLocation(pair.WorkspaceSymbol)) {
        if (uriInPackage(loc->URI, *q.packageText) && q.named(pair.WorkspaceSymbol)) return true;
      }
    }
    for (const one& q : unscoped_) {
      if (!pair.Definitions.empty()) {
        for (const protocol::WorkspaceSymbol& def : pair.Definitions) {
          if (q.named(def)) return true;
        }
      } else if (q.named(pair.WorkspaceSymbol)) {
        return true;
      }
    }
    return false;
  }

 private:
  struct one {
    std::optional<std::string> packageText;         // set for a package-qualified pattern
    std::shared_ptr<const bsc::SymbolFilter> name;  // the fallback's filter for the query
    bool named(const protocol::WorkspaceSymbol& s) const { return name && name->MatchesSymbol(s); }
  };
  std::vector<one> scoped_, unscoped_;
};

}  // namespace

std::shared_ptr<const bsc::SymbolFilter> nodejsSymbolSearchHelper::CompileSymbolFilter(
    const std::vector<std::string>& patterns) {
  // The raw fallback pointer is used only while the filter is constructed; afterwards the filter
  // holds shared name filters and does not refer to this helper.
  return std::make_shared<patternFilter>(patterns, fallback_.get());
}

bool nodejsSymbolSearchHelper::MatchSymbolByConditions(
    const bsc::WorkspaceSymbolDefinitionsPair& pair,
    const std::vector<provider::ConditionsByCap>& conditions) {
  // True at the first pattern that matches, in any condition of the "referenced" capability. A
  // document that can't be read is logged and skipped, so it can't hide a match in a later one.
  // The documents are parsed again on each call, unlike with a compiled filter.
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

std::shared_ptr<nodejsSymbolSearchHelper> NewNodejsSymbolCacheHelper(const base::Logger& log,
                                                                     bsc::ProjectRoots roots) {
  // The fallback lists and classifies no files: its project plays no part.
  return std::make_shared<nodejsSymbolSearchHelper>(
      log, std::move(roots), bsc::NewDefaultSymbolCacheHelper(log, provider::InitConfig{}));
}

std::shared_ptr<nodejsSymbolSearchHelper> NewNodejsSymbolCacheHelper(
    const base::Logger& log, const provider::InitConfig& config) {
  return NewNodejsSymbolCacheHelper(log, bsc::ReadProjectRoots(config));
}

}  // namespace quillfern
