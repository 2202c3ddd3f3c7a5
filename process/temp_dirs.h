// Private temporary directories of the language-server client, named so that
// leftovers can be told apart and removed safely.
//
// A directory is named "<prefix>-<kind>-<pid>-XXXXXX" in the system's
// temporary location ($TMPDIR, else /tmp): prefix names the program (set once
// at start-up; "lsp-client" until then), kind says what it is for ("ls" a
// language server's TMPDIR, "ws" a workspace root made for a client, "ts" the
// tsserver a client has its language server start) and pid
// is the process that made it. Stop and the dialer remove their directories;
// one killed outright (SIGKILL) cannot, so a later start calls
// RemoveStaleTempDirs.
//
// Thread-safe. SetTempDirPrefix is meant for start-up, before any client.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace process {

// The prefix of every directory made from now on; letters, digits, '_' and
// '.' only (others are replaced by '_').
void SetTempDirPrefix(const std::string& prefix);
std::string TempDirPrefix();

// The system's temporary location: $TMPDIR when set and not empty, else /tmp.
std::string TempBase();

// Makes a new directory for this process ("tmp dir error"-free: the caller
// wraps). kind is a short word ("ls", "ws").
base::Result<std::string> MakeOwnedTempDir(const std::string& kind);

// Removes, in TempBase(), every directory of the current prefix whose owning
// process no longer runs: only direct entries whose name has exactly the form
// above, that are real directories (not links) owned by this user, and whose
// pid is not this process and names no running process. Returns the paths
// removed; a directory that cannot be removed is skipped.
std::vector<std::string> RemoveStaleTempDirs();

}  // namespace process
