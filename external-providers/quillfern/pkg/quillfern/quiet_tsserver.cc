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

std::optional<std::string> Valid(const std::string& tsserver) {
  if (IsRegularFile(tsserver) && IsRegularFile(PackageJSONOf(tsserver))) return tsserver;
  return std::nullopt;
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

std::optional<std::string> FindTsserver(const std::string& workspaceDir,
                                        const std::string& lspServerPath) {
  if (!workspaceDir.empty()) {
    if (std::optional<std::string> t = WorkspaceTsserver(workspaceDir)) return t;
  }
  if (lspServerPath.empty()) return std::nullopt;
  return BundledTsserver(lspServerPath);
}

base::Result<std::string> WriteQuietTsserver(const std::string& dir,
                                             const std::string& realTsserver) {
  base::Result<std::string> pkg = base::ReadFile(PackageJSONOf(realTsserver));
  if (!pkg.ok()) return pkg.err;
  const std::string lib = fp::Join(dir, "lib");
  if (::mkdir(lib.c_str(), 0700) != 0) {
    return base::Error::New("mkdir " + lib + ": " + base::ErrnoText(errno));
  }
  if (base::Error err = WriteNewFile(fp::Join(dir, "package.json"), pkg.value)) return err;
  // The path is written as a JSON string, which is a valid JavaScript string
  // literal whatever the path holds.
  std::string literal;
  try {
    literal = nlohmann::json(realTsserver).dump();
  } catch (const nlohmann::json::exception&) {
    return base::Error::New("tsserver path \"" + realTsserver + "\" is not valid UTF-8");
  }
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

}  // namespace quillfern
