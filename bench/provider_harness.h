// Drives one provider program over its gRPC services for the macro
// benchmarks: start it on a private Unix socket, Init a client for a project,
// Prepare, Evaluate, Stop. Talking to the program over the wire, as an engine
// does, keeps the benchmark valid across internal changes and lets one driver
// measure an older build of the program too.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/proc.h"
#include "provider/internal/grpc/library.grpc.pb.h"

namespace bench {

// One incident as the engine sees it: file URI, 1-based line, 0-based characters.
struct Incident {
  std::string uri;
  int line = 0;
  int start = 0;
  int end = 0;
};

struct EvaluateOutcome {
  bool ok = false;          // the call itself succeeded (gRPC status OK)
  bool successful = false;  // the provider's own verdict
  std::string error;        // status or provider error text
  long incidents = 0;
  double seconds = 0;
  std::vector<Incident> list;  // filled when asked for
};

class ProviderHarness {
 public:
  ProviderHarness() = default;
  ~ProviderHarness();

  // Starts the program with -socket in work_dir, logging to work_dir/provider.log,
  // and waits until the server answers. extra_flags go to the program as they are.
  bool Start(const std::string& program, const std::string& work_dir,
             const std::vector<std::string>& extra_flags = {});
  // Init with the given location and provider-specific configuration (JSON text).
  bool Init(const std::string& location, const std::string& provider_config_json, double* seconds);
  // Prepare with the given referenced conditions (YAML documents).
  bool Prepare(const std::vector<std::string>& conditions, double* seconds);
  // When raw is given it receives the answer as it came over the wire.
  EvaluateOutcome Evaluate(const std::string& condition_yaml, bool keep_incidents = false,
                           provider::pb::EvaluateResponse* raw = nullptr);
  bool StopClient();
  // Stops the program (SIGTERM) and returns its exit status.
  int Shutdown();

  pid_t pid() const { return child_.pid(); }
  const std::string& last_error() const { return last_error_; }

 private:
  Child child_;
  std::unique_ptr<provider::pb::ProviderService::Stub> stub_;
  long long client_id_ = -1;
  std::string last_error_;
};

// A YAML "referenced" condition for a pattern, optionally limited to files.
std::string ReferencedCondition(const std::string& pattern,
                                const std::vector<std::string>& filepaths = {});

}  // namespace bench
