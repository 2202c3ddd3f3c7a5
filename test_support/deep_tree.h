// Trees deeper than the system opens by name, for tests of what a walk does
// with a folder it cannot open. Modes would not do: the tests run as root,
// who may open any folder; a path longer than PATH_MAX fails for everyone.
#pragma once

#include <string>

namespace test_support {

// Makes, inside the existing folder dir, a chain of nested folders whose
// full path is longer than PATH_MAX (made through descriptors). False when a
// step failed.
bool MakeUnopenableChain(const std::string& dir);

// Removes path and everything under it through directory descriptors, so
// that such a chain goes too (std::filesystem::remove_all gives up on it).
void RemoveTree(const std::string& path);

}  // namespace test_support
