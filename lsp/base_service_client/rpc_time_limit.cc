/*
 * Wraps a connection so that waiting for an answer is bounded in time. timedRPC forwards to the
 * wrapped connection and puts each call it gets back into a timedCall, whose Await runs under a
 * context that ends with the caller's or at the limit, whichever comes first.
 */
#include "lsp/base_service_client/rpc_time_limit.h"

#include "base/context.h"

namespace base_service_client {

const base::Error& ErrNoAnswerInTime() {
  // One shared object, so that the errors wrapped around it in Await can be matched against it.
  static const base::Error err = base::Error::New("no answer in time");
  return err;
}

namespace {

class timedCall : public provider::AsyncCall {
 public:
  timedCall(std::shared_ptr<provider::AsyncCall> call, std::string method,
            std::chrono::milliseconds limit)
      : call_(std::move(call)), method_(std::move(method)), limit_(limit) {}

  base::Error Await(const base::Context& ctx, std::string* raw) override {
    auto [limited, cancel] = base::WithTimeout(ctx, limit_);
    base::Error err = call_->Await(limited, raw);
    // Must be worked out before cancel(), which ends limited as well and would make any error look
    // like a timeout. When the caller's own context has ended, the error passes through unchanged,
    // so giving up is not reported as a silent server.
    bool timedOut = err && limited.Done() && !ctx.Done();
    cancel();
    if (timedOut) {
      return base::Error::WrapWithText(
          "no answer to " + method_ + " within " + std::to_string(limit_.count()) + " ms",
          ErrNoAnswerInTime());
    }
    return err;
  }

 private:
  std::shared_ptr<provider::AsyncCall> call_;
  const std::string method_;
  const std::chrono::milliseconds limit_;
};

class timedRPC : public provider::RPCClient {
 public:
  timedRPC(std::shared_ptr<provider::RPCClient> conn, std::chrono::milliseconds limit)
      : conn_(std::move(conn)), limit_(limit) {}

  std::shared_ptr<provider::AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params) override {
    // Only the method name and limit are kept here; the clock starts in Await, not when the
    // request is sent.
    return std::make_shared<timedCall>(conn_->Call(ctx, method, params), std::string(method),
                                       limit_);
  }
  base::Error Notify(const base::Context& ctx, std::string_view method,
                     const nlohmann::json& params) override {
    return conn_->Notify(ctx, method, params);
  }
  base::Error Close() override { return conn_->Close(); }

 private:
  const std::shared_ptr<provider::RPCClient> conn_;
  const std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<provider::RPCClient> WithRequestTimeLimit(std::shared_ptr<provider::RPCClient> conn,
                                                          std::chrono::milliseconds limit) {
  if (limit.count() <= 0 || !conn) return conn;
  return std::make_shared<timedRPC>(std::move(conn), limit);
}

}  // namespace base_service_client
