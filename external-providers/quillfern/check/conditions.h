// The conditions one check evaluates: from --pattern words and from a rules
// file, each with the id it is reported under and the condition document the
// engine would send for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillfern::check {

// How serious an incident of a condition is; the three levels of SARIF.
enum class Severity { kNote, kWarning, kError };

// "note", "warning" or "error".
const char* SeverityName(Severity s);
// The level named by text, if any.
std::optional<Severity> ParseSeverity(const std::string& text);

struct Condition {
  std::string id;        // reported with every incident; unique within a run
  std::string pattern;   // the "referenced" pattern, for people
  std::string document;  // the YAML condition document sent to Prepare and Evaluate

  // What reports say about the condition; never sent to the provider.
  std::string message;               // one line shown with every incident; may be empty
  std::optional<Severity> severity;  // unset: reported as a warning
  std::string description;           // a longer explanation; may be empty
  std::string helpText;              // how to fix it; may be empty
  std::string helpURI;               // where to read more; absolute URI or empty

  // The severity incidents of this condition are reported at.
  Severity Level() const { return severity.value_or(Severity::kWarning); }
};

// The condition of a bare --pattern word: its id is the pattern itself.
Condition PatternCondition(const std::string& pattern);

// Reads a rules file: a YAML list whose entries are mappings of "id" plus the
// condition document ("referenced" with its "pattern", and optionally
// "filepaths", "template", "tags", "ruleID", "depLabelSelector"), plus the
// report fields "message", "severity", "description" and "help" (a text, or a
// mapping of "text" and/or "uri"), which stay out of the document. Every error
// names the file, and where it applies the entry (1-based, with its id when
// known) and the field, e.g.
//   rules.yaml: entry 2 (id "old-api"): field "referenced.pattern": missing
base::Result<std::vector<Condition>> ParseRules(const std::string& fileName,
                                                const std::string& text);
base::Result<std::vector<Condition>> ReadRulesFile(const std::string& path);

// Whether the provider can use a pattern: fails when its symbol part is
// missing ("pkg/x#") or is a regular expression that does not compile. The
// message says why, without naming where the pattern came from.
base::Error CheckPattern(const std::string& pattern);

// The warning for a pattern whose package part the provider ignores (it needs
// text on both sides of a "/", as in "@scope/name#fn"): "money#formatPrice"
// reports every formatPrice. Empty for any other pattern.
std::string IgnoredQualifierWarning(const std::string& pattern);

// --pattern conditions first (a repeated pattern once), then the rules file's;
// fails when two conditions share an id or a pattern fails CheckPattern.
base::Result<std::vector<Condition>> CollectConditions(const std::vector<std::string>& patterns,
                                                       const std::string& rulesFile);

}  // namespace quillfern::check
