/*
 * Turns paths into file URIs and back, working on bytes and keeping no state. Going out, a path is
 * made absolute, then escaped; coming back, the prefix is checked and removed before the rest is
 * decoded. The strict reader reports what it can't accept as an error, while the reader for
 * configured locations falls back to the text it has.
 */
#include "base/uri.h"

#include <cctype>
#include <filesystem>

#include "base/filepath.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentEncodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative value would
  // index outside hex. '@' is 0x40 and becomes "%40".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The length test comes first, so neither digit is read past the end: in "cut%2" the '%' is at
    // 3 and 3 + 2 reaches the size 5.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      std::string bad(text.substr(i, 3));
      return Error::New("invalid URL escape \"" + bad + "\"");
    }
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    // Together with the loop's own step this passes the three characters of the escape, so a
    // decoded '%' is never decoded again.
    i += 2;
  }
  return out;
}

std::string AbsolutePath(std::string_view path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // When the current directory can't be read, cwd is empty and the path is taken relative to the
  // root.
  return filepath::Join(cwd.empty() ? "/" : cwd, path);
}

std::string PathToFileURI(std::string_view path) {
  return "file://" + PercentEncodePath(AbsolutePath(path));
}

Result<std::string> FileURIToPath(std::string_view uri) {
  // The scheme is case-insensitive; "file:/p" (no authority) is as valid as
  // "file:///p".
  constexpr std::string_view kScheme = "file:";
  bool is_file = uri.size() >= kScheme.size();
  for (size_t i = 0; is_file && i < kScheme.size(); ++i) {
    is_file = std::tolower(static_cast<unsigned char>(uri[i])) == kScheme[i];
  }
  if (!is_file) return Error::New("not a file URI: \"" + std::string(uri) + "\"");
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    // After an optional "localhost", anything but a slash here is a host name, or the tail of a
    // longer one such as "localhostx".
    if (!rest.empty() && rest.front() != '/') {
      return Error::New("file URI with a host: \"" + std::string(uri) + "\"");
    }
  }
  if (rest.empty() || rest.front() != '/') {
    return Error::New("not an absolute file URI: \"" + std::string(uri) + "\"");
  }
  return PercentDecode(rest);
}

std::string LocationToPath(std::string_view location) {
  std::string_view rest = location;
  bool had_scheme = false;
  if (rest.substr(0, 7) == "file://") {
    rest.remove_prefix(7);
    had_scheme = true;
  }
  if (rest.substr(0, 5) == "file:") {
    rest.remove_prefix(5);
    had_scheme = true;
  }
  std::string path(rest);
  if (had_scheme) {
    // Decoding is all or nothing: one bad escape keeps the others undecoded too.
    if (Result<std::string> decoded = PercentDecode(path); decoded.ok()) path = decoded.value;
  }
#ifdef _WIN32
  // "/C:/work" is the URI path of a drive path; the drive path has no leading slash.
  if (path.size() > 2 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
      path[2] == ':') {
    path.erase(0, 1);
  }
  // Runs for plain paths as well, not only for those that had a scheme.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

}  // namespace base
