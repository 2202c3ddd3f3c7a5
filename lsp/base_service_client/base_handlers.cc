/*
 * Offers each server message to a list of handlers and logs it on the way. The builder produces
 * one flat list, and dispatch walks it backwards, so handlers later in the list take precedence.
 * The logging handler answers with an error even after it has done its work, which keeps the walk
 * going to the handlers before it.
 */
#include "lsp/base_service_client/base_handlers.h"

#include <atomic>

#include "jsonrpc2_v2/wire.h"
#include "process/cmd_dialer.h"

namespace base_service_client {

jsonrpc2::HandlerResult ChainHandler::Handle(const base::Context& ctx,
                                             const jsonrpc2::Request& req) {
  for (auto it = Handlers.rbegin(); it != Handlers.rend(); ++it) {
    jsonrpc2::HandlerResult r = (*it)->Handle(ctx, req);
    if (!r.Err) return r;
  }
  // Also the answer of an empty chain, so the client's Handle goes on to its own treatment of
  // published diagnostics.
  return jsonrpc2::HandlerResult{std::nullopt, jsonrpc2::ErrNotHandled()};
}

std::shared_ptr<ChainHandler> NewChainHandler(
    const std::vector<std::shared_ptr<jsonrpc2::Handler>>& handlers) {
  std::vector<std::shared_ptr<jsonrpc2::Handler>> flat;
  for (const auto& h : handlers) {
    if (!h) continue;
    // One level of unpacking is enough for a chain built here, as its own list is already flat:
    // {A, chain{B, C}} becomes A, B, C, and Handle asks C, then B, then A.
    if (auto chain = std::dynamic_pointer_cast<ChainHandler>(h)) {
      flat.insert(flat.end(), chain->Handlers.begin(), chain->Handlers.end());
    } else {
      flat.push_back(h);
    }
  }
  return std::make_shared<ChainHandler>(std::move(flat));
}

namespace {
class logHandler : public jsonrpc2::Handler {
 public:
  explicit logHandler(base::Logger log) : log_(std::move(log)) {}
  jsonrpc2::HandlerResult Handle(const base::Context&, const jsonrpc2::Request& req) override {
    std::string id;
    if (req.ID.IsInt()) id = std::to_string(req.ID.Int());
    if (req.ID.IsString()) id = req.ID.Str();
    log_.V(base::Verbosity::kStep)
        .Info("Request received", "Method", req.Method, "Id", id, "params", req.Params);
    // A server that runs its analysis in a helper process (tsserver under
    // typescript-language-server) passes the helper's last words on as a
    // message and lives on, answering nothing useful: say why, once.
    if ((req.Method == "window/logMessage" || req.Method == "window/showMessage") &&
        process::MentionsOutOfMemory(req.Params) && !toldOutOfMemory_.exchange(true)) {
      log_.Error(base::Error::New("the language server ran out of memory; " +
                                  process::OutOfMemoryAdvice()),
                 "language server out of memory");
    }
    return jsonrpc2::HandlerResult{std::nullopt, jsonrpc2::ErrNotHandled()};
  }

 private:
  base::Logger log_;
  // Tested last in the condition, so only a matching message sets it; the atomic exchange lets a
  // single thread see false and report, even when messages arrive concurrently.
  std::atomic<bool> toldOutOfMemory_{false};
};
}  // namespace

std::shared_ptr<jsonrpc2::Handler> LogHandler(const base::Logger& log) {
  return std::make_shared<logHandler>(log);
}

}  // namespace base_service_client
