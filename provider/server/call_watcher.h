// Turns the cancellation of a synchronous gRPC call into the end of a
// base::Context, so that work done on behalf of the call (an evaluation, a
// prepare, a progress stream's wait) stops when the engine cancels the call,
// goes away, or the call's deadline passes.
//
// The synchronous gRPC API offers no cancellation callback, so one thread
// looks at every watched call a few times per second. It runs only while at
// least one call is watched.
//
// Thread safety: Watch and the returned Scope may be used from any thread.
// mu_ guards calls_ and stopping_; cancel functions run outside it.
#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace provider::server {

class CallWatcher {
 public:
  CallWatcher() = default;
  ~CallWatcher();
  CallWatcher(const CallWatcher&) = delete;
  CallWatcher& operator=(const CallWatcher&) = delete;

  // Keeps ctx() alive and connected to the call until destroyed. Destroy it
  // before the handler returns (the call object is not used afterwards).
  class Scope {
   public:
    ~Scope();
    const base::Context& ctx() const { return ctx_; }

   private:
    friend class CallWatcher;
    Scope(CallWatcher* owner, uint64_t id, base::Context ctx, base::CancelFunc cancel)
        : owner_(owner), id_(id), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    CallWatcher* owner_;
    uint64_t id_;
    base::Context ctx_;
    base::CancelFunc cancel_;
  };

  // A context that ends when call is cancelled or past its deadline.
  std::unique_ptr<Scope> Watch(grpc::ServerContext* call);

 private:
  struct Entry {
    grpc::ServerContext* call;
    base::CancelFunc cancel;
  };
  void unwatch(uint64_t id);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // started with the first watched call
};

}  // namespace provider::server
