// The quillfern program with a scripted provider, for start-up tests that need
// a real process (signals, exit statuses). Each analysis client, when stopped,
// appends a line to the file named by QF_FAKE_STOP_FILE.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "external-providers/quillfern/main/run.h"
#include "output/v1/tarnwick/violations.h"

namespace {

class FakeClient : public provider::ServiceClient {
 public:
  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context&,
                                                            const std::string&,
                                                            const std::string&) override {
    return provider::ProviderEvaluateResponse{};
  }
  base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>> GetDependencies(
      const base::Context&) override {
    return std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>{};
  }
  base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>> GetDependenciesDAG(
      const base::Context&) override {
    return std::map<std::string, std::vector<tarnwick::DepDAGItem>>{};
  }
  base::Error NotifyFileChanges(const base::Context&,
                                const std::vector<provider::FileChange>&) override {
    return {};
  }
  base::Error Prepare(const base::Context&,
                      const std::vector<provider::ConditionsByCap>&) override {
    return {};
  }
  void Stop() override {
    if (const char* path = std::getenv("QF_FAKE_STOP_FILE")) {
      if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs("stopped\n", f);
        std::fclose(f);
      }
    }
  }
};

class FakeProvider : public provider::BaseClient {
 public:
  std::vector<provider::Capability> Capabilities() override { return {{"referenced", {}, {}}}; }
  base::Result<provider::InitResult> Init(const base::Context&, const base::Logger&,
                                          const provider::InitConfig& config) override {
    return provider::InitResult{std::make_shared<FakeClient>(), config};
  }
};

}  // namespace

int main(int argc, char** argv) {
  return quillfern::main::Run(
      std::vector<std::string>(argv, argv + argc),
      [](const std::string&, const base::Logger&) { return std::make_shared<FakeProvider>(); });
}
