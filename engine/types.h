// Engine-side records shared with the provider layer: the chain template that
// carries an earlier condition's values (and a rule's path scope), the integer
// code location used by the resolvers, and the code-snippet interface.
// The provider records build on these (the provider module sits above this
// one); nothing here knows the provider.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine {

struct IncidentContext;

// The key of the chain template that carries a rule's path scope, shared with
// the engine.
inline constexpr std::string_view PathScopeTemplateKey = "tarnwick.io/path-scope";

// Keys: "filepaths", "extras", "excludedPaths" (each omitted when empty).
struct ChainTemplate {
  std::vector<std::string> Filepaths;
  std::map<std::string, nlohmann::json> Extras;
  std::vector<std::string> ExcludedPaths;

  // The template as variables for later conditions: "filepaths" and
  // "excludedPaths" as YAML flow sequences ("[a, 'b c']"), "extras" as the map
  // (null when empty). Defined in the engine library (conditions.cc).
  std::map<std::string, nlohmann::json> ToMap() const;

  // The incidents that lie in one of Filepaths (when any; compared ignoring
  // case and separator style) and in none of ExcludedPaths, in input order.
  // Defined in the engine library (conditions.cc).
  std::vector<IncidentContext> FilterIncidentsByFilePaths(
      const std::vector<IncidentContext>& incidents) const;
};

// The YAML/JSON form of ChainTemplate (keys above). from_json takes text
// leniently from any scalar and throws codec::DecodeError naming the
// key on a value of the wrong kind.
void to_json(nlohmann::json& j, const ChainTemplate& v);
void from_json(const nlohmann::json& j, ChainTemplate& v);

// Keys: "line", "character".
struct Position {
  int64_t Line = 0;
  int64_t Character = 0;
};

// Keys: "startPosition", "endPosition".
struct Location {
  Position StartPosition;
  Position EndPosition;
};

// Keys: "url", "title" (omitted when empty).
struct Link {
  std::string URL;
  std::string Title;
};

// One finding as the engine sees it. Keys: "fileURI", "effort", "lineNumber"
// (omitted when empty), "variables", "externalLink", "location" (omitted when
// empty); IsDependencyIncident is not serialised.
struct IncidentContext {
  std::string FileURI;
  std::optional<int64_t> Effort;
  std::optional<int64_t> LineNumber;
  std::map<std::string, nlohmann::json> Variables;
  std::vector<Link> Links;
  std::optional<Location> CodeLocation;
  bool IsDependencyIncident = false;
};

// Implemented by providers that can show the code around a location.
class CodeSnip {
 public:
  virtual ~CodeSnip() = default;
  virtual base::Result<std::string> GetCodeSnip(const std::string& uri, const Location& loc) = 0;
};

}  // namespace engine
