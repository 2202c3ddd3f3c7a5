/*
 * Handles slash-separated paths purely as text, without asking the file system, so links are not
 * resolved. Clean gives the normal form that Join, Rel and Dir build on, while Base and Contains
 * work on the path as given.
 */
#include "base/filepath.h"

#include <algorithm>

namespace base::filepath {

bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  const bool rooted = path.front() == '/';
  // Element by element: none empty (no "//", no trailing "/"), none ".", and
  // ".." only as the leading elements of a relative path.
  bool named = false;
  size_t i = rooted ? 1 : 0;
  while (true) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view e = path.substr(i, end - i);
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      if (rooted || named) return false;
    } else {
      named = true;
    }
    if (end == path.size()) return true;
    i = end + 1;
  }
}

// Copies element by element into out and drops the last element on "..". For example
// "a/b/../../../c" shrinks to "a", then to nothing, then gains a ".." that must stay, and ends as
// "../c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // Most paths handed around are clean already (walks build them so).
  if (IsClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Something after the protected prefix can be removed. Otherwise a relative path keeps the
      // "..", and a rooted one drops it: "/a/../../b" becomes "/b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

// Skips the leading elements both paths share, then climbs once for each element left in base.
// From "/a/b/c" to "/a/d", "b/c" remains, giving "../.." and then "/d".
base::Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  // The loop below relies on this return: with equal paths it would find no differing element and
  // never break.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base.front() == '/';
  const bool targ_slashed = !targ.empty() && targ.front() == '/';
  auto fail = [&] {
    return base::Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                            std::string(basepath));
  };
  if (base_slashed != targ_slashed) return fail();
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that this ".." leaves is unknown from the text, so no way back down
  // can be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

// Trailing slashes are ignored: "/a/b/" gives "b", and a path of slashes alone gives "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// The last slash is kept so that "/a" gives "/"; Clean removes it elsewhere.
std::string Dir(std::string_view path) {
  const size_t i = path.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

bool Contains(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.substr(0, dir.size()) != dir) return false;
  // The prefix must end at an element boundary: "/a/b" contains "/a/b/c" but not "/a/bc".
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

}  // namespace base::filepath
