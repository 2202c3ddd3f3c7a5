// The client side of this platform's named pipe: a JSON-RPC connection to a
// language server that is already running and listening on a Unix domain
// socket.
//
// Stateless; safe to call from any thread. The returned connection owns the
// socket; closing the connection closes it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jsonrpc2_v2/conn.h"
#include "jsonrpc2_v2/serve.h"

namespace jsonrpc2::socket {

// A jsonrpc2::Dialer that connects to the socket at address (a file-system
// path, passed on unchanged). Dial returns when connected, on failure, or when
// ctx ends; it sets no time limit of its own. Errors read
// "dial unix ADDRESS: connect: <reason>".
class jsonrpc2UnixWrapper : public jsonrpc2::Dialer {
 public:
  explicit jsonrpc2UnixWrapper(std::string address) : address(std::move(address)) {}
  base::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const base::Context& ctx) override;

  std::string address;
};

// Connects to the socket at address and returns a connection that reads at
// once, framed with "Content-Length" headers. Requests from the server go to
// handler; an empty handler means none is served (calls are answered with
// method-not-found, notifications dropped). A dial error is returned unchanged
// and no connection is made.
base::Result<std::shared_ptr<jsonrpc2::Connection>> ConnectRPC(
    const base::Context& ctx, const std::string& address,
    std::shared_ptr<jsonrpc2::Handler> handler);

}  // namespace jsonrpc2::socket
