// The quillfern program with a scripted provider, for start-up tests that need
// a real process (signals, exit statuses). Each analysis client, when stopped,
// appends a line to the file named by QF_FAKE_STOP_FILE. An Init of location
// "/block" stands for a language server that never answers: it appends
// "construction started", waits for its context, appends "construction
// cancelled" and fails.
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
  void Stop() override { Note("stopped"); }

  static void Note(const char* line) {
    if (const char* path = std::getenv("QF_FAKE_STOP_FILE")) {
      if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
      }
    }
  }
};

class FakeProvider : public provider::BaseClient {
 public:
  std::vector<provider::Capability> Capabilities() override { return {{"referenced", {}, {}}}; }
  base::Result<provider::InitResult> Init(const base::Context& ctx, const base::Logger&,
                                          const provider::InitConfig& config) override {
    if (config.Location == "/block") {
      FakeClient::Note("construction started");
      ctx.Wait();
      FakeClient::Note("construction cancelled");
      return base::Error::Wrap("initialize", ctx.Err());
    }
    return provider::InitResult{std::make_shared<FakeClient>(), config};
  }
};

}  // namespace

int main(int argc, char** argv) {
  return quillfern::main::Run(
      std::vector<std::string>(argv, argv + argc),
      [](const std::string&, const base::Logger&) { return std::make_shared<FakeProvider>(); });
}
