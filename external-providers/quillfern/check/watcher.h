// Watches a project's candidate source files with inotify for watch mode.
//
// Which files count is the Node.js provider's own rule (CandidateFiles): every
// directory of the project is watched except those that hold no candidate and
// the configured dependency folders. Directories created or moved in later
// are watched too. Next returns the candidate files that were written,
// created, moved or deleted, once the project has been quiet for a moment, so
// an editor's save (often several events) or a branch switch (many files) is
// one batch. Nothing is read from the files: a FIFO or device named like a
// source file is reported like any other name.
//
// Threads: one caller. Owns an inotify descriptor and, while Next waits, an
// event descriptor that the context's end wakes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "external-providers/quillfern/pkg/quillfern/candidate_files.h"

namespace quillfern::check {

class ProjectWatcher {
 public:
  struct Settings {
    std::chrono::milliseconds quiet{300};     // no event for this long ends a batch
    std::chrono::milliseconds longest{3000};  // a batch ends at the latest this long after it began
  };

  // root is an absolute directory; skipDirs are further absolute directories
  // to leave out (dependency folders).
  static base::Result<std::unique_ptr<ProjectWatcher>> New(const std::string& root,
                                                           const std::vector<std::string>& skipDirs,
                                                           Settings settings);
  ~ProjectWatcher();
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  // The next batch of changed candidate files (absolute paths, sorted), or
  // ctx's error once ctx ends. Fails when inotify fails.
  base::Result<std::vector<std::string>> Next(const base::Context& ctx);

  // Number of directories watched (for tests and the start message).
  size_t WatchedDirectories() const { return dirs_.size(); }

 private:
  ProjectWatcher(std::string root, std::vector<std::string> skipDirs, Settings settings, int fd);
  bool skipped(const std::string& dir) const;
  // Watches dir and everything below it; adds the candidate files found to
  // found (a directory that appears with files in it).
  void addTree(const std::string& dir, std::set<std::string>* found);
  // Reads the waiting events into changed. False when reading failed.
  bool drain(std::set<std::string>& changed);

  const std::string root_;
  const CandidateFiles candidates_;
  const std::vector<std::string> skipDirs_;
  const Settings settings_;
  const int fd_;
  std::map<int, std::string> dirs_;  // watch descriptor -> directory
  std::set<std::string> known_;      // candidate files seen, to report a removed directory's files
};

}  // namespace quillfern::check
