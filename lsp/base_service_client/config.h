// The language-server client's part of an Init request's provider-specific
// configuration map.
//
// The record is read from the map's JSON values once, at Init: keys the record
// does not name are ignored and an absent map reads as an empty record.
// Plain value type; copy freely.
#pragma once

#include <cstdint>
#include <optional>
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
  // Time settings in milliseconds (whole numbers, 0 to 86400000); absent keys
  // leave the construction defaults (LSPServiceClientOptions).
  std::optional<int64_t> LspServerStartupDelay;       // "lspServerStartupDelay"
  std::optional<int64_t> LspServerInitializeTimeout;  // "lspServerInitializeTimeout"
  std::optional<int64_t> LspServerRequestTimeout;     // "lspServerRequestTimeout"
};

// Reads the record from a provider-specific map (absent map: empty record).
// Fails, naming the key, when a named key holds a value of the wrong shape (a
// mapping where text is expected, a scalar where a list is expected, a time
// that is not a whole number of milliseconds in range, ...). "includedPaths",
// which the file searcher reads from the map itself, is checked here too: a
// list of text.
base::Result<LSPServiceClientConfig> ReadLSPServiceClientConfig(
    const std::optional<provider::AnyMap>& providerSpecificConfig);

}  // namespace base_service_client
