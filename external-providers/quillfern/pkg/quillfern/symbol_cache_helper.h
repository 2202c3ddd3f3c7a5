// nodejsSymbolSearchHelper: the JavaScript/TypeScript hooks of the generic
// language-server client.
//
// It decides which project files are indexed (source files only, without build
// output, tool folders, dependency trees or minified bundles), how a rule
// pattern's symbol part is found in a line (a whole identifier, or a regular
// expression), and how a cached symbol matches a pattern: a pattern qualified
// by a package ("@scope/name#fn") only matches a symbol whose definition lies
// in that package's files. Language identifiers and plain name matching are
// handed to a fallback helper (the generic client's default).
//
// Threads: the helper keeps no mutable state, and what it compiles is
// immutable; every operation may run on any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "lsp/base_service_client/project.h"
#include "lsp/base_service_client/symbol_search_helper.h"
#include "provider/provider.h"

namespace quillfern {

class nodejsSymbolSearchHelper : public base_service_client::SymbolSearchHelper {
 public:
  // roots are the client's settled project folders; fallback answers
  // language identifiers and single-name matches.
  nodejsSymbolSearchHelper(base::Logger log, base_service_client::ProjectRoots roots,
                           std::shared_ptr<base_service_client::SymbolSearchHelper> fallback);

  // The candidate files (CandidateFiles) of the project root, as file URIs;
  // the conditions play no part. Fails when the project root can't be read;
  // a further workspace folder that can't be read is logged ("skipping
  // unreadable workspace folder", with its "path") and left out, as is any
  // unreadable directory below a folder. A project without a root (no
  // location, no folders) has nothing to read: no files, logged. When ctx
  // ends before the walk does, ctx's error.
  base::Result<std::vector<std::string>> GetDocumentUris(
      const base::Context& ctx, const std::vector<provider::ConditionsByCap>& conditions) override;
  std::string GetLanguageID(const std::string& uri) override;
  // The candidate rule of GetDocumentUris for one changed file: a candidate
  // file of the primary path is a candidate; any other file in a workspace
  // folder is not; anything else is outside the project.
  base_service_client::ChangedFileKind ClassifyChangedFile(const std::string& uri) override;
  std::shared_ptr<const base_service_client::LineMatcher> CompileLineMatcher(
      const std::vector<provider::ConditionsByCap>& conditions) override;
  // Package-qualified patterns first, then the others; names are matched by
  // the fallback's own filter, compiled once per pattern here.
  std::shared_ptr<const base_service_client::SymbolFilter> CompileSymbolFilter(
      const std::vector<std::string>& patterns) override;
  bool MatchSymbolByConditions(const base_service_client::WorkspaceSymbolDefinitionsPair& pair,
                               const std::vector<provider::ConditionsByCap>& conditions) override;
  // The code of a JavaScript/TypeScript file, told by its extension (see
  // js_lexer.h): a name inside a comment or a plain string is never a use, so
  // it costs the language server no definition request. Other files: nothing
  // is known, every byte counts.
  std::optional<base_service_client::ByteRanges> CodeRanges(const std::string& uri,
                                                            std::string_view content) override;

 private:
  const base::Logger log_;
  const base_service_client::ProjectRoots roots_;
  const std::shared_ptr<base_service_client::SymbolSearchHelper> fallback_;
};

// The Node.js rules for a project, with the generic client's default helper
// as fallback.
std::shared_ptr<nodejsSymbolSearchHelper> NewNodejsSymbolCacheHelper(
    const base::Logger& log, base_service_client::ProjectRoots roots);
// The same for the project of an Init configuration (ReadProjectRoots).
std::shared_ptr<nodejsSymbolSearchHelper> NewNodejsSymbolCacheHelper(
    const base::Logger& log, const provider::InitConfig& config);

// Whether a definition URI lies in the package named by packageText
// ("@scope/name"): the text occurs in the URI as the server reported it or in
// its percent-decoded form (servers write "@" as "%40"), and is followed by a
// "/" or ends the URI, so "@scope/name" is not found in "@scope/name-extra".
// One package has two homes: TypeScript's standard library, "typescript/lib",
// is also the lib folder of TypeScript 7's platform package
// ("@typescript/typescript-linux-x64/lib"), where the native language server
// finds its lib.*.d.ts; every other package text is found only as written.
bool uriInPackage(const std::string& uri, const std::string& packageText);

}  // namespace quillfern
