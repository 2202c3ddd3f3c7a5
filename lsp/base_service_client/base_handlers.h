// Handlers for the messages a language server sends.
//
// ChainHandler offers a message to its handlers from the last to the first;
// the first that answers without error wins. When all fail it answers
// jsonrpc2::ErrNotHandled() (their own errors are dropped). Chains never nest:
// a ChainHandler given to NewChainHandler contributes its handlers instead.
// LogHandler logs every message at verbosity 5 and never handles it.
// Both are stateless after construction and safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/logger.h"
#include "jsonrpc2_v2/serve.h"

namespace base_service_client {

class ChainHandler : public jsonrpc2::Handler {
 public:
  explicit ChainHandler(std::vector<std::shared_ptr<jsonrpc2::Handler>> handlers)
      : Handlers(std::move(handlers)) {}
  jsonrpc2::HandlerResult Handle(const base::Context& ctx, const jsonrpc2::Request& req) override;

  const std::vector<std::shared_ptr<jsonrpc2::Handler>> Handlers;
};

// Null handlers are skipped.
std::shared_ptr<ChainHandler> NewChainHandler(
    const std::vector<std::shared_ptr<jsonrpc2::Handler>>& handlers);

// Logs "Request received" with "Method", "Id" (empty for a notification) and
// "params" (the raw JSON) at verbosity 5 and returns ErrNotHandled().
std::shared_ptr<jsonrpc2::Handler> LogHandler(const base::Logger& log);

}  // namespace base_service_client
