#include "provider/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/server_credentials.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "grpc/health/v1/health.pb.h"
#include "provider/grpc/socket/listener.h"
#include "provider/server/jwt.h"
#include "provider/server/reflection_v1.h"
#include "provider/server/server_impl.h"
#include "provider/server/tls.h"

namespace provider::server {
namespace {

constexpr int kPlaintextMessageLimit = 8 * 1024 * 1024;
constexpr int kTLSReceiveLimit = 4 * 1024 * 1024;
// Enough for the few threads that allocate at once on a small machine.
constexpr int kMallocArenas = 4;
// How long calls still running at shutdown may go on before they are cancelled.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The host part of a listening address as written for gRPC ("[::1]" for an
// IPv6 literal), and the form the operator gave without brackets.
std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The addresses host stands for (numeric, or looked up by name); every local
// address, in both families, when host is empty.
base::Result<std::vector<sockaddr_storage>> ResolveListenHost(const std::string& host,
                                                              int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Error::New("listen tcp " + host + ":" + service + ": lookup " + host + ": " +
                            ::gai_strerror(rc));
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
  }
  ::freeaddrinfo(found);
  return out;
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return a.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Binds (and releases) the TCP port on the listening address, so that a port
// in use, out of range or an address this machine does not have is reported
// with the system's reason before the gRPC server tries it (the gRPC builder
// only says that it failed). Empty host: all local addresses.
base::Error ProbeTCP(const std::string& host, int64_t port) {
  std::string where = "listen tcp " + host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return base::Error::New("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  if (!host.empty()) {
    base::Result<std::vector<sockaddr_storage>> addrs = ResolveListenHost(host, port);
    if (!addrs.ok()) return addrs.err;
    for (const sockaddr_storage& ss : addrs.value) {
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return base::Error::New(where + ": socket: " + base::ErrnoText(errno));
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
      int err = errno;
      ::close(fd);
      if (rc != 0) return base::Error::New(where + ": bind: " + base::ErrnoText(err));
    }
    return base::Error();
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (fd >= 0) {
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error::New(where + ": socket: " + base::ErrnoText(errno));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Error::New(where + ": bind: " + base::ErrnoText(err));
  return base::Error();
}

// True when every address host stands for is a loopback address (so only this
// machine can connect). An empty host means every address: false.
bool LoopbackOnly(const std::string& host, int64_t port) {
  if (host.empty()) return false;
  base::Result<std::vector<sockaddr_storage>> addrs = ResolveListenHost(host, port);
  if (!addrs.ok() || addrs.value.empty()) return false;
  for (const sockaddr_storage& ss : addrs.value) {
    if (!IsLoopback(ss)) return false;
  }
  return true;
}

// Sets the process's file-creation mask for one scope. The mask is process
// wide; the server uses this only while it binds its socket at start-up, when
// no analysis client exists yet that could be creating files.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// "600s", or "250ms" for a limit that is not a whole number of seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string ClaimText(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The token check, run by the gRPC core ahead of every call (unary, streaming
// and reflection alike) once TLS is on and a secret is set.
class TokenProcessor : public grpc::AuthMetadataProcessor {
 public:
  TokenProcessor(std::string secret, base::Logger log)
      : secret_(std::move(secret)), log_(std::move(log)) {}

  grpc::Status Process(const InputMetadata& auth_metadata, grpc::AuthContext*, OutputMetadata*,
                       OutputMetadata*) override {
    std::vector<std::string> values;
    auto range = auth_metadata.equal_range("authorization");
    for (auto it = range.first; it != range.second; ++it) {
      values.emplace_back(it->second.data(), it->second.size());
    }
    base::Result<nlohmann::json> claims = authUnaryInterceptor(&values, secret_);
    if (!claims.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, claims.err.Message());

    std::vector<std::string> audience;
    if (auto it = claims.value.find("aud"); it != claims.value.end()) {
      if (it->is_string()) {
        audience.push_back(it->get<std::string>());
      } else if (it->is_array()) {
        for (const auto& a : *it) {
          if (a.is_string()) audience.push_back(a.get<std::string>());
        }
      }
    }
    std::string name = "<nil>";
    if (auto it = claims.value.find("name"); it != claims.value.end() && !it->is_null()) {
      name = it->is_string() ? it->get<std::string>() : it->dump();
    }
    // One record per call: for whoever traces calls, not the operator's
    // default view. The claims only; never the token.
    log_.V(base::Verbosity::kConnection)
        .Info("user making request", "audience", audience, "issuer", ClaimText(claims.value, "iss"),
              "subject", ClaimText(claims.value, "sub"), "name", name);
    return grpc::Status::OK;
  }

 private:
  const std::string secret_;
  const base::Logger log_;
};

// Init answers waiting for their call to end: the server's view of whether
// the answer went out before the engine gave up is known only once gRPC has
// sent it, after the handler returned. The only hook there is process-wide
// (every gRPC server of this program is built by Start below).
class InitDeliveries : public grpc::Server::GlobalCallbacks {
 public:
  static InitDeliveries& Instance() {
    static InitDeliveries* instance = [] {
      auto* d = new InitDeliveries();
      grpc::Server::SetGlobalCallbacks(d);  // owned by gRPC from here on
      return d;
    }();
    return *instance;
  }

  void Add(grpc::ServerContextBase* call, ServerImpl* server, int64_t id) {
    base::MutexLock lock(mu_);
    pending_[call] = {server, id};
  }

  void PreSynchronousRequest(grpc::ServerContext*) override {}
  void PostSynchronousRequest(grpc::ServerContext* call) override {
    std::pair<ServerImpl*, int64_t> entry;
    {
      base::MutexLock lock(mu_);
      auto it = pending_.find(call);
      if (it == pending_.end()) return;
      entry = it->second;
      pending_.erase(it);
    }
    // The status has been handed to the transport; a call cancelled by now
    // never delivered the client's ID.
    if (call->IsCancelled()) entry.first->abandonDeliveredClient(entry.second);
  }

 private:
  base::Mutex mu_;
  std::map<grpc::ServerContextBase*, std::pair<ServerImpl*, int64_t>> pending_ GUARDED_BY(mu_);
};

}  // namespace

void ServerImpl::watchInitDelivery(grpc::ServerContextBase* call, int64_t id) {
  InitDeliveries::Instance().Add(call, this, id);
}

void ServerImpl::abandonDeliveredClient(int64_t id) {
  Log.Info("stopping an analysis client whose Init answer was not delivered", "client", id);
  stopClient(id);
}

base::Result<nlohmann::json> authUnaryInterceptor(const std::vector<std::string>* values,
                                                  const std::string& secret) {
  if (values == nullptr) return base::Error::New("invalid metadata");
  if (values->size() != 1) return base::Error::New("unauthorized");
  std::string_view token = values->front();
  constexpr std::string_view kBearer = "Bearer ";
  if (token.substr(0, kBearer.size()) == kBearer) token.remove_prefix(kBearer.size());
  return VerifyJWT(token, secret);
}

std::shared_ptr<Server> NewServer(std::shared_ptr<provider::BaseClient> client, int64_t port,
                                  const std::string& cert_path, const std::string& key_path,
                                  const std::string& secret_key, const std::string& socket_path,
                                  const base::Logger& logger, const Options& options) {
  auto s = std::make_shared<ServerImpl>();
  s->Client = client;
  s->CodeSnipeResolver = dynamic_cast<engine::CodeSnip*>(client.get());
  s->DepLocationResolver = dynamic_cast<provider::DependencyLocationResolver*>(client.get());
  s->Log = logger;
  s->Port = port;
  s->CertPath = cert_path;
  s->KeyPath = key_path;
  s->SecretKey = secret_key;
  s->SocketPath = socket_path;
  s->Address = options.Address;
  s->AllowPrograms = options.AllowPrograms;
  s->MaxMessageSize = options.MaxMessageSize;
  s->UnclaimedClientTimeout = options.UnclaimedClientTimeout;
  if (s->SecretKey.empty()) {
    const char* env = std::getenv("JWT_SECRET");
    if (env != nullptr) s->SecretKey = env;
  }

  // The progress pipeline: one channel reporter that the progress stream reads,
  // fed by the process-wide hub that every analysis client's collector joins.
  s->channelReporter = progress::NewChannelReporter(
      base::Context::Background(), {progress::WithLogger(logger.WithName("channel-reporter"))});
  s->progress = progress::New({progress::WithReporters({s->channelReporter})}).value;
  if (auto* setter = dynamic_cast<provider::ProgressSetter*>(client.get())) {
    setter->SetProgress(s->progress);
  }
  return s;
}

ServerImpl::ServerImpl() {
  LimitMallocArenas(kMallocArenas);
  FixMallocThresholds();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ctx_ = ctx;
  end_life_ = cancel;
}

ServerImpl::~ServerImpl() {
  endReaper();
  end_life_();
  if (progress) progress->Stop();
}

base::Error ServerImpl::Start(const base::Context& ctx) {
  // 1. The serving location.
  std::string address;
  std::string shown;
  base::Error listen_err;
  bool tcp = Port != 0;
  if (tcp) {
    std::string host = Unbracket(Address);
    listen_err = ProbeTCP(host, Port);
    if (host.empty()) {
      address = "[::]:" + std::to_string(Port);
    } else if (host.find(':') != std::string::npos) {
      address = "[" + host + "]:" + std::to_string(Port);
    } else {
      address = host + ":" + std::to_string(Port);
    }
    shown = address;
  } else if (!SocketPath.empty()) {
    base::Result<provider::socket::Listener> l = provider::socket::Listen(SocketPath);
    listen_err = l.err;
    address = l.value.address;
    shown = l.value.path;
  } else {
    return base::Error::New("unable to start server no serving information present");
  }
  if (listen_err) {
    Log.Error(listen_err, "failed to listen");
    return listen_err;
  }

  base::Result<ProgramAllowList> allowed = ProgramAllowList::New(AllowPrograms);
  if (!allowed.ok()) return allowed.err;
  allowList = std::move(allowed.value);
  if (MaxMessageSize < 0 || MaxMessageSize > INT_MAX) {
    return base::Error::New("max message size " + std::to_string(MaxMessageSize) +
                            " is out of range (1 to " + std::to_string(INT_MAX) +
                            " bytes, or 0 for the default)");
  }
  if (UnclaimedClientTimeout.count() < 0) {
    return base::Error::New(
        "unclaimed client timeout must not be negative (0 keeps unused "
        "clients until they are stopped)");
  }

  // 2. Security settings.
  bool have_cert = !CertPath.empty();
  bool have_key = !KeyPath.empty();
  std::shared_ptr<grpc::ServerCredentials> creds;
  int max_receive = kPlaintextMessageLimit;
  int max_send = kPlaintextMessageLimit;
  if (!SecretKey.empty() && !(have_cert && have_key)) {
    return base::Error::New("to use JWT authentication you must use TLS");
  }
  if (have_cert && have_key) {
    base::Result<KeyPair> pair = LoadX509KeyPair(CertPath, KeyPath);
    if (!pair.ok()) return pair.err;
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    opts.pem_key_cert_pairs.push_back({pair.value.private_key_pem, pair.value.cert_chain_pem});
    creds = grpc::SslServerCredentials(opts);
    if (!SecretKey.empty()) {
      creds->SetAuthMetadataProcessor(std::make_shared<TokenProcessor>(SecretKey, Log));
    }
    max_receive = kTLSReceiveLimit;
    max_send = INT_MAX;
  } else if (have_cert || have_key) {
    return base::Error::New("cert: " + CertPath + ", and key: " + KeyPath + " are invalid");
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  if (MaxMessageSize > 0) max_receive = max_send = static_cast<int>(MaxMessageSize);
  bool token_check = !SecretKey.empty();  // only reached with TLS on

  // 3. Services.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // Reflection describes what the process's descriptor pool holds; the health
  // schema is there only if its code is linked in, which this use ensures.
  (void)grpc::health::v1::HealthCheckRequest::descriptor();
  // The standard health service, for the probes of containers and
  // orchestrators: SERVING while the server serves, NOT_SERVING once it has
  // begun to stop.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // Two servers must never share a port: a second one fails to listen instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int selected_port = 0;
  builder.AddListeningPort(address, creds, &selected_port);
  builder.SetMaxReceiveMessageSize(max_receive);
  builder.SetMaxSendMessageSize(max_send);
  ProviderServiceImpl provider_service(this);
  CodeLocationServiceImpl code_location_service(this);
  DependencyLocationServiceImpl dependency_location_service(this);
  std::vector<const char*> registered;
  if (DepLocationResolver != nullptr) {
    builder.RegisterService(&dependency_location_service);
    registered.push_back(pb::ProviderDependencyLocationService::service_full_name());
  }
  if (CodeSnipeResolver != nullptr) {
    builder.RegisterService(&code_location_service);
    registered.push_back(pb::ProviderCodeLocationService::service_full_name());
  }
  builder.RegisterService(&provider_service);
  registered.push_back(pb::ProviderService::service_full_name());
  ReflectionV1Service reflection_v1;
  builder.RegisterService(&reflection_v1);

  std::unique_ptr<grpc::Server> server;
  {
    // The socket file gets mode 0660 whatever the umask: only the owner and
    // its group may connect, and so start programs through Init.
    std::optional<ScopedUmask> mask;
    if (!tcp) mask.emplace(0117);
    InitDeliveries::Instance();  // before the first server is built
    server = builder.BuildAndStart();
  }
  if (!server || selected_port == 0) {
    base::Error err = base::Error::New("listen " + shown + ": the gRPC server could not bind");
    Log.Error(err, "failed to listen");
    return err;
  }
  // Probes may ask after a named service as well as the server as a whole
  // (the empty name); each service this server offers answers SERVING too.
  if (grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService()) {
    for (const char* name : registered) health->SetServingStatus(name, true);
  }
  // A default ACL on the directory takes precedence over the umask: set the mode too.
  if (!tcp) ::chmod(SocketPath.c_str(), 0660);
  if (tcp && !token_check && !LoopbackOnly(Unbracket(Address), Port)) {
    Log.Warning(
        "any client that can reach this port can start programs on this machine: Init runs the "
        "language server it names; listen on loopback only (-address 127.0.0.1), serve on a "
        "Unix socket (-socket PATH), or require a token over TLS (-certFile, -keyFile and "
        "-secretKeyFile)",
        "address", shown);
  }
  Log.Info("server listening at " + shown);
  reflection_v1.SetServer(server.get());
  {
    base::MutexLock lock(grpc_mu_);
    grpc_server_ = std::move(server);
  }

  // 4. Serve until ctx ends.
  base::Signal served;
  std::thread stopper([&] {
    if (served.Wait(ctx)) return;
    {
      base::MutexLock lock(grpc_mu_);
      if (grpc::HealthCheckServiceInterface* health = grpc_server_->GetHealthCheckService()) {
        health->Shutdown();
      }
    }
    StopAll();
    base::MutexLock lock(grpc_mu_);
    grpc_server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  });
  grpc::Server* server_to_wait_for;
  {
    base::MutexLock lock(grpc_mu_);
    server_to_wait_for = grpc_server_.get();
  }
  server_to_wait_for->Wait();  // not under grpc_mu_: the stopper takes it to shut down
  served.Fire();
  stopper.join();
  return base::Error();
}

void ServerImpl::StopAll() {
  std::map<int64_t, clientEntry> taken;
  {
    base::WriterLock lock(mutex_);
    stopping_ = true;
    taken.swap(clients_);
  }
  // Inits still building a client see their context end and give up (killing
  // what they started); reserveID refuses new ones from here on.
  end_life_();
  std::vector<std::thread> stoppers;
  for (auto& [id, entry] : taken) {
    if (!entry.client) continue;  // an Init still running; it sees stopping_
    stoppers.emplace_back([this, id = id, c = entry.client] {
      c->Stop();
      Log.Info("analysis client stopped", "client", id);
    });
  }
  for (auto& t : stoppers) t.join();
  // A client the reaper took out of the table just before is stopped by the
  // reaper; wait for that too.
  endReaper();
}

void ServerImpl::startReaper() {
  {
    base::MutexLock lock(lease_mu_);
    if (lease_done_) return;
    ++lease_wakeups_;
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reapLoop(); });
  }
  lease_cv_.notify_all();
}

void ServerImpl::endReaper() {
  std::thread reaper;
  {
    base::MutexLock lock(lease_mu_);
    lease_done_ = true;
    reaper = std::move(reaper_);
  }
  lease_cv_.notify_all();
  if (reaper.joinable()) reaper.join();
}

void ServerImpl::reapLoop() {
  for (;;) {
    uint64_t seen;
    {
      base::MutexLock lock(lease_mu_);
      if (lease_done_) return;
      seen = lease_wakeups_;
    }
    // Unused clients whose time is up leave the table under the writer lock,
    // the same lock under which a first call claims one: each ends up either
    // claimed or reaped, never both.
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::vector<std::pair<int64_t, clientEntry>> expired;
    {
      base::WriterLock lock(mutex_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        clientEntry& entry = it->second;
        if (entry.client && !entry.claimed && entry.unclaimedUntil <= now) {
          expired.emplace_back(it->first, std::move(entry));
          it = clients_.erase(it);
          continue;
        }
        if (entry.client && !entry.claimed) next = std::min(next, entry.unclaimedUntil);
        ++it;
      }
    }
    for (auto& [id, entry] : expired) {
      Log.Info("stopping an analysis client whose ID was never used", "client", id, "reason",
               "no call named the client within the unclaimed-client timeout: the engine most "
               "likely gave up on its Init while the answer was on the way",
               "timeout", DurationText(UnclaimedClientTimeout));
      stopEntry(id, std::move(entry));
    }
    base::UniqueLock lock(lease_mu_);
    auto woken = [&]() REQUIRES(lease_mu_) { return lease_done_ || lease_wakeups_ != seen; };
    if (next == std::chrono::steady_clock::time_point::max()) {
      lease_cv_.wait(lock.native(), woken);
    } else {
      lease_cv_.wait_until(lock.native(), next, woken);
    }
  }
}

}  // namespace provider::server
