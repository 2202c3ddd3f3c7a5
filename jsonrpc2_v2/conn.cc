#include "jsonrpc2_v2/conn.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "base/mutex.h"
#include "event/event.h"
#include "jsonrpc2_v2/rpcerr.h"

namespace jsonrpc2 {
namespace {

// Broken invariants of this file's own code, which no peer input can reach.
[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

base::Error WrapClosing(const base::Error& closing, const base::Error& cause) {
  return base::Error::WrapWithText(closing.Message() + ": " + cause.Message(), closing);
}

const char* Status(const base::Error& err) { return err ? "ERROR" : "OK"; }

std::optional<nlohmann::json> Optional(const nlohmann::json& v) {
  if (IsAbsent(v)) return std::nullopt;
  return v;
}

base::Error ClosedServer(const base::Error& err) {
  if (IsRPCClosed(err)) {
    return base::Error::Wrap(
        "connection to the language server is closed, language server is not running", err);
  }
  return err;
}

}  // namespace

// One accepted incoming request. req, ctx and cancel are fixed once accepted;
// endSpan and finished are touched only by the one finisher, which claims the
// request under stateMu_.
struct Connection::IncomingRequest {
  Request req;
  base::Context ctx;
  base::CancelFunc cancel;
  std::function<void()> endSpan;
  bool finished = false;  // guarded by stateMu_
};

struct Connection::InFlightState {
  bool connClosing = false;
  bool reading = false;
  base::Error readErr;
  base::Error writeErr;
  std::function<base::Error()> closer;  // empty once the stream is closed
  base::Error closeErr;
  std::unordered_map<jsonrpc2::ID, std::shared_ptr<OutgoingCall>> outgoingCalls;
  int64_t outgoingNotifications = 0;
  int64_t incoming = 0;
  std::unordered_map<jsonrpc2::ID, std::shared_ptr<IncomingRequest>> incomingByID;
  std::deque<std::shared_ptr<IncomingRequest>> handlerQueue;
  // The handler thread has been started; it then lives until handlerStop.
  bool handlerStarted = false;
  bool handlerStop = false;
  // Set with done_ firing, so the per-message updates need not take its lock.
  bool finished = false;

  // Queued and running requests are counted in incoming, so a handler thread
  // waiting for work does not keep the connection open.
  bool idle() const { return outgoingCalls.empty() && outgoingNotifications == 0 && incoming == 0; }

  base::Error shuttingDown(const base::Error& errClosing) const {
    if (connClosing) return errClosing;
    if (readErr) return WrapClosing(errClosing, readErr);
    if (writeErr) return WrapClosing(errClosing, writeErr);
    return base::Error();
  }
};

// ---- OutgoingCall ----

OutgoingCall::OutgoingCall(jsonrpc2::ID id, base::Context ctx, std::function<void()> end_span)
    : id_(std::move(id)), ctx_(std::move(ctx)), endSpan_(std::move(end_span)) {}

void OutgoingCall::retire(Response response) {
  if (answered_.load(std::memory_order_relaxed)) {
    Fatal("jsonrpc2: retire called twice for ID " + id_.String());
  }
  response_ = std::move(response);
  // The labels are built only for an exporter: this runs for every answer.
  if (event::core::HasExporter()) {
    event::Label(ctx_, {event::tag::StatusCode().Of(Status(response_.Error))});
  }
  if (endSpan_) endSpan_();
  endSpan_ = nullptr;
  ctx_ = base::Context();
  answered_.store(true, std::memory_order_release);
  ready_.Fire();
}

base::Error OutgoingCall::Await(const base::Context& ctx, std::string* raw_result) {
  // An answer already there needs no watch on ctx.
  if (!answered_.load(std::memory_order_acquire) && !ready_.Wait(ctx))
    return base::Error::Wrap("ctx.Done error", ctx.Err());
  if (response_.Error) return base::Error::Wrap("ac.response error", response_.Error);
  if (raw_result) {
    if (response_.Result.empty()) {
      return base::Error::Wrap("json.Unmarshal error",
                               base::Error::New("unexpected end of JSON input"));
    }
    *raw_result = response_.Result;
  }
  return base::Error();
}

base::Error OutgoingCall::AwaitJSON(const base::Context& ctx, nlohmann::json* result) {
  std::string raw;
  if (base::Error err = Await(ctx, result ? &raw : nullptr)) return err;
  if (!result) return base::Error();
  try {
    *result = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Wrap("json.Unmarshal error", base::Error::New(e.what()));
  }
  return base::Error();
}

// ---- construction and state ----

Connection::Connection() : state_(std::make_unique<InFlightState>()) {}

Connection::~Connection() {
  // Normally the connection is already done. Otherwise close the stream so the
  // reader stops, and cancel incoming requests so a handler can return.
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(stateMu_);
    state_->connClosing = true;
    state_->handlerStop = true;
    handlerCv_.notify_all();
    if (state_->closer) {
      state_->closeErr = state_->closer();
      state_->closer = nullptr;
    }
    for (auto& [id, r] : state_->incomingByID) cancels.push_back(r->cancel);
    for (auto& r : state_->handlerQueue) cancels.push_back(r->cancel);
  }
  for (auto& c : cancels) c();
  for (std::thread* t : {&reader_thread_, &handler_thread_}) {
    if (!t->joinable()) continue;
    // The last owner may let go on one of our own threads (a handler holding
    // the connection); that thread is about to return and cannot join itself.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

template <typename F>
void Connection::updateInFlight(F&& f) {
  base::MutexLock lock(stateMu_);
  InFlightState& s = *state_;
  f(s);
  if (s.finished) {
    if (!s.idle()) Fatal("jsonrpc2_v2: updateInFlight transitioned to non-idle when already done");
    return;
  }
  if (s.idle() && s.shuttingDown(ErrUnknown())) {
    if (s.closer) {
      s.closeErr = s.closer();
      s.closer = nullptr;
    }
    if (!s.reading) {
      // Nothing can be queued any more: the handler thread may end.
      s.handlerStop = true;
      handlerCv_.notify_all();
      if (onDone_) onDone_();
      s.finished = true;
      done_.Fire();
    }
  }
}

base::Result<std::shared_ptr<Connection>> NewConnection(const base::Context& ctx,
                                                        std::shared_ptr<Stream> stream,
                                                        Binder& binder,
                                                        std::function<void()> onDone) {
  if (!stream) return base::Error::New("jsonrpc2: no stream to connect over");
  std::shared_ptr<Connection> conn(new Connection());
  conn->stream_ = stream;
  conn->onDone_ = std::move(onDone);
  {
    base::MutexLock lock(conn->stateMu_);  // nobody else sees conn yet; for the checker
    conn->state_->closer = [s = stream.get()] { return s->Close(); };
  }

  ConnectionOptions options = binder.Bind(ctx, conn);
  std::shared_ptr<Framer> framer = options.Framer ? options.Framer : HeaderFramer();
  conn->handler_ = options.Handler ? options.Handler : std::make_shared<DefaultHandler>();
  conn->onInternalError_ = options.OnInternalError;

  {
    base::MutexLock lock(conn->writeMu_);  // nobody else sees conn yet; for the checker
    conn->writer_ = framer->Writer(stream);
  }
  std::unique_ptr<Reader> reader = framer->Reader(stream);

  bool start = false;
  conn->updateInFlight([&](Connection::InFlightState& s) {
    if (s.finished) return;  // the binder closed it already
    s.reading = true;
    start = true;
  });
  if (start) {
    conn->reader_thread_ =
        std::thread(&Connection::readIncoming, conn.get(), std::move(reader), options.Preempter);
  }
  return conn;
}

base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, Dialer& dialer,
                                               Binder& binder) {
  auto stream = dialer.Dial(ctx);
  if (!stream.ok()) return stream.err;
  return NewConnection(ctx, std::move(stream.value), binder);
}

base::Result<std::shared_ptr<Connection>> NewFdConnection(const base::Context& ctx, int read_fd,
                                                          int write_fd, ConnectionOptions options) {
  auto stream = NewFdStream(read_fd, write_fd, "pipe");
  if (!stream.ok()) return stream.err;
  return NewConnection(ctx, std::move(stream.value), options);
}

base::Result<std::shared_ptr<Connection>> NewSocketConnection(const base::Context& ctx, int fd,
                                                              ConnectionOptions options) {
  auto stream = NewFdStream(fd, fd, "socket");
  if (!stream.ok()) return stream.err;
  return NewConnection(ctx, std::move(stream.value), options);
}

// ---- reading ----

void Connection::readIncoming(std::unique_ptr<Reader> reader,
                              std::shared_ptr<jsonrpc2::Preempter> preempter) {
  const base::Context ctx = NotDone(base::Context::Background());
  base::Error err;
  for (;;) {
    ReadResult rr = reader->Read(ctx);
    if (rr.Err) {
      err = rr.Err;
      break;
    }
    if (auto* resp = std::get_if<Response>(&rr.Msg)) {
      updateInFlight([&](InFlightState& s) {
        auto it = s.outgoingCalls.find(resp->ID);
        if (it == s.outgoingCalls.end()) return;  // not, or no longer, in flight
        std::shared_ptr<OutgoingCall> ac = std::move(it->second);
        s.outgoingCalls.erase(it);
        ac->retire(std::move(*resp));
      });
    } else {
      acceptRequest(ctx, std::get<Request>(std::move(rr.Msg)), rr.Bytes, preempter);
    }
  }
  updateInFlight([&](InFlightState& s) {
    s.reading = false;
    s.readErr = err;
    for (auto& [id, ac] : s.outgoingCalls) {
      ac->retire(Response{
          {},
          base::Error::Wrap("reader no longer being processed, cannot receive response", err),
          id});
    }
    s.outgoingCalls.clear();
  });
}

// ---- outgoing ----

std::shared_ptr<AsyncCall> Connection::Call(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params) {
  return StartCall(ctx, method, params);
}

std::shared_ptr<OutgoingCall> Connection::StartCall(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) {
  jsonrpc2::ID id = Int64ID(seq_.fetch_add(1) + 1);
  std::vector<event::label::Label> labels;
  if (event::core::HasExporter()) {
    labels = {event::tag::Method().Of(std::string(method)), event::tag::RPCDirection().Of("out"),
              event::tag::RPCID().Of(id.String())};
  }
  auto [span_ctx, end_span] = event::Start(ctx, method, std::move(labels));
  auto ac = std::make_shared<OutgoingCall>(id, span_ctx, std::move(end_span));

  auto [req, enc_err] = NewCall(id, method, params);
  if (enc_err) {
    ac->retire(Response{{}, base::Error::Wrap("marshaling call parameters", enc_err), id});
    return ac;
  }
  base::Error err;
  updateInFlight([&](InFlightState& s) {
    err = s.shuttingDown(ErrClientClosing());
    if (!err) s.outgoingCalls[id] = ac;
  });
  if (err) {
    ac->retire(Response{{}, base::Error::Wrap("after updateInFlight", err), id});
    return ac;
  }
  if (event::core::HasExporter()) event::Metric(span_ctx, {event::tag::Started().Of(1)});
  if (base::Error werr = write(ctx, req)) {
    werr = ClosedServer(werr);
    updateInFlight([&](InFlightState& s) {
      auto it = s.outgoingCalls.find(id);
      // Gone: the reader stopped meanwhile and has retired the call already.
      if (it == s.outgoingCalls.end() || it->second != ac) return;
      s.outgoingCalls.erase(it);
      ac->retire(Response{{}, base::Error::Wrap("sending failed", werr), id});
    });
  }
  return ac;
}

base::Error Connection::Notify(const base::Context& ctx, std::string_view method,
                               const nlohmann::json& params) {
  std::vector<event::label::Label> labels;
  if (event::core::HasExporter()) {
    labels = {event::tag::Method().Of(std::string(method)), event::tag::RPCDirection().Of("out")};
  }
  auto [span_ctx, end_span] = event::Start(ctx, method, std::move(labels));
  bool attempted = false;
  base::Error err;
  updateInFlight([&](InFlightState& s) {
    if (s.outgoingCalls.empty() && s.incomingByID.empty()) {
      err = s.shuttingDown(ErrClientClosing());
      if (err) return;
    }
    ++s.outgoingNotifications;
    attempted = true;
  });
  if (err) {
    err = ClosedServer(err);
  } else {
    auto [req, enc_err] = NewNotification(method, params);
    if (enc_err) {
      err = base::Error::New("marshaling notify parameters: " + enc_err.Message());
    } else {
      event::Metric(span_ctx, {event::tag::Started().Of(1)});
      err = write(ctx, req);
    }
  }
  event::Label(span_ctx, {event::tag::StatusCode().Of(Status(err))});
  end_span();
  if (attempted) updateInFlight([](InFlightState& s) { --s.outgoingNotifications; });
  return err;
}

base::Error Connection::write(const base::Context& ctx, const Message& msg) {
  base::MutexLock lock(writeMu_);
  // Plain variables, not a structured binding: the lambda below captures err,
  // which clang 14 (the fuzz build's compiler) does not allow for bindings.
  std::pair<int64_t, base::Error> written = writer_->Write(ctx, msg);
  int64_t n = written.first;
  base::Error err = written.second;
  if (event::core::HasExporter()) event::Metric(ctx, {event::tag::SentBytes().Of(n)});
  if (err && !ctx.Done()) {
    std::vector<base::CancelFunc> cancels;
    updateInFlight([&](InFlightState& s) {
      if (s.writeErr) return;
      s.writeErr = err;
      for (auto& [id, r] : s.incomingByID) cancels.push_back(r->cancel);
    });
    for (auto& c : cancels) c();
  }
  return err;
}

base::Error Connection::Close() {
  updateInFlight([](InFlightState& s) { s.connClosing = true; });
  return Wait();
}

base::Error Connection::Wait() {
  done_.Wait();
  base::MutexLock lock(stateMu_);
  return state_->closeErr;
}

// ---- incoming ----

void Connection::acceptRequest(const base::Context& ctx, Request req, int64_t bytes,
                               const std::shared_ptr<jsonrpc2::Preempter>& preempter) {
  std::vector<event::label::Label> labels;
  if (event::core::HasExporter()) {
    labels = {event::tag::Method().Of(req.Method), event::tag::RPCDirection().Of("in")};
    if (req.IsCall()) labels.push_back(event::tag::RPCID().Of(req.ID.String()));
  }
  auto [span_ctx, end_span] = event::Start(ctx, req.Method, std::move(labels));
  event::Metric(span_ctx, {event::tag::Started().Of(1), event::tag::ReceivedBytes().Of(bytes)});
  auto [req_ctx, cancel] = base::WithCancel(span_ctx);
  auto r = std::make_shared<IncomingRequest>();
  r->req = std::move(req);
  r->ctx = req_ctx;
  r->cancel = cancel;
  r->endSpan = std::move(end_span);

  base::Error err;
  updateInFlight([&](InFlightState& s) {
    ++s.incoming;
    if (!r->req.IsCall()) return;
    if (s.incomingByID.count(r->req.ID)) {
      err = base::Error::WrapWithText(
          ErrInvalidRequest().Message() + ": request ID " + r->req.ID.String() + " already in use",
          ErrInvalidRequest());
      // Finished as a notification: the peer gets no answer for the second
      // call, and the first one keeps its slot.
      r->req.ID = jsonrpc2::ID();
      return;
    }
    s.incomingByID[r->req.ID] = r;
    err = s.shuttingDown(ErrServerClosing());
  });
  if (err) {
    // processResult reports its own contract violations through
    // onInternalError_; only Respond hands them to a caller.
    (void)processResult(Quote("acceptRequest"), r, std::nullopt, err);
    return;
  }

  if (preempter) {
    HandlerResult hr = preempter->Preempt(r->ctx, r->req);
    if (r->req.IsCall() && hr.Err.Is(ErrAsyncResponse())) return;
    if (!hr.Err.Is(ErrNotHandled())) {
      (void)processResult(Quote("Preempt"), r, std::move(hr.Result), hr.Err);  // reported
      return;
    }
  }

  bool start = false;
  updateInFlight([&](InFlightState& s) {
    err = s.shuttingDown(ErrServerClosing());
    if (err) return;
    s.handlerQueue.push_back(r);
    handlerCv_.notify_one();
    if (!s.handlerStarted) {
      s.handlerStarted = true;
      start = true;
    }
  });
  if (err) {
    // processResult reports its own contract violations through
    // onInternalError_; only Respond hands them to a caller.
    (void)processResult(Quote("acceptRequest"), r, std::nullopt, err);
    return;
  }
  // One handler thread for the connection's life, made when the first request
  // arrives (many connections never get one).
  if (start) handler_thread_ = std::thread(&Connection::handleAsync, this);
}

void Connection::handleAsync() {
  for (;;) {
    std::shared_ptr<IncomingRequest> r;
    {
      // Taking a request changes no count, so this needs no completion test.
      base::UniqueLock lock(stateMu_);
      handlerCv_.wait(lock.native(), [&]() REQUIRES(stateMu_) {
        return !state_->handlerQueue.empty() || state_->handlerStop;
      });
      if (state_->handlerQueue.empty()) return;
      r = std::move(state_->handlerQueue.front());
      state_->handlerQueue.pop_front();
    }

    if (r->ctx.Done()) {
      base::Error err = r->ctx.Err();
      updateInFlight([&](InFlightState& s) {
        if (s.writeErr) err = WrapClosing(ErrServerClosing(), s.writeErr);
      });
      (void)processResult(Quote("handleAsync"), r, std::nullopt, err);  // reported
      continue;
    }
    HandlerResult hr = handler_->Handle(r->ctx, r->req);
    (void)processResult(handlerName(), r, std::move(hr.Result), hr.Err);  // reported
  }
}

base::Error Connection::processResult(const std::string& from,
                                      const std::shared_ptr<IncomingRequest>& r,
                                      std::optional<nlohmann::json> result, base::Error err) {
  const Request& req = r->req;
  if (err == ErrAsyncResponse()) {
    if (req.IsCall()) return base::Error();  // stays in flight until Respond
    // A notification can never be answered later: finish it with the report
    // instead of leaving it counted forever.
    err = internalErrorf(from + " returned ErrAsyncResponse for a " + Quote(req.Method) +
                         " Request without an ID");
  } else if (err == ErrNotHandled() || err == ErrMethodNotFound()) {
    err = base::Error::WrapWithText(ErrMethodNotFound().Message() + ": " + Quote(req.Method),
                                    ErrMethodNotFound());
  }

  bool duplicate = false;
  updateInFlight([&](InFlightState&) {
    duplicate = r->finished;
    r->finished = true;
  });
  if (duplicate) {
    return internalErrorf(from + " produced a duplicate " + Quote(req.Method) + " Response");
  }

  if (result && err) {
    // Reported through onInternalError_; the peer gets the handler's error.
    (void)internalErrorf(from + " returned a non-nil result with a non-nil error for " +
                         req.Method + ":\n" + err.Message() + "\n" +
                         result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    result.reset();
  }

  if (req.IsCall()) {
    if (!result && !err) {
      err = internalErrorf(from + " returned a nil result and nil error for a " +
                           Quote(req.Method) + " Request that requires a Response");
    }
    auto [resp, enc_err] = NewResponse(req.ID, result ? *result : NoParams(), err);
    updateInFlight([&](InFlightState& s) { s.incomingByID.erase(req.ID); });
    if (enc_err) {
      // The peer still gets an answer (an internal error) rather than waiting
      // forever for one.
      err = internalErrorf(from + " returned a malformed result for " + Quote(req.Method) + ": " +
                           enc_err.Message());
      resp = Response{{}, err, req.ID};
    }
    base::Error werr = write(NotDone(r->ctx), resp);
    if (!err) err = werr;
  } else {
    if (result) {
      err = internalErrorf(from + " returned a non-nil result for a " + Quote(req.Method) +
                           " Request without an ID");
    } else if (err) {
      err = base::Error::WrapWithText(ErrInternal().Message() + ": " + Quote(req.Method) +
                                          " notification failed: " + err.Message(),
                                      ErrInternal());
    }
    if (err) event::Label(r->ctx, {event::keys::Err().Of(err)});
  }
  event::Label(r->ctx, {event::tag::StatusCode().Of(Status(err))});

  r->cancel();
  if (r->endSpan) r->endSpan();
  r->endSpan = nullptr;
  updateInFlight([](InFlightState& s) {
    if (s.incoming == 0) {
      Fatal("jsonrpc2_v2: processResult called when incoming count is already zero");
    }
    --s.incoming;
  });
  return base::Error();
}

base::Error Connection::Respond(const jsonrpc2::ID& id, const nlohmann::json& result,
                                base::Error err) {
  std::shared_ptr<IncomingRequest> r;
  updateInFlight([&](InFlightState& s) {
    auto it = s.incomingByID.find(id);
    if (it != s.incomingByID.end()) r = it->second;
  });
  if (!r) return internalErrorf("Request not found for ID " + id.String());
  if (err == ErrAsyncResponse()) {
    err = internalErrorf("Respond called with ErrAsyncResponse for " + Quote(r->req.Method));
  }
  return processResult(Quote("Respond"), r, Optional(result), err);
}

void Connection::Cancel(const jsonrpc2::ID& id) {
  base::CancelFunc cancel;
  updateInFlight([&](InFlightState& s) {
    auto it = s.incomingByID.find(id);
    if (it != s.incomingByID.end()) cancel = it->second->cancel;
  });
  if (cancel) cancel();
}

base::Error Connection::internalErrorf(std::string text) {
  // Contract violations by a handler, a preempter or a caller of Respond are
  // reported and answered with code -32603; they never end the process, since
  // some of them can be provoked by what the peer sends.
  base::Error err = base::Error::New(text);
  if (onInternalError_) onInternalError_(err);
  return base::Error::WrapWithText(ErrInternal().Message() + ": " + text, ErrInternal());
}

std::string Connection::handlerName() const {
  const Handler& h = *handler_;
  const char* mangled = typeid(h).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "&" + name + "{...}";
}

}  // namespace jsonrpc2
