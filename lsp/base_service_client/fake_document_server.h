// An in-process language server for tests of the symbol cache under
// concurrency: it keeps the documents the client opened and answers from
// their text, after a random delay drawn from a seeded generator.
//
//   textDocument/didOpen / didClose: open and close a document. Opening a
//     document that is open, or closing one that is not, is a protocol
//     violation and is counted.
//   textDocument/documentSymbol: one symbol named "(file)" spanning the text.
//   textDocument/definition: the identifier that ends at (or contains) the
//     position, in the same document; null where there is none.
//   A request for a document that is not open is counted as a violation and
//   answered with an error.
//   Anything else answers null.
//
// An answer is computed from the documents as they are when the request
// arrives (as a real server does) and handed out after its delay. Every member
// is safe from any thread.
#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "provider/provider.h"

namespace base_service_client::testing {

class FakeDocumentServer : public provider::RPCClient {
 public:
  explicit FakeDocumentServer(uint64_t seed, int maxDelayMs = 0)
      : rng_(seed), maxDelayMs_(maxDelayMs) {}

  // Holds every didOpen notification until Release() (the writer blocks in
  // Notify, as a writer does when the server's input is full).
  void HoldOpens() {
    std::lock_guard<std::mutex> l(mu_);
    holdOpens_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    holdOpens_ = false;
    cv_.notify_all();
  }

  std::shared_ptr<provider::AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params) override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::string(method));
    auto call = std::make_shared<fakeCall>();
    call->ready = std::chrono::steady_clock::now() + delayLocked();
    std::string uri = params.value("textDocument", nlohmann::json::object()).value("uri", "");
    if (method == "textDocument/documentSymbol" || method == "textDocument/definition") {
      auto doc = docs_.find(uri);
      if (doc == docs_.end()) {
        violations_.push_back(std::string(method) + " before didOpen: " + uri);
        call->err = base::Error::New("document not open: " + uri);
        return call;
      }
      if (method == "textDocument/documentSymbol") {
        call->result = documentSymbols(doc->second).dump();
      } else {
        call->result = definitionAt(uri, doc->second, params["position"]["line"].get<uint32_t>(),
                                    params["position"]["character"].get<uint32_t>())
                           .dump();
      }
      return call;
    }
    call->result = "null";
    return call;
  }

  base::Error Notify(const base::Context& ctx, std::string_view method,
                     const nlohmann::json& params) override {
    std::unique_lock<std::mutex> l(mu_);
    const nlohmann::json& td = params["textDocument"];
    std::string uri = td.value("uri", "");
    if (method == "textDocument/didOpen") {
      cv_.wait(l, [&] { return !holdOpens_; });
      if (docs_.count(uri)) violations_.push_back("didOpen of an open document: " + uri);
      docs_[uri] = td.value("text", "");
    } else if (method == "textDocument/didClose") {
      if (!docs_.erase(uri)) violations_.push_back("didClose of a closed document: " + uri);
    }
    notifications_.push_back(std::string(method) + " " + uri);
    return {};
  }

  base::Error Close() override { return {}; }

  std::vector<std::string> Violations() const {
    std::lock_guard<std::mutex> l(mu_);
    return violations_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<std::string> Notifications() const {
    std::lock_guard<std::mutex> l(mu_);
    return notifications_;
  }

 private:
  struct fakeCall : provider::AsyncCall {
    std::chrono::steady_clock::time_point ready;
    std::string result;
    base::Error err;
    base::Error Await(const base::Context& ctx, std::string* raw) override {
      auto wait = ready - std::chrono::steady_clock::now();
      if (wait > wait.zero() && ctx.WaitFor(wait)) return ctx.Err();
      if (err) return err;
      if (raw) *raw = result;
      return {};
    }
  };

  std::chrono::milliseconds delayLocked() {
    if (maxDelayMs_ <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxDelayMs_)(rng_));
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  static nlohmann::json range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
    return {{"start", {{"line", l1}, {"character", c1}}},
            {"end", {{"line", l2}, {"character", c2}}}};
  }

  static nlohmann::json documentSymbols(const std::string& text) {
    auto ls = lines(text);
    uint32_t last = ls.empty() ? 0 : static_cast<uint32_t>(ls.size() - 1);
    uint32_t width = ls.empty() ? 0 : static_cast<uint32_t>(ls.back().size());
    return nlohmann::json::array({{{"name", "(file)"},
                                   {"kind", 1},
                                   {"range", range(0, 0, last, width)},
                                   {"selectionRange", range(0, 0, 0, 0)}}});
  }

  static nlohmann::json definitionAt(const std::string& uri, const std::string& text, uint32_t line,
                                     uint32_t character) {
    auto ls = lines(text);
    if (line >= ls.size()) return nullptr;
    const std::string& l = ls[line];
    auto word = [&](size_t i) {
      return i < l.size() && (isalnum(static_cast<unsigned char>(l[i])) || l[i] == '_');
    };
    size_t at = character;
    if (!word(at) && at > 0 && word(at - 1)) --at;
    if (!word(at)) return nullptr;
    size_t b = at, e = at;
    while (b > 0 && word(b - 1)) --b;
    while (word(e)) ++e;
    return {{"uri", uri},
            {"range", range(line, static_cast<uint32_t>(b), line, static_cast<uint32_t>(e))}};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holdOpens_ = false;
  std::mt19937_64 rng_;
  int maxDelayMs_;
  std::map<std::string, std::string> docs_;
  std::vector<std::string> violations_;
  std::vector<std::string> calls_;
  std::vector<std::string> notifications_;
};

}  // namespace base_service_client::testing
