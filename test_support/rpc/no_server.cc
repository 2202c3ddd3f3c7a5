/*
 * Each Call hands back a fresh failedCall rather than a null pointer, so the failure surfaces only
 * in Await, which returns at once and leaves the context and the output string untouched.
 */
#include "test_support/rpc/no_server.h"

namespace test_support {
namespace {

class failedCall : public jsonrpc2::AsyncCall {
 public:
  base::Error Await(const base::Context&, std::string*) override {
    return base::Error::New("no server");
  }
};

}  // namespace

std::shared_ptr<jsonrpc2::AsyncCall> NoServer::Call(const base::Context&, std::string_view,
                                                    const nlohmann::json&) {
  return std::make_shared<failedCall>();
}

base::Error NoServer::Notify(const base::Context&, std::string_view, const nlohmann::json&) {
  return base::Error();
}

base::Error NoServer::Close() { return base::Error(); }

}  // namespace test_support
