// The Unix-domain-socket serving location of the provider's gRPC server (this
// platform's form of a named pipe).
//
// Listen checks and prepares the path before the gRPC server binds to it: a
// stale socket file left by an earlier run is removed, a path that exists and
// is not a socket is refused (never deleted), and a socket that another
// process still serves is refused rather than taken over. Stateless; safe to
// call from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace provider::socket {

struct Listener {
  // The address to hand to the gRPC server builder ("unix:" + path).
  std::string address;
  // The path as given, for log records.
  std::string path;
};

// Prepares path for serving. Errors read "listen unix PATH: <reason>".
base::Result<Listener> Listen(const std::string& path);

}  // namespace provider::socket
