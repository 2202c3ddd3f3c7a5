// The language-server client's part of an Init request's provider-specific
// configuration map.
//
// The map is written out as YAML and read back into the record, so keys the
// record does not name are ignored and an absent map reads as an empty record.
// Plain value type; copy freely.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"

namespace base_service_client {

struct LSPServiceClientConfig {
  std::string LspServerName;                   // "lspServerName"
  std::string LspServerPath;                   // "lspServerPath"
  std::vector<std::string> LspServerArgs;      // "lspServerArgs"
  std::string LspServerInitializationOptions;  // "lspServerInitializationOptions"
  std::vector<std::string> WorkspaceFolders;   // "workspaceFolders"
  std::vector<std::string> DependencyFolders;  // "dependencyFolders"
  std::string DependencyProviderPath;          // "dependencyProviderPath"
  std::string DependencyProviderModuleDir;     // "dependencyProviderModuleDir"
};

// Reads the record from a provider-specific map (absent map: empty record).
// Fails when a named key holds a value of the wrong shape (a mapping where text
// is expected, a scalar where a list is expected, ...).
base::Result<LSPServiceClientConfig> ReadLSPServiceClientConfig(
    const std::optional<provider::AnyMap>& providerSpecificConfig);

// The same round trip over a YAML text (the form the map is written out in).
base::Result<LSPServiceClientConfig> ParseLSPServiceClientConfigYAML(const std::string& yaml);

// The map written as YAML text, the way the configuration round trip sees it.
std::string ProviderConfigToYAML(const provider::AnyMap& map);

}  // namespace base_service_client
