// A FakeLanguageServer behind an in-process client connection: a test hands it
// to the code under test where a connection to a language server would go, and
// no process or pipe is involved.
//
// The connection interface is a template parameter because it lives in the
// JSON-RPC transport, above this library in the module order: ClientT must have
// the virtual members Call(ctx, method, params) -> std::shared_ptr<CallT>,
// Notify(ctx, method, params) -> base::Error and Close() -> base::Error, and
// CallT must have Await(ctx, std::string* raw_result) -> base::Error.
//
// An answer is computed from the server's state when the request arrives (as a
// real server does) and handed out once its delay has passed. A request the
// server answers with an error fails in Await with that error's message; one it
// never answers (a noReply or exit rule) waits until the caller's context ends.
// Every member is safe from any thread; no lock is held while the server
// handles a message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "test_support/fake_language_server.h"

namespace test_support {

template <class ClientT, class CallT>
class InProcessServer : public ClientT {
 public:
  explicit InProcessServer(nlohmann::json script = nlohmann::json::object(),
                           Behaviour behaviour = {})
      : server_(std::move(script), std::move(behaviour)) {}

  // Holds every didOpen notification until Release() (the writer blocks in
  // Notify, as a writer does when the server's input is full).
  void HoldOpens() {
    base::MutexLock lock(mu_);
    hold_opens_ = true;
  }
  void Release() {
    base::MutexLock lock(mu_);
    hold_opens_ = false;
    cv_.notify_all();
  }

  std::shared_ptr<CallT> Call(const base::Context& ctx, std::string_view method,
                              const nlohmann::json& params) override {
    nlohmann::json id;
    {
      base::MutexLock lock(mu_);
      calls_.push_back(std::string(method));
      id = ++last_id_;
    }
    auto call = std::make_shared<PendingCall>();
    Outcome out = server_.Handle(method, params, &id);
    if (!out.reply) {
      call->never = true;  // a noReply or exit rule: only the caller's context ends the wait
      return call;
    }
    call->ready = std::chrono::steady_clock::now() + out.reply->delay;
    if (!out.reply->error.is_null()) {
      call->err = base::Error::New(out.reply->error.value("message", "error reply"));
    } else {
      call->result = out.reply->ResultText();
    }
    return call;
  }

  base::Error Notify(const base::Context& ctx, std::string_view method,
                     const nlohmann::json& params) override {
    if (method == "textDocument/didOpen") {
      base::UniqueLock lock(mu_);
      cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !hold_opens_; });
    }
    server_.Handle(method, params, nullptr);
    std::string uri;
    if (auto td = params.find("textDocument"); td != params.end() && td->is_object()) {
      uri = td->value("uri", "");
    }
    base::MutexLock lock(mu_);
    notifications_.push_back(std::string(method) + " " + uri);
    return {};
  }

  base::Error Close() override { return {}; }

  const FakeLanguageServer& Server() const { return server_; }
  std::vector<std::string> Violations() const { return server_.Violations(); }
  // The methods of the requests so far, in order.
  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The notifications so far, as "method uri", in order.
  std::vector<std::string> Notifications() const {
    base::MutexLock lock(mu_);
    return notifications_;
  }

 private:
  struct PendingCall : CallT {
    std::chrono::steady_clock::time_point ready;
    bool never = false;
    std::string result;
    base::Error err;
    base::Error Await(const base::Context& ctx, std::string* raw) override {
      if (never) {
        ctx.Wait();
        return ctx.Err();
      }
      auto wait = ready - std::chrono::steady_clock::now();
      if (wait > wait.zero() && ctx.WaitFor(wait)) return ctx.Err();
      if (err) return err;
      if (raw) *raw = result;
      return {};
    }
  };

  FakeLanguageServer server_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  bool hold_opens_ GUARDED_BY(mu_) = false;
  long long last_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::string> notifications_ GUARDED_BY(mu_);
};

}  // namespace test_support
