/*
 * Turns a location and a list of workspace folders into one primary path and a list of further
 * ones. ReadProjectRoots only picks the inputs out of the configuration; MakeProjectRoots holds
 * the rules.
 */
#include "lsp/base_service_client/project.h"

#include <utility>

#include "base/uri.h"

namespace base_service_client {

ProjectRoots MakeProjectRoots(const std::string& location,
                              const std::vector<std::string>& folders) {
  ProjectRoots roots;
  roots.Primary = base::LocationToPath(location);
  for (const std::string& f : folders) {
    std::string path = base::LocationToPath(f);
    // With no location and folders /a, /b, /a, the first becomes Primary, /b is added, and the
    // second /a is dropped as equal to Primary.
    if (roots.Primary.empty()) {
      roots.Primary = std::move(path);
    } else if (path != roots.Primary) {
      roots.Additional.push_back(std::move(path));
    }
  }
  return roots;
}

ProjectRoots ReadProjectRoots(const provider::InitConfig& config) {
  std::vector<std::string> folders;
  if (config.ProviderSpecificConfig) {
    auto it = config.ProviderSpecificConfig->find("workspaceFolders");
    if (it != config.ProviderSpecificConfig->end() && it->second.is_array()) {
      for (const nlohmann::json& e : it->second) {
        if (e.is_string()) folders.push_back(e.get<std::string>());
      }
    }
  }
  return MakeProjectRoots(config.Location, folders);
}

}  // namespace base_service_client
