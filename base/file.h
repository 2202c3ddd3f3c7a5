// Reading a whole file without the ways a plain stream goes wrong: the one
// file reader of the program (project sources, rule files, certificates, keys).
//
// A plain std::ifstream blocks for good on a FIFO that nobody writes, and reads
// a multi-gigabyte file into memory without a word. ReadFile opens without
// blocking and close-on-exec, accepts only regular files (links followed), and
// stops at a size limit. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// The default limit of ReadFile (16 MiB). Real sources, rule files and keys
// stay far below it; generated bundles above it would cost the language server
// more than they can give.
inline constexpr size_t kMaxFileBytes = 16u << 20;

// The whole file at path, when it is a regular file of at most limit bytes.
// Errors: "open PATH: <errno text>", "stat PATH: ...", "read PATH: ...", or,
// for which IsSkippedFile is true, "PATH: not a regular file" and "PATH: file
// too large (N bytes; the limit is L)".
Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxFileBytes);

// True for the errors of ReadFile that mean "not a file to read" (a FIFO, a
// directory, a device, a file over the limit), as opposed to a failure to read
// one.
bool IsSkippedFile(const Error& err);
// True for the "file too large" error of ReadFile.
bool IsFileTooLarge(const Error& err);

}  // namespace base
