/*
 * Turns template values into YAML flow text and narrows incident lists by path. ToMap sends both
 * path lists through sliceToYAMLFlowString, which quotes entry by entry.
 * FilterIncidentsByFilePaths builds scopes from the same lists and applies them to a copy of its
 * input.
 */
#include "engine/conditions.h"

#include "base/logger.h"
#include "engine/scopes.h"

namespace engine {

ConditionContext ConditionContext::Copy() const {
  ConditionContext out;
  out.Tags = Tags;
  out.Template = Template;
  return out;
}

std::string quoteYAMLFlowScalar(const std::string& text) {
  if (text.empty()) return "''";
  // The backslash is not listed: it is literal in plain and in single-quoted YAML, so it needs
  // neither quotes nor doubling.
  static constexpr std::string_view kSpecial = "\t\n !\"#%&'*,:>@[]`{|}";
  if (text.find_first_of(kSpecial) == std::string::npos) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string sliceToYAMLFlowString(const std::vector<std::string>& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoteYAMLFlowScalar(list[i]);
  }
  out += "]";
  return out;
}

std::map<std::string, nlohmann::json> ChainTemplate::ToMap() const {
  return {
      {"filepaths", sliceToYAMLFlowString(Filepaths)},
      {"excludedPaths", sliceToYAMLFlowString(ExcludedPaths)},
      {"extras", Extras.empty() ? nlohmann::json() : nlohmann::json(Extras)},
  };
}

std::vector<IncidentContext> ChainTemplate::FilterIncidentsByFilePaths(
    const std::vector<IncidentContext>& incidents) const {
  std::vector<IncidentContext> out = incidents;
  if (!Filepaths.empty()) {
    // FilterResponse returns true for an incident to remove, so it serves directly as the erase
    // condition, and the survivors keep their order.
    includedPathScope included(Filepaths, base::Logger());
    std::erase_if(out, [&](const IncidentContext& i) { return included.FilterResponse(i); });
  }
  if (!ExcludedPaths.empty()) {
    auto excluded = ExcludedPathsScope(ExcludedPaths, base::Logger());
    std::erase_if(out, [&](const IncidentContext& i) { return excluded->FilterResponse(i); });
  }
  return out;
}

}  // namespace engine
