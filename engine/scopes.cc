#include "engine/scopes.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/uri.h"
#include "provider/provider.h"

namespace engine {
namespace {

// Lexical cleaning: repeated "/" collapsed, "." dropped, "x/.." removed.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  return out.empty() ? "." : out;
}

class excludedPathsScope : public Scope {
 public:
  excludedPathsScope(std::vector<std::string> paths, base::Logger log)
      : paths_(std::move(paths)), log_(std::move(log)) {
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const std::string& p : paths_) {
      auto re = std::make_unique<RE2>(convertWindowsPathForRegex(p), opts);
      if (!re->ok()) re.reset();
      regexes_.push_back(std::move(re));
    }
  }

  std::string Name() const override { return "ExcludedPathsScope"; }

  base::Error AddToContext(ConditionContext* context) override {
    if (!context->Template) context->Template.emplace();
    const std::string key(provider::PathScopeTemplateKey);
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
      log_.V(5).Info("using path for filtering response", "path", paths_[i]);
      if (regexes_[i] == nullptr) {
        log_.Error(base::Error::New("pattern does not compile"), "invalid pattern", "pattern",
                   paths_[i]);
        continue;
      }
      if (file.ok() && RE2::PartialMatch(file.value, *regexes_[i])) {
        log_.V(5).Info("excluding the file", "file", file.value, "pattern", regexes_[i]->pattern());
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
  for (const std::string& p : paths) cleaned.push_back(cleanPath(p));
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
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

base::Result<std::string> fileURIPath(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) return base::Error::New("not a file URI: " + uri);
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "file") return base::Error::New("not a file URI: " + uri);
  std::string_view rest = std::string_view(uri).substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (rest.empty() || rest.front() != '/') return base::Error::New("not a file path: " + uri);
  auto decoded = base::PercentDecode(rest);
  if (!decoded.ok()) return decoded.err;
  std::string path = std::move(decoded.value);
  if (path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':') {
    path.erase(0, 1);
  }
  return path;
}

std::string convertWindowsPathForRegex(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t sep = path.find_first_of("/\\", start);
    out += RE2::QuoteMeta(path.substr(start, sep == std::string::npos ? sep : sep - start));
    if (sep == std::string::npos) break;
    out += "(\\\\|/)";
    start = sep + 1;
  }
  return out;
}

}  // namespace engine
