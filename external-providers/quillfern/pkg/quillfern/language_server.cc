#include "external-providers/quillfern/pkg/quillfern/language_server.h"

#include <filesystem>

#include "base/file.h"
#include "base/filepath.h"
#include "base/look_path.h"

namespace quillfern {
namespace {

namespace fp = base::filepath;

// The major number of a version text such as "7.1.2"; -1 when it has none.
int Major(std::string_view version) {
  int major = -1;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = (major < 0 ? 0 : major * 10) + (c - '0');
    if (major > 100000) return -1;
  }
  return major;
}

ServerKind KindOfPackage(const std::string& name, const std::string& version) {
  if (name == "typescript-language-server") return ServerKind::tsserver;
  if (name == "typescript" && Major(version) >= 7) return ServerKind::native;
  if (name.rfind("@typescript/typescript-", 0) == 0) return ServerKind::native;
  return ServerKind::other;
}

}  // namespace

std::string_view ServerKindName(ServerKind kind) {
  switch (kind) {
    case ServerKind::tsserver:
      return "typescript-language-server";
    case ServerKind::native:
      return "typescript-native";
    case ServerKind::other:
      break;
  }
  return "other";
}

ServerKind ServerKindOfProgram(const std::string& lspServerPath) {
  if (lspServerPath.empty()) return ServerKind::other;
  base::Result<std::string> program = base::LookPath(lspServerPath);
  if (!program.ok()) return ServerKind::other;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(program.value, ec);
  if (ec) return ServerKind::other;
  // npm links a package's programs from node_modules/.bin; the real file lies
  // in the package, below its package.json (some packages keep a nameless
  // package.json in a subfolder, to mark its files as modules).
  for (std::string dir = fp::Dir(real.string());; dir = fp::Dir(dir)) {
    base::Result<std::string> text = base::ReadFile(fp::Join(dir, "package.json"));
    if (text.ok()) {
      nlohmann::json pkg = nlohmann::json::parse(text.value, nullptr, /*allow_exceptions=*/false);
      if (pkg.is_object() && pkg.contains("name") && pkg["name"].is_string()) {
        const nlohmann::json& v = pkg.contains("version") ? pkg["version"] : nlohmann::json();
        return KindOfPackage(pkg["name"].get<std::string>(),
                             v.is_string() ? v.get<std::string>() : "");
      }
    }
    if (fp::Dir(dir) == dir) return ServerKind::other;
  }
}

base::Result<ServerKind> ServerKindOf(const std::optional<provider::AnyMap>& config,
                                      const std::string& lspServerPath) {
  if (config) {
    auto it = config->find("lspServerKind");
    if (it != config->end() && !it->second.is_null()) {
      const nlohmann::json& v = it->second;
      for (ServerKind k : {ServerKind::tsserver, ServerKind::native, ServerKind::other}) {
        if (v.is_string() && v.get<std::string>() == ServerKindName(k)) return k;
      }
      return base::Error::New(
          "lspServerKind " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          ": not one of \"typescript-language-server\", \"typescript-native\", \"other\"");
    }
  }
  return ServerKindOfProgram(lspServerPath);
}

std::optional<ServerKind> ServerKindOfInfo(
    const std::optional<protocol::PServerInfoMsg_initialize>& info) {
  if (!info) return std::nullopt;
  if (info->Name == "typescript-go") return ServerKind::native;
  return KindOfPackage(info->Name, info->Version);
}

void AddServerOptions(nlohmann::json& options, ServerKind kind) {
  if (!options.is_object()) return;
  switch (kind) {
    case ServerKind::tsserver: {
      // tsserver computes suggestion diagnostics for every open document
      // again each time it re-checks them after a didOpen, and this client
      // never reads them: on a large project a good share of its work during
      // Prepare.
      nlohmann::json& prefs = options["preferences"];
      if (prefs.is_null()) prefs = nlohmann::json::object();
      if (prefs.is_object() && !prefs.contains("disableSuggestions")) {
        prefs["disableSuggestions"] = true;
      }
      // Without it tsserver starts a helper that installs type packages from
      // the network for JavaScript files: work, and a download, during
      // analysis, and answers that depend on what the network held that day.
      if (!options.contains("disableAutomaticTypingAcquisition")) {
        options["disableAutomaticTypingAcquisition"] = true;
      }
      break;
    }
    case ServerKind::native: {
      // The native server sends a log message for every request it handles
      // (twice the traffic of the answers during Prepare); none is read
      // here. Its diagnostics are pulled, never pushed for open documents.
      if (!options.contains("logVerbosity")) options["logVerbosity"] = 0;
      // Like tsserver it fetches type packages from the network for a
      // JavaScript project's dependencies (into ~/.cache/typescript) unless
      // told not to.
      nlohmann::json& prefs = options["userPreferences"];
      if (prefs.is_null()) prefs = nlohmann::json::object();
      if (prefs.is_object() && !prefs.contains("disableAutomaticTypeAcquisition")) {
        prefs["disableAutomaticTypeAcquisition"] = true;
      }
      break;
    }
    case ServerKind::other:
      break;
  }
}

void CheckServerInfo(ServerKind expected,
                     const std::optional<protocol::PServerInfoMsg_initialize>& info,
                     const base::Logger& log) {
  const std::optional<ServerKind> said = ServerKindOfInfo(info);
  const std::string name = info ? info->Name : "";
  const std::string version = info ? info->Version : "";
  // typescript-language-server 5 says nothing of itself; silence agrees with
  // it and with a server that is not known anyway.
  const bool agree = said ? *said == expected : expected != ServerKind::native;
  if (agree) {
    log.V(base::Verbosity::kState)
        .Info("language server identified", "server", std::string(ServerKindName(expected)),
              "serverName", name, "serverVersion", version);
    return;
  }
  log.Warning("language server is not the one its program looked like", "expected",
              std::string(ServerKindName(expected)), "serverName", name, "serverVersion", version,
              "hint", "name the server's kind in lspServerKind");
}

}  // namespace quillfern
