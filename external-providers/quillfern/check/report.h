// What a check found, and the three ways of writing it: text for people
// (linter style, with the source line and the use marked), one JSON document
// for scripts, and a SARIF 2.1.0 log for code-scanning dashboards. In watch
// mode the changes between two results are written in the text or JSON form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "external-providers/quillfern/check/conditions.h"
#include "provider/provider.h"

namespace quillfern::check {

struct Incident {
  std::string conditionId;
  std::string uri;   // the file URI as the provider reported it
  std::string path;  // relative to the project root ("/"-separated); absolute when outside
  int64_t line = 0;  // 1-based
  int64_t startCharacter = 0;  // 0-based, as reported
  int64_t endCharacter = 0;    // 0-based, exclusive
  std::string text;            // the matched text, from the file on disk
  std::string sourceLine;      // the whole line, without its line break

  // Identity of an incident across two results (watch mode).
  std::string Key() const;
};

// Order of output: path, line, character, condition id.
bool operator<(const Incident& a, const Incident& b);

struct CheckResult {
  std::string projectRoot;  // absolute, cleaned
  std::vector<Condition> conditions;
  std::vector<Incident> incidents;  // sorted
  int64_t filesAnalysed = -1;       // -1 when unknown
  double seconds = 0;
  // For the SARIF log's invocation and automation details.
  std::vector<std::string> arguments;  // the command line, program name first
  std::string automationID;            // e.g. "quillfern-check/rules/"; empty: none

  // The condition with this id, or null.
  const Condition* Find(const std::string& conditionId) const;
  // Whether any incident is at least this severe.
  bool AnyAtLeast(Severity level) const;
};

// Reads source lines from disk once per file. Not thread-safe.
class SourceLines {
 public:
  // The line (1-based) of the file at path without its line break; empty when
  // the file or line can't be read.
  const std::string& Line(const std::string& path, int64_t line);
  // Forget a file (it changed on disk).
  void Forget(const std::string& path) { files_.erase(path); }

 private:
  std::map<std::string, std::vector<std::string>> files_;
};

// The incidents of one evaluation of condition conditionId.
std::vector<Incident> MakeIncidents(const std::string& projectRoot, const std::string& conditionId,
                                    const provider::ProviderEvaluateResponse& response,
                                    SourceLines& lines);

// Incidents in a and not in b, by Key.
std::vector<Incident> Missing(const std::vector<Incident>& a, const std::vector<Incident>& b);

struct TextStyle {
  bool colour = false;
};

void WriteText(std::FILE* out, const CheckResult& result, TextStyle style);
// The JSON document; compact (one line) or indented.
std::string JSONDocument(const CheckResult& result, bool compact);
// The SARIF 2.1.0 log as indented JSON text.
std::string SARIFDocument(const CheckResult& result);

// Watch mode: what changed after an edit, "+" for added and "-" for removed
// incidents, with the source lines; then a one-line summary.
void WriteTextChanges(std::FILE* out, const std::vector<Incident>& added,
                      const std::vector<Incident>& removed, const CheckResult& now,
                      TextStyle style);
// Watch mode, JSON: one compact document on one line with "added", "removed"
// and the new totals.
std::string JSONChanges(const std::vector<Incident>& added, const std::vector<Incident>& removed,
                        const CheckResult& now);

}  // namespace quillfern::check
