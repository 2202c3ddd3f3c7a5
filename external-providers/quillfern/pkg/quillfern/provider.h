// The Node.js (JavaScript/TypeScript) language provider.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "provider/provider.h"

namespace quillfern {

// The one provider of the process. name is accepted and not used; hub may be
// null (the server hands its hub over later through SetProgress).
std::shared_ptr<provider::BaseClient> NewNodejsProvider(const std::string& name,
                                                        const base::Logger& log,
                                                        std::shared_ptr<progress::Progress> hub);

}  // namespace quillfern
