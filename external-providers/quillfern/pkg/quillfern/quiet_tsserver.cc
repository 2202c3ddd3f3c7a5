#include "external-providers/quillfern/pkg/quillfern/quiet_tsserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/look_path.h"
#include "process/temp_dirs.h"

namespace quillfern {
namespace {

namespace fp = base::filepath;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The package.json the language server reads a tsserver's version from.
std::string PackageJSONOf(const std::string& tsserver) {
  return fp::Join(fp::Dir(fp::Dir(tsserver)), "package.json");
}

// The version in a tsserver's package.json; nothing when it has none (the
// language server then refuses that tsserver).
std::optional<std::string> VersionOf(const std::string& tsserver) {
  base::Result<std::string> text = base::ReadFile(PackageJSONOf(tsserver));
  if (!text.ok()) return std::nullopt;
  nlohmann::json pkg = nlohmann::json::parse(text.value, nullptr, /*allow_exceptions=*/false);
  if (!pkg.is_object() || !pkg.contains("version") || !pkg["version"].is_string()) {
    return std::nullopt;
  }
  std::string v = pkg["version"].get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> Valid(const std::string& tsserver) {
  if (IsRegularFile(tsserver) && VersionOf(tsserver)) return tsserver;
  return std::nullopt;
}

// A user's tsserver setting read as the language server reads it: a name
// without a folder is looked up on PATH, a link is followed, a file called
// tsserver.js is the server itself, and from any other file or folder the
// nearest package.json upward names the package whose lib/tsserver.js it is.
std::optional<std::string> UserTsserver(const std::string& setting) {
  if (setting.empty()) return std::nullopt;
  std::string path = setting;
  if (!fp::IsAbs(path)) {
    if (base::Result<std::string> found = base::LookPath(path); found.ok()) path = found.value;
  }
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    path = real.string();
  }
  if (IsRegularFile(path)) {
    if (fp::Base(path) == "tsserver.js") return Valid(path);
    path = fp::Dir(path);
  }
  if (!IsDirectory(path)) return std::nullopt;
  for (std::string dir = fp::Clean(path);; dir = fp::Dir(dir)) {
    if (IsRegularFile(fp::Join(dir, "package.json"))) {
      return Valid(fp::Join(dir, "lib/tsserver.js"));
    }
    if (fp::Dir(dir) == dir) return std::nullopt;
  }
}

// The first TypeScript library folder at or above dir, in the places the
// language server looks (an installed package first, then editor shims).
std::optional<std::string> WorkspaceTsserver(std::string dir) {
  static const char* const kLibFolders[] = {
      "node_modules/typescript/lib", ".vscode/pnpify/typescript/lib", ".yarn/sdks/typescript/lib"};
  dir = fp::Clean(dir);
  for (;;) {
    if (IsDirectory(dir)) {
      for (const char* lib : kLibFolders) {
        std::string folder = fp::Join(dir, lib);
        // The first folder that exists decides, valid or not, as it does for
        // the language server.
        if (std::filesystem::exists(folder)) return Valid(fp::Join(folder, "tsserver.js"));
      }
    }
    std::string parent = fp::Dir(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

// TypeScript as the language server's own package resolves it: the
// node_modules folders from its real location upward.
std::optional<std::string> BundledTsserver(const std::string& lspServerPath) {
  std::string program = lspServerPath;
  if (program.find('/') == std::string::npos) {
    base::Result<std::string> found = base::LookPath(program);
    if (!found.ok()) return std::nullopt;
    program = found.value;
  }
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  for (std::string dir = fp::Dir(real.string());; dir = fp::Dir(dir)) {
    if (fp::Base(dir) != "node_modules") {
      if (std::optional<std::string> t =
              Valid(fp::Join(dir, "node_modules/typescript/lib/tsserver.js"))) {
        return t;
      }
    }
    if (fp::Dir(dir) == dir) return std::nullopt;
  }
}

base::Error WriteNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error::New("write " + path + ": " + base::ErrnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Error::New("close " + path + ": " + base::ErrnoText(errno));
  return base::Error();
}

}  // namespace

std::optional<std::string> FindTsserver(const TsserverSettings& settings,
                                        const std::string& workspaceDir,
                                        const std::string& lspServerPath) {
  if (std::optional<std::string> t = UserTsserver(settings.path)) return t;
  if (!workspaceDir.empty()) {
    if (std::optional<std::string> t = WorkspaceTsserver(workspaceDir)) return t;
  }
  if (std::optional<std::string> t = UserTsserver(settings.fallbackPath)) return t;
  if (lspServerPath.empty()) return std::nullopt;
  return BundledTsserver(lspServerPath);
}

bool KnowsSuppressDiagnostics(const std::string& realTsserver) {
  // TypeScript 5 keeps the server in _tsserver.js behind a small
  // tsserver.js; older releases have it all in tsserver.js or in
  // typescript.js. The server's code names each flag it reads.
  const std::string lib = fp::Dir(realTsserver);
  for (const std::string& file :
       {realTsserver, fp::Join(lib, "_tsserver.js"), fp::Join(lib, "typescript.js")}) {
    base::Result<std::string> text = base::ReadFile(file, 64 << 20);
    if (text.ok() && text.value.find("suppressDiagnosticEvents") != std::string::npos) {
      return true;
    }
  }
  return false;
}

base::Result<std::string> WriteQuietTsserver(const std::string& dir,
                                             const std::string& realTsserver) {
  std::optional<std::string> version = VersionOf(realTsserver);
  if (!version) {
    return base::Error::New("no version in " + PackageJSONOf(realTsserver));
  }
  // Strings are written as JSON strings, which are valid JavaScript string
  // literals whatever they hold.
  std::string literal, manifest;
  try {
    literal = nlohmann::json(realTsserver).dump();
    // Only what the language server reads. The real package.json may say
    // "type": "module", which would make Node.js load the wrapper below as a
    // module, where require does not exist.
    manifest =
        nlohmann::json{{"name", "typescript"}, {"version", *version}, {"private", true}}.dump(2) +
        "\n";
  } catch (const nlohmann::json::exception&) {
    return base::Error::New("tsserver path \"" + realTsserver + "\" is not valid UTF-8");
  }
  const std::string lib = fp::Join(dir, "lib");
  if (::mkdir(lib.c_str(), 0700) != 0) {
    return base::Error::New("mkdir " + lib + ": " + base::ErrnoText(errno));
  }
  if (base::Error err = WriteNewFile(fp::Join(dir, "package.json"), manifest)) return err;
  const std::string script =
      "// Written by quillfern: TypeScript's tsserver without diagnostics for open\n"
      "// documents, which the client never reads.\n"
      "process.argv.push('--suppressDiagnosticEvents');\n"
      "require(" +
      literal + ");\n";
  const std::string wrapper = fp::Join(lib, "tsserver.js");
  if (base::Error err = WriteNewFile(wrapper, script)) return err;
  return wrapper;
}

std::unique_ptr<QuietTsserver> QuietTsserver::Use(nlohmann::json& options,
                                                  const std::string& workspaceDir,
                                                  const std::string& lspServerPath,
                                                  const base::Logger& log) {
  if (!options.is_object()) return nullptr;
  const nlohmann::json* given = options.contains("tsserver") ? &options["tsserver"] : nullptr;
  if (given && !given->is_null() && !given->is_object()) return nullptr;
  auto text = [given](const char* key) {
    if (!given || !given->is_object() || !given->contains(key)) return std::string();
    const nlohmann::json& v = (*given)[key];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const TsserverSettings settings{text("path"), text("fallbackPath")};
  std::optional<std::string> real = FindTsserver(settings, workspaceDir, lspServerPath);
  base::Logger step = log.V(base::Verbosity::kStep);
  if (!real) {
    step.Info("no tsserver found to start without diagnostics");
    return nullptr;
  }
  if (!KnowsSuppressDiagnostics(*real)) {
    step.Info("tsserver has no flag against diagnostics; started as it is", "tsserver", *real);
    return nullptr;
  }
  base::Result<std::string> dir = process::MakeOwnedTempDir("ts");
  if (!dir.ok()) {
    step.Info("tsserver without diagnostics not written", "error", dir.err.Message());
    return nullptr;
  }
  std::unique_ptr<QuietTsserver> owned(new QuietTsserver(dir.value));
  base::Result<std::string> wrapper = WriteQuietTsserver(dir.value, *real);
  if (!wrapper.ok()) {
    step.Info("tsserver without diagnostics not written", "error", wrapper.err.Message());
    return nullptr;  // the folder goes with owned
  }
  nlohmann::json& ts = options["tsserver"];
  if (ts.is_null()) ts = nlohmann::json::object();
  ts["path"] = wrapper.value;
  step.Info("starting tsserver without diagnostics", "tsserver", *real);
  return owned;
}

QuietTsserver::~QuietTsserver() { Remove(); }

void QuietTsserver::Remove() {
  std::call_once(removed_, [this] {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  });
}

}  // namespace quillfern
