// A provider server reached over gRPC: the same calls an engine makes (Init,
// the progress stream, Prepare, Evaluate, NotifyFileChanges, Stop). Every call
// is cancelled when the caller's context ends.
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "external-providers/quillfern/check/backend.h"
#include "provider/internal/grpc/convert.h"
#include "provider/internal/grpc/library.grpc.pb.h"

namespace quillfern::check {
namespace {

namespace pb = provider::pb;

// How long the first connection may take before the server counts as unreachable.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kLastEventWait{2000};
// How long a plain connection may fail before the server is probed for TLS.
constexpr auto kProbeAfter = std::chrono::milliseconds(1000);

// Whether a TLS handshake with the server at target (host:port or
// unix:PATH) succeeds, within a few seconds. The certificate is not checked:
// this only tells a TLS server from one that does not answer.
bool SpeaksTLS(const std::string& target) {
  std::string hostPort = target;
  if (hostPort.rfind("dns:///", 0) == 0) hostPort = hostPort.substr(7);
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  if (hostPort.rfind("unix:", 0) == 0) {
    std::string path = hostPort.substr(5);
    sockaddr_un un{};
    if (path.empty() || path.size() >= sizeof un.sun_path) return false;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    sockaddr_storage ss{};
    std::memcpy(&ss, &un, sizeof un);
    addresses.push_back({ss, static_cast<socklen_t>(sizeof un)});
  } else {
    if (hostPort.find("://") != std::string::npos) return false;
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      addresses.push_back({ss, a->ai_addrlen});
    }
    freeaddrinfo(found);
  }
  for (const auto& [addr, len] : addresses) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool tls = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      SSL_CTX* sslCtx = SSL_CTX_new(TLS_client_method());
      if (sslCtx) {
        SSL_CTX_set_verify(sslCtx, SSL_VERIFY_NONE, nullptr);
        // gRPC servers accept only connections that offer HTTP/2.
        static const unsigned char kALPN[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(sslCtx, kALPN, sizeof kALPN);
        SSL* ssl = SSL_new(sslCtx);
        if (ssl && SSL_set_fd(ssl, fd) == 1) tls = SSL_connect(ssl) == 1;
        if (ssl) SSL_free(ssl);
        SSL_CTX_free(sslCtx);
      }
    }
    close(fd);
    if (tls) return true;
  }
  return false;
}

class GRPCBackend : public Backend {
 public:
  GRPCBackend(ServerAddress address, std::shared_ptr<grpc::ChannelCredentials> creds)
      : address_(std::move(address)) {
    grpc::ChannelArguments args;
    // Incidents of a large project can exceed the default 4 MB.
    args.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel(address_.target, creds, args);
    stub_ = pb::ProviderService::NewStub(channel_);
  }

  ~GRPCBackend() override { Stop(); }

  base::Error Init(const base::Context& ctx, const provider::InitConfig& config) override {
    if (base::Error err = connect(ctx)) return err;
    pb::Config req;
    req.set_location(config.Location);
    req.set_analysismode(config.AnalysisMode);
    if (config.ProviderSpecificConfig) {
      if (base::Error err = provider::convert::MapToStruct(*config.ProviderSpecificConfig,
                                                           req.mutable_providerspecificconfig())) {
        return base::Error::Wrap("provider-specific configuration", err);
      }
    }
    grpc::ClientContext call;
    auto cancel = prepareCall(ctx, call);
    pb::InitResponse resp;
    grpc::Status st = stub_->Init(&call, req, &resp);
    if (!st.ok()) return statusError(ctx, "Init", st);
    if (!resp.successful()) return base::Error::New(resp.error());
    id_ = resp.id();
    providerName_.clear();
    if (config.ProviderSpecificConfig) {
      auto it = config.ProviderSpecificConfig->find("lspServerName");
      if (it != config.ProviderSpecificConfig->end() && it->second.is_string()) {
        providerName_ = it->second.get<std::string>();
      }
    }
    if (providerName_.empty()) providerName_ = "generic";
    started_ = true;
    return {};
  }

  base::Result<int64_t> Prepare(const base::Context& ctx,
                                const std::vector<provider::ConditionsByCap>& conditions,
                                const ProgressFunc& progress) override {
    // The stream carries the progress of every client of the server (and
    // events left over from earlier runs); only those under this client's
    // provider name are ours. Like an engine, open it before Prepare and end
    // it after.
    ProgressLatch latch;
    grpc::ClientContext streamCall;
    auto cancelStream = prepareCall(ctx, streamCall);
    pb::PrepareProgressRequest streamReq;
    streamReq.set_id(id_);
    std::unique_ptr<grpc::ClientReader<pb::ProgressEvent>> stream =
        stub_->StreamPrepareProgress(&streamCall, streamReq);
    // Set before the stream is cancelled here: an end before that came from
    // the server.
    std::atomic<bool> closing{false};
    std::atomic<bool> endedByServer{false};
    std::thread reader([&] {
      pb::ProgressEvent e;
      while (stream->Read(&e)) {
        if (e.providername() != providerName_) continue;
        latch.Seen(e.filesprocessed(), e.totalfiles());
        if (progress) progress(e.filesprocessed(), e.totalfiles());
      }
      if (!closing.load()) endedByServer.store(true);
      latch.Ended();
      stream->Finish();
    });

    pb::PrepareRequest req;
    req.set_id(id_);
    auto* c = req.add_conditions();
    for (const provider::ConditionsByCap& cap : conditions) {
      c->set_cap(cap.Cap);
      for (const std::string& doc : cap.Conditions) c->add_conditioninfo(doc);
    }
    grpc::ClientContext call;
    auto cancel = prepareCall(ctx, call);
    pb::PrepareResponse resp;
    grpc::Status st = stub_->Prepare(&call, req, &resp);
    int64_t files = -1;
    if (st.ok() && resp.error().empty()) files = latch.WaitForLast(ctx, kLastEventWait);
    closing.store(true);
    streamCall.TryCancel();
    reader.join();
    if (!st.ok()) return statusError(ctx, "Prepare", st);
    if (!resp.error().empty()) return base::Error::New(resp.error());
    // A provider that stops (SIGTERM) takes its clients out of its table and
    // stops them, and a Prepare whose client was stopped answers without an
    // error: what it prepared is gone. Ask for the client once more (an
    // empty change list costs nothing) rather than evaluate against nothing.
    if (!ctx.Done()) {
      grpc::ClientContext probeCall;
      auto cancelProbe = prepareCall(ctx, probeCall);
      pb::NotifyFileChangesRequest probe;
      probe.set_id(id_);
      pb::NotifyFileChangesResponse probeResp;
      grpc::Status gone = stub_->NotifyFileChanges(&probeCall, probe, &probeResp);
      if (endedByServer.load() || gone.error_code() == grpc::StatusCode::NOT_FOUND ||
          gone.error_code() == grpc::StatusCode::UNAVAILABLE) {
        started_ = false;  // nothing left to stop
        return base::Error::New("the provider server at " + address_.target +
                                " stopped during Prepare (the analysis client is gone" +
                                (gone.ok() ? "" : ": " + gone.error_message()) + ")");
      }
    }
    return files;
  }

  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& condition) override {
    pb::EvaluateRequest req;
    req.set_id(id_);
    req.set_cap(cap);
    req.set_conditioninfo(condition);
    grpc::ClientContext call;
    auto cancel = prepareCall(ctx, call);
    pb::EvaluateResponse resp;
    grpc::Status st = stub_->Evaluate(&call, req, &resp);
    if (!st.ok()) return statusError(ctx, "Evaluate", st);
    if (!resp.successful()) return base::Error::New(resp.error());
    provider::ProviderEvaluateResponse out;
    out.Matched = resp.response().matched();
    for (const pb::IncidentContext& m : resp.response().incidentcontexts()) {
      provider::IncidentContext i;
      i.FileURI = m.fileuri();
      if (m.has_linenumber()) i.LineNumber = m.linenumber();
      if (m.has_codelocation()) {
        provider::Location loc;
        loc.StartPosition = {m.codelocation().startposition().line(),
                             m.codelocation().startposition().character()};
        loc.EndPosition = {m.codelocation().endposition().line(),
                           m.codelocation().endposition().character()};
        i.CodeLocation = loc;
      }
      i.Variables = provider::convert::StructToMap(m.variables());
      i.IsDependencyIncident = m.isdependencyincident();
      out.Incidents.push_back(std::move(i));
    }
    return out;
  }

  base::Error NotifyFileChanges(const base::Context& ctx,
                                const std::vector<provider::FileChange>& changes) override {
    pb::NotifyFileChangesRequest req;
    req.set_id(id_);
    for (const provider::FileChange& ch : changes) {
      pb::FileChange* m = req.add_changes();
      m->set_uri(ch.Path);
      m->set_content(ch.Content);
      m->set_saved(ch.Saved);
    }
    grpc::ClientContext call;
    auto cancel = prepareCall(ctx, call);
    pb::NotifyFileChangesResponse resp;
    grpc::Status st = stub_->NotifyFileChanges(&call, req, &resp);
    if (!st.ok()) return statusError(ctx, "NotifyFileChanges", st);
    if (!resp.error().empty()) return base::Error::New(resp.error());
    return {};
  }

  void Stop() override {
    if (!started_) return;
    started_ = false;
    // A fresh, bounded call: the caller's context may already have ended.
    pb::ServiceRequest req;
    req.set_id(id_);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (!address_.token.empty()) call.AddMetadata("authorization", "Bearer " + address_.token);
    google::protobuf::Empty resp;
    stub_->Stop(&call, req, &resp);
  }

 private:
  base::Error connect(const base::Context& ctx) {
    auto start = std::chrono::system_clock::now();
    auto deadline = start + kConnectTimeout;
    bool probed = !address_.certFile.empty();
    while (!ctx.Done()) {
      auto step =
          std::min(deadline, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
      if (channel_->WaitForConnected(step)) return {};
      // A plain connection to a TLS server never comes up, and gRPC does not
      // say why: ask the server for a TLS handshake ourselves.
      if (!probed && std::chrono::system_clock::now() - start >= kProbeAfter) {
        probed = true;
        if (SpeaksTLS(address_.target)) {
          return base::Error::New("the provider server at " + address_.target +
                                  " speaks TLS: give --cert PEM (the certificate to trust)");
        }
      }
      if (std::chrono::system_clock::now() >= deadline) {
        return base::Error::New("cannot reach the provider server at " + address_.target);
      }
    }
    return ctx.Err();
  }

  // Adds the token and ties the call to ctx; the returned subscription must
  // live as long as the call.
  base::Subscription prepareCall(const base::Context& ctx, grpc::ClientContext& call) {
    if (!address_.token.empty()) call.AddMetadata("authorization", "Bearer " + address_.token);
    return ctx.OnDone([&call] { call.TryCancel(); });
  }

  base::Error statusError(const base::Context& ctx, const std::string& what,
                          const grpc::Status& st) {
    if (ctx.Done()) return ctx.Err();
    std::string text = what + " call failed: " + st.error_message();
    // The token check answers every call without a token so.
    if (st.error_message() == "unauthorized" && address_.token.empty()) {
      text += " (the server checks bearer tokens: give one with --token)";
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      text += " (the provider server at " + address_.target + " stopped or cannot be reached)";
    }
    return base::Error::New(text);
  }

  ServerAddress address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::ProviderService::Stub> stub_;
  int64_t id_ = 0;
  bool started_ = false;
  std::string providerName_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> NewGRPCBackend(const ServerAddress& address) {
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!address.certFile.empty()) {
    base::Result<std::string> pem = base::ReadFile(address.certFile);
    if (!pem.ok() || pem.value.empty()) {
      return base::Error::WrapWithText("--cert " + address.certFile + ": cannot be read", pem.err);
    }
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = pem.value;
    creds = grpc::SslCredentials(opts);
  }
  return std::unique_ptr<Backend>(std::make_unique<GRPCBackend>(address, creds));
}

}  // namespace quillfern::check
