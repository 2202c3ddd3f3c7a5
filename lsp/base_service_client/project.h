// The folders of the project one client analyses: settled once when the
// client is made, from its location and workspace folders, and handed as a
// value to whatever lists or classifies the project's files. Plain value
// type; copy freely.
#pragma once

#include <string>
#include <vector>

#include "provider/provider.h"

namespace base_service_client {

struct ProjectRoots {
  // The location, else the first workspace folder, as a native path; empty
  // when there is neither.
  std::string Primary;
  // The other workspace folders, as native paths, in the order given; the
  // primary path is not repeated among them.
  std::vector<std::string> Additional;

  bool operator==(const ProjectRoots&) const = default;
};

// From a location (a path; may be empty) and workspace folders (file URIs or
// paths).
ProjectRoots MakeProjectRoots(const std::string& location, const std::vector<std::string>& folders);

// From an Init configuration: its location and the texts listed under
// "workspaceFolders" in its provider-specific map (entries that are not
// text are passed over).
ProjectRoots ReadProjectRoots(const provider::InitConfig& config);

}  // namespace base_service_client
