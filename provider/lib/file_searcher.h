// Project file search: which files of a project take part in an evaluation or
// in a Prepare.
//
// A FileSearcher combines four sources of constraints, each a list whose
// entries may be directories, files or patterns:
//   - the project's own include/exclude lists (ProviderConfigConstraints),
//   - the rule's include/exclude lists from its path scope
//     (RuleScopeConstraints; a non-empty rule list replaces the project's),
//   - the file paths named by the condition (SearchCriteria::ConditionFilepaths),
//   - extra inclusion patterns from the caller (SearchCriteria::Patterns).
// It walks BasePath and the AdditionalPaths, applies the constraints and
// returns native file paths.
//
// How an entry is read. An entry naming an existing directory is a directory,
// one naming an existing other file is a file, anything that can't be looked
// up is a pattern. When an entry is filtered against, a relative entry is
// resolved under BasePath. A pattern is an RE2 regular expression found
// anywhere in the file's path relative to BasePath, written with a leading "/"
// ("/src/app/index.ts"), or in the file's name; an entry with none of "*?[]$^"
// is anchored (^entry$), so a bare name like "a.js" matches file names only
// (its dots match any character) and "/src/" names no file: write "^/src/" or
// "src/.*" for a directory's contents.
// When the expression doesn't match (or doesn't compile) and the entry holds
// "*" or "?", it is tried as a shell-style pattern (fnmatch) against the
// relative path and against the file name. Files under an additional root
// outside BasePath never match a pattern entry.
//
// Pruning. The walk never descends into directories excluded by a directory
// entry written relative to the walk root, or whose path or name is matched by
// an excluded pattern containing "*" (".*node_modules.*"). Absolute excluded
// directories are still walked; their files are removed at the end.
//
// Callers:
//   - Prepare (the language-server client listing candidate files): BasePath =
//     the workspace root, AdditionalPaths = other workspace folders, the
//     candidate-file rule's include/exclude lists, FailFast off, empty
//     criteria. A non-nil err means some root could not be read at all
//     (rootFailures names each); files holds what the other roots gave, and
//     the caller decides whether that is enough.
//   - Evaluation (files a condition may report on): rule scope from the
//     condition's path scope, criteria = the condition's file paths, FailFast
//     on; on error the file list is empty and must not be used.
//
// Threading: a FileSearcher is a plain value built for one search. Search is
// const, keeps its caches (walks, look-ups, compiled patterns) for the
// duration of the call only and shares nothing, so any number of searches may
// run at once on different threads. Search runs on the caller's thread and
// does blocking file-system I/O; it looks at its context before each
// directory it reads, so a caller that gives up is answered promptly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "provider/provider.h"

namespace provider::lib {

struct IncludeExcludeConstraints {
  std::vector<std::string> IncludePathsOrPatterns;
  std::vector<std::string> ExcludePathsOrPatterns;
};

struct SearchCriteria {
  // Extra inclusion patterns: only files matching one of them are returned.
  std::vector<std::string> Patterns;
  // The condition's file paths. One entry may hold several paths separated by
  // single spaces ("src/a.js lib"); consecutive spaces give empty entries.
  std::vector<std::string> ConditionFilepaths;
};

// A directory below a walk root that could not be read; the walk went on
// without it.
struct SkippedDirectory {
  std::string path;
  base::Error err;
};

// The outcome of a search. Only a root that can't be read is a walk failure:
// with FailFast, err is the first one and files is empty; without it, files
// holds everything the readable roots gave, err (when set) joins every walk
// failure met on the way, one per line, and rootFailures lists the same
// failures by root, in the order met. Unreadable directories below a root are
// skipped and listed in skipped (sorted by path) for the caller to log; they
// are not failures. A search whose context ended answers the context's error
// and nothing else, with or without FailFast.
struct FileSearchResult {
  std::vector<std::string> files;
  base::Error err;
  std::vector<SkippedDirectory> skipped;
  std::vector<SkippedDirectory> rootFailures;
};

struct FileSearcher {
  // Native path of the project root; relative entries are resolved against it.
  std::string BasePath;
  // Further roots whose files are all taken in before the other constraints.
  std::vector<std::string> AdditionalPaths;
  IncludeExcludeConstraints ProviderConfigConstraints;
  IncludeExcludeConstraints RuleScopeConstraints;
  // Stop the whole search at the first directory-walk failure.
  bool FailFast = false;
  // Receives the search's log lines (verbosity 5, 7 and 9; errors for files
  // that can't be matched). A default logger discards them.
  base::Logger Log;

  // Files taking part, in a stable order: files under the additional roots
  // first, then the project's (or the intersection of the condition's files
  // with the include scope), each once, walked depth first in lexical order.
  FileSearchResult Search(const base::Context& ctx, const SearchCriteria& criteria) const;
};

// The project's include list from the "includedPaths" key of the provider
// settings: the text elements (as written) that exist, relative ones resolved
// against i.Location. Without allowFilePaths a file element is replaced by its
// directory part. Anything unusable is left out; never fails.
std::vector<std::string> GetIncludedPathsFromConfig(const InitConfig& i, bool allowFilePaths);

// The one comparison form of native paths and file URIs: "file://" or "file:"
// removed, percent-decoded, a leading "/" before a drive letter dropped,
// cleaned, backslashes turned into "/", lower-cased. A URI of another scheme
// is returned unchanged. file:///C:/Work/a%20b.ts -> c:/work/a b.ts.
std::string NormalizePathForComparison(std::string_view path);

// True when targetPath lies at or below basePath, decided lexically.
bool isWithinBase(std::string_view basePath, std::string_view targetPath);

// Log text of the records.
std::string ToString(const SearchCriteria& c);
std::string ToString(const IncludeExcludeConstraints& c);

}  // namespace provider::lib
