#include "provider/lib/file_searcher.h"

#include <dirent.h>
#include <fnmatch.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/filepath.h"
#include "base/uri.h"

namespace provider::lib {
namespace {

namespace fp = base::filepath;

// "op path: reason", the reason in lower case like the rest of our messages.
base::Error osError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::New(std::string(op) + " " + path + ": " + base::ErrnoText(errnum));
}

struct StatResult {
  bool ok = false;
  bool isDir = false;
  base::Error err;
};

struct WalkResult {
  std::vector<std::string> files;
  base::Error err;
  std::vector<SkippedDirectory> skipped;  // unreadable directories below the root
};

// Whether s is matched by the shell-style pattern, and whether the pattern is
// well-formed at all. fnmatch treats an unclosed "[" as a literal, which would
// silently turn a typo into a different pattern, so brackets and escapes are
// checked here first.
bool shellPatternWellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      bool first = true;
      bool closed = false;
      for (; j < p.size(); ++j) {
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        if (p[j] == '\\' && ++j >= p.size()) return false;
        if (p[j] == '-' && first) return false;
        first = false;
      }
      if (!closed) return false;
      i = j;
    }
  }
  return true;
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// isWithinBase for two cleaned paths, with the plain prefix case first. For
// two absolute clean paths the prefix test is the whole answer.
bool withinClean(std::string_view dir, std::string_view file) {
  if (fp::Contains(dir, file)) return true;
  if (fp::IsAbs(dir) && fp::IsAbs(file)) return false;
  return isWithinBase(dir, file);
}

// fp::Base without the copy. The view is a suffix of path unless path ends
// in "/".
std::string_view baseView(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// The state of one Search call: the two caches the rules promise (walk and
// look-up) plus compiled expressions, so no root is walked twice, no entry is
// looked up twice and no pattern is compiled twice within a search.
class searchRun {
 public:
  searchRun(const FileSearcher& s, const base::Context& ctx)
      : s_(s), ctx_(ctx), log_(s.Log), cleanBase_(fp::Clean(s.BasePath)) {
    v9_ = log_.V(base::Verbosity::kFileDetail).Enabled();
  }

  // A cached look-up (following links) of the path exactly as given.
  const StatResult& stat(const std::string& path) {
    auto it = stats_.find(path);
    if (it != stats_.end()) return it->second;
    StatResult r;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      r.ok = true;
      r.isDir = S_ISDIR(st.st_mode);
    } else {
      r.err = osError("stat", path, errno);
    }
    return stats_.emplace(path, std::move(r)).first->second;
  }

  // The compiled expression, or null when it doesn't compile.
  const RE2* regex(const std::string& expr) {
    auto it = regexes_.find(expr);
    if (it != regexes_.end()) return it->second.get();
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(expr, opts);
    if (!re->ok()) re.reset();
    return regexes_.emplace(expr, std::move(re)).first->second.get();
  }

  // Entries split into directories, files and patterns, each looked up as
  // written (relative entries against the working directory).
  struct Split {
    std::vector<std::string> dirs, files, patterns;
  };
  Split splitPathsAndPatterns(const std::vector<std::string>& entries) {
    Split out;
    for (const std::string& e : entries) {
      const StatResult& r = stat(e);
      if (!r.ok) {
        out.patterns.push_back(e);
      } else if (r.isDir) {
        out.dirs.push_back(e);
      } else {
        out.files.push_back(e);
      }
    }
    return out;
  }

  void setWalkExclusions(const Split& excluded) {
    excludedDirs_.clear();
    for (const std::string& d : excluded.dirs) excludedDirs_.push_back(fp::Clean(d));
    pruneRegexes_.clear();
    for (const std::string& p : excluded.patterns) {
      if (p.find('*') == std::string::npos) continue;
      if (const RE2* re = regex(p)) pruneRegexes_.push_back(re);
    }
  }

  // The files under root, walked once per search.
  const WalkResult& walk(const std::string& root) {
    auto it = walks_.find(root);
    if (it != walks_.end()) return it->second;
    WalkResult r;
    walkRoot(root, &r);
    return walks_.emplace(root, std::move(r)).first->second;
  }

  // The files of a walk already made, moved out of the cache: for the last
  // use of it only.
  std::vector<std::string> takeWalkFiles(const std::string& root) {
    auto it = walks_.find(root);
    return it == walks_.end() ? std::vector<std::string>{} : std::move(it->second.files);
  }

  // The directories skipped by every walk of this search, each once, by path.
  std::vector<SkippedDirectory> skipped() const {
    std::map<std::string, base::Error> byPath;
    for (const auto& [root, w] : walks_) {
      for (const SkippedDirectory& d : w.skipped) byPath.emplace(d.path, d.err);
    }
    std::vector<SkippedDirectory> out;
    for (auto& [path, err] : byPath) out.push_back({path, err});
    return out;
  }

  // A walk failure of root, reported once per root however often the cached
  // walk is asked for.
  base::Error walkFailure(const std::string& root, const WalkResult& w) {
    if (!w.err || !reported_.insert(root).second) return {};
    return w.err;
  }

  // The files that survive a filter: with filterOut false those matching an
  // entry, with filterOut true those matching none. Order is preserved.
  std::vector<std::string> filterFilesByPathsOrPatterns(const std::vector<std::string>& entries,
                                                        const std::vector<std::string>& files,
                                                        bool filterOut) {
    if (entries.empty()) return files;
    const std::vector<char> keep = survivors(entries, files, filterOut);
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size(); ++i) {
      if (keep[i]) out.push_back(files[i]);
    }
    return out;
  }

  // The same filter applied to a list the caller owns, without copying it.
  void filterInPlace(const std::vector<std::string>& entries, std::vector<std::string>* files,
                     bool filterOut) {
    if (entries.empty()) return;
    compact(files, survivors(entries, *files, filterOut));
  }

 private:
  enum class Kind { kPattern, kDir, kFile };
  struct PreparedEntry {
    const std::string* entry = nullptr;
    Kind kind = Kind::kPattern;
    std::string abs;
    // Patterns only.
    const RE2* re = nullptr;
    bool shellStyle = false;
    bool shellWellFormed = false;
    // Files only.
    bool bareName = false;
    // Directories and files.
    std::string cleanAbs;
  };

  static void compact(std::vector<std::string>* files, const std::vector<char>& keep) {
    size_t w = 0;
    for (size_t i = 0; i < files->size(); ++i) {
      if (!keep[i]) continue;
      if (w != i) (*files)[w] = std::move((*files)[i]);
      ++w;
    }
    files->resize(w);
  }

  std::vector<char> survivors(const std::vector<std::string>& entries,
                              const std::vector<std::string>& files, bool filterOut);

  bool pruned(const std::string& full, std::string_view rel, std::string_view name) const {
    for (const std::string& d : excludedDirs_) {
      // A match on whole path elements only: "build" prunes build/ and
      // build/x/, never buildtools/.
      if (rel.size() >= d.size() && rel.compare(0, d.size(), d) == 0 &&
          (rel.size() == d.size() || rel[d.size()] == '/')) {
        return true;
      }
    }
    for (const RE2* re : pruneRegexes_) {
      if (RE2::PartialMatch(full, *re) || RE2::PartialMatch(name, *re)) return true;
    }
    return false;
  }

  void walkRoot(const std::string& root, WalkResult* out) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      out->err = osError("lstat", root, errno);
      return;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // A root given through a link is walked as the directory it names;
      // links met below the root are never followed.
      struct stat target;
      if (::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) isDir = true;
    }
    const std::string clean = fp::Clean(root);
    if (!isDir) {
      out->files.push_back(clean);
      return;
    }
    if (pruned(root, ".", fp::Base(root))) return;
    walkDir(clean, "", out);
  }

  // Walks the directory at full (relative path rel, "" for the root). Returns
  // false when the walk must end.
  bool walkDir(const std::string& full, const std::string& rel, WalkResult* out) {
    // Only the root's own failure ends the walk: one unreadable directory
    // deep in a project must not cost every other file.
    auto fail = [&](base::Error err) {
      if (rel.empty()) {
        out->err = std::move(err);
        return false;
      }
      out->skipped.push_back({full, std::move(err)});
      return true;
    };
    // The caller gave up: the walk ends here, and Search answers ctx's error.
    if (ctx_.Done()) {
      out->err = ctx_.Err();
      return false;
    }
    DIR* dir = ::opendir(full.c_str());
    if (dir == nullptr) return fail(osError("open", full, errno));
    std::vector<std::pair<std::string, unsigned char>> entries;
    int readErr = 0;
    while (true) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        readErr = errno;
        break;
      }
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      entries.emplace_back(de->d_name, de->d_type);
    }
    ::closedir(dir);
    if (readErr != 0) return fail(osError("readdirent", full, readErr));
    std::sort(entries.begin(), entries.end());
    const std::string prefix = full == "." ? "" : full == "/" ? full : full + "/";
    for (auto& [name, type] : entries) {
      std::string childFull = prefix + name;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(childFull.c_str(), &st) != 0) continue;  // gone since it was listed
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        std::string childRel = rel.empty() ? name : rel + "/" + name;
        if (pruned(childFull, childRel, name)) continue;
        if (!walkDir(childFull, childRel, out)) return false;
        continue;
      }
      if (type == DT_LNK) {
        struct stat target;
        if (::stat(childFull.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
      }
      out->files.push_back(std::move(childFull));
    }
    return true;
  }

  const FileSearcher& s_;
  const base::Context& ctx_;
  base::Logger log_;
  const std::string cleanBase_;
  bool v9_ = false;
  std::unordered_map<std::string, StatResult> stats_;
  std::unordered_map<std::string, WalkResult> walks_;
  std::unordered_map<std::string, std::unique_ptr<RE2>> regexes_;
  std::unordered_set<std::string> reported_;
  std::vector<std::string> excludedDirs_;
  std::vector<const RE2*> pruneRegexes_;
};

std::vector<char> searchRun::survivors(const std::vector<std::string>& entries,
                                       const std::vector<std::string>& files, bool filterOut) {
  // Everything about an entry that doesn't depend on the file is settled once
  // here, so the per-file loop only matches.
  std::vector<PreparedEntry> prepared;
  prepared.reserve(entries.size());
  bool anyPattern = false;
  for (const std::string& e : entries) {
    PreparedEntry p;
    p.entry = &e;
    p.kind = Kind::kPattern;
    p.abs = fp::IsAbs(e) ? e : fp::Join(s_.BasePath, e);
    p.cleanAbs = fp::Clean(p.abs);
    const StatResult& r = stat(p.abs);
    if (!r.ok) {
      anyPattern = true;
      const std::string expr = containsAny(e, "*?[]$^") ? e : "^" + e + "$";
      p.re = regex(expr);
      p.shellStyle = containsAny(e, "*?");
      p.shellWellFormed = p.shellStyle && shellPatternWellFormed(e);
    } else if (r.isDir) {
      p.kind = Kind::kDir;
    } else {
      p.kind = Kind::kFile;
      p.bareName = fp::Base(p.abs) == e;
    }
    prepared.push_back(std::move(p));
  }

  // Without the per-attempt log lines, a file is kept or dropped on whether
  // any entry matches, in whatever order they are tried: the expressions are
  // then tried together, in one pass over each string.
  std::unique_ptr<RE2::Set> anyRegex;
  if (!v9_) {
    std::vector<const PreparedEntry*> withRegex;
    for (const PreparedEntry& p : prepared) {
      if (p.re != nullptr) withRegex.push_back(&p);
    }
    if (withRegex.size() > 1) {
      RE2::Options opts;
      opts.set_log_errors(false);
      anyRegex = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
      for (const PreparedEntry* p : withRegex) {
        if (anyRegex->Add(p->re->pattern(), nullptr) < 0) {
          anyRegex.reset();
          break;
        }
      }
      if (anyRegex && !anyRegex->Compile()) anyRegex.reset();
    }
  }

  std::vector<char> keep(files.size(), 0);
  std::string cleanOwned, relOwned;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const std::string& file = files[fi];
    // Walked paths are clean already; only others are cleaned (copied).
    std::string_view cleanFile = file;
    if (!fp::IsClean(file)) {
      cleanOwned = fp::Clean(file);
      cleanFile = cleanOwned;
    }
    const std::string_view name = baseView(file);
    // The path patterns are matched against; computed once per file. It ends
    // where a string's text ends, so its data is a C string too.
    std::optional<std::string_view> relPath;
    if (anyPattern) {
      if (cleanBase_ != "/" && cleanFile.size() > cleanBase_.size() &&
          cleanFile[cleanBase_.size()] == '/' &&
          cleanFile.compare(0, cleanBase_.size(), cleanBase_) == 0) {
        // The common case, a file found by walking BasePath: the relative path
        // is the rest of the path.
        relPath = cleanFile.substr(cleanBase_.size());
        if (relPath->find('\\') != std::string_view::npos) {
          relOwned = *relPath;
          std::replace(relOwned.begin(), relOwned.end(), '\\', '/');
          relPath = relOwned;
        }
      } else if (isWithinBase(cleanBase_, file)) {
        auto rel = fp::Rel(cleanBase_, file);
        if (rel.ok()) {
          relOwned = "/" + rel.value;
          std::replace(relOwned.begin(), relOwned.end(), '\\', '/');
          relPath = relOwned;
        }
      } else if (std::find(s_.AdditionalPaths.begin(), s_.AdditionalPaths.end(), file) !=
                 s_.AdditionalPaths.end()) {
        relPath = file;
      }
    }

    if (anyRegex && relPath) {
      RE2::Set::ErrorInfo pathErr{RE2::Set::kNoError}, nameErr{RE2::Set::kNoError};
      if (anyRegex->Match(*relPath, nullptr, &pathErr) ||
          anyRegex->Match(name, nullptr, &nameErr)) {
        keep[fi] = !filterOut;
        continue;
      }
      if (pathErr.kind == RE2::Set::kNoError && nameErr.kind == RE2::Set::kNoError) {
        // No expression matches: what is left are the shell-style attempts
        // and the directory and file entries.
        bool matched = false;
        for (const PreparedEntry& p : prepared) {
          switch (p.kind) {
            case Kind::kPattern:
              if (p.shellStyle && p.shellWellFormed) {
                const std::string relName(baseView(*relPath));
                matched = ::fnmatch(p.entry->c_str(), relPath->data(), FNM_PATHNAME) == 0 ||
                          ::fnmatch(p.entry->c_str(), relName.c_str(), FNM_PATHNAME) == 0;
              }
              break;
            case Kind::kDir:
              matched = withinClean(p.cleanAbs, cleanFile);
              break;
            case Kind::kFile:
              matched = cleanFile == p.cleanAbs || (p.bareName && name == *p.entry);
              break;
          }
          if (matched) break;
        }
        keep[fi] = matched != filterOut;
        continue;
      }
      // The set gave up (out of memory): each entry is tried on its own.
    }

    bool matched = false;
    for (const PreparedEntry& p : prepared) {
      bool m = false;
      switch (p.kind) {
        case Kind::kPattern: {
          if (!relPath) {
            log_.Error(base::Error::New("unable to get relative path for file from base path"),
                       "this should not happen, please file a bug", "basePath", s_.BasePath,
                       "filePath", file);
            continue;
          }
          if (v9_)
            log_.V(base::Verbosity::kFileDetail)
                .Info("using regex to search", "pattern", *p.entry, "relPath", *relPath);
          if (p.re != nullptr &&
              (RE2::PartialMatch(*relPath, *p.re) || RE2::PartialMatch(name, *p.re))) {
            if (v9_)
              log_.V(base::Verbosity::kFileDetail)
                  .Info("regex match", "pattern", *p.entry, "relPath", *relPath);
            m = true;
          } else if (p.shellStyle && p.shellWellFormed) {
            const bool pathMatch = ::fnmatch(p.entry->c_str(), relPath->data(), FNM_PATHNAME) == 0;
            if (v9_)
              log_.V(base::Verbosity::kFileDetail)
                  .Info("filepath match", "pattern", *p.entry, "relPath", *relPath);
            const std::string relName(baseView(*relPath));
            const bool nameMatch = ::fnmatch(p.entry->c_str(), relName.c_str(), FNM_PATHNAME) == 0;
            if (v9_)
              log_.V(base::Verbosity::kFileDetail)
                  .Info("file name match", "pattern", *p.entry, "relPath", *relPath);
            m = pathMatch || nameMatch;
          }
          break;
        }
        case Kind::kDir:
          m = withinClean(p.cleanAbs, cleanFile);
          break;
        case Kind::kFile:
          // Compared cleaned, so "/p//a.js" names the same file as "/p/a.js".
          m = cleanFile == p.cleanAbs || (p.bareName && name == *p.entry);
          break;
      }
      matched = matched || m;
      if (matched && !filterOut) break;
    }
    keep[fi] = matched != filterOut;
  }
  return keep;
}

// Removes repeats, keeping first occurrences, without copying the strings.
void dedupe(std::vector<std::string>* files) {
  std::vector<char> keep(files->size(), 0);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(files->size());
    for (size_t i = 0; i < files->size(); ++i) keep[i] = seen.insert((*files)[i]).second;
  }
  size_t w = 0;
  for (size_t i = 0; i < files->size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) (*files)[w] = std::move((*files)[i]);
    ++w;
  }
  files->resize(w);
}

std::string listText(const std::vector<std::string>& v) { return base::LogValueText(v); }

}  // namespace

std::string ToString(const SearchCriteria& c) {
  return "{Patterns:" + listText(c.Patterns) +
         " ConditionFilepaths:" + listText(c.ConditionFilepaths) + "}";
}

std::string ToString(const IncludeExcludeConstraints& c) {
  return "{IncludePathsOrPatterns:" + listText(c.IncludePathsOrPatterns) +
         " ExcludePathsOrPatterns:" + listText(c.ExcludePathsOrPatterns) + "}";
}

FileSearchResult FileSearcher::Search(const base::Context& ctx,
                                      const SearchCriteria& criteria) const {
  Log.V(base::Verbosity::kStep)
      .Info("searching for files", "criteria", ToString(criteria), "additionalPaths",
            AdditionalPaths, "ruleScopedConstraints", ToString(RuleScopeConstraints),
            "providerScopeConstraints", ToString(ProviderConfigConstraints));
  searchRun run(*this, ctx);
  std::vector<base::Error> failures;
  std::vector<SkippedDirectory> failedRoots;
  FileSearchResult failed;
  // Whatever a search cut short found is incomplete: none of it is answered.
  auto finish = [&ctx](FileSearchResult r) {
    if (ctx.Done()) return FileSearchResult{{}, ctx.Err(), {}, {}};
    return r;
  };

  // Walk exclusions: the rule's list replaces the project's.
  const std::vector<std::string>& exclusions =
      RuleScopeConstraints.ExcludePathsOrPatterns.empty()
          ? ProviderConfigConstraints.ExcludePathsOrPatterns
          : RuleScopeConstraints.ExcludePathsOrPatterns;
  run.setWalkExclusions(run.splitPathsAndPatterns(exclusions));

  // Condition file paths, split on single spaces.
  std::vector<std::string> criteriaPaths;
  for (const std::string& entry : criteria.ConditionFilepaths) {
    size_t start = 0;
    while (true) {
      const size_t sp = entry.find(' ', start);
      criteriaPaths.push_back(entry.substr(start, sp == std::string::npos ? sp : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
  }
  auto criteriaSplit = run.splitPathsAndPatterns(criteriaPaths);
  std::vector<std::string> criteriaFiles = criteriaSplit.files;

  if (!criteriaSplit.patterns.empty()) {
    std::vector<std::string> roots = AdditionalPaths;
    roots.push_back(BasePath);
    for (const std::string& root : roots) {
      const WalkResult& w = run.walk(root);
      if (w.err) {
        if (FailFast) {
          failed.err = base::Error::WrapWithText("failed to walk dirs - " + w.err.Message(), w.err);
          return finish(std::move(failed));
        }
        if (auto e = run.walkFailure(root, w)) {
          failures.push_back(e);
          failedRoots.push_back({root, e});
        }
      }
      auto found = run.filterFilesByPathsOrPatterns(criteriaSplit.patterns, w.files, false);
      criteriaFiles.insert(criteriaFiles.end(), found.begin(), found.end());
    }
  }
  Log.V(base::Verbosity::kQuery).Info("found files from search criteria", "files", criteriaFiles);

  // Every walk from here on fails with the same text.
  auto walkAll = [&](const std::string& root) -> const WalkResult* {
    const WalkResult& w = run.walk(root);
    if (w.err) {
      if (FailFast) {
        failed.err =
            base::Error::WrapWithText("failed to walk all dirs - " + w.err.Message(), w.err);
        return nullptr;
      }
      if (auto e = run.walkFailure(root, w)) {
        failures.push_back(e);
        failedRoots.push_back({root, e});
      }
    }
    return &w;
  };

  // Include scope.
  auto included = run.splitPathsAndPatterns(RuleScopeConstraints.IncludePathsOrPatterns.empty()
                                                ? ProviderConfigConstraints.IncludePathsOrPatterns
                                                : RuleScopeConstraints.IncludePathsOrPatterns);
  std::vector<std::string> includedFiles = included.files;
  for (const std::string& dir : included.dirs) {
    const WalkResult* w = walkAll(dir);
    if (w == nullptr) return finish(std::move(failed));
    includedFiles.insert(includedFiles.end(), w->files.begin(), w->files.end());
  }
  dedupe(&includedFiles);
  Log.V(base::Verbosity::kQuery).Info("found files from include scopes", "files", includedFiles);

  // Intersection of the condition's files with the include scope: for each
  // included file, the criteria files equal to it or naming its file name, in
  // criteria order. Indexed so that large lists don't cost their product.
  std::vector<std::string> intersection;
  if (!criteriaFiles.empty() && includedFiles.empty()) {
    intersection = criteriaFiles;
  } else if (!criteriaFiles.empty()) {
    std::unordered_map<std::string, std::vector<size_t>> positions;
    for (size_t i = 0; i < criteriaFiles.size(); ++i) positions[criteriaFiles[i]].push_back(i);
    const std::vector<size_t> none;
    auto at = [&](const std::string& key) -> const std::vector<size_t>& {
      auto it = positions.find(key);
      return it == positions.end() ? none : it->second;
    };
    for (const std::string& inc : includedFiles) {
      const std::string name = fp::Base(inc);
      const std::vector<size_t>& a = at(inc);
      const std::vector<size_t>& b = name == inc ? none : at(name);
      std::vector<size_t> merged;
      std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
      for (size_t i : merged) intersection.push_back(criteriaFiles[i]);
    }
  }
  Log.V(base::Verbosity::kFileDetail).Info("intersected files", "files", intersection);

  std::vector<std::string> result;
  for (const std::string& root : AdditionalPaths) {
    const WalkResult* w = walkAll(root);
    if (w == nullptr) return finish(std::move(failed));
    Log.V(base::Verbosity::kQuery)
        .Info("found files at additional path", "path", root, "files", w->files);
    result.insert(result.end(), w->files.begin(), w->files.end());
  }
  if (!intersection.empty()) {
    dedupe(&intersection);
    result.insert(result.end(), intersection.begin(), intersection.end());
  } else if (!includedFiles.empty()) {
    result.insert(result.end(), includedFiles.begin(), includedFiles.end());
    if (!included.patterns.empty()) {
      const WalkResult* w = walkAll(BasePath);
      if (w == nullptr) return finish(std::move(failed));
      auto found = run.filterFilesByPathsOrPatterns(included.patterns, w->files, false);
      result.insert(result.end(), found.begin(), found.end());
    }
  } else {
    const WalkResult* w = walkAll(BasePath);
    if (w == nullptr) return finish(std::move(failed));
    if (result.empty()) {
      // The usual listing of a project: one walk, whose paths are distinct,
      // and which nothing below asks for again.
      result = run.takeWalkFiles(BasePath);
    } else {
      result.insert(result.end(), w->files.begin(), w->files.end());
    }
  }
  if (!AdditionalPaths.empty() || !intersection.empty() || !includedFiles.empty()) {
    dedupe(&result);
  }

  run.filterInPlace(included.patterns, &result, false);
  run.filterInPlace(criteria.Patterns, &result, false);
  run.filterInPlace(criteriaPaths, &result, false);
  run.filterInPlace(exclusions, &result, true);

  Log.V(base::Verbosity::kQuery).Info("returning file search result", "files", result);
  return finish(
      {std::move(result), base::Error::Join(failures), run.skipped(), std::move(failedRoots)});
}

std::vector<std::string> GetIncludedPathsFromConfig(const InitConfig& i, bool allowFilePaths) {
  std::vector<std::string> out;
  if (!i.ProviderSpecificConfig) return out;
  auto it = i.ProviderSpecificConfig->find("includedPaths");
  if (it == i.ProviderSpecificConfig->end() || !it->second.is_array()) return out;
  for (const nlohmann::json& el : it->second) {
    if (!el.is_string()) continue;
    const std::string entry = el.get<std::string>();
    const std::string abs =
        fp::IsAbs(entry) ? entry : fp::Join(base::AbsolutePath(i.Location), entry);
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) continue;
    if (allowFilePaths || S_ISDIR(st.st_mode)) {
      out.push_back(entry);
    } else {
      out.push_back(fp::Dir(entry));
    }
  }
  return out;
}

namespace {
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string NormalizePathForComparison(std::string_view path) {
  const size_t colon = path.find(':');
  if (colon != std::string_view::npos && path.substr(0, 5) != "file:") {
    const bool inner = colon != 0 && colon != path.size() - 1;
    if (inner && (colon > 1 || (colon == 1 && !isASCIILetter(path[0])))) {
      return std::string(path);
    }
  }
  if (path.substr(0, 7) == "file://") path.remove_prefix(7);
  if (path.substr(0, 5) == "file:") path.remove_prefix(5);
  auto decoded = base::PercentDecode(path);
  std::string text = decoded.ok() ? decoded.value : std::string(path);
  if (text.size() > 2 && text[0] == '/' && isASCIILetter(text[1]) && text[2] == ':') {
    text.erase(0, 1);
  }
  text = fp::Clean(text);
  for (char& c : text) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool isWithinBase(std::string_view basePath, std::string_view targetPath) {
  auto rel = fp::Rel(fp::Clean(basePath), fp::Clean(targetPath));
  if (!rel.ok()) return false;
  const std::string& r = rel.value;
  if (r == ".") return true;
  if (r == ".." || r.rfind("../", 0) == 0) return false;
  return true;
}

}  // namespace provider::lib
