// CandidateFiles: which files of a JavaScript/TypeScript project are analysed.
//
// One rule for every place that needs it: the file list of Prepare (as the
// include/exclude lists of a FileSearcher), the classification of a changed
// file, and the watcher of `quillfern check --watch`. A file is a candidate
// when it lies below the project root and
//   - its name ends in .ts, .tsx, .js or .jsx (lower case; declaration files
//     such as index.d.ts included, a file named just ".ts" too),
//   - it is not below the root's .git, dist, .vscode or .husky,
//   - no directory on its way from the root (the root included) has
//     "node_modules" in its path, and neither has the file, and
//   - neither it nor such a directory is a minified bundle (name ending in
//     ".min.js"; admin.js stays a candidate).
// Dependency folders configured for an evaluation are not part of the rule:
// Prepare indexes their files, and evaluations leave them out.
//
// A plain value, fixed at construction; every member may run on any thread.
#pragma once

#include <string>

#include "provider/lib/file_searcher.h"

namespace quillfern {

class CandidateFiles {
 public:
  // root: the project's primary path (native). Empty: no project, nothing is
  // a candidate.
  explicit CandidateFiles(std::string root);

  const std::string& Root() const { return root_; }

  // The project constraints under which a FileSearcher with BasePath = Root()
  // lists exactly the candidate files.
  provider::lib::IncludeExcludeConstraints SearchConstraints() const;

  // Whether dir (an absolute path at or below the root) and everything under
  // it hold no candidate: a walk or a watch may leave it out.
  bool SkipsDirectory(const std::string& dir) const;

  // Whether file (an absolute path) is a candidate. Nothing is read: the file
  // need not exist.
  bool IsCandidate(const std::string& file) const;

 private:
  const std::string root_;  // as given
  const std::string cleanRoot_;
};

}  // namespace quillfern
