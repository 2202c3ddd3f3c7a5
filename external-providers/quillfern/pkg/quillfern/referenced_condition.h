// The "referenced" condition document: the symbol pattern to look for, the files
// the evaluation is limited to, and the engine's context (of which only the
// path scope is used).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"

namespace quillfern {

struct referencedCondition {
  struct ReferencedSymbol {
    std::string Pattern;  // "pattern"
  };
  ReferencedSymbol Referenced;         // "referenced"
  std::vector<std::string> Filepaths;  // "filepaths"
  provider::ProviderContext Context;   // inline: "tags", "template", "ruleID", ...

  // The record's keys are YAML keys only; described by JSON keys it has none.
  static nlohmann::json JSONSchema() { return nlohmann::json{{"type", "object"}}; }

  // The included and excluded paths of the rule's path scope.
  std::pair<std::vector<std::string>, std::vector<std::string>> GetScopedFilepaths() const;
};

// The record's YAML/JSON form: "referenced" (with "pattern"), "filepaths", and
// the provider context read by its own reader from the same mapping.
void from_json(const nlohmann::json& j, referencedCondition& v);

// Reads a condition document. Keys the record does not name are ignored; a
// document that is not YAML (or too deeply nested, or whose aliases expand
// beyond the codec's bounds), or whose known keys hold values of the wrong
// shape, fails with a message naming the key.
base::Result<referencedCondition> ReadReferencedCondition(std::string_view document);

}  // namespace quillfern
