// The conditions one check evaluates: from --pattern words and from a rules
// file, each with the id it is reported under and the condition document the
// engine would send for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillfern::check {

struct Condition {
  std::string id;        // reported with every incident; unique within a run
  std::string pattern;   // the "referenced" pattern, for people
  std::string document;  // the YAML condition document sent to Prepare and Evaluate
};

// The condition of a bare --pattern word: its id is the pattern itself.
Condition PatternCondition(const std::string& pattern);

// Reads a rules file: a YAML list whose entries are mappings of "id" plus the
// condition document ("referenced" with its "pattern", and optionally
// "filepaths", "template", "tags", "ruleID", "depLabelSelector"). Every error
// names the file, and where it applies the entry (1-based, with its id when
// known) and the field, e.g.
//   rules.yaml: entry 2 (id "old-api"): field "referenced.pattern": missing
base::Result<std::vector<Condition>> ParseRules(const std::string& fileName,
                                                const std::string& text);
base::Result<std::vector<Condition>> ReadRulesFile(const std::string& path);

// --pattern conditions first (a repeated pattern once), then the rules file's;
// fails when two conditions share an id.
base::Result<std::vector<Condition>> CollectConditions(const std::vector<std::string>& patterns,
                                                       const std::string& rulesFile);

}  // namespace quillfern::check
