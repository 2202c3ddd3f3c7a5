#include "lsp/base_service_client/config.h"

#include <yaml-cpp/yaml.h>

#include "codec/yaml_json.h"

namespace base_service_client {
namespace {

base::Error ReadText(const YAML::Node& root, const char* key, std::string* out) {
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) {
    return base::Error::New(std::string("cannot unmarshal ") +
                            (n.IsSequence() ? "a sequence" : "a mapping") + " into text key \"" +
                            key + "\"");
  }
  *out = n.Scalar();
  return {};
}

base::Error ReadList(const YAML::Node& root, const char* key, std::vector<std::string>* out) {
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) {
    return base::Error::New(std::string("cannot unmarshal ") +
                            (n.IsScalar() ? "a scalar" : "a mapping") + " into list key \"" + key +
                            "\"");
  }
  out->clear();
  for (const auto& e : n) {
    if (e.IsNull()) {
      out->emplace_back();
    } else if (e.IsScalar()) {
      out->push_back(e.Scalar());
    } else {
      return base::Error::New(std::string("cannot unmarshal a non-scalar element of \"") + key +
                              "\" into text");
    }
  }
  return {};
}

constexpr int64_t kMaxMillis = 24LL * 60 * 60 * 1000;

base::Error ReadMillis(const YAML::Node& root, const char* key, std::optional<int64_t>* out) {
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return {};
  auto bad = [&](const std::string& what) {
    return base::Error::New("cannot unmarshal " + what + " into time key \"" + key +
                            "\" (whole milliseconds from 0 to " + std::to_string(kMaxMillis) + ")");
  };
  if (!n.IsScalar()) return bad(n.IsSequence() ? "a sequence" : "a mapping");
  const std::string& text = n.Scalar();
  // Numbers arrive as written by the map's JSON ("5000", or "5000.0" from a
  // protobuf Struct, whose numbers are doubles).
  std::string digits = text;
  size_t dot = digits.find('.');
  if (dot != std::string::npos && digits.find_first_not_of('0', dot + 1) == std::string::npos) {
    digits.resize(dot);
  }
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return bad("\"" + text + "\"");
  }
  int64_t v = std::stoll(digits);
  if (v > kMaxMillis) return bad("\"" + text + "\"");
  *out = v;
  return {};
}

}  // namespace

std::string ProviderConfigToYAML(const provider::AnyMap& map) {
  YAML::Node root(YAML::NodeType::Map);
  for (const auto& [k, v] : map)
    root[k] = codec::JsonToYaml(v);  // strings that read as other types stay strings
  YAML::Emitter out;
  out << root;
  return out.c_str();
}

base::Result<LSPServiceClientConfig> ParseLSPServiceClientConfigYAML(const std::string& yaml) {
  LSPServiceClientConfig cfg;
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap())
    return base::Error::New("cannot unmarshal a non-mapping into the configuration");
  base::Error err;
  if ((err = ReadText(root, "lspServerName", &cfg.LspServerName))) return err;
  if ((err = ReadText(root, "lspServerPath", &cfg.LspServerPath))) return err;
  if ((err = ReadList(root, "lspServerArgs", &cfg.LspServerArgs))) return err;
  if ((err = ReadText(root, "lspServerInitializationOptions", &cfg.LspServerInitializationOptions)))
    return err;
  if ((err = ReadList(root, "workspaceFolders", &cfg.WorkspaceFolders))) return err;
  if ((err = ReadList(root, "dependencyFolders", &cfg.DependencyFolders))) return err;
  if ((err = ReadText(root, "dependencyProviderPath", &cfg.DependencyProviderPath))) return err;
  if ((err = ReadText(root, "dependencyProviderModuleDir", &cfg.DependencyProviderModuleDir)))
    return err;
  if ((err = ReadMillis(root, "lspServerStartupDelay", &cfg.LspServerStartupDelay))) return err;
  if ((err = ReadMillis(root, "lspServerInitializeTimeout", &cfg.LspServerInitializeTimeout)))
    return err;
  if ((err = ReadMillis(root, "lspServerRequestTimeout", &cfg.LspServerRequestTimeout))) return err;
  std::vector<std::string> includedPaths;  // read by the file searcher; only checked here
  if ((err = ReadList(root, "includedPaths", &includedPaths))) return err;
  return cfg;
}

base::Result<LSPServiceClientConfig> ReadLSPServiceClientConfig(
    const std::optional<provider::AnyMap>& providerSpecificConfig) {
  if (!providerSpecificConfig) return LSPServiceClientConfig{};
  std::string yaml;
  try {
    yaml = ProviderConfigToYAML(*providerSpecificConfig);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return ParseLSPServiceClientConfigYAML(yaml);
}

}  // namespace base_service_client
