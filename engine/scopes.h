// Path scopes: limits on where a rule may report incidents.
//
// The engine writes a rule's path scope into the condition context (the
// PathScopeTemplateKey entry of Template), the provider reads it back, and
// FilterResponse drops incidents outside the scope afterwards. Scopes are
// immutable after construction and may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "engine/conditions.h"
#include "engine/types.h"

namespace re2 {
class RE2;
}

namespace engine {

class Scope {
 public:
  virtual ~Scope() = default;
  // Records the scope in the condition context.
  virtual base::Error AddToContext(ConditionContext* context) = 0;
  // True when the incident is to be removed.
  virtual bool FilterResponse(const IncidentContext& incident) = 0;
  virtual std::string Name() const = 0;
};

// A scope that removes incidents whose file path contains one of paths
// (cleaned lexically; each separator in them matches "/" or "\", everything
// else literally and case-sensitively). AddToContext creates the context's
// Template map when it has none.
std::shared_ptr<Scope> ExcludedPathsScope(const std::vector<std::string>& paths,
                                          const base::Logger& log);

// Keeps only incidents in one of paths, compared after
// normalizePathForComparison. With no paths it keeps everything.
class includedPathScope {
 public:
  includedPathScope(std::vector<std::string> paths, base::Logger log);
  bool FilterResponse(const IncidentContext& incident) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> normalized_;
  base::Logger log_;
};

// Backslashes turned into "/", then lower-cased. Nothing else.
std::string normalizePathForComparison(const std::string& path);

// The native path of a file URI (base::FileURIToPath), with the leading "/"
// before a drive letter dropped (file:///C:/a -> C:/a) so that it compares with
// the Windows-style paths rules are written in. Fails where FileURIToPath does.
base::Result<std::string> fileURIPath(const std::string& uri);

// A regular expression matching path literally, except that each separator
// ("/" or "\") matches either of them.
std::string convertWindowsPathForRegex(const std::string& path);

}  // namespace engine
