#include "external-providers/quillfern/pkg/quillfern/candidate_files.h"

#include <re2/re2.h>

#include "base/filepath.h"

namespace quillfern {
namespace {

namespace fp = base::filepath;

// Source files by extension. Searched anywhere in the project-relative path
// ("/src/a.ts") or the name, as the file searcher does, so it must end there.
constexpr const char* kSourcePattern = ".*\\.(ts|js)(x?)$";
// Dependency trees: any path that holds the word.
constexpr const char* kNodeModulesPattern = ".*node_modules.*";
// Minified bundles. The dots are escaped and the name must end there, so
// names such as admin.js stay candidates.
constexpr const char* kMinifiedPattern = ".*\\.min\\.js$";
// Tool and build folders directly below the root.
constexpr const char* kExcludedTopFolders[] = {".git", "dist", ".vscode", ".husky"};

const RE2& Source() {
  static const RE2 re(kSourcePattern);
  return re;
}

// The excluded patterns, which prune directories and drop files alike.
const RE2* const* Excluded() {
  static const RE2 nodeModules(kNodeModulesPattern);
  static const RE2 minified(kMinifiedPattern);
  static const RE2* const list[] = {&nodeModules, &minified, nullptr};
  return list;
}

bool AnyExcluded(const std::string& path, const std::string& name) {
  for (const RE2* const* re = Excluded(); *re; ++re) {
    if (RE2::PartialMatch(path, **re) || RE2::PartialMatch(name, **re)) return true;
  }
  return false;
}

// Whether rel (relative to the root) is one of the excluded top folders or
// lies below one.
bool InExcludedTopFolder(const std::string& rel) {
  for (const char* d : kExcludedTopFolders) {
    const std::string dir(d);
    if (rel == dir || rel.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

}  // namespace

CandidateFiles::CandidateFiles(std::string root)
    : root_(std::move(root)), cleanRoot_(root_.empty() ? "" : fp::Clean(root_)) {}

provider::lib::IncludeExcludeConstraints CandidateFiles::SearchConstraints() const {
  provider::lib::IncludeExcludeConstraints c;
  c.IncludePathsOrPatterns = {kSourcePattern};
  for (const char* d : kExcludedTopFolders) c.ExcludePathsOrPatterns.push_back(fp::Join(root_, d));
  c.ExcludePathsOrPatterns.push_back(kNodeModulesPattern);
  c.ExcludePathsOrPatterns.push_back(kMinifiedPattern);
  return c;
}

bool CandidateFiles::SkipsDirectory(const std::string& dir) const {
  if (cleanRoot_.empty()) return true;
  const std::string clean = fp::Clean(dir);
  if (!provider::lib::isWithinBase(cleanRoot_, clean)) return true;
  base::Result<std::string> rel = fp::Rel(cleanRoot_, clean);
  if (!rel.ok()) return true;
  if (rel.value != "." && InExcludedTopFolder(rel.value)) return true;
  // The search prunes a directory whose full path or name an excluded pattern
  // matches, the root's own included: each directory from here up to the root.
  for (std::string d = clean;; d = fp::Dir(d)) {
    if (AnyExcluded(d, fp::Base(d))) return true;
    if (d == cleanRoot_ || d == "/" || d == "." || !provider::lib::isWithinBase(cleanRoot_, d)) {
      break;
    }
  }
  return false;
}

bool CandidateFiles::IsCandidate(const std::string& file) const {
  if (cleanRoot_.empty()) return false;
  const std::string clean = fp::Clean(file);
  if (!provider::lib::isWithinBase(cleanRoot_, clean)) return false;
  base::Result<std::string> rel = fp::Rel(cleanRoot_, clean);
  if (!rel.ok() || rel.value == ".") return false;
  if (SkipsDirectory(fp::Dir(clean))) return false;
  // The search's final filters see "/" + the relative path, and the name.
  const std::string relSlash = "/" + rel.value;
  const std::string name = fp::Base(clean);
  if (InExcludedTopFolder(rel.value) || AnyExcluded(relSlash, name)) return false;
  return RE2::PartialMatch(relSlash, Source()) || RE2::PartialMatch(name, Source());
}

}  // namespace quillfern
