// Handling requests that the peer sends.
//
// Incoming calls and notifications are read on the connection's reader thread,
// optionally answered there by a Preempter (which must not block), and
// otherwise queued in arrival order for one handler thread, which calls the
// Handler for each in turn. A slow handler delays later incoming requests but
// never the delivery of responses to our own calls, so a handler may make
// calls on the same connection and await them.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "jsonrpc2_v2/messages.h"

namespace jsonrpc2 {

// The outcome of handling one request. For a call give exactly one of Result
// and Err; Err = ErrNotHandled() for a method not served (the peer gets
// method-not-found); Err = ErrAsyncResponse() to answer later with
// Connection::Respond. For a notification give no Result; Err is only recorded.
struct HandlerResult {
  std::optional<nlohmann::json> Result;
  base::Error Err;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on the connection's handler thread; ctx ends when the request is
  // cancelled (Connection::Cancel, a failed write, or finishing).
  virtual HandlerResult Handle(const base::Context& ctx, const Request& req) = 0;
};

class Preempter {
 public:
  virtual ~Preempter() = default;
  // Runs on the reader thread before the request is queued; must not block.
  // ErrNotHandled() passes the request on to the Handler.
  virtual HandlerResult Preempt(const base::Context& ctx, const Request& req) = 0;
};

// A plain function usable as a Handler.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<HandlerResult(const base::Context&, const Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  HandlerResult Handle(const base::Context& ctx, const Request& req) override {
    return fn_(ctx, req);
  }

 private:
  Fn fn_;
};

// Serves nothing: both operations return ErrNotHandled(). The connection's
// handler when none is given.
class DefaultHandler : public Handler, public Preempter {
 public:
  HandlerResult Handle(const base::Context&, const Request&) override;
  HandlerResult Preempt(const base::Context&, const Request&) override;
};

// A context that carries on after ctx ends: never done, no deadline. Responses
// are written under it so a cancelled request still gets its answer. (Contexts
// carry no values here, so this is the background context.)
base::Context NotDone(const base::Context& ctx);

}  // namespace jsonrpc2
