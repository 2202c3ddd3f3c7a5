// Dependency records of a project and their canonical order.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwick {

// One dependency. Keys (each omitted when empty): "name", "version",
// "classifier", "type", "indirect", "resolvedIdentifier", "extras", "labels",
// "prefix".
struct Dep {
  std::string Name;
  std::string Version;
  std::string Classifier;
  std::string Type;
  bool Indirect = false;
  std::string ResolvedIdentifier;
  std::map<std::string, nlohmann::json> Extras;
  std::vector<std::string> Labels;
  std::string FileURIPrefix;
};

// One node of a dependency tree. Keys: "dep", "addedDep" (omitted when empty).
struct DepDAGItem {
  tarnwick::Dep Dep;
  std::vector<DepDAGItem> AddedDeps;
};

}  // namespace tarnwick
