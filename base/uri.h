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
// The strict file-URI reader, for URIs that must be URIs (from the language
// server and the engine).
Result<std::string> FileURIToPath(std::string_view uri);

// The native path of a configured location, which may be a file URI or a plain
// path (workspace folders, a client's location). A leading "file://" and then a
// leading "file:" are removed; when a scheme was removed, %XX escapes are
// decoded (a malformed escape leaves the text undecoded). A plain path is never
// decoded: "%20" is a legal part of a file name. Never fails.
std::string LocationToPath(std::string_view location);

// Lexically cleaned absolute form of path (no file system access).
std::string AbsolutePath(std::string_view path);

}  // namespace base
