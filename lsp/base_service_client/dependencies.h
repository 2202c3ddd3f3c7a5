// The output of the dependency-listing program: a JSON object from file URI
// text to a list of dependency records.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "output/v1/tarnwick/violations.h"

namespace base_service_client {

using DependencyMap = std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>;

// Decodes the program's standard output. Empty output is no dependencies; a
// value of the wrong type anywhere fails the whole decode.
base::Result<DependencyMap> DecodeDependencies(const std::string& output);

}  // namespace base_service_client
