// A JSON-RPC 2.0 connection over one byte stream, both directions.
//
// Ownership and threads: a Connection is always held by std::shared_ptr (it is
// made by Dial or the New*Connection helpers). It runs exactly one reader
// thread, from construction until the inbound stream fails or is closed, and at
// most one handler thread, made when the first incoming request arrives and
// kept until the connection is finished. No thread is created per call. Every public member may be
// called from any thread concurrently.
//
// Locking: one mutex (stateMu_) guards the in-flight state and nothing else.
// It is held only for short updates, never while reading, writing or waiting,
// and never while calling a Handler or Preempter. Writes are serialised by a
// mutex of their own around the one Writer, so frames never interleave.
//
// Lifetime: Close refuses new calls, waits until every call in flight has been
// answered or retired, every started notification written and every accepted
// incoming request finished, then closes the stream and returns once the reader
// thread has stopped. When the peer ends the stream, calls in flight are
// retired at once with "reader no longer being processed, cannot receive
// response: EOF" and the connection finishes by itself. Destroying a
// connection that has not finished closes the stream and joins its threads
// (it waits for a handler that is running to return). So a Handler must not
// call Close or Wait (its own request keeps the connection open), nor drop the
// last reference to the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/signal.h"
#include "jsonrpc2_v2/frame.h"
#include "jsonrpc2_v2/messages.h"
#include "jsonrpc2_v2/rpc_client.h"
#include "jsonrpc2_v2/serve.h"
#include "jsonrpc2_v2/stream.h"
#include "jsonrpc2_v2/wire.h"

namespace jsonrpc2 {

class Connection;

// The handle of one outgoing call. Await may be called any number of times,
// from any thread; it always returns the same outcome once the call is done.
class OutgoingCall : public AsyncCall {
 public:
  const jsonrpc2::ID& ID() const { return id_; }
  // True once the response (or a local failure) is there; never blocks.
  bool IsReady() const { return answered_.load(std::memory_order_acquire); }

  // Waits for the answer or the end of ctx. On success stores the raw JSON text
  // of the result, exactly as received, in *raw_result (when not null). Errors:
  // "ctx.Done error: ...", "ac.response error: ..." around the peer's error
  // object (matchable against the predefined errors) or a local failure, and
  // "json.Unmarshal error: ..." when a result is wanted but the response had
  // none.
  base::Error Await(const base::Context& ctx, std::string* raw_result) override;
  // The same, parsing the result into *result (when not null).
  base::Error AwaitJSON(const base::Context& ctx, nlohmann::json* result);

  // Internal: built by Connection::StartCall.
  OutgoingCall(jsonrpc2::ID id, base::Context ctx, std::function<void()> end_span);

 private:
  friend class Connection;
  // Stores the response and fires ready; at most once per call.
  void retire(Response response);

  const jsonrpc2::ID id_;
  // Set just before ready_ fires: lets the caller find an answer that is
  // already there, and the reader check for a second answer, without taking
  // the signal's lock.
  std::atomic<bool> answered_{false};
  base::Signal ready_;
  Response response_;  // written once before ready_ fires, read only after
  base::Context ctx_;
  std::function<void()> endSpan_;
};

// What a binder gives the connection. Every member may be left empty: the
// header framer, no preempter, DefaultHandler. OnInternalError is told about
// contract violations of a handler, a preempter or a caller of Respond (a call
// answered twice, or neither with a result nor with an error, ...); such a
// call is answered with code -32603. The process is never stopped for them.
struct ConnectionOptions;

// Called once while a connection is built, before it reads anything; may keep
// the connection.
class Binder {
 public:
  virtual ~Binder() = default;
  virtual ConnectionOptions Bind(const base::Context& ctx,
                                 const std::shared_ptr<Connection>& conn) = 0;
};

struct ConnectionOptions : public Binder {
  std::shared_ptr<jsonrpc2::Framer> Framer;
  std::shared_ptr<jsonrpc2::Preempter> Preempter;
  std::shared_ptr<jsonrpc2::Handler> Handler;
  std::function<void(const base::Error&)> OnInternalError;

  // A ConnectionOptions binds to itself.
  ConnectionOptions Bind(const base::Context&, const std::shared_ptr<Connection>&) override {
    return *this;
  }
};

// Opens the byte stream a connection runs over.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::shared_ptr<Stream>> Dial(const base::Context& ctx) = 0;
};

class Connection : public RPCClient {
 public:
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // RPCClient. Call never fails by itself: every failure comes out of
  // Await. The first call gets ID 1, then 2, 3, ... params may be NoParams().
  std::shared_ptr<AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                  const nlohmann::json& params) override;
  // The same call, with its concrete handle (ID(), IsReady(), AwaitJSON).
  std::shared_ptr<OutgoingCall> StartCall(const base::Context& ctx, std::string_view method,
                                          const nlohmann::json& params);
  // Sends a notification; returns once it is written. While closing it is still
  // sent as long as some call is in flight in either direction.
  base::Error Notify(const base::Context& ctx, std::string_view method,
                     const nlohmann::json& params) override;
  // Requests closing and waits until the connection is finished (see above);
  // returns what closing the stream returned. Later calls return the same.
  base::Error Close() override;
  // Waits until the connection is finished; returns what closing the stream
  // returned.
  base::Error Wait();

  // The late answer to an incoming call whose handler returned
  // ErrAsyncResponse(). result may be NoParams() when err is set.
  base::Error Respond(const jsonrpc2::ID& id, const nlohmann::json& result, base::Error err);
  // Cancels the context of the incoming call with this ID, if it is in flight.
  // Sends nothing.
  void Cancel(const jsonrpc2::ID& id);

 private:
  struct IncomingRequest;
  struct InFlightState;
  friend base::Result<std::shared_ptr<Connection>> NewConnection(const base::Context&,
                                                                 std::shared_ptr<Stream>, Binder&,
                                                                 std::function<void()>);
  Connection();

  // Runs f on the in-flight state under stateMu_ (defined, and only used, in
  // conn.cc; a template so the per-message updates allocate nothing).
  template <typename F>
  void updateInFlight(F&& f);
  void readIncoming(std::unique_ptr<Reader> reader, std::shared_ptr<jsonrpc2::Preempter> p);
  void acceptRequest(const base::Context& ctx, Request req, int64_t bytes,
                     const std::shared_ptr<jsonrpc2::Preempter>& p);
  void handleAsync();
  base::Error processResult(const std::string& from, const std::shared_ptr<IncomingRequest>& req,
                            std::optional<nlohmann::json> result, base::Error err);
  base::Error internalErrorf(std::string text);
  base::Error write(const base::Context& ctx, const Message& msg);
  std::string handlerName() const;

  std::atomic<int64_t> seq_{0};
  base::Mutex stateMu_;
  std::unique_ptr<InFlightState> state_ PT_GUARDED_BY(stateMu_);
  base::Signal done_;
  // Held for a whole write: a plain lock, as every message takes it.
  base::Mutex writeMu_;
  std::unique_ptr<jsonrpc2::Writer> writer_ PT_GUARDED_BY(writeMu_);
  std::shared_ptr<jsonrpc2::Handler> handler_;
  std::function<void(const base::Error&)> onInternalError_;
  std::function<void()> onDone_;
  std::shared_ptr<Stream> stream_;
  // Wakes the handler thread (with stateMu_): a request was queued, or it
  // is time to end.
  std::condition_variable handlerCv_;
  // Touched only by the reader thread (handler_thread_) and the destructor.
  std::thread reader_thread_;
  std::thread handler_thread_;
};

// Builds a connection over an open stream and starts reading at once. The
// binder's options apply; onDone (may be empty) runs just before the
// connection finishes.
base::Result<std::shared_ptr<Connection>> NewConnection(const base::Context& ctx,
                                                        std::shared_ptr<Stream> stream,
                                                        Binder& binder,
                                                        std::function<void()> onDone = {});

// Dials and builds a connection. A dial error is returned unchanged. Cancelling
// ctx later does not stop reading.
base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, Dialer& dialer,
                                               Binder& binder);

// A connection over two owned file descriptors, for a child process: read_fd
// is its stdout, write_fd its stdin. Closing the connection closes both.
base::Result<std::shared_ptr<Connection>> NewFdConnection(const base::Context& ctx, int read_fd,
                                                          int write_fd, ConnectionOptions options);
// A connection over one owned, connected socket.
base::Result<std::shared_ptr<Connection>> NewSocketConnection(const base::Context& ctx, int fd,
                                                              ConnectionOptions options);

}  // namespace jsonrpc2
