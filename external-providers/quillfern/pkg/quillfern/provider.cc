/*
 * Provides the Node.js language provider, which hands out service clients that share one progress
 * hub. NewNodejsProvider works out the capabilities once and stores them. Init then takes the hub
 * it was given, or creates one, and has a new builder make the client with it.
 */
#include "external-providers/quillfern/pkg/quillfern/provider.h"

#include "base/mutex.h"
#include "external-providers/quillfern/pkg/quillfern/service_client.h"
#include "progress/progress.h"

namespace quillfern {
namespace {

// The one BaseClient of the process. capabilities is fixed at construction;
// progress is set before serving (SetProgress) and otherwise only filled in by
// the first Init that finds it absent, under mu_.
class nodejsProvider : public provider::BaseClient, public provider::ProgressSetter {
 public:
  nodejsProvider(std::vector<provider::Capability> capabilities,
                 std::shared_ptr<progress::Progress> hub)
      : capabilities_(std::move(capabilities)), progress_(std::move(hub)) {}

  std::vector<provider::Capability> Capabilities() override { return capabilities_; }

  void SetProgress(std::shared_ptr<progress::Progress> hub) override {
    base::MutexLock l(mu_);
    progress_ = std::move(hub);
  }

  base::Result<provider::InitResult> Init(const base::Context& ctx, const base::Logger& log,
                                          const provider::InitConfig& config) override {
    // The hub is copied under the lock and used after its release, so building a client does not
    // hold up SetProgress or another Init. A SetProgress that comes later changes the hub for
    // later Init calls, not the one passed to this builder.
    std::shared_ptr<progress::Progress> hub;
    {
      base::MutexLock l(mu_);
      if (!progress_) {
        base::Result<std::shared_ptr<progress::Progress>> made = progress::New();
        // On failure progress_ stays null, so the next Init tries again.
        if (!made.ok()) return base::Error::Wrap("failed to create progress", made.err);
        progress_ = made.value;
      }
      hub = progress_;
    }
    NodeServiceClientBuilder builder;
    builder.Progress = hub;
    base::Result<std::shared_ptr<provider::ServiceClient>> client = builder.Init(ctx, log, config);
    if (!client.ok()) return base::Error::Wrap("nodejs provider init", client.err);
    provider::InitResult r;
    r.client = std::move(client.value);
    return r;
  }

 private:
  const std::vector<provider::Capability> capabilities_;
  base::Mutex mu_;
  std::shared_ptr<progress::Progress> progress_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<provider::BaseClient> NewNodejsProvider(const std::string& /*name*/,
                                                        const base::Logger& log,
                                                        std::shared_ptr<progress::Progress> hub) {
  std::vector<provider::Capability> caps;
  // A throwaway builder is enough here, since only its capability list is needed; Init makes its
  // own for each client.
  for (const base_service_client::LSPServiceClientCapability<NodeServiceClient>& c :
       NodeServiceClientBuilder{}.GetNodeServiceClientCapabilities(log)) {
    caps.push_back(c.ToCapability());
  }
  return std::make_shared<nodejsProvider>(std::move(caps), std::move(hub));
}

}  // namespace quillfern
