/*
 * Reads a YAML condition document into a referencedCondition, with from_json mapping the parsed
 * keys to fields, and hands path scope questions to the provider context held in the record.
 */
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"

#include "lsp/base_service_client/default_symbol_search_helper.h"

namespace quillfern {

std::pair<std::vector<std::string>, std::vector<std::string>>
referencedCondition::GetScopedFilepaths() const {
  return Context.GetScopedFilepaths();
}

void from_json(const nlohmann::json& j, referencedCondition& v) {
  // The generic client's record reads the pattern and the context; this one
  // adds "filepaths".
  base_service_client::ReferencedCondition common;
  base_service_client::from_json(j, common);
  // common is a local not read after these moves, so its contents are handed over, not copied.
  v.Referenced.Pattern = std::move(common.Referenced.Pattern);
  v.Context = std::move(common.Context);
  provider::ReadField(j, "filepaths", v.Filepaths);
}

base::Result<referencedCondition> ReadReferencedCondition(std::string_view document) {
  return provider::UnmarshalYAML<referencedCondition>(document);
}

}  // namespace quillfern
