// The client side of a JSON-RPC 2.0 connection, as the language-server client
// and the provider model see it: send calls and notifications, await answers,
// close. The transport's Connection implements it; tests and the provider
// model's in-process backends supply others.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace jsonrpc2 {

// The handle of one outgoing call. Await may be called any number of times,
// from any thread.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // Waits for the response or the end of ctx. On success stores the raw JSON
  // text of the result in *raw_result (when not null) and returns nil.
  virtual base::Error Await(const base::Context& ctx, std::string* raw_result) = 0;
};

// A JSON-RPC 2.0 client connection; every member is safe to call from any
// thread concurrently.
class RPCClient {
 public:
  virtual ~RPCClient() = default;
  // Never fails by itself: every failure comes out of the handle's Await.
  virtual std::shared_ptr<AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                          const nlohmann::json& params) = 0;
  virtual base::Error Notify(const base::Context& ctx, std::string_view method,
                             const nlohmann::json& params) = 0;
  virtual base::Error Close() = 0;
};

}  // namespace jsonrpc2
