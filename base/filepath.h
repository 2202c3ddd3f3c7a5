// Lexical path operations on native (POSIX) paths: the one home of path
// cleaning for every module (file searcher, path scopes, file URIs). Clean collapses separators and
// resolves "." and ".." without touching the file system, Join cleans its
// result, Rel fails rather than guess when one path is absolute and the other
// is not. None of these functions access the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::filepath {

// The shortest lexically equivalent path: repeated "/" collapsed, "." elements
// dropped, "x/.." pairs removed, ".." at the root dropped, no trailing "/".
// An empty path cleans to ".".
std::string Clean(std::string_view path);

// Whether Clean(path) == path, decided without building anything: a walk or a
// listing that makes its paths clean can test them instead of copying them.
bool IsClean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);

// A path that, joined to base, gives target (both cleaned first). Fails when
// exactly one of them is absolute, or when base climbs out of the common
// prefix with "..".
base::Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element; trailing separators ignored. "" -> ".", "///" -> "/".
std::string Base(std::string_view path);

// Everything but the last element, cleaned. "a.js" -> ".".
std::string Dir(std::string_view path);

inline bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Whether path is dir itself or lies below it, by whole elements: /work/app
// contains /work/app/a.ts but not /work/app2/a.ts. Both are clean paths (or
// comparison forms); a dir that ends in "/" (the root) contains every path that
// starts with it; an empty dir contains nothing.
bool Contains(std::string_view dir, std::string_view path);

}  // namespace base::filepath
