// Stands in for the Node.js provider in builds that do not include it, so the
// program still builds and serves: no capabilities, and Init fails clearly.
#pragma once

#include <memory>

#include "provider/provider.h"

namespace quillfern::main {

std::shared_ptr<provider::BaseClient> NewPlaceholderProvider();

}  // namespace quillfern::main
