// The provider's gRPC server: serves ProviderService (and, when the language
// provider implements the matching resolvers, ProviderCodeLocationService and
// ProviderDependencyLocationService) plus server reflection, on a TCP port or a
// Unix-domain socket, optionally behind TLS and a bearer-token check.
//
// The server owns the table of running analysis clients and the process-wide
// progress pipeline (hub and channel reporter) whose events the progress
// stream delivers.
//
// Threads: Start blocks the calling thread while serving; every call runs on a
// gRPC thread of its own. StopAll may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "provider/provider.h"

namespace provider::server {

class Server {
 public:
  virtual ~Server() = default;

  // Opens the serving location and serves until serving ends. Returns the
  // reason when it cannot start. When ctx ends, the server refuses new Init
  // calls, cancels the ones still building their analysis client, stops every
  // analysis client, shuts down (calls still running are cancelled after a
  // short grace period) and Start returns no error. Start may be called once.
  virtual base::Error Start(const base::Context& ctx) = 0;

  // Stops every analysis client in the table (concurrently, each outside the
  // table lock) and waits for them. Inits still building a client are
  // cancelled; a client that one of them completes anyway is stopped at once
  // and its Init fails, and later Inits are refused at once, so none outlives
  // the call.
  virtual void StopAll() = 0;
};

// Settings beyond the serving location and its security.
struct Options {
  // The interface the TCP port listens on: an IP address or a host name.
  // Empty: every address of the machine.
  std::string Address;
  // When not empty, Init starts only these programs, or programs directly
  // inside these directories (see allow_list.h); others are refused with
  // PERMISSION_DENIED before anything starts. Checked when Start begins.
  std::vector<std::string> AllowPrograms;
  // The largest message received and sent, in bytes. 0 keeps the defaults:
  // 8 MiB each way in plaintext; under TLS 4 MiB received and up to 2 GiB sent.
  int64_t MaxMessageSize = 0;
  // How long a client kept by Init may wait for its first use: a call that
  // names its ID (Prepare, Evaluate, NotifyFileChanges, GetDependencies,
  // GetDependenciesDAG, the progress stream or Stop). A client still unused
  // then is stopped. It closes the one window no server-side signal can: an
  // Init answer already on the wire when the engine's cancel arrives is
  // delivered as far as gRPC can tell, yet the engine never learns the ID.
  // The first use claims the client for good. 0: unused clients are kept
  // until stopped; Start refuses a negative value.
  std::chrono::milliseconds UnclaimedClientTimeout = std::chrono::minutes(10);
};

// Builds the server. secret_key, when empty, is taken from the environment
// variable "JWT_SECRET". When client implements provider::ProgressSetter it is
// handed the server's progress hub. Never fails.
std::shared_ptr<Server> NewServer(std::shared_ptr<provider::BaseClient> client, int64_t port,
                                  const std::string& cert_path, const std::string& key_path,
                                  const std::string& secret_key, const std::string& socket_path,
                                  const base::Logger& logger, const Options& options = {});

}  // namespace provider::server
