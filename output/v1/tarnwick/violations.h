// Dependency records of a project and their canonical order.
//
// Records are plain values. Writing one as YAML (MarshalYAML) first puts its
// lists into canonical order in place: labels sorted byte-wise, added
// dependencies sorted depth first by cmpLess (stably), and keys written in
// field order. to_json/from_json give the JSON form under the same keys (the
// dependency-listing program's output is read through them); to_json writes
// the lists in canonical order without changing the record.
#pragma once

#include <yaml-cpp/yaml.h>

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

  const std::vector<std::string>& GetLabels() const { return Labels; }

  // Whether this dependency sorts before other: by Name, Version, Type, then
  // direct before indirect, ResolvedIdentifier, the labels joined with ",",
  // and FileURIPrefix. Classifier and Extras take no part.
  bool cmpLess(const Dep& other) const;

  // Sorts Labels byte-wise, in place.
  void sortFields();

  // Sorts the record's lists in place and returns the node to write in its
  // place: a mapping with the non-empty fields in field order ({} when all
  // are empty). Strings that would read back as another kind are tagged !!str.
  YAML::Node MarshalYAML();

  bool operator==(const Dep&) const = default;
};

// One node of a dependency tree. Keys: "dep", "addedDep" (omitted when empty).
struct DepDAGItem {
  tarnwick::Dep Dep;
  std::vector<DepDAGItem> AddedDeps;

  // Sorts every added item (depth first), then AddedDeps by cmpLess of their
  // Deps, keeping equal items in their order. Labels are left to
  // Dep::sortFields, which MarshalYAML applies at every level.
  void sortFields();

  // Sorts in place (labels included, at every level) and returns the node.
  YAML::Node MarshalYAML();

  bool operator==(const DepDAGItem&) const = default;
};

// The YAML document text of a record, in canonical order (sorts in place).
std::string ToYAMLText(Dep& dep);
std::string ToYAMLText(DepDAGItem& item);

// The JSON hooks. from_json reads null as the empty record, ignores unknown
// keys and throws base::DecodeError naming the key on a value of the wrong
// kind (a number where a string belongs is not converted).
void to_json(nlohmann::json& j, const Dep& d);
void from_json(const nlohmann::json& j, Dep& d);
void to_json(nlohmann::json& j, const DepDAGItem& d);
void from_json(const nlohmann::json& j, DepDAGItem& d);

}  // namespace tarnwick
