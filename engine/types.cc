#include "engine/types.h"

#include "codec/yaml_json.h"

namespace engine {

void to_json(nlohmann::json& j, const ChainTemplate& v) {
  j = nlohmann::json::object();
  if (!v.Filepaths.empty()) j["filepaths"] = v.Filepaths;
  if (!v.Extras.empty()) j["extras"] = nlohmann::json(v.Extras);
  if (!v.ExcludedPaths.empty()) j["excludedPaths"] = v.ExcludedPaths;
}

void from_json(const nlohmann::json& j, ChainTemplate& v) {
  namespace codec = codec;
  if (!j.is_object()) {
    throw codec::DecodeError("", "expected object, got " + std::string(codec::KindName(j)));
  }
  codec::ReadField(j, "filepaths", v.Filepaths);
  codec::ReadField(j, "extras", v.Extras);
  codec::ReadField(j, "excludedPaths", v.ExcludedPaths);
}

}  // namespace engine
