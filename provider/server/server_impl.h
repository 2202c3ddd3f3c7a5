// The server record behind NewServer, shared by server.cc (start-up, serving,
// the token check) and handlers.cc (the RPC handlers). Not for other modules.
//
// Locks, never nested:
// - mutex_ (reader/writer) guards clients_ and stopping_. It is held only while
//   the table is read or changed, never across a call into the provider or an
//   analysis client.
// - grpc_mu_ guards grpc_server_.
// - lease_mu_ guards the reaper's wake-up state and its thread; the reaper
//   takes mutex_ only after releasing it.
// Settings (the fields from Client to SocketPath) are written by NewServer only
// and read-only afterwards.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "engine/types.h"
#include "progress/progress.h"
#include "progress/reporter/channel_reporter.h"
#include "provider/internal/grpc/library.grpc.pb.h"
#include "provider/provider.h"
#include "provider/server/allow_list.h"
#include "provider/server/call_watcher.h"
#include "provider/server/memory_trimmer.h"
#include "provider/server/server.h"

namespace provider::server {

class ServerImpl;

// The three services, each forwarding to the server record.
// Evaluate sends its answer itself (a streamed unary method: the same call on
// the wire), so that the answer can live on an arena and be freed as soon as
// it is sent.
class ProviderServiceImpl final
    : public pb::ProviderService::WithStreamedUnaryMethod_Evaluate<pb::ProviderService::Service> {
 public:
  explicit ProviderServiceImpl(ServerImpl* s) : s_(s) {}
  grpc::Status Capabilities(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                            pb::CapabilitiesResponse* resp) override;
  grpc::Status Init(grpc::ServerContext* ctx, const pb::Config* req,
                    pb::InitResponse* resp) override;
  grpc::Status StreamedEvaluate(
      grpc::ServerContext* ctx,
      grpc::ServerUnaryStreamer<pb::EvaluateRequest, pb::EvaluateResponse>* stream) override;
  grpc::Status Stop(grpc::ServerContext* ctx, const pb::ServiceRequest* req,
                    google::protobuf::Empty* resp) override;
  grpc::Status GetDependencies(grpc::ServerContext* ctx, const pb::ServiceRequest* req,
                               pb::DependencyResponse* resp) override;
  grpc::Status GetDependenciesDAG(grpc::ServerContext* ctx, const pb::ServiceRequest* req,
                                  pb::DependencyDAGResponse* resp) override;
  grpc::Status NotifyFileChanges(grpc::ServerContext* ctx, const pb::NotifyFileChangesRequest* req,
                                 pb::NotifyFileChangesResponse* resp) override;
  grpc::Status Prepare(grpc::ServerContext* ctx, const pb::PrepareRequest* req,
                       pb::PrepareResponse* resp) override;
  grpc::Status StreamPrepareProgress(grpc::ServerContext* ctx,
                                     const pb::PrepareProgressRequest* req,
                                     grpc::ServerWriter<pb::ProgressEvent>* writer) override;

 private:
  ServerImpl* s_;
};

class CodeLocationServiceImpl final : public pb::ProviderCodeLocationService::Service {
 public:
  explicit CodeLocationServiceImpl(ServerImpl* s) : s_(s) {}
  grpc::Status GetCodeSnip(grpc::ServerContext* ctx, const pb::GetCodeSnipRequest* req,
                           pb::GetCodeSnipResponse* resp) override;

 private:
  ServerImpl* s_;
};

class DependencyLocationServiceImpl final : public pb::ProviderDependencyLocationService::Service {
 public:
  explicit DependencyLocationServiceImpl(ServerImpl* s) : s_(s) {}
  grpc::Status GetDependencyLocation(grpc::ServerContext* ctx,
                                     const pb::GetDependencyLocationRequest* req,
                                     pb::GetDependencyLocationResponse* resp) override;

 private:
  ServerImpl* s_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl();
  ~ServerImpl() override;

  base::Error Start(const base::Context& ctx) override;
  void StopAll() override;

  // Settings.
  std::shared_ptr<provider::BaseClient> Client;
  // Both point into *Client (kept alive by Client) or are null.
  engine::CodeSnip* CodeSnipeResolver = nullptr;
  provider::DependencyLocationResolver* DepLocationResolver = nullptr;
  base::Logger Log;
  int64_t Port = 0;
  std::string CertPath;
  std::string KeyPath;
  std::string SecretKey;
  std::string SocketPath;
  std::string Address;                     // TCP interface; empty: every address
  std::vector<std::string> AllowPrograms;  // as given; resolved into allowList by Start
  int64_t MaxMessageSize = 0;              // 0: the defaults
  // Unused clients are stopped after this long; 0: never (Start refuses < 0).
  std::chrono::milliseconds UnclaimedClientTimeout{0};
  ProgramAllowList allowList;  // written by Start before serving

  // Progress pipeline.
  std::shared_ptr<progress::ChannelReporter> channelReporter;
  std::shared_ptr<progress::Progress> progress;

  // Client table helpers (handlers.cc).
  // The client under id, or NOT_FOUND naming the id. Claims the client (see
  // claim).
  grpc::Status lookup(int64_t id, std::shared_ptr<provider::ServiceClient>* out);
  // Marks the client under id as used: the unclaimed-client reaper leaves it
  // alone from now on. Nothing when there is none.
  void claim(int64_t id);

  // Reserves a fresh ID in the table (an entry without a client, invisible to
  // lookup) so no concurrent Init can draw it too. False when StopAll has
  // begun: no new analysis client may be built then.
  bool reserveID(int64_t* id);
  // Fills the reserved entry; false (and the reservation dropped) when StopAll
  // has begun, in which case the caller stops the client itself. end is called
  // once the client has been stopped (it ends the client's root context).
  bool storeClient(int64_t id, std::shared_ptr<provider::ServiceClient> client,
                   base::CancelFunc end);
  void releaseID(int64_t id);
  // Removes the client under id and stops it (nothing when there is none).
  void stopClient(int64_t id);
  // Connects to a language server already listening on a Unix socket.
  base::Result<std::shared_ptr<provider::RPCClient>> connectPipe(const base::Context& ctx,
                                                                 const std::string& path);
  // Checks (and resolves in place) the programs config asks Init to start.
  grpc::Status checkPrograms(provider::InitConfig* config) const;

  // After Init answered with a client under id: once gRPC has sent the
  // answer, a call found cancelled (the engine gave up before the ID reached
  // it) has the client stopped by abandonDeliveredClient.
  void watchInitDelivery(grpc::ServerContextBase* call, int64_t id);
  void abandonDeliveredClient(int64_t id);

  // The root of every analysis client's context: ended by StopAll, which so
  // cancels the constructions still running.
  const base::Context& lifeCtx() const { return life_ctx_; }
  CallWatcher watcher;
  // Returns freed memory to the system after large answers.
  MemoryTrimmer trimmer;

 private:
  friend class ProviderServiceImpl;

  struct clientEntry {
    std::shared_ptr<provider::ServiceClient> client;
    base::CancelFunc end;  // ends the context the client was built under
    // False until a call names the ID; until then the reaper stops the client
    // once unclaimedUntil has passed.
    bool claimed = false;
    std::chrono::steady_clock::time_point unclaimedUntil;
  };

  // Stops a client taken out of the table, outside every lock.
  void stopEntry(int64_t id, clientEntry entry);
  // The reaper of unclaimed clients: started with the first client kept while
  // the lease is on, ended (and joined) by StopAll or the destructor.
  void startReaper();
  void endReaper();
  void reapLoop();

  base::Context life_ctx_;
  base::CancelFunc end_life_;

  base::SharedMutex mutex_;
  std::map<int64_t, clientEntry> clients_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  base::Mutex grpc_mu_;
  std::unique_ptr<grpc::Server> grpc_server_ GUARDED_BY(grpc_mu_);

  base::Mutex lease_mu_;
  std::condition_variable lease_cv_;
  uint64_t lease_wakeups_ GUARDED_BY(lease_mu_) = 0;  // bumped for every client kept
  bool lease_done_ GUARDED_BY(lease_mu_) = false;
  std::thread reaper_ GUARDED_BY(lease_mu_);
};

// Checks the "authorization" values of one call against secret. Returns the
// claims, or the error the call fails with.
base::Result<nlohmann::json> authUnaryInterceptor(const std::vector<std::string>* values,
                                                  const std::string& secret);

}  // namespace provider::server
