// The language-neutral symbol-search hooks, the base's reading of a
// "referenced" condition and the symbol-query expression rule.
//
// defaultSymbolSearchHelper holds only its logger and a copy of the InitConfig;
// it compiles what it is asked to compile and keeps nothing. Safe from any
// thread.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "lsp/base_service_client/project.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "provider/provider.h"

namespace base_service_client {

// What the base reads of a "referenced" condition document (YAML): the
// pattern under referenced.pattern and the rule's path scope from the inline
// provider context's template.
struct ReferencedCondition {
  struct {
    std::string Pattern;              // "pattern"
  } Referenced;                       // "referenced"
  provider::ProviderContext Context;  // inline: "tags", "template", "ruleID", ...

  // Included and excluded paths of the path-scope template entry.
  std::pair<std::vector<std::string>, std::vector<std::string>> GetScopedFilepaths() const;
};

// The record's YAML/JSON form: "referenced" with "pattern", and the provider
// context read by its own reader from the same mapping. Throws
// provider::DecodeError naming the key on a value of the wrong kind.
void from_json(const nlohmann::json& j, ReferencedCondition& v);

// Reads a condition document through the bounded YAML codec (deep nesting and
// alias amplification are refused); unknown keys are ignored.
base::Result<ReferencedCondition> ParseReferencedCondition(const std::string& yaml);

// "query cannot be empty" for ""; a query holding any of $()*+.?[]\^{}| is a
// case-insensitive unanchored expression "(?i:query)", any other a whole-name
// case-insensitive match "(?i:^query$)". RE2's compile error is returned as is.
base::Result<std::shared_ptr<const RE2>> compileSymbolQueryRegex(const std::string& query);

class defaultSymbolSearchHelper : public SymbolSearchHelper {
 public:
  // The project's folders are read from config once, here.
  defaultSymbolSearchHelper(base::Logger log, const provider::InitConfig& config)
      : log(std::move(log)), roots(ReadProjectRoots(config)) {}

  // The files of the project folders outside their build and dependency
  // directories, limited by the conditions' path scopes. A folder that can't
  // be read is logged and left out; fails only when ctx ends first.
  base::Result<std::vector<std::string>> GetDocumentUris(
      const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) override;
  std::string GetLanguageID(const std::string& uri) override;
  // Each "referenced" pattern as a case-sensitive expression, as written. A
  // document that can't be read or a pattern that doesn't compile is logged
  // here, once, and left out.
  std::shared_ptr<const LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>& conditions) override;
  // A symbol matches when its name matches one of the patterns
  // (compileSymbolQueryRegex). A pattern that doesn't compile matches nothing
  // and is logged each time it is tried.
  std::shared_ptr<const SymbolFilter> CompileSymbolFilter(
      const std::vector<std::string>& patterns) override;
  bool MatchSymbolByConditions(const WorkspaceSymbolDefinitionsPair& pair,
                               const std::vector<provider::ConditionsByCap>& conditions) override;
  // Inside the primary path or a workspace folder: a candidate, except below
  // the primary path's build and dependency directories (the ones Prepare
  // excludes); anywhere else: outside the project. The rule scope of the
  // conditions plays no part.
  ChangedFileKind ClassifyChangedFile(const std::string& uri) override;

  const base::Logger log;
  const ProjectRoots roots;
};

std::shared_ptr<defaultSymbolSearchHelper> NewDefaultSymbolCacheHelper(
    const base::Logger& log, const provider::InitConfig& config);

}  // namespace base_service_client
