/*
 * Decides from an incident's file URI whether a path scope removes it. Both scopes get the native
 * path from fileURIPath and prepare their path lists once, in the constructor. The excluded scope
 * searches the path with regular expressions from convertWindowsPathForRegex; the included scope
 * looks for an equal path after normalizePathForComparison. They treat a URI without a file path
 * in opposite ways: the excluded scope keeps the incident, the included one removes it.
 */
#include "engine/scopes.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/filepath.h"
#include "base/uri.h"

namespace engine {
namespace {

class excludedPathsScope : public Scope {
 public:
  excludedPathsScope(std::vector<std::string> paths, base::Logger log)
      : paths_(std::move(paths)), log_(std::move(log)) {
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const std::string& p : paths_) {
      auto re = std::make_unique<RE2>(convertWindowsPathForRegex(p), opts);
      // A pattern that fails to compile leaves a null slot instead of being skipped, so that index
      // i means the same path in both vectors. FilterResponse reports it on each pass that reaches
      // it.
      if (!re->ok()) re.reset();
      regexes_.push_back(std::move(re));
    }
  }

  std::string Name() const override { return "ExcludedPathsScope"; }

  base::Error AddToContext(ConditionContext* context) override {
    if (!context->Template) context->Template.emplace();
    const std::string key(PathScopeTemplateKey);
    // The entry is rebuilt from the existing file paths and extras, and only the excluded list is
    // replaced; adding the scope twice therefore gives the same result.
    ChainTemplate scope;
    auto it = context->Template->find(key);
    if (it != context->Template->end()) {
      scope.Filepaths = it->second.Filepaths;
      scope.Extras = it->second.Extras;
    }
    scope.ExcludedPaths = paths_;
    (*context->Template)[key] = std::move(scope);
    return {};
  }

  bool FilterResponse(const IncidentContext& incident) override {
    if (incident.FileURI.empty()) return false;
    auto file = fileURIPath(incident.FileURI);
    for (size_t i = 0; i < paths_.size(); ++i) {
      log_.V(base::Verbosity::kStep).Info("using path for filtering response", "path", paths_[i]);
      if (regexes_[i] == nullptr) {
        log_.Error(base::Error::New("pattern does not compile"), "invalid pattern", "pattern",
                   paths_[i]);
        continue;
      }
      // The match is not anchored, so a relative path such as dist is found at any depth.
      if (file.ok() && RE2::PartialMatch(file.value, *regexes_[i])) {
        log_.V(base::Verbosity::kStep)
            .Info("excluding the file", "file", file.value, "pattern", regexes_[i]->pattern());
        return true;
      }
    }
    return false;
  }

 private:
  const std::vector<std::string> paths_;
  std::vector<std::unique_ptr<RE2>> regexes_;  // parallel to paths_; null: doesn't compile
  base::Logger log_;
};

}  // namespace

std::shared_ptr<Scope> ExcludedPathsScope(const std::vector<std::string>& paths,
                                          const base::Logger& log) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const std::string& p : paths) cleaned.push_back(base::filepath::Clean(p));
  return std::make_shared<excludedPathsScope>(std::move(cleaned),
                                              log.WithName("excludedPathScope"));
}

includedPathScope::includedPathScope(std::vector<std::string> paths, base::Logger log)
    : paths_(std::move(paths)), log_(std::move(log)) {
  for (const std::string& p : paths_) normalized_.push_back(normalizePathForComparison(p));
}

bool includedPathScope::FilterResponse(const IncidentContext& incident) const {
  if (paths_.empty()) return false;
  if (incident.FileURI.empty()) return true;
  auto file = fileURIPath(incident.FileURI);
  if (!file.ok()) return true;
  const std::string n = normalizePathForComparison(file.value);
  return std::find(normalized_.begin(), normalized_.end(), n) == normalized_.end();
}

std::string normalizePathForComparison(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
    // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7f.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

base::Result<std::string> fileURIPath(const std::string& uri) {
  base::Result<std::string> path = base::FileURIToPath(uri);
  if (!path.ok()) return path;
  // "/C:/work" is how a URI carries the drive path "C:/work" the rules name.
  std::string& p = path.value;
  // For "/C:/work" p[1] is the letter and p[2] the colon, so the slash goes; "/work" is left
  // alone. The size test keeps both reads in range.
  if (p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':') p.erase(0, 1);
  return path;
}

std::string convertWindowsPathForRegex(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t sep = path.find_first_of("/\\", start);
    // For "C:\work" the loop adds the quoted "C:", the separator group, then the quoted "work".
    // With no separator left, the count is npos and takes the rest of the string.
    out += RE2::QuoteMeta(path.substr(start, sep == std::string::npos ? sep : sep - start));
    if (sep == std::string::npos) break;
    out += "(\\\\|/)";
    start = sep + 1;
  }
  return out;
}

}  // namespace engine
