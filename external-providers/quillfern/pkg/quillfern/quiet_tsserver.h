// TypeScript's server started without the diagnostics nobody reads.
//
// After every didOpen the JavaScript/TypeScript language server asks tsserver
// for the syntax and semantic diagnostics of every open document. This client
// never reads them, yet on a real project they are most of tsserver's time
// during Prepare: a semantic check is a full type check of the file, and it is
// repeated for every open file whenever the program changed in between. No
// client capability or setting of the language server turns them off, but
// tsserver has a flag for it (--suppressDiagnosticEvents), and the language
// server starts whatever tsserver.js its "tsserver.path" option names. So the
// client writes a two-line tsserver.js of its own into a private directory,
// which adds the flag and loads the real one, and names it there.
//
// The real tsserver is the one the language server would pick itself when no
// path is given: the first node_modules/typescript above the workspace
// folder, else the one the language server's own package resolves.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quillfern {

// The tsserver.js the language server at lspServerPath (a path or a name
// looked up in PATH) would start for the project at workspaceDir (may be
// empty), or nothing when none is found. A found one has its package.json two
// folders up, as the language server requires.
std::optional<std::string> FindTsserver(const std::string& workspaceDir,
                                        const std::string& lspServerPath);

// Writes dir/lib/tsserver.js (the flag, then the real server at realTsserver)
// and dir/package.json (a copy of the real one's, which the language server
// reads the version from). Returns the path of the written tsserver.js.
base::Result<std::string> WriteQuietTsserver(const std::string& dir,
                                             const std::string& realTsserver);

}  // namespace quillfern
