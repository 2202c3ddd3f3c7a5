// Engine-side records shared with the provider layer: the chain template that
// carries an earlier condition's values (and a rule's path scope), the integer
// code location used by the resolvers, and the code-snippet interface.
// Header-only so that the provider records can use them without a link cycle.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace engine {

// Keys: "filepaths", "extras", "excludedPaths" (each omitted when empty).
struct ChainTemplate {
  std::vector<std::string> Filepaths;
  std::map<std::string, nlohmann::json> Extras;
  std::vector<std::string> ExcludedPaths;
};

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

// Implemented by providers that can show the code around a location.
class CodeSnip {
 public:
  virtual ~CodeSnip() = default;
  virtual base::Result<std::string> GetCodeSnip(const std::string& uri, const Location& loc) = 0;
};

}  // namespace engine
