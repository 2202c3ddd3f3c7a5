// File-URI helpers shared by every module that turns paths into "file" URIs and
// back. Paths are native (POSIX) paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Percent-encodes every byte outside the unreserved set (letters, digits,
// "-._~") and "/", so the result is a valid URI path. "a b@c" -> "a%20b%40c".
std::string PercentEncodePath(std::string_view path);

// Decodes %XX escapes; a "+" stays a "+". Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view text);

// "file://" followed by the percent-encoded absolute form of path (a relative
// path is made absolute against the current directory, lexically).
std::string PathToFileURI(std::string_view path);

// The native path of a "file" URI ("file:///p", "file://localhost/p" or
// "file:/p"; the scheme in any case), percent-decoded. Fails when text is not a
// file URI, names another host, has no absolute path or malformed escapes.
// The one file-URI reader of the program; NormalizePathForComparison (file
// searcher) and the Node.js fileURIToPath follow looser rules on purpose.
Result<std::string> FileURIToPath(std::string_view uri);

// Lexically cleaned absolute form of path (no file system access).
std::string AbsolutePath(std::string_view path);

}  // namespace base
