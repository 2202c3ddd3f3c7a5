/*
 * Converts ChainTemplate to and from JSON through one shared field table, so that reading and
 * writing cannot drift apart in their keys.
 */
#include "engine/types.h"

#include <tuple>

#include "codec/yaml_json.h"

namespace engine {
namespace {

// Each entry ties a key to a member; a new ChainTemplate field needs one here.
constexpr auto kChainTemplateFields =
    std::make_tuple(base::record::Opt("filepaths", &ChainTemplate::Filepaths),
                    base::record::Opt("extras", &ChainTemplate::Extras),
                    base::record::Opt("excludedPaths", &ChainTemplate::ExcludedPaths));

}  // namespace

void to_json(nlohmann::json& j, const ChainTemplate& v) {
  codec::WriteRecord(j, v, kChainTemplateFields);
}

void from_json(const nlohmann::json& j, ChainTemplate& v) {
  codec::ReadRecord(j, v, kChainTemplateFields);
}

}  // namespace engine
