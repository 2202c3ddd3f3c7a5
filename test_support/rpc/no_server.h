// A JSON-RPC client with no server behind it, for tests and benchmarks of
// code that holds a connection but must not use it: every call fails with
// "no server", notifications and closing succeed.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jsonrpc2_v2/rpc_client.h"

namespace test_support {

class NoServer : public jsonrpc2::RPCClient {
 public:
  std::shared_ptr<jsonrpc2::AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params) override;
  base::Error Notify(const base::Context& ctx, std::string_view method,
                     const nlohmann::json& params) override;
  base::Error Close() override;
};

}  // namespace test_support
