// The server's serving location, security settings, token check, size limits
// and reflection, driven through real gRPC channels.
#include "provider/server/server.h"

#include <arpa/inet.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider/server/test_server.h"
#include "provider/server/test_util.h"

namespace provider::server {
namespace {

using testing::MintToken;
using testing::ServerOptions;
using testing::TestServer;
using testing::UnixNow;

// Answers Capabilities but refuses every Init, so a test gets a live server that never holds an
// analysis client. Calls that need one cannot succeed fully, which is why several tests check only
// the part of the status they care about.
class CapsOnlyProvider : public provider::BaseClient {
 public:
  std::vector<provider::Capability> Capabilities() override { return {{"referenced", {}, {}}}; }
  base::Result<provider::InitResult> Init(const base::Context&, const base::Logger&,
                                          const provider::InitConfig&) override {
    // OperatorsLogAtTheDefaultLevel compares this text exactly with the error field of the "Init
    // failed" record, so the two must change together.
    return base::Error::New("no clients here");
  }
};

// Each entry of auth is sent as its own "authorization" value, since gRPC metadata allows a key to
// repeat: {} sends no header at all, and {good, good} sends two. The context is local because a
// ClientContext serves one call only.
grpc::Status CallCapabilities(TestServer& ts, const std::vector<std::string>& auth) {
  grpc::ClientContext ctx;
  for (const auto& a : auth) ctx.AddMetadata("authorization", a);
  google::protobuf::Empty req;
  pb::CapabilitiesResponse resp;
  return ts.Stub()->Capabilities(&ctx, req, &resp);
}

TEST(Server, ServesOnUnixSocket) {
  TestServer ts(std::make_shared<CapsOnlyProvider>());
  grpc::Status st = CallCapabilities(ts, {});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(ts.Sink().Await("msg=\"server listening at " + ts.dir() + "/s.sock\"")) << ts.Logs();
  // Shutdown cancels the context that Start runs under and joins its thread, so this checks that
  // Start treats cancellation as a normal end and not as an error.
  EXPECT_TRUE(ts.Shutdown().ok());
}

TEST(Server, TokenCheckWithTLS) {
  const std::string secret = "top-secret-value";
  TestServer ts(std::make_shared<CapsOnlyProvider>(), ServerOptions{true, secret});
  // The sub and name claims are here for the log checks further down, which look for
  // subject=engine and name=Ada. There is no exp claim, so the accepted cases also show that a
  // token without an expiry passes.
  std::string good = MintToken("HS256", {{"sub", "engine"}, {"name", "Ada"}}, secret);
  struct Case {
    const char* name;
    std::vector<std::string> auth;
    // The expected text is compared whole, so it pins the exact wording that clients see.
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"bearer prefix", {"Bearer " + good}, ""},
      {"bare token", {good}, ""},
      {"HS384", {MintToken("HS384", {{"exp", UnixNow() + 60}}, secret)}, ""},
      {"HS512", {MintToken("HS512", {}, secret)}, ""},
      {"no token", {}, "unauthorized"},
      {"two tokens", {good, good}, "unauthorized"},
      {"no algorithm",
       {MintToken("none", {}, secret)},
       "token is unverifiable: signing method none is invalid"},
      {"RS256",
       {MintToken("RS256", {}, secret)},
       "token is unverifiable: signing method RS256 is invalid"},
      {"other secret",
       {MintToken("HS256", {}, "guess")},
       "token signature is invalid: signature is invalid"},
      {"expired",
       {MintToken("HS256", {{"exp", UnixNow() - 10}}, secret)},
       "token has invalid claims: token is expired"},
      {"not yet valid",
       {MintToken("HS256", {{"nbf", UnixNow() + 3600}}, secret)},
       "token has invalid claims: token is not valid yet"},
      {"lower-case bearer is part of the token",
       {"bearer " + good},
       "token is invalid: malformed header encoding"},
  };
  // All cases share one server, so an accepted call that follows a refused one, or the reverse,
  // must not be affected by it, and the log read afterwards covers every case.
  for (const Case& c : cases) {
    grpc::Status st = CallCapabilities(ts, c.auth);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    } else {
      // Refusals arrive with the code UNKNOWN and not UNAUTHENTICATED; a client can tell them
      // apart only by the message, so both are pinned.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
      EXPECT_EQ(st.error_message(), c.want_error) << c.name;
    }
  }
  std::string logs = ts.Logs();
  // One record per call, above the default level (see OperatorsLogAtTheDefaultLevel).
  EXPECT_NE(logs.find("level=trace msg=\"user making request\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("name=Ada"), std::string::npos) << logs;
  EXPECT_NE(logs.find("subject=engine"), std::string::npos) << logs;
  // TestServer's default log_threshold of 100 keeps far more than the default level would, so this
  // search also covers the detailed records.
  EXPECT_EQ(logs.find(secret), std::string::npos) << "the secret must never be logged";

  // Streaming calls are guarded the same way.
  grpc::ClientContext sctx;
  // Bounds the blocking Read. If the server let the stream through and sent nothing, the call
  // would end after ten seconds with DEADLINE_EXCEEDED, and the UNKNOWN check below would fail
  // instead of the test hanging.
  sctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::PrepareProgressRequest preq;
  auto reader = ts.Stub()->StreamPrepareProgress(&sctx, preq);
  pb::ProgressEvent ev;
  // A false Read says only that no message is coming; the reason is available from Finish, which
  // has to be called after it.
  EXPECT_FALSE(reader->Read(&ev));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "unauthorized");
}

// At the default level (5) the log is an operator's: what happened to the
// server and its clients, not a record per call, and no secret or token in
// any record at any level.
TEST(Server, OperatorsLogAtTheDefaultLevel) {
  const std::string secret = "top-secret-value";
  const std::string token = MintToken("HS256", {{"sub", "engine"}}, secret);
  struct Case {
    // The rows are one apart on purpose: the "user making request" record must be dropped at 5 and
    // kept at 6, which fixes its severity at exactly 6.
    uint32_t threshold;
    bool per_call_records;
  } cases[] = {{5, false}, {6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("log level " + std::to_string(c.threshold));
    ServerOptions opts{true, secret};
    // Must be set before the TestServer is built, because the constructor hands the threshold to
    // the capture sink.
    opts.log_threshold = c.threshold;
    TestServer ts(std::make_shared<CapsOnlyProvider>(), opts);
    ASSERT_TRUE(CallCapabilities(ts, {"Bearer " + token}).ok());
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token);
    pb::Config req;
    req.set_location("/nowhere");
    pb::InitResponse resp;
    // A provider that fails to initialise is reported inside the response: the RPC itself
    // succeeds, and successful() is false.
    ASSERT_TRUE(ts.Stub()->Init(&ctx, req, &resp).ok());
    EXPECT_FALSE(resp.successful());
    // Stopping first means Start has returned and its thread is joined, so the records written
    // during shutdown are also among those checked below.
    ASSERT_TRUE(ts.Shutdown().ok());

    auto failed = ts.Sink().Find("Init failed");
    // Exactly one record: a failure logged both where it arises and where it is reported would
    // make this 2.
    ASSERT_EQ(failed.size(), 1u) << ts.Logs();
    EXPECT_EQ(failed[0].Field("error"), "no clients here");
    EXPECT_EQ(ts.Sink().Has("user making request"), c.per_call_records) << ts.Logs();
    for (const auto& record : ts.Sink().Records()) {
      EXPECT_LE(record.severity, c.threshold);
      EXPECT_EQ(record.Line().find(secret), std::string::npos) << record.Line();
      // Searches for the last part of the token with its dot, for example ".ccc" of "aaa.bbb.ccc".
      // That is the signature, so a record holding either the whole token or just its signature is
      // caught.
      EXPECT_EQ(record.Line().find(token.substr(token.rfind('.'))), std::string::npos)
          << record.Line();
    }
  }
}

TEST(Server, TLSWithoutSecretNeedsNoToken) {
  TestServer ts(std::make_shared<CapsOnlyProvider>(), ServerOptions{true, ""});
  grpc::Status st = CallCapabilities(ts, {});
  EXPECT_TRUE(st.ok()) << st.error_message();
  // A plaintext client cannot talk to it.
  auto plain = pb::ProviderService::NewStub(ts.NewChannel(false));
  grpc::ClientContext ctx;
  // Keeps the mismatched handshake from holding up the test: the call must fail, and at the latest
  // it does so when the five seconds are over.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  pb::CapabilitiesResponse resp;
  EXPECT_FALSE(plain->Capabilities(&ctx, google::protobuf::Empty(), &resp).ok());
}

// The variable belongs to the whole process, so it is set before the first server exists and
// removed after the last one has gone. Left behind, it would make later tests in the same process
// demand tokens.
TEST(Server, SecretFromEnvironmentUnlessGiven) {
  ::setenv("JWT_SECRET", "from-env", 1);
  {
    TestServer ts(std::make_shared<CapsOnlyProvider>(), ServerOptions{true, ""});
    EXPECT_TRUE(CallCapabilities(ts, {MintToken("HS256", {}, "from-env")}).ok());
    EXPECT_EQ(CallCapabilities(ts, {}).error_message(), "unauthorized");
  }
  {
    TestServer ts(std::make_shared<CapsOnlyProvider>(), ServerOptions{true, "from-arg"});
    EXPECT_TRUE(CallCapabilities(ts, {MintToken("HS256", {}, "from-arg")}).ok());
    // A given secret replaces the one from the environment and is not added to it, so a token
    // signed with the environment's value is now refused.
    EXPECT_FALSE(CallCapabilities(ts, {MintToken("HS256", {}, "from-env")}).ok());
  }
  ::unsetenv("JWT_SECRET");
}

TEST(Server, StartRefusesBadSettings) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qf-start-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testing::TestCert cert = testing::MakeSelfSignedCert();
  // Supplies a well-formed key that belongs to a different certificate, so the "mismatched key"
  // row gets past PEM parsing and fails on the comparison of the pair.
  testing::TestCert other = testing::MakeSelfSignedCert();
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before Start reads it.
  std::ofstream(dir + "/cert.pem") << cert.cert_pem;
  std::ofstream(dir + "/key.pem") << cert.key_pem;
  std::ofstream(dir + "/other-key.pem") << other.key_pem;
  std::ofstream(dir + "/garbage.pem") << "not pem";
  std::ofstream(dir + "/regular") << "x";
  std::string sock = dir + "/s.sock";
  struct Case {
    const char* name;
    std::string cert, key, secret, socket;
    std::string want;
    // True only where the settings themselves are acceptable and opening the socket is what fails.
    // The other rows are refused earlier, and there the error is returned without a "failed to
    // listen" record.
    bool logged_listen_failure;
  } cases[] = {
      {"no location", "", "", "", "", "unable to start server no serving information present",
       false},
      {"secret without TLS", "", "", "k", sock, "to use JWT authentication you must use TLS",
       false},
      {"secret with cert only", dir + "/cert.pem", "", "k", sock,
       "to use JWT authentication you must use TLS", false},
      {"key only", "", dir + "/key.pem", "", sock,
       "cert: , and key: " + dir + "/key.pem are invalid", false},
      {"cert only", dir + "/cert.pem", "", "", sock,
       "cert: " + dir + "/cert.pem, and key:  are invalid", false},
      {"missing cert file", dir + "/nope.pem", dir + "/key.pem", "", sock,
       "open " + dir + "/nope.pem: no such file or directory", false},
      {"garbage cert", dir + "/garbage.pem", dir + "/key.pem", "", sock,
       "tls: failed to find any PEM data in certificate input", false},
      {"mismatched key", dir + "/cert.pem", dir + "/other-key.pem", "", sock,
       "tls: private key does not match public key", false},
      {"socket path is a file", "", "", "", dir + "/regular",
       "listen unix " + dir + "/regular: path exists and is not a socket", true},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<testing::CaptureSink>();
    auto server = NewServer(std::make_shared<CapsOnlyProvider>(), 0, c.cert, c.key, c.secret,
                            c.socket, base::Logger(sink));
    // Start runs on the test's own thread because each row must make it return at once. The
    // background context is never cancelled, so a row that Start accepted would block here.
    base::Error err = server->Start(base::Context::Background());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(sink->All().find("failed to listen") != std::string::npos, c.logged_listen_failure)
        << c.name << ": " << sink->All();
    EXPECT_EQ(sink->All().find("secret"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// Gets a port number by letting the kernel choose one on loopback and reading it back. The socket
// is closed before returning because the server under test has to bind the number itself.
int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which is what asks the kernel to pick a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TEST(Server, PortWinsOverSocketAndABusyPortFails) {
  int port = FreeTCPPort();
  auto sink = std::make_shared<testing::CaptureSink>();
  char tmpl[] = "/tmp/qf-tcp-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto server = NewServer(std::make_shared<CapsOnlyProvider>(), port, "", "", "",
                          dir + "/ignored.sock", base::Logger(sink));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // The context is captured as a copy under its own name because a structured binding cannot be
  // captured directly before C++20. The result is captured by reference, so it may be read only
  // after the join below.
  std::thread t([&, ctx = ctx] { result = server->Start(ctx); });
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  // Checked only once the port accepts connections; any earlier, the missing file could just mean
  // that the server had not started yet.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ignored.sock"));
  EXPECT_TRUE(sink->Await("server listening at [::]:" + std::to_string(port))) << sink->All();

  // A second server on the same port fails to listen instead of sharing it.
  auto sink2 = std::make_shared<testing::CaptureSink>();
  // gRPC on Linux turns on SO_REUSEPORT by default, and with it two servers can bind one port and
  // split its connections. This holds the server to an exclusive bind.
  auto second =
      NewServer(std::make_shared<CapsOnlyProvider>(), port, "", "", "", "", base::Logger(sink2));
  base::Error err = second->Start(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  EXPECT_NE(sink2->All().find("msg=\"failed to listen\""), std::string::npos);

  // The order matters: cancel makes Start return, join waits for that, and only then is result
  // complete and free of races.
  cancel();
  t.join();
  EXPECT_TRUE(result.ok()) << result.Message();
  std::filesystem::remove_all(dir);
}

grpc::Status EvaluateOfSize(TestServer& ts, size_t message_size) {
  // Field 2 (conditionInfo): one tag byte and a four-byte length for these sizes.
  pb::EvaluateRequest req;
  // The 5 bytes are the tag and the length, so the whole message comes to message_size: for 8 MiB,
  // 8388608, the string has 8388603 bytes. A four-byte length covers strings from 2 MiB up to just
  // under 256 MiB; outside that range the size check below fails.
  req.set_conditioninfo(std::string(message_size - 5, 'x'));
  EXPECT_EQ(req.ByteSizeLong(), message_size);
  grpc::ClientContext ctx;
  pb::EvaluateResponse resp;
  return ts.Stub()->Evaluate(&ctx, req, &resp);
}

TEST(Server, MessageSizeLimits) {
  const size_t kMiB = 1024 * 1024;
  {
    TestServer ts(std::make_shared<CapsOnlyProvider>());
    // At the limit the call may still fail for another reason, since this provider has no clients,
    // so the test asks only that size is not the reason. One byte more must be refused, which pins
    // the limit exactly.
    EXPECT_NE(EvaluateOfSize(ts, 8 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(EvaluateOfSize(ts, 8 * kMiB + 1).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(CallCapabilities(ts, {}).ok()) << "the server keeps serving";
  }
  {
    TestServer ts(std::make_shared<CapsOnlyProvider>(), ServerOptions{true, ""});
    // With TLS the limit is 4 MiB, half of the plaintext one, and it is inclusive in the same way.
    EXPECT_NE(EvaluateOfSize(ts, 4 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(EvaluateOfSize(ts, 4 * kMiB + 1).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
}

// Minimal protobuf wire reading for the reflection messages: the
// length-delimited fields of a message, by field number.
std::vector<std::pair<int, std::string>> Fields(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  size_t i = 0;
  // Reads a base-128 number, low seven bits first, and moves i past it. The bytes AC 02 give 0x2C
  // + (2 << 7) = 44 + 256 = 300. Running out of input ends the loop, so a cut-off number yields
  // what was read so far.
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(bytes[i++]);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (i < bytes.size()) {
    // The key packs the field number above a three-bit wire type: 0x3A is 58, so the field is 58
    // >> 3 = 7 and the type is 58 & 7 = 2, length-delimited.
    uint64_t key = varint();
    int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      // The value is not wanted, but it must still be read so that i lands on the next key; the
      // fixed-width cases below skip 8 and 4 bytes for the same reason.
      case 0:
        varint();
        break;
      case 1:
        i += 8;
        break;
      case 5:
        i += 4;
        break;
      case 2: {
        size_t len = varint();
        // The varint never moves i past the end, so substr cannot throw here; a length that is
        // larger than what remains yields just the remaining bytes.
        out.emplace_back(field, bytes.substr(i, len));
        i += len;
        break;
      }
      // Groups and unassigned wire types have no length to skip by, so reading stops and the
      // fields found so far are returned.
      default:
        return out;
    }
  }
  return out;
}

// Encodes one length-delimited field, the reverse of what Fields reads: Field(7, "*") gives 3A 01
// 2A. Tag and length are single bytes, so the number may be at most 15 and the value at most 127
// bytes long.
std::string Field(int number, const std::string& value) {
  std::string out(1, static_cast<char>((number << 3) | 2));
  out += static_cast<char>(value.size());  // short values only
  return out + value;
}

constexpr const char* kReflectionV1Alpha =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
constexpr const char* kReflectionV1 = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

// One request/response exchange with the reflection service.
std::string Reflect(grpc::Channel* channel, const std::string& request,
                    const char* name = kReflectionV1Alpha) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Naming the method by hand and using ByteBuffer for both message types sends the bytes as they
  // are, so one function can talk to both reflection versions without generated stubs.
  grpc::internal::RpcMethod method(name, grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel, method, &ctx));
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  EXPECT_TRUE(stream->Write(out));
  // Closes the sending side, which tells the service that no more requests follow. Without it the
  // service would keep waiting, and Finish would last until the deadline and fail.
  stream->WritesDone();
  grpc::ByteBuffer in;
  EXPECT_TRUE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());
  std::vector<grpc::Slice> slices;
  in.Dump(&slices);
  std::string bytes;
  // The response may arrive in several slices, and a field can cross from one to the next, so they
  // are joined before parsing.
  for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

TEST(Server, ReflectionListsOnlyRegisteredServicesAndServesTheSchema) {
  TestServer ts(std::make_shared<CapsOnlyProvider>());
  // Both versions give the same answers.
  for (const char* version : {kReflectionV1Alpha, kReflectionV1}) {
    SCOPED_TRACE(version);
    // list_services (field 7) -> list_services_response (6) -> service (1) -> name (1)
    std::vector<std::string> names;
    for (auto& [f, list] : Fields(Reflect(ts.channel().get(), Field(7, "*"), version))) {
      if (f != 6) continue;
      for (auto& [g, service] : Fields(list)) {
        for (auto& [h, name] : Fields(service)) {
          if (g == 1 && h == 1) names.push_back(name);
        }
      }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "provider.ProviderService"), names.end());
    // CapsOnlyProvider implements only the basic client, so the two location services are not
    // registered and must not be advertised, although the schema below declares them.
    EXPECT_EQ(std::find(names.begin(), names.end(), "provider.ProviderCodeLocationService"),
              names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "provider.ProviderDependencyLocationService"),
              names.end());

    // file_by_filename (3) -> file_descriptor_response (4) -> file_descriptor_proto (1)
    std::string file = "provider/internal/grpc/library.proto";
    google::protobuf::FileDescriptorProto fdp;
    for (auto& [f, resp] : Fields(Reflect(ts.channel().get(), Field(3, file), version))) {
      if (f != 4) continue;
      for (auto& [g, proto] : Fields(resp)) {
        google::protobuf::FileDescriptorProto candidate;
        // The response may carry imported files next to the one asked for, so the name is
        // compared. If none matches, fdp stays empty and the checks below fail.
        if (g == 1 && candidate.ParseFromString(proto) && candidate.name() == file) fdp = candidate;
      }
    }
    EXPECT_EQ(fdp.name(), file);
    EXPECT_EQ(fdp.package(), "provider");
    // The descriptor covers the whole .proto file, so all three services appear here even though
    // the location services are not listed.
    EXPECT_EQ(fdp.service_size(), 3);
    EXPECT_NE(std::find(names.begin(), names.end(), "grpc.health.v1.Health"), names.end());

    // Every listed service can be described, as grpcurl does: by symbol
    // (file_containing_symbol, field 4), the health service included.
    struct Described {
      const char* symbol;
      const char* file;
      // Says whether the symbol is itself a service. A message name must also lead to its file,
      // but no service in that file carries it.
      bool service;
    } described[] = {
        {"provider.ProviderService", "provider/internal/grpc/library.proto", true},
        {"grpc.health.v1.Health", "grpc/health/v1/health.proto", true},
        {"grpc.health.v1.HealthCheckResponse", "grpc/health/v1/health.proto", false},
    };
    for (const Described& d : described) {
      SCOPED_TRACE(d.symbol);
      std::vector<std::string> files;
      bool has_service = false;
      for (auto& [f, resp] : Fields(Reflect(ts.channel().get(), Field(4, d.symbol), version))) {
        if (f != 4) continue;
        for (auto& [g, proto] : Fields(resp)) {
          google::protobuf::FileDescriptorProto candidate;
          if (g != 1 || !candidate.ParseFromString(proto)) continue;
          files.push_back(candidate.name());
          for (const auto& service : candidate.service()) {
            if (candidate.package() + "." + service.name() == d.symbol) has_service = true;
          }
        }
      }
      EXPECT_NE(std::find(files.begin(), files.end(), d.file), files.end());
      EXPECT_EQ(has_service, d.service);
    }
  }
}

// The standard health check, as a probe calls it.
TEST(Server, HealthServiceAnswersServing) {
  TestServer ts(std::make_shared<CapsOnlyProvider>());
  // Sends one Check as raw bytes and leaves the raw response in answer, so the expected encoding
  // can be compared byte for byte.
  auto check = [&](const std::string& service, std::string* answer) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check",
                                     grpc::internal::RpcMethod::NORMAL_RPC);
    // A request without a service name is an empty message, which in the health protocol asks
    // about the server as a whole.
    std::string bytes = service.empty() ? "" : Field(1, service);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        ts.channel().get(), method, &ctx, request, &response);
    std::vector<grpc::Slice> slices;
    response.Dump(&slices);
    // Callers reuse one string for several checks, so the previous answer has to go first.
    answer->clear();
    for (auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
    return st;
  };
  std::string answer;
  grpc::Status st = check("", &answer);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // 0x08 is field 1 with wire type 0, from (1 << 3) | 0, and 0x01 is its value.
  EXPECT_EQ(answer, std::string("\x08\x01", 2)) << "status (field 1) SERVING (1)";
  // Probes often name the service they depend on.
  st = check("provider.ProviderService", &answer);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(answer, std::string("\x08\x01", 2));
  // Services this provider does not offer are unknown, as are made-up names.
  for (const char* name : {"provider.ProviderCodeLocationService", "no.such.Service"}) {
    EXPECT_EQ(check(name, &answer).error_code(), grpc::StatusCode::NOT_FOUND) << name;
  }
}

// ---- where the server listens, and who it warns ----

// A server started on its own thread until the object goes; Start's result
// and the log are kept.
class Running {
 public:
  Running(int64_t port, const std::string& socket, const std::string& cert, const std::string& key,
          const std::string& secret, const Options& opts)
      : sink_(std::make_shared<testing::CaptureSink>()) {
    server_ = NewServer(std::make_shared<CapsOnlyProvider>(), port, cert, key, secret, socket,
                        base::Logger(sink_).WithName("quillfern"), opts);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Started last, because the thread uses server_ at once. It captures this and writes result_,
    // so the object must stay where it is until Stop has joined the thread.
    thread_ = std::thread([this, ctx = ctx] { result_ = server_->Start(ctx); });
  }
  ~Running() { (void)Stop(); }  // tests that care call Stop and check it
  // Waits (bounded) until the server says it listens, or Start has returned.
  bool Listening() {
    // 3000 polls 10 ms apart bound the wait at about 30 seconds; false means the record did not
    // appear in that time.
    for (int i = 0; i < 3000; ++i) {
      if (sink_->All().find("server listening at") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  base::Error Stop() {
    // Makes Stop repeatable: the destructor calls it again after a test has done so, finds nothing
    // to join, and gets the same result. The join also makes reading result_ race-free.
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  std::string Logs() const { return sink_->All(); }

 private:
  std::shared_ptr<testing::CaptureSink> sink_;
  std::shared_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

// Connects a plain TCP socket to ip:port; true when the connection is accepted.
bool Connects(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  // A completed TCP handshake is enough; nothing is sent, so this shows where the port listens and
  // not whether gRPC answers there.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(Server, AddressLimitsWhereThePortListens) {
  int port = FreeTCPPort();
  Running r(port, "", "", "", "", Options{"127.0.0.1", {}, 0});
  ASSERT_TRUE(r.Listening()) << r.Logs();
  EXPECT_NE(r.Logs().find("server listening at 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.Logs();
  EXPECT_TRUE(Connects("127.0.0.1", port));
  // Another address of this machine (the whole 127/8 range is local).
  EXPECT_FALSE(Connects("127.0.0.2", port));
  EXPECT_TRUE(r.Stop().ok());

  // Without -address every local address is served.
  int any_port = FreeTCPPort();
  Running any(any_port, "", "", "", "", Options{});
  ASSERT_TRUE(any.Listening()) << any.Logs();
  // The same address was refused above, so the difference comes from the address setting and not
  // from how this machine routes 127.0.0.2.
  EXPECT_TRUE(Connects("127.0.0.2", any_port));

  // An address this machine does not have fails to listen with the reason.
  auto sink = std::make_shared<testing::CaptureSink>();
  auto bad = NewServer(std::make_shared<CapsOnlyProvider>(), FreeTCPPort(), "", "", "", "",
                       base::Logger(sink), Options{"192.0.2.1", {}, 0});
  base::Error err = bad->Start(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bind: cannot assign requested address"), std::string::npos)
      << err.Message();
  EXPECT_NE(sink->All().find("failed to listen"), std::string::npos);
}

TEST(Server, WarnsWhenAnyoneWhoReachesThePortCanStartPrograms) {
  char tmpl[] = "/tmp/qf-warn-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testing::TestCert cert = testing::MakeSelfSignedCert();
  std::ofstream(dir + "/cert.pem") << cert.cert_pem;
  std::ofstream(dir + "/key.pem") << cert.key_pem;
  std::string c = dir + "/cert.pem", k = dir + "/key.pem";
  struct Case {
    const char* name;
    bool tcp;
    std::string address, cert, key, secret;
    // Expected when the port can be reached from beyond loopback and no token is demanded. TLS
    // without a token still warns, because encryption does not establish who the caller is.
    bool warned;
  } cases[] = {
      {"all addresses", true, "", "", "", "", true},
      {"IPv4 wildcard", true, "0.0.0.0", "", "", "", true},
      {"loopback", true, "127.0.0.1", "", "", "", false},
      {"IPv6 loopback", true, "::1", "", "", "", false},
      {"localhost", true, "localhost", "", "", "", false},
      {"TLS without a token", true, "", c, k, "", true},
      {"TLS with a token", true, "", c, k, "hush", false},
      {"Unix socket", false, "", "", "", "", false},
  };
  for (const Case& tc : cases) {
    // Port 0 selects the Unix socket, and a nonzero port selects TCP. Each server is stopped
    // before the next row begins.
    Running r(tc.tcp ? FreeTCPPort() : 0, tc.tcp ? "" : dir + "/s.sock", tc.cert, tc.key, tc.secret,
              Options{tc.address, {}, 0});
    ASSERT_TRUE(r.Listening()) << tc.name << ": " << r.Logs();
    std::string logs = r.Logs();
    size_t first = logs.find("level=warning");
    EXPECT_EQ(first != std::string::npos, tc.warned) << tc.name << ": " << logs;
    if (tc.warned) {
      // Searching from one past the first match finds any second warning, so a single start must
      // produce exactly one.
      EXPECT_EQ(logs.find("level=warning", first + 1), std::string::npos) << "one record";
      EXPECT_NE(logs.find("can start programs on this machine"), std::string::npos) << logs;
      EXPECT_NE(logs.find("-address 127.0.0.1"), std::string::npos) << logs;
    }
    EXPECT_TRUE(r.Stop().ok()) << tc.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Server, SocketIsForOwnerAndGroupOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked away, so the mode seen below is the server's own doing; a
  // usual umask such as 022 would hide a socket created too open.
  mode_t old = ::umask(0);
  {
    TestServer ts(std::make_shared<CapsOnlyProvider>());
    struct stat st;
    ASSERT_EQ(::stat((ts.dir() + "/s.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, leaving 0660: read and write for owner and group, nothing
    // for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(CallCapabilities(ts, {}).ok());
  }
  // A umask can be read only by setting one, so this call restores the old value and at the same
  // time returns the one the server left behind.
  mode_t during = ::umask(old);
  EXPECT_EQ(during, 0u) << "the process's umask is restored after start-up";
}

}  // namespace
}  // namespace provider::server
