/*
 * Supplies the fallback handler, which declines requests at both stages, and a context that
 * ignores the end of its argument.
 */
#include "jsonrpc2_v2/serve.h"

#include "jsonrpc2_v2/wire.h"

namespace jsonrpc2 {

HandlerResult DefaultHandler::Handle(const base::Context&, const Request&) {
  return {std::nullopt, ErrNotHandled()};
}

HandlerResult DefaultHandler::Preempt(const base::Context&, const Request&) {
  return {std::nullopt, ErrNotHandled()};
}

base::Context NotDone(const base::Context&) { return base::Context::Background(); }

}  // namespace jsonrpc2
