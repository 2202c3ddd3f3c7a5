// TypeScript's server started without the diagnostics nobody reads.
//
// After every didOpen typescript-language-server asks tsserver for the syntax
// and semantic diagnostics of every open document. This client never reads
// them, yet on a real project they are most of tsserver's time during
// Prepare: a semantic check is a full type check of the file, and it is
// repeated for every open file whenever the program changed in between. No
// client capability or setting of the language server turns them off, but
// tsserver has a flag for it (--suppressDiagnosticEvents), and the language
// server starts whatever tsserver.js its "tsserver.path" option names. So the
// client writes a two-line tsserver.js of its own into a private folder,
// which adds the flag and loads the real one, and names it there.
//
// The real tsserver is the one the language server would pick itself, in its
// own order: the user's "tsserver.path", the project's TypeScript (the first
// node_modules/typescript above the workspace folder), the user's
// "tsserver.fallbackPath", the one the language server's own package
// resolves. A TypeScript whose server lacks the flag is left as it is.
//
// Only for typescript-language-server (language_server.h): TypeScript 7's
// native server has no tsserver.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"

namespace quillfern {

// The user's choices of TypeScript in the initialization options.
struct TsserverSettings {
  std::string path;          // "tsserver.path"
  std::string fallbackPath;  // "tsserver.fallbackPath"
};

// The tsserver.js the language server at lspServerPath (a path or a name
// looked up in PATH) would start for the project at workspaceDir (may be
// empty) with settings, or nothing when none is found. A user's path may name
// the tsserver.js, any file or folder of a TypeScript package (its
// package.json is looked for upward), or a program on PATH, as the language
// server reads it. A found one has its package.json, with a version, two
// folders up, as the language server requires; a setting that names none is
// passed over, as the language server does.
std::optional<std::string> FindTsserver(const TsserverSettings& settings,
                                        const std::string& workspaceDir,
                                        const std::string& lspServerPath);

// Whether the TypeScript of realTsserver knows --suppressDiagnosticEvents
// (looked for in its server's code).
bool KnowsSuppressDiagnostics(const std::string& realTsserver);

// Writes dir/lib/tsserver.js (the flag, then the real server at realTsserver)
// and dir/package.json, of its own: the real one's version, which the
// language server reads, and nothing that changes how Node.js loads the
// wrapper. Returns the path of the written tsserver.js. Overwrites nothing.
base::Result<std::string> WriteQuietTsserver(const std::string& dir,
                                             const std::string& realTsserver);

// The private folder of one client's tsserver without diagnostics: made and
// named in the initialization options by Use, removed by Remove or the
// destructor, whichever comes first. Remove is safe from any thread.
class QuietTsserver {
 public:
  // Names a tsserver without diagnostics in options ("tsserver.path"),
  // wrapping the one the language server would choose with them. Nothing is
  // written, and null is returned, when options is not an object or its
  // "tsserver" is not one, when no tsserver is found, when it lacks the flag,
  // or on a failure to write (each logged at verbosity 5: the server then
  // computes its diagnostics as before).
  static std::unique_ptr<QuietTsserver> Use(nlohmann::json& options,
                                            const std::string& workspaceDir,
                                            const std::string& lspServerPath,
                                            const base::Logger& log);
  ~QuietTsserver();
  QuietTsserver(const QuietTsserver&) = delete;
  QuietTsserver& operator=(const QuietTsserver&) = delete;

  // Removes the folder; call once the language server is gone.
  void Remove();
  const std::string& Dir() const { return dir_; }

 private:
  explicit QuietTsserver(std::string dir) : dir_(std::move(dir)) {}
  const std::string dir_;
  std::once_flag removed_;
};

}  // namespace quillfern
