/*
 * Drives a Connection from its far end: a test makes a socketpair or two pipes, gives one side to
 * the connection and scripts the other through Peer, byte by byte or frame by frame. Outgoing
 * calls are checked by the frame the peer reads and by the text AwaitText gives back, incoming
 * ones by the frame that answers them. Reading a frame at the peer also serves as synchronisation,
 * since it proves that the request has left. Handler tests share signals, counters and vectors
 * with the connection's own threads. They use a mutex or an atomic, or read after Close has
 * returned.
 */
#include "jsonrpc2_v2/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc2_v2/rpcerr.h"

namespace jsonrpc2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The far end of a connection under test: writes exact bytes and reads whole
// frames back as their raw JSON bodies.
class Peer {
 public:
  // For a socket both descriptors are the same number; for pipes they differ. The one
  // BufferedReader lives as long as the peer, because a read may take in bytes of the following
  // frame and these must still be there for the next Read.
  Peer(int read_fd, int write_fd) {
    auto s = NewFdStream(read_fd, write_fd, "peer");
    EXPECT_TRUE(s.ok());
    stream_ = s.value;
    in_ = std::make_shared<BufferedReader>(stream_);
  }

  // ASSERT_FALSE leaves just this function on a failed write, so the calling test runs on with the
  // failure recorded.
  void SendRaw(const std::string& bytes) {
    size_t n = 0;
    ASSERT_FALSE(stream_->Write(bytes.data(), bytes.size(), &n));
  }
  // The length counts the bytes of the body alone: {"jsonrpc":"2.0","id":4} is announced as 24.
  void Send(const std::string& body) {
    SendRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The body of the next frame, or "EOF" when the connection closed its side.
  std::string Read() {
    size_t length = 0;
    for (;;) {
      std::string line;
      size_t n = 0;
      if (base::Error err = in_->ReadLine(&line, &n)) return err.Message();
      // ReadLine leaves the line ending in place, so the empty line that closes the header arrives
      // as "\r\n".
      if (line == "\r\n") break;
      // The prefix is 16 characters long, hence substr(16); stoul stops by itself at the trailing
      // "\r\n". Other header lines are skipped, and without a length the body is read as empty.
      if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    }
    std::string body;
    size_t n = 0;
    if (base::Error err = in_->ReadFull(&body, length, &n)) return err.Message();
    return body;
  }

  // Read reports a closed stream as the text "EOF", which is not JSON, so parse throws there.
  // Tests that expect the end of the stream call Read instead.
  json ReadJSON() { return json::parse(Read()); }

  void Close() { (void)stream_->Close(); }  // the peer's side: how it closes is not tested

 private:
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<BufferedReader> in_;
};

// A connection over a socketpair with a Peer on the other end.
struct Pair {
  // The order of the two members matters: tests unpack them as [conn, peer]. Members are destroyed
  // in reverse, so the peer is released before this reference to the connection.
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Peer> peer;
};

// EXPECT is used here because ASSERT needs a function that returns void. The connection takes
// fds[0]; the peer reads and writes through fds[1].
Pair SocketPair(ConnectionOptions options = {}) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto conn = NewSocketConnection(base::Context::Background(), fds[0], std::move(options));
  EXPECT_TRUE(conn.ok()) << conn.err.Message();
  return {conn.value, std::make_unique<Peer>(fds[1], fds[1])};
}

// A connection over two pipes, the way a child process's standard streams are.
Pair PipePair(ConnectionOptions options = {}) {
  // In a pipe pair index 0 is the reading end and 1 the writing end. The connection therefore gets
  // to_conn[0] and from_conn[1], and the peer the two ends left over.
  int to_conn[2], from_conn[2];
  EXPECT_EQ(pipe2(to_conn, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(from_conn, O_CLOEXEC), 0);
  auto conn =
      NewFdConnection(base::Context::Background(), to_conn[0], from_conn[1], std::move(options));
  EXPECT_TRUE(conn.ok()) << conn.err.Message();
  return {conn.value, std::make_unique<Peer>(from_conn[0], to_conn[1])};
}

// Folds both outcomes into one string so that a test needs a single comparison. The wait has no
// deadline: a call that is neither answered nor retired hangs the test instead of failing it.
std::string AwaitText(const std::shared_ptr<OutgoingCall>& call) {
  std::string raw;
  base::Error err = call->Await(base::Context::Background(), &raw);
  return err ? "error: " + err.Message() : raw;
}

// A peer that breaks the framing ends the connection cleanly: calls in flight
// and later calls return the framing error. The over-long header and the huge
// announced length are refused by their limits (the error texts say which);
// what is allocated on the way is not measured here.
TEST(ConnTest, BrokenFramingFailsCallsWithItsError) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first header is 17 + 100000 bytes with no line end, so it passes 65536 while still being
  // read. The second announces four times the frame limit. In the third the length is right and
  // the body is wrong: "]" stands at offset 1, where a key should begin.
  const Case cases[] = {
      {"Content-Length: 5" + std::string(100000, ' '), "header longer than 65536 bytes"},
      {"Content-Length: 1073741824\r\n\r\n{",
       "invalid Content-Length: 1073741824 exceeds the frame limit of 268435456 bytes"},
      {"Content-Length: 3\r\n\r\n{]}",
       "unmarshaling jsonrpc message: json: invalid character "
       "\"]\" looking for beginning of object key string at "
       "offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto [conn, peer] = SocketPair();
    auto call = conn->StartCall(base::Context::Background(), "m", NoParams());
    // Waiting for the request to arrive makes sure the call is in flight before the framing
    // breaks. Otherwise it could be refused as a later call and end with the other error text.
    peer->Read();
    peer->SendRaw(c.bytes);
    EXPECT_EQ(AwaitText(call),
              "error: ac.response error: reader no longer being processed, cannot receive "
              "response: " +
                  c.error);
    // By now the reader has given up, so this call is refused when it is made and its error has a
    // different prefix from that of the call in flight.
    auto later = conn->StartCall(base::Context::Background(), "m", NoParams());
    EXPECT_EQ(AwaitText(later),
              "error: ac.response error: after updateInFlight: JSON RPC client "
              "is closing: " +
                  c.error);
    peer->Close();
    EXPECT_FALSE(conn->Close());
  }
}

// What Node writes for a string holding half a surrogate pair is read, not
// refused: the connection stays usable.
TEST(ConnTest, UnpairedSurrogatesDoNotEndTheConnection) {
  auto [conn, peer] = SocketPair();
  auto ctx = base::Context::Background();
  auto c1 = conn->StartCall(ctx, "m", NoParams());
  peer->Read();
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":{"name":"x\ud800y"}})");
  EXPECT_EQ(AwaitText(c1), R"({"name":"x\ufffdy"})");
  auto c2 = conn->StartCall(ctx, "m", NoParams());
  peer->Read();
  peer->Send(R"({"jsonrpc":"2.0","id":2,"result":1})");
  EXPECT_EQ(AwaitText(c2), "1");
  peer->Close();
  (void)conn->Close();  // after the peer left; only the answers above are tested
}

TEST(ConnTest, CallIDsRoutingAndRawResults) {
  auto [conn, peer] = SocketPair();
  auto ctx = base::Context::Background();
  auto c1 = conn->StartCall(ctx, "initialize", json{{"a", 1}});
  auto c2 = conn->StartCall(ctx, "shutdown", NoParams());
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");
  EXPECT_EQ(c1->ID(), Int64ID(1));

  // Neither the string "1" nor an unknown ID answers anything; reading goes on.
  peer->Send(R"({"jsonrpc":"2.0","id":"1","result":"wrong"})");
  peer->Send(R"({"jsonrpc":"2.0","id":99,"result":"stray"})");
  // Call 2 is answered before call 1, so the results can reach the right handles only by ID, not
  // by order of arrival.
  peer->Send(R"({"jsonrpc":"2.0","id":2,"result":null})");
  // The spaces inside the object and the digits 2.50 must survive in the raw text, while the space
  // before the object is not part of the value. AwaitJSON below parses the same stored text and
  // gives the number 2.5.
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result": { "exact" : [1, 2.50] }})");
  EXPECT_EQ(AwaitText(c1), R"({ "exact" : [1, 2.50] })");
  EXPECT_EQ(AwaitText(c2), "null");
  json parsed;
  EXPECT_FALSE(c1->AwaitJSON(ctx, &parsed));
  EXPECT_EQ(parsed["exact"][1], 2.5);

  // Through the client interface as well.
  std::shared_ptr<RPCClient> client = conn;
  // nullptr becomes a JSON null and is sent as "params":null, whereas NoParams() leaves the member
  // out, as the shutdown request above shows.
  auto c3 = client->Call(ctx, "m", nullptr);
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":3,"method":"m","params":null})");
  peer->Send(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no such"}})");
  base::Error err = c3->Await(ctx, nullptr);
  EXPECT_EQ(err.Message(), "ac.response error: no such");
  // The match holds through the "ac.response error" wrapping and although the peer chose its own
  // message.
  EXPECT_TRUE(err.Is(ErrMethodNotFound()));

  // A response without a result cannot fill a result target.
  auto c4 = conn->StartCall(ctx, "m", NoParams());
  peer->Read();
  peer->Send(R"({"jsonrpc":"2.0","id":4})");
  EXPECT_EQ(AwaitText(c4), "error: json.Unmarshal error: unexpected end of JSON input");
  // The same response counts as success when no result is asked for; the error above comes from
  // wanting one.
  EXPECT_FALSE(c4->Await(ctx, nullptr));

  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(peer->Read(), "EOF");
}

TEST(ConnTest, PeerEndsStreamWithCallsInFlight) {
  auto [conn, peer] = PipePair();
  auto ctx = base::Context::Background();
  auto c1 = conn->StartCall(ctx, "a", NoParams());
  auto c2 = conn->StartCall(ctx, "b", NoParams());
  peer->Read();
  peer->Read();
  // Both requests have been read, so both calls are waiting for an answer when the pipes close.
  peer->Close();
  const std::string want =
      "error: ac.response error: reader no longer being processed, cannot receive response: EOF";
  EXPECT_EQ(AwaitText(c1), want);
  EXPECT_EQ(AwaitText(c2), want);
  EXPECT_FALSE(conn->Wait());  // done without Close
  EXPECT_EQ(AwaitText(conn->StartCall(ctx, "c", NoParams())),
            "error: ac.response error: after updateInFlight: JSON RPC client is closing: EOF");
  // No call is left in flight in either direction, so the notification is refused as well. Notify
  // returns the error itself, hence no "ac.response error" around it.
  base::Error nerr = conn->Notify(ctx, "n", NoParams());
  EXPECT_EQ(nerr.Message(), "JSON RPC client is closing: EOF");
  EXPECT_TRUE(nerr.Is(ErrClientClosing()));
}

TEST(ConnTest, GarbageFromPeerRetiresCallsAndFinishes) {
  // The second member is the start of the expected error, since the JSON parser's own text may
  // follow it. 268435456 is exactly the frame limit and is accepted, so that case fails later, on
  // a body that stops after 10 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no colon\r\n", "invalid header line \"no colon\""},
      {"Content-Length: -5\r\n\r\n", "invalid Content-Length: -5"},
      {"Content-Length: 99999999999\r\n\r\n", "failed parsing Content-Length: 99999999999"},
      {"Content-Length: 7\r\n\r\nnotjson", "unmarshaling jsonrpc message: "},
      {"Content-Length: 268435456\r\n\r\n{\"jsonrpc\"", "unexpected EOF"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto [conn, peer] = SocketPair();
    auto call = conn->StartCall(base::Context::Background(), "m", NoParams());
    peer->Read();
    peer->SendRaw(input);
    // The short body is no error while more bytes could still come; closing the peer is what ends
    // the wait. The other inputs fail with the peer still open.
    if (want == "unexpected EOF") peer->Close();
    std::string got = AwaitText(call);
    EXPECT_EQ(got.rfind("error: ac.response error: reader no longer being processed, cannot "
                        "receive response: " +
                            want,
                        0),
              0u)
        << got;
    EXPECT_FALSE(conn->Close());  // returns: the stream has failed
  }
}

TEST(ConnTest, CloseIdleClosesAtOnce) {
  auto [conn, peer] = SocketPair();
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(peer->Read(), "EOF");
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Wait());
}

TEST(ConnTest, CloseWaitsForCallsWhileNotificationsStillGo) {
  auto [conn, peer] = SocketPair();
  auto ctx = base::Context::Background();
  // This call, ID 1, stays unanswered until near the end and is what keeps Close waiting in the
  // meantime.
  auto call = conn->StartCall(ctx, "slow", NoParams());
  peer->Read();

  std::atomic<bool> closed{false};
  // The thread holds its own reference to the connection, and closed is set only after Close has
  // returned, so reading false later shows that Close is still waiting.
  std::thread closer([&, c = conn] {
    EXPECT_FALSE(c->Close());
    closed = true;
  });
  // Close has been requested once a new call is refused.
  std::shared_ptr<OutgoingCall> refused;
  // Nothing signals that Close has begun, so the loop probes for it with calls. A probe that still
  // goes out has to be answered, or Close would wait for it too; its ID depends on how many went
  // before, the first being 2.
  for (;;) {
    refused = conn->StartCall(ctx, "late", NoParams());
    if (refused->IsReady()) break;  // refused at once
    peer->Read();                   // raced ahead of Close: the call went out; answer it
    peer->Send(R"({"jsonrpc":"2.0","id":)" + refused->ID().String() + R"(,"result":1})");
    EXPECT_EQ(AwaitText(refused), "1");
  }
  // No cause follows "closing" here, unlike the ": EOF" after a failed stream: the stream is still
  // healthy and just new calls are turned away.
  EXPECT_EQ(AwaitText(refused),
            "error: ac.response error: after updateInFlight: JSON RPC client is closing");
  EXPECT_FALSE(conn->Notify(ctx, "note", json{{"x", 1}}));
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","method":"note","params":{"x":1}})");

  // A call from the peer now is refused as the server is closing.
  peer->Send(R"({"jsonrpc":"2.0","id":"p1","method":"workspace/configuration"})");
  json refusal = peer->ReadJSON();
  EXPECT_EQ(refusal["id"], "p1");
  EXPECT_EQ(refusal["error"]["code"], -32002);
  EXPECT_EQ(refusal["error"]["message"], "JSON RPC server is closing");

  // The notification and the refusal have both gone through by now, and Close has still not
  // returned. The answer sent next retires the last call and lets it finish.
  EXPECT_FALSE(closed);
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":"done"})");
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(AwaitText(call), R"("done")");
  EXPECT_EQ(peer->Read(), "EOF");
}

TEST(ConnTest, IncomingCallsWithoutHandlerAreMethodNotFound) {
  for (bool explicit_default : {false, true}) {
    ConnectionOptions options;
    if (explicit_default) options.Handler = std::make_shared<DefaultHandler>();
    auto [conn, peer] = SocketPair(options);
    peer->Send(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})");
    peer->Send(R"({"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{}})");
    // The notification produced nothing: the first frame out is the answer.
    EXPECT_EQ(
        peer->Read(),
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"JSON RPC method not found: \"workspace/configuration\""}})");
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(peer->Read(), "EOF");
  }
}

TEST(ConnTest, HandlerOutcomes) {
  auto handler = std::make_shared<HandlerFunc>([](const base::Context&, const Request& req) {
    // Params is the raw text of the parameters, so [1] comes back as the string "[1]", not as an
    // array.
    if (req.Method == "ok") return HandlerResult{json{{"v", req.Params}}, {}};
    // A wrapped ErrNotHandled is treated as an ordinary error with code 0. ErrMethodNotFound
    // returned as it is keeps its code -32601 and gains the method name.
    if (req.Method == "wrapped")
      return HandlerResult{std::nullopt, base::Error::Wrap("outer", ErrNotHandled())};
    if (req.Method == "notfound") return HandlerResult{std::nullopt, ErrMethodNotFound()};
    if (req.Method == "wire") return HandlerResult{std::nullopt, ErrServerClosing()};
    // With both a result and an error the error is what the peer gets, and the breach is reported
    // through OnInternalError as well.
    if (req.Method == "both") return HandlerResult{json(1), base::Error::New("bad")};
    // The byte 0xff is not valid UTF-8, so this result cannot be written out as JSON and the call
    // is answered with -32603 instead.
    if (req.Method == "badutf8") return HandlerResult{json(std::string("\xff")), {}};
    // "textDocument/publishDiagnostics" with an ID: neither result nor error.
    return HandlerResult{};
  });
  // The callback runs on the connection's threads, hence the mutex. Vector and mutex are declared
  // before the connection so that they outlive it, as its destructor joins those threads.
  std::vector<std::string> internal;
  std::mutex mu;
  ConnectionOptions options;
  options.Handler = handler;
  options.OnInternalError = [&](const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    internal.push_back(e.Message());
  };
  auto [conn, peer] = SocketPair(options);
  struct Case {
    std::string method;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"ok", R"({"jsonrpc":"2.0","id":1,"result":{"v":"[1]"}})"},
      {"wrapped",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"outer: JSON RPC not handled"}})"},
      {"notfound",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"JSON RPC method not found: \"notfound\""}})"},
      {"wire",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"JSON RPC server is closing"}})"},
      {"both", R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"bad"}})"},
      {"textDocument/publishDiagnostics",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"JSON RPC internal error: &jsonrpc2::HandlerFunc{...} returned a nil result and nil error for a \"textDocument/publishDiagnostics\" Request that requires a Response"}})"},
      {"badutf8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // ID 1 can be used again each time round because its answer has been read before the next
    // request goes out; a duplicate still in flight would get no answer.
    peer->Send(R"({"jsonrpc":"2.0","id":1,"method":")" + c.method + R"(","params":[1]})");
    json got = peer->ReadJSON();
    if (c.response.empty()) {
      EXPECT_EQ(got["error"]["code"], -32603);
      EXPECT_NE(got["error"]["message"].get<std::string>().find("returned a malformed result"),
                std::string::npos);
    } else {
      EXPECT_EQ(got, json::parse(c.response));
    }
  }
  EXPECT_FALSE(conn->Close());
  std::lock_guard<std::mutex> lock(mu);
  // The three reports come from "both", "textDocument/publishDiagnostics" and "badutf8"; the other
  // four outcomes are legitimate.
  EXPECT_EQ(internal.size(), 3u);
}

TEST(ConnTest, PreempterAnswersOnTheReaderAndNotificationsStaySilent) {
  // The three outcomes take different paths: a result is sent at once, ErrAsyncResponse leaves the
  // call open for Respond, and ErrNotHandled passes the request on to the handler.
  struct FastPath : Preempter {
    HandlerResult Preempt(const base::Context&, const Request& req) override {
      if (req.Method == "fast") return {json("preempted"), {}};
      if (req.Method == "async") return {std::nullopt, ErrAsyncResponse()};
      return {std::nullopt, ErrNotHandled()};
    }
  };
  std::atomic<int> internal{0};
  ConnectionOptions options;
  options.Preempter = std::make_shared<FastPath>();
  options.OnInternalError = [&](const base::Error& e) {
    // Respond's "Request not found" while the reader catches up is not counted.
    if (e.Message().find("returned ErrAsyncResponse for a \"note-async\"") != std::string::npos) {
      ++internal;
    }
  };
  options.Handler = std::make_shared<HandlerFunc>([](const base::Context&, const Request& req) {
    if (req.Method == "note-async") return HandlerResult{std::nullopt, ErrAsyncResponse()};
    // An error returned for a notification is dropped, since there is no ID to answer; the test
    // sees this by the first frame being the reply to "fast".
    if (!req.IsCall()) return HandlerResult{std::nullopt, base::Error::New("ignored")};
    return HandlerResult{json("handled"), {}};
  });
  auto [conn, peer] = SocketPair(options);
  // The notifications are handled (silently) on the handler thread; the
  // preempted call is answered on the reader thread without a handler.
  peer->Send(R"({"jsonrpc":"2.0","method":"note"})");
  peer->Send(R"({"jsonrpc":"2.0","method":"note-async"})");
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"fast"})");
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":1,"result":"preempted"})");
  peer->Send(R"({"jsonrpc":"2.0","id":2,"method":"slow"})");
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":2,"result":"handled"})");
  peer->Send(R"({"jsonrpc":"2.0","id":3,"method":"async"})");
  // Until the reader has taken in request 3, Respond fails because it does not know the ID. The
  // loop retries until the error is empty, which means the answer was sent.
  base::Error err;
  while ((err = conn->Respond(Int64ID(3), json("later"), {}))) std::this_thread::yield();
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":3,"result":"later"})");
  // A notification whose handler claims it will answer later cannot keep the
  // connection open: it is finished with an internal-error report.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(peer->Read(), "EOF");
  EXPECT_EQ(internal, 1);
}

TEST(ConnTest, DuplicateIncomingIDGetsNoAnswer) {
  base::Signal release;
  std::atomic<int> handled{0};
  ConnectionOptions options;
  // Holding the handler here keeps ID 5 in flight while the second request with that ID arrives.
  // Once fired the signal stays fired, so "third" passes straight through.
  options.Handler = std::make_shared<HandlerFunc>([&](const base::Context&, const Request& req) {
    ++handled;
    release.Wait();
    return HandlerResult{json(req.Method), {}};
  });
  auto [conn, peer] = SocketPair(options);
  // The answer to our own probe comes after the three requests, so once it is
  // in, all three have been accepted while "first" is still in flight.
  auto probe = conn->StartCall(base::Context::Background(), "probe", NoParams());
  peer->Read();
  peer->Send(R"({"jsonrpc":"2.0","id":5,"method":"first"})");
  peer->Send(R"({"jsonrpc":"2.0","id":5,"method":"second"})");
  peer->Send(R"({"jsonrpc":"2.0","id":6,"method":"third"})");
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":0})");
  EXPECT_EQ(AwaitText(probe), "0");
  release.Fire();
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":5,"result":"first"})");
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":6,"result":"third"})");
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(peer->Read(), "EOF");
  // "first" and "third" ran; "second" was dropped before it reached the handler.
  EXPECT_EQ(handled, 2);
}

TEST(ConnTest, HandlersRunInOrderWhileResponsesFlow) {
  std::shared_ptr<Connection> self;
  std::vector<std::string> order;
  std::mutex mu;
  ConnectionOptions options;
  options.Handler =
      std::make_shared<HandlerFunc>([&](const base::Context& ctx, const Request& req) {
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(req.Method);
        }
        if (req.Method == "slow") {
          // The handler calls back into the peer and waits for the answer, which
          // the reader must deliver while this handler is still running.
          std::string raw;
          base::Error err = self->StartCall(ctx, "inner", NoParams())->Await(ctx, &raw);
          return HandlerResult{json(err ? err.Message() : raw), {}};
        }
        return HandlerResult{json("fast"), {}};
      });
  auto [conn, peer] = PipePair(options);
  // Set before any request is sent, because the handler uses self as soon as "slow" arrives.
  self = conn;
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  peer->Send(R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
  // The outgoing call and the incoming request both have ID 1 without clashing: the two directions
  // number their calls independently.
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":1,"method":"inner"})");
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":"inner-answer"})");
  // The handler returns the raw text of the inner result as a JSON string. That text already has
  // its quotes, so they come back escaped.
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":1,"result":"\"inner-answer\""})");
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
  // self is declared first and would be destroyed last, after the vector and mutex the handler
  // uses. Resetting it leaves conn as the last reference.
  self.reset();
  EXPECT_FALSE(conn->Close());
  // No lock is needed to read the vector: Close returned after both handlers had finished.
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast"}));
}

TEST(ConnTest, AsyncResponseAndCancel) {
  std::shared_ptr<Connection> self;
  base::Signal cancelled, b_running;
  ConnectionOptions options;
  options.Handler =
      std::make_shared<HandlerFunc>([&](const base::Context& ctx, const Request& req) {
        // Returning ErrAsyncResponse ends the handler but not the request, which frees the one
        // handler thread to take "b".
        if (req.Method == "later") return HandlerResult{std::nullopt, ErrAsyncResponse()};
        // "cancellable": wait for Cancel to end the request's context.
        b_running.Fire();
        ctx.Wait();
        cancelled.Fire();
        return HandlerResult{std::nullopt, ctx.Err()};
      });
  auto [conn, peer] = SocketPair(options);
  peer->Send(R"({"jsonrpc":"2.0","id":"a","method":"later"})");
  peer->Send(R"({"jsonrpc":"2.0","id":"b","method":"cancellable"})");
  // "a" can be answered as soon as it has been read, even before its handler
  // has said it will answer later.
  base::Error err;
  while ((err = conn->Respond(StringID("a"), json{{"late", true}}, {}))) std::this_thread::yield();
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":"a","result":{"late":true}})");
  // A second answer is refused.
  base::Error again = conn->Respond(StringID("a"), json(1), {});
  EXPECT_EQ(again.Message(), "JSON RPC internal error: Request not found for ID \"a\"");
  // Cancel affects only a request already in flight. Called before "b" had been read it would do
  // nothing, and the handler would wait for ever.
  b_running.Wait();
  conn->Cancel(StringID("b"));
  cancelled.Wait();
  // This frame comes from the handler returning its context's error, an ordinary error with code
  // 0; Cancel itself sends nothing.
  EXPECT_EQ(peer->Read(),
            R"({"jsonrpc":"2.0","id":"b","error":{"code":0,"message":"context canceled"}})");
  EXPECT_FALSE(conn->Close());
}

TEST(ConnTest, CancelledAndExpiredCallContexts) {
  auto [conn, peer] = SocketPair();
  auto [dead, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The call fails before anything is written but has already taken ID 1, which is why the next
  // one goes out as 2.
  auto unsent = conn->StartCall(dead, "m", NoParams());
  EXPECT_EQ(AwaitText(unsent), "error: ac.response error: sending failed: context canceled");

  // The connection is still running; the next call goes out with the next ID.
  auto call = conn->StartCall(base::Context::Background(), "m", NoParams());
  EXPECT_EQ(peer->Read(), R"({"jsonrpc":"2.0","id":2,"method":"m"})");
  // Only this wait expires. The call stays in flight, so the answer sent afterwards still reaches
  // it and a second Await returns it.
  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 1ms);
  EXPECT_EQ(call->Await(short_ctx, nullptr).Message(), "ctx.Done error: context deadline exceeded");
  EXPECT_FALSE(call->IsReady());
  peer->Send(R"({"jsonrpc":"2.0","id":2,"result":2})");
  EXPECT_EQ(AwaitText(call), "2");
  EXPECT_TRUE(call->IsReady());

  // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so the parameters cannot be
  // serialised. A call reports this through Await, whereas Notify returns it directly.
  auto [bad, e] = std::pair{
      conn->StartCall(base::Context::Background(), "m", json(std::string("\xc3\x28"))), 0};
  std::string text = AwaitText(bad);
  EXPECT_EQ(text.rfind("error: ac.response error: marshaling call parameters: ", 0), 0u) << text;
  EXPECT_EQ(conn->Notify(base::Context::Background(), "n", json(std::string("\xff")))
                .Message()
                .rfind("marshaling notify parameters: ", 0),
            0u);
  EXPECT_FALSE(conn->Close());
}

TEST(ConnTest, WriteFailureToAGonePeer) {
  base::Signal first_running, release;
  std::atomic<int> handled{0};
  ConnectionOptions options;
  options.Handler = std::make_shared<HandlerFunc>([&](const base::Context&, const Request&) {
    ++handled;
    first_running.Fire();
    release.Wait();
    return HandlerResult{json(1), {}};
  });
  // The pipes are made by hand because this test closes the two directions at different times,
  // which Peer::Close cannot do.
  int to_conn[2], from_conn[2];
  ASSERT_EQ(pipe2(to_conn, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_conn, O_CLOEXEC), 0);
  auto made = NewFdConnection(base::Context::Background(), to_conn[0], from_conn[1], options);
  ASSERT_TRUE(made.ok());
  auto conn = made.value;
  auto send = [&](const std::string& body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(write(to_conn[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  // Once the handler is known to be running, request 2 can only queue behind it on the single
  // handler thread.
  first_running.Wait();
  send(R"({"jsonrpc":"2.0","id":2,"method":"b"})");
  // The peer stops reading: our next write hits a broken pipe (and must not
  // raise SIGPIPE).
  close(from_conn[0]);
  auto call = conn->StartCall(base::Context::Background(), "m", NoParams());
  EXPECT_EQ(AwaitText(call),
            "error: ac.response error: sending failed: connection to the language server is "
            "closed, language server is not running: write pipe: broken pipe");
  // A notification is still attempted while a call is in flight, and its write
  // error comes back unchanged.
  EXPECT_EQ(conn->Notify(base::Context::Background(), "n", NoParams()).Message(),
            "write pipe: broken pipe");
  // Shutting down now: the queued call is finished without its handler.
  release.Fire();
  // This is the one writing end of the inbound pipe, so closing it gives the reader its end of
  // stream.
  close(to_conn[1]);
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(handled, 1);
}

TEST(ConnTest, DialContextDoesNotStopReading) {
  struct PairDialer : Dialer {
    int fd;
    base::Result<std::shared_ptr<Stream>> Dial(const base::Context&) override {
      return NewFdStream(fd, fd, "socket");
    }
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PairDialer dialer;
  dialer.fd = fds[0];
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ConnectionOptions options;
  // options is passed as the Binder, since a ConnectionOptions binds to itself.
  auto conn = Dial(ctx, dialer, options);
  ASSERT_TRUE(conn.ok());
  // Cancelled before the first call, so the whole exchange below runs on a connection whose dial
  // context is dead.
  cancel();
  Peer peer(fds[1], fds[1]);
  auto call = conn.value->StartCall(base::Context::Background(), "m", NoParams());
  peer.Read();
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(AwaitText(call), "true");
  EXPECT_FALSE(conn.value->Close());

  struct FailingDialer : Dialer {
    base::Result<std::shared_ptr<Stream>> Dial(const base::Context&) override {
      return base::Error::New("dial failed");
    }
  } failing;
  EXPECT_EQ(Dial(ctx, failing, options).err.Message(), "dial failed");
}

TEST(ConnTest, DroppingABusyConnectionReleasesEveryone) {
  auto [conn, peer] = SocketPair();
  auto call = conn->StartCall(base::Context::Background(), "never-answered", NoParams());
  peer->Read();
  // This drops the last reference, so the destructor runs here and joins the threads. The call
  // handle is owned separately and can still be awaited afterwards.
  conn.reset();
  EXPECT_EQ(AwaitText(call).rfind("error: ac.response error: reader no longer being processed", 0),
            0u);
  EXPECT_EQ(peer->Read(), "EOF");
}

TEST(ConnTest, ConcurrentCallersGetTheirOwnAnswers) {
  auto [conn, peer] = SocketPair();
  constexpr int kThreads = 4, kCalls = 50;
  std::thread echo([&p = peer] {
    // The loop ends after 4 * 50 = 200 answered calls. Notifications are skipped uncounted; a
    // thread's last one, at i = 40, is written before its calls 41 to 49, so they have all been
    // read by then.
    for (int answered = 0; answered < kThreads * kCalls;) {
      json req = p->ReadJSON();
      if (!req.contains("id")) continue;  // a notification
      ++answered;
      // Sending the parameters back as the result lets a caller recognise its own answer: the call
      // {"t":2,"i":7} must get exactly that object.
      p->Send(json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", req["params"]}}.dump());
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        json want = {{"t", t}, {"i", i}};
        auto call = conn->StartCall(base::Context::Background(), "echo", want);
        json got;
        // An error converts to true, so a failed call and an answer meant for another caller both
        // count as wrong.
        if (call->AwaitJSON(base::Context::Background(), &got) || got != want) ++wrong;
        if (i % 10 == 0 && conn->Notify(base::Context::Background(), "tick", NoParams())) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  echo.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(conn->Close());
}

}  // namespace
}  // namespace jsonrpc2
