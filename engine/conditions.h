// The engine-side condition context: what travels with a condition to the
// provider, including the rule's path scope under PathScopeTemplateKey, and
// the YAML flow forms used when template values are handed on as variables.
// Plain values; no shared state.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/types.h"

namespace engine {

// Keys: "tags", "template", "ruleID". The maps are optional so that a copy
// can tell an absent map from an empty one.
struct ConditionContext {
  std::optional<std::map<std::string, nlohmann::json>> Tags;
  std::optional<std::map<std::string, ChainTemplate>> Template;
  std::string RuleID;

  // A new context with new maps holding the same entries; an absent map stays
  // absent. The rule ID is not carried over.
  ConditionContext Copy() const;
};

// "[]" for an empty list, else "[" + the quoted entries joined by ", " + "]".
std::string sliceToYAMLFlowString(const std::vector<std::string>& list);

// The text as a YAML flow scalar: "''" when empty, single-quoted (inner quotes
// doubled) when it holds a character YAML would read as syntax, else as is.
std::string quoteYAMLFlowScalar(const std::string& text);

}  // namespace engine
