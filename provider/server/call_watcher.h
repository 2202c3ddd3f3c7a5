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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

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
    // Disconnects the context from the call without ending it and hands its
    // cancel function to the caller, who ends it later. For work that must
    // outlive the call once the call has succeeded (an analysis client built
    // by Init). Returns an empty function when the call has already been
    // cancelled (the context is ending): the caller's work is then abandoned.
    base::CancelFunc Keep();

   private:
    friend class CallWatcher;
    Scope(CallWatcher* owner, uint64_t id, base::Context ctx, base::CancelFunc cancel)
        : owner_(owner), id_(id), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    CallWatcher* owner_;
    uint64_t id_;
    base::Context ctx_;
    base::CancelFunc cancel_;  // empty once kept
  };

  // A context that ends when call is cancelled or past its deadline, or when
  // the Scope is destroyed.
  std::unique_ptr<Scope> Watch(grpc::ServerContext* call);

  // A child of parent that ends when call is cancelled or past its deadline
  // while the Scope lives, or when the Scope is destroyed unless Keep was
  // called. It carries no deadline of its own, so a kept context lives on.
  std::unique_ptr<Scope> WatchUntilKept(grpc::ServerContext* call, const base::Context& parent);

 private:
  struct Entry {
    grpc::ServerContext* call;
    base::CancelFunc cancel;
    // Checked by the watcher thread (Watch also gives the context the deadline).
    std::chrono::system_clock::time_point deadline;
  };
  std::unique_ptr<Scope> watch(grpc::ServerContext* call, base::Context ctx,
                               base::CancelFunc cancel, base::CancelFunc release);
  // False when the watcher thread had already taken the entry to cancel it.
  bool unwatch(uint64_t id);
  void loop();

  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started with the first watched call
};

}  // namespace provider::server
