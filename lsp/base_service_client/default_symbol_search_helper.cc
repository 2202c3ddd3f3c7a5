/*
 * Decides, for "referenced" conditions, which files are searched, where in a text a pattern may
 * hit and which symbol names count. A condition document is YAML, decoded through the field tables
 * into a ReferencedCondition; its pattern drives name matching or the line matcher, and its file
 * scopes narrow the document search. Methods that take conditions skip other capabilities and log
 * and pass over a document that does not parse, so one bad rule does not stop the rest. The
 * project roots bound both the file search and the sorting of changed files.
 */
#include "lsp/base_service_client/default_symbol_search_helper.h"

#include <filesystem>
#include <map>
#include <tuple>

#include "base/filepath.h"
#include "base/record.h"
#include "base/regex_matches.h"
#include "base/uri.h"
#include "provider/lib/file_searcher.h"

namespace base_service_client {
namespace {

// Lexical only, the disk is not consulted: "/p/" and "dist" give "/p/dist". An empty base yields
// the bare name, and a trailing slash is dropped unless the path is "/" itself.
std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  std::string out = (std::filesystem::path(base) / name).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Used by both ClassifyChangedFile and GetDocumentUris, so that a change event does not bring in a
// file which the full search leaves out.
constexpr const char* kExcludedDirectories[] = {"node_modules", "vendor", ".git",  "dist",
                                                "build",        "target", ".venv", "venv"};

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>>
ReferencedCondition::GetScopedFilepaths() const {
  return Context.GetScopedFilepaths();
}

namespace {

using ReferencedSymbol = decltype(ReferencedCondition::Referenced);

// Left without a definition on purpose of the lookup: decoding a type that has no specialization
// below fails to compile.
template <typename T>
struct ConditionTables;

template <>
struct ConditionTables<ReferencedSymbol> {
  static constexpr std::string_view kName = "referenced";
  static auto Fields() {
    return std::make_tuple(base::record::Opt("pattern", &ReferencedSymbol::Pattern));
  }
};

template <>
struct ConditionTables<ReferencedCondition> {
  static constexpr std::string_view kName = "ReferencedCondition";
  static auto Fields() {
    return std::make_tuple(base::record::Opt("referenced", &ReferencedCondition::Referenced));
  }
};

// A condition is configuration a person writes.
using ConditionCodec = base::record::TableCodec<base::record::kLenient, ConditionTables>;

}  // namespace

// The table fields come first; a failure is thrown at once, so the context is not read after it.
void from_json(const nlohmann::json& j, ReferencedCondition& v) {
  if (base::record::Failure f = base::record::DecodeObject<ConditionCodec>(
          j, v, ConditionTables<ReferencedCondition>::Fields(),
          ConditionTables<ReferencedCondition>::kName)) {
    throw *f;
  }
  // The provider context is inline: read from the same mapping.
  from_json(j, v.Context);
}

base::Result<ReferencedCondition> ParseReferencedCondition(const std::string& yaml) {
  return provider::UnmarshalYAML<ReferencedCondition>(yaml);
}

// A query without metacharacters must equal the whole name, in any case: "foo" becomes (?i:^foo$),
// which takes "Foo" but not "foobar". One with a metacharacter is left unanchored: "foo.*" becomes
// (?i:foo.*) and also hits inside "myfoobar". A dot is enough to make it an expression, so "a.b"
// is unanchored too. The group keeps the alternatives of "a|b" under the same flag.
base::Result<std::shared_ptr<const RE2>> compileSymbolQueryRegex(const std::string& query) {
  if (query.empty()) return base::Error::New("query cannot be empty");
  static constexpr std::string_view kMeta = "$()*+.?[]\\^{}|";
  bool is_regex = query.find_first_of(kMeta) != std::string::npos;
  return base::CompileRegex(is_regex ? "(?i:" + query + ")" : "(?i:^" + query + "$)");
}

std::shared_ptr<defaultSymbolSearchHelper> NewDefaultSymbolCacheHelper(
    const base::Logger& log, const provider::InitConfig& config) {
  return std::make_shared<defaultSymbolSearchHelper>(log, config);
}

namespace {

// Names matched against the patterns' expressions, in pattern order.
class nameFilter : public SymbolFilter {
 public:
  nameFilter(base::Logger log, const std::vector<std::string>& patterns) : log_(std::move(log)) {
    // A pattern that fails to compile is kept as its error and logged when a symbol is tested, not
    // here.
    for (const std::string& p : patterns) exprs_.push_back(compileSymbolQueryRegex(p));
  }
  // Only the symbol's name counts; the pair's definitions play no part.
  bool Matches(const WorkspaceSymbolDefinitionsPair& pair) const override {
    return MatchesSymbol(pair.WorkspaceSymbol);
  }
  bool MatchesSymbol(const protocol::WorkspaceSymbol& symbol) const override {
    for (const base::Result<std::shared_ptr<const RE2>>& re : exprs_) {
      if (!re.ok()) {
        log_.Error(re.err, "error compiling symbol query regex");
        // A broken expression does not reject the symbol, since a later one may still match.
        continue;
      }
      if (base::MatchesNonEmpty(*re.value, symbol.Name)) return true;
    }
    return false;
  }

 private:
  const base::Logger log_;
  std::vector<base::Result<std::shared_ptr<const RE2>>> exprs_;
};

// The conditions' patterns as expressions, in document order.
class patternMatcher : public LineMatcher {
 public:
  // Called only while CompileLineMatcher builds the matcher; afterwards it is handed out as const,
  // which is why exprs_ needs no lock.
  void Add(std::shared_ptr<const RE2> re) { exprs_.push_back(std::move(re)); }
  // Does not look at the text: false means only that there is no expression at all, so Find would
  // have nothing to run.
  bool MayMatch(std::string_view) const override { return !exprs_.empty(); }
  // Appends the hits of one expression after those of another, so offsets are not sorted across
  // patterns and the same range can appear twice. With patterns "b" and "a", the text "ab" gives
  // {1,2} and then {0,1}.
  void Find(std::string_view text, std::vector<TextMatch>* out) const override {
    for (const std::shared_ptr<const RE2>& re : exprs_) {
      for (const std::vector<int>& m : base::FindAllMatches(*re, text)) {
        out->push_back({static_cast<size_t>(m[0]), static_cast<size_t>(m[1])});
      }
    }
  }

 private:
  std::vector<std::shared_ptr<const RE2>> exprs_;
};

}  // namespace

std::shared_ptr<const SymbolFilter> defaultSymbolSearchHelper::CompileSymbolFilter(
    const std::vector<std::string>& patterns) {
  return std::make_shared<nameFilter>(log, patterns);
}

// One matching pattern is enough, and the search stops there. The documents are parsed again on
// each call, so for many symbols a filter from CompileSymbolFilter, which compiles its patterns
// once, costs less.
bool defaultSymbolSearchHelper::MatchSymbolByConditions(
    const WorkspaceSymbolDefinitionsPair& pair,
    const std::vector<provider::ConditionsByCap>& conditions) {
  for (const auto& c : conditions) {
    if (c.Cap != "referenced") continue;
    for (const auto& doc : c.Conditions) {
      auto rc = ParseReferencedCondition(doc);
      if (!rc.ok()) {
        log.Error(rc.err, "error unmarshaling referenced condition");
        continue;
      }
      if (MatchSymbolByPatterns(pair, {rc.value.Referenced.Pattern})) return true;
    }
  }
  return false;
}

// Patterns are compiled as written, without the wrapping of compileSymbolQueryRegex: a plain word
// is not anchored here, so "alpha" also hits inside "alphabet", while the symbol filter wants the
// whole name. A pattern that does not compile is logged once and dropped; if none is left, the
// matcher is still returned, and its MayMatch is false.
std::shared_ptr<const LineMatcher> defaultSymbolSearchHelper::CompileLineMatcher(
    const std::vector<provider::ConditionsByCap>& conditions) {
  auto out = std::make_shared<patternMatcher>();
  for (const auto& c : conditions) {
    if (c.Cap != "referenced") continue;
    for (const auto& doc : c.Conditions) {
      auto rc = ParseReferencedCondition(doc);
      if (!rc.ok()) {
        log.Error(rc.err, "error unmarshaling referenced condition");
        continue;
      }
      auto re = base::CompileRegex(rc.value.Referenced.Pattern);
      if (!re.ok()) {
        log.Error(re.err, "error compiling symbol query regex");
        continue;
      }
      out->Add(re.value);
    }
  }
  return out;
}

// The primary root is tested first and its answer is final. With primary "/p", "/p/dist/a.js" is
// NotCandidate but "/p/src/dist/a.js" is a Candidate, as the excluded names count only directly
// under the root. An additional root inside "/p/vendor" does not change the answer for its files.
// A URI that yields no path is OutsideProject.
ChangedFileKind defaultSymbolSearchHelper::ClassifyChangedFile(const std::string& uri) {
  auto path = base::FileURIToPath(uri);
  if (!path.ok() || path.value.empty()) return ChangedFileKind::OutsideProject;
  const std::string file = base::AbsolutePath(path.value);
  if (!roots.Primary.empty()) {
    const std::string primary = base::AbsolutePath(roots.Primary);
    if (base::filepath::Contains(primary, file)) {
      for (const char* dir : kExcludedDirectories) {
        if (base::filepath::Contains(JoinPath(primary, dir), file))
          return ChangedFileKind::NotCandidate;
      }
      return ChangedFileKind::Candidate;
    }
  }
  for (const std::string& r : roots.Additional) {
    if (base::filepath::Contains(base::AbsolutePath(r), file)) return ChangedFileKind::Candidate;
  }
  return ChangedFileKind::OutsideProject;
}

// The last extension decides, case included: "a.d.ts" is "typescript", while "a.TS" and names
// without a dot give empty text.
std::string defaultSymbolSearchHelper::GetLanguageID(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0) return "";
  auto path = base::FileURIToPath(uri);
  if (!path.ok()) return "";
  const std::string& p = path.value;
  size_t slash = p.find_last_of('/');
  // The directory part is cut first, or the dot in "/a.b/Makefile" would pass for an extension.
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  static const std::map<std::string, std::string> kIDs = {{".ts", "typescript"},
                                                          {".js", "javascript"},
                                                          {".jsx", "javascriptreact"},
                                                          {".tsx", "typescriptreact"},
                                                          {".json", "json"},
                                                          {".yaml", "yaml"},
                                                          {".yml", "yaml"},
                                                          {".go", "go"}};
  auto it = kIDs.find(base.substr(dot));
  return it == kIDs.end() ? "" : it->second;
}

base::Result<std::vector<std::string>> defaultSymbolSearchHelper::GetDocumentUris(
    const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) {
  std::vector<std::string> included, excluded;
  for (const auto& c : conditions) {
    if (c.Cap != "referenced") continue;
    for (const auto& doc : c.Conditions) {
      auto rc = ParseReferencedCondition(doc);
      if (!rc.ok()) {
        log.Error(rc.err, "error unmarshaling referenced condition");
        continue;
      }
      // The scopes of all conditions are pooled, so the tree is searched once for the whole set
      // rather than once per condition.
      auto [inc, exc] = rc.value.GetScopedFilepaths();
      included.insert(included.end(), inc.begin(), inc.end());
      excluded.insert(excluded.end(), exc.begin(), exc.end());
    }
  }
  const std::string& primary = roots.Primary;
  provider::lib::FileSearcher searcher;
  searcher.BasePath = primary;
  searcher.AdditionalPaths = roots.Additional;
  for (const char* dir : kExcludedDirectories) {
    searcher.ProviderConfigConstraints.ExcludePathsOrPatterns.push_back(JoinPath(primary, dir));
  }
  searcher.RuleScopeConstraints.IncludePathsOrPatterns = included;
  searcher.RuleScopeConstraints.ExcludePathsOrPatterns = excluded;
  searcher.FailFast = false;
  provider::lib::FileSearchResult res = searcher.Search(ctx, provider::lib::SearchCriteria{});
  // Tested before the search's own error, which is merely logged: a cancelled search may have
  // stopped early, and its partial list must not be returned as the full index.
  if (ctx.Done()) return ctx.Err();
  if (res.err) {
    // Without FailFast the list is still complete for every directory that
    // could be read; one unreadable directory must not empty the whole index.
    log.Error(res.err, "error searching for files");
  }
  std::vector<std::string> uris;
  uris.reserve(res.files.size());
  for (const auto& f : res.files) uris.push_back(base::PathToFileURI(f));
  log.V(base::Verbosity::kFileDetail)
      .Info("Found files for symbol search", "totalFiles", uris.size());
  return uris;
}

}  // namespace base_service_client
