/*
 * Hands out a provider that lists no capabilities and answers each Init with the same error, so a
 * caller holds a usable object and learns of the gap from Init's result.
 */
#include "external-providers/quillfern/main/placeholder_provider.h"

namespace quillfern::main {
namespace {

class PlaceholderProvider : public provider::BaseClient {
 public:
  std::vector<provider::Capability> Capabilities() override { return {}; }
  base::Result<provider::InitResult> Init(const base::Context&, const base::Logger&,
                                          const provider::InitConfig&) override {
    return base::Error::New("the Node.js provider is not part of this build");
  }
};

}  // namespace

std::shared_ptr<provider::BaseClient> NewPlaceholderProvider() {
  return std::make_shared<PlaceholderProvider>();
}

}  // namespace quillfern::main
