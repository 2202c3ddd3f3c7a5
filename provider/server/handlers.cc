// The RPC handlers: the client table (Capabilities, Init, Evaluate, Stop), the
// side handlers (file changes, dependencies, the optional resolvers) and
// Prepare with the progress stream.
//
// Failures of a client's own work travel inside the reply; failures of the
// request itself become a status with code UNKNOWN and the error's text. A
// client ID that is not in the table gets NOT_FOUND from every handler that
// needs a client (Stop excepted: stopping an unknown ID succeeds).
#include <google/protobuf/arena.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <chrono>

#include "base/mutex.h"
#include "base/queue.h"
#include "base/random.h"
#include "base/text.h"
#include "jsonrpc2_v2/serve.h"
#include "jsonrpc2_v2/socket/dialer.h"
#include "provider/internal/grpc/answer_writer.h"
#include "provider/internal/grpc/convert.h"
#include "provider/server/server_impl.h"

namespace provider::server {
namespace {

// Answers at least this large return their freed memory after the call.
constexpr size_t kTrimAfterIncidents = 10000;

// An answer's arena starts small (most answers are) and grows in blocks up to
// a size glibc maps on its own, so a large answer's blocks go straight back
// to the system when it is freed.
constexpr size_t kAnswerArenaFirstBlock = 4 * 1024;
constexpr size_t kAnswerArenaLargestBlock = 1024 * 1024;

grpc::Status Unknown(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, convert::StatusMessageText(err.Message()));
}

// Client IDs: non-negative 63-bit numbers from the process-wide generator.
int64_t drawClientID() { return base::RandomNonNegativeInt64(); }

}  // namespace

grpc::Status ServerImpl::lookup(int64_t id, std::shared_ptr<provider::ServiceClient>* out) {
  {
    base::ReaderLock lock(mutex_);
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second.client && it->second.claimed) {
      *out = it->second.client;
      return grpc::Status::OK;
    }
  }
  // First use: claimed under the writer lock, which the reaper of unused
  // clients also takes to remove one. Either the client is still here and is
  // the caller's for good, or it is gone and its ID is as unknown as any.
  {
    base::WriterLock lock(mutex_);
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second.client) {
      it->second.claimed = true;
      *out = it->second.client;
      return grpc::Status::OK;
    }
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND,
                      "no analysis client with id " + std::to_string(id));
}

void ServerImpl::claim(int64_t id) {
  {
    base::ReaderLock lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second.client || it->second.claimed) return;
  }
  base::WriterLock lock(mutex_);
  auto it = clients_.find(id);
  if (it != clients_.end() && it->second.client) it->second.claimed = true;
}

bool ServerImpl::reserveID(int64_t* id) {
  base::WriterLock lock(mutex_);
  if (stopping_) return false;
  // A repeated ID would silently replace (and leak) a running client.
  int64_t drawn = drawClientID();
  while (clients_.count(drawn) != 0) drawn = drawClientID();
  clients_[drawn] = clientEntry{};
  *id = drawn;
  return true;
}

bool ServerImpl::storeClient(int64_t id, std::shared_ptr<provider::ServiceClient> client,
                             base::CancelFunc end) {
  const bool leased = UnclaimedClientTimeout.count() > 0;
  {
    base::WriterLock lock(mutex_);
    if (stopping_) {
      clients_.erase(id);
      return false;
    }
    clientEntry& entry = clients_[id];
    entry.client = std::move(client);
    entry.end = std::move(end);
    entry.claimed = !leased;
    if (leased) entry.unclaimedUntil = std::chrono::steady_clock::now() + UnclaimedClientTimeout;
  }
  if (leased) startReaper();
  return true;
}

void ServerImpl::releaseID(int64_t id) {
  base::WriterLock lock(mutex_);
  auto it = clients_.find(id);
  if (it != clients_.end() && !it->second.client) clients_.erase(it);
}

void ServerImpl::stopClient(int64_t id) {
  clientEntry entry;
  {
    base::WriterLock lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second.client) return;
    entry = std::move(it->second);
    clients_.erase(it);
  }
  stopEntry(id, std::move(entry));
}

void ServerImpl::stopEntry(int64_t id, clientEntry entry) {
  // Calls still running keep their own reference; the client is released when
  // the last of them returns.
  entry.client->Stop();
  if (entry.end) entry.end();
  // The client's symbol cache and buffers are free now: give them back.
  trimmer.Request();
  Log.Info("analysis client stopped", "client", id);
}

grpc::Status ServerImpl::checkPrograms(provider::InitConfig* config) const {
  if (allowList.empty() || !config->ProviderSpecificConfig) return grpc::Status::OK;
  for (const char* key : {"lspServerPath", "dependencyProviderPath"}) {
    auto it = config->ProviderSpecificConfig->find(key);
    if (it == config->ProviderSpecificConfig->end() || it->second.is_null()) continue;
    if (!it->second.is_string()) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          std::string(key) + ": a program path must be a string");
    }
    std::string program = it->second.get<std::string>();
    if (program.empty()) continue;
    base::Result<std::string> allowed = allowList.Check(program);
    if (!allowed.ok()) {
      Log.Warning("refused a program outside the allow-list", "key", key, "program", program);
      return grpc::Status(
          grpc::StatusCode::PERMISSION_DENIED,
          convert::StatusMessageText(std::string(key) + ": " + allowed.err.Message()));
    }
    // Start exactly what was checked: a link or PATH changed later cannot
    // swap the program.
    it->second = allowed.value;
  }
  return grpc::Status::OK;
}

// ---- core handlers ----

grpc::Status ProviderServiceImpl::Capabilities(grpc::ServerContext*, const google::protobuf::Empty*,
                                               pb::CapabilitiesResponse* resp) {
  for (const provider::Capability& c : s_->Client->Capabilities()) {
    *resp->add_capabilities() = convert::CapabilityToMessage(c);
  }
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::Init(grpc::ServerContext* ctx, const pb::Config* req,
                                       pb::InitResponse* resp) {
  base::Result<provider::InitConfig> config = convert::InitConfigFromMessage(*req);
  if (!config.ok()) return Unknown(config.err);

  // Once stopping has begun nothing new is started: a language server would
  // only be stopped again, and would keep the process past its grace period.
  int64_t id = 0;
  if (!s_->reserveID(&id)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down");
  }
  if (grpc::Status st = s_->checkPrograms(&config.value); !st.ok()) {
    s_->releaseID(id);
    return st;
  }

  // Construction ends when the engine gives up on the call (cancellation or
  // deadline) or the server stops; a client that was built lives on under the
  // same context, rooted in the server's life, until Stop.
  std::unique_ptr<CallWatcher::Scope> construction = s_->watcher.WatchUntilKept(ctx, s_->lifeCtx());

  if (!config.value.PipeName.empty()) {
    s_->Log.Info("language server pipe is set", "pipe", config.value.PipeName);
    base::Result<std::shared_ptr<provider::RPCClient>> rpc =
        s_->connectPipe(construction->ctx(), config.value.PipeName);
    if (!rpc.ok()) {
      s_->releaseID(id);
      return Unknown(rpc.err);
    }
    config.value.RPC = rpc.value;
  }

  base::Logger client_log = s_->Log.WithValues("client", id);
  if (config.value.LogLevel) {
    client_log =
        client_log.V(static_cast<int>(std::clamp<int64_t>(*config.value.LogLevel, 0, 1000)));
  }

  base::Result<provider::InitResult> r =
      s_->Client->Init(construction->ctx(), client_log, config.value);
  if (r.ok() && !r.value.client)
    r.err = base::Error::New("the provider returned no analysis client");
  if (!r.ok()) {
    // Given up by the engine or by a stopping server: no fault to report.
    if (construction->ctx().Done()) {
      client_log.Info("Init abandoned", "reason", r.err.Message());
    } else {
      client_log.Error(r.err, "Init failed", "location", config.value.Location);
    }
    s_->releaseID(id);
    // Init already failed with its own error; how the unused pipe connection
    // closes adds nothing to it.
    if (config.value.RPC) (void)config.value.RPC->Close();
    resp->set_successful(false);
    resp->set_error(convert::ReplyErrorText(r.err));
    return grpc::Status::OK;
  }
  base::CancelFunc end = construction->Keep();
  if (!end) {
    // Built just as the engine gave up or the server began to stop: nobody
    // will ever learn this client's ID, so it must not run on.
    s_->releaseID(id);
    r.value.client->Stop();
    if (s_->lifeCtx().Done()) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down");
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "Init was cancelled by the caller");
  }
  if (!s_->storeClient(id, r.value.client, end)) {
    r.value.client->Stop();
    end();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down");
  }
  // The watcher looks at the call a few times a second; between two looks
  // the engine may have given up while the client was being built. Asked
  // directly now, just before the answer: a client whose ID would reach
  // nobody is stopped instead of kept.
  if (ctx->IsCancelled() || std::chrono::system_clock::now() >= ctx->deadline()) {
    s_->stopClient(id);
    return grpc::Status(grpc::StatusCode::CANCELLED, "Init was cancelled by the caller");
  }
  s_->watchInitDelivery(ctx, id);
  client_log.Info("analysis client started", "location", config.value.Location);
  resp->set_successful(true);
  resp->set_id(id);
  *resp->mutable_builtinconfig() = convert::BuiltinConfigToMessage(r.value.config);
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::StreamedEvaluate(
    grpc::ServerContext* ctx,
    grpc::ServerUnaryStreamer<pb::EvaluateRequest, pb::EvaluateResponse>* stream) {
  pb::EvaluateRequest req;
  // A request gRPC refused (too large) has its status set already.
  if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "no request");
  std::shared_ptr<provider::ServiceClient> client;
  if (grpc::Status st = s_->lookup(req.id(), &client); !st.ok()) return st;
  MemoryTrimmer::Busy busy(&s_->trimmer);

  // The answer is built on an arena and sent from this handler, so that it is
  // freed in whole blocks as soon as it is on its way.
  google::protobuf::ArenaOptions options;
  options.start_block_size = kAnswerArenaFirstBlock;
  options.max_block_size = kAnswerArenaLargestBlock;
  google::protobuf::Arena arena(options);
  auto* resp = google::protobuf::Arena::CreateMessage<pb::EvaluateResponse>(&arena);
  // Set when the evaluation leaves a heap of freed blocks behind (a large
  // answer's working sets and records, or what a refused condition allocated):
  // they are handed back once the answer is gone, so that the provider's
  // footprint returns to its idle size.
  bool trim = false;
  {
    auto call = s_->watcher.Watch(ctx);
    base::Result<provider::ProviderEvaluateResponse> r =
        client->EvaluateInPlace(call->ctx(), req.cap(), req.conditioninfo());
    if (!r.ok()) {
      trim = true;
      resp->set_successful(false);
      resp->set_error(convert::ReplyErrorText(r.err));
    } else {
      trim = r.value.IncidentCount() >= kTrimAfterIncidents;
      // The answer's bytes are written from the records as the response
      // field, which the message carries as a field it does not parse: gRPC
      // sends them as they are, after "successful", exactly where the field
      // would be.
      google::protobuf::UnknownFieldSet* raw = resp->GetReflection()->MutableUnknownFields(resp);
      const bool written = convert::AppendEvaluateResponseWire(
          r.value, raw->AddLengthDelimited(pb::EvaluateResponse::kResponseFieldNumber));
      if (written) {
        resp->set_successful(true);
      } else {
        raw->Clear();
        r.value.TakeFound();
        // Takes the records' strings and frees the rest of them: the answer
        // is not held twice.
        if (base::Error err = convert::ProviderEvaluateResponseToMessage(
                std::move(r.value), resp->mutable_response())) {
          resp->clear_response();
          resp->set_successful(false);
          resp->set_error(convert::ReplyErrorText(err));
        } else {
          resp->set_successful(true);
        }
      }
    }
  }
  const bool sent = stream->Write(*resp);
  arena.Reset();
  if (trim) s_->trimmer.Request();
  if (!sent) {
    // The engine went away, or gRPC refused the answer (larger than the
    // largest message the server sends), in which case the call carries that
    // status already.
    return grpc::Status(grpc::StatusCode::CANCELLED, "the answer could not be sent");
  }
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::Stop(grpc::ServerContext*, const pb::ServiceRequest* req,
                                       google::protobuf::Empty*) {
  s_->stopClient(req->id());
  return grpc::Status::OK;
}

// ---- side handlers ----

grpc::Status ProviderServiceImpl::NotifyFileChanges(grpc::ServerContext* ctx,
                                                    const pb::NotifyFileChangesRequest* req,
                                                    pb::NotifyFileChangesResponse* resp) {
  std::shared_ptr<provider::ServiceClient> client;
  if (grpc::Status st = s_->lookup(req->id(), &client); !st.ok()) return st;
  auto call = s_->watcher.Watch(ctx);
  if (base::Error err =
          client->NotifyFileChanges(call->ctx(), convert::FileChangesFromMessage(*req))) {
    resp->set_error(convert::ReplyErrorText(err));
  }
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::GetDependencies(grpc::ServerContext* ctx,
                                                  const pb::ServiceRequest* req,
                                                  pb::DependencyResponse* resp) {
  std::shared_ptr<provider::ServiceClient> client;
  if (grpc::Status st = s_->lookup(req->id(), &client); !st.ok()) return st;
  auto call = s_->watcher.Watch(ctx);
  auto r = client->GetDependencies(call->ctx());
  if (!r.ok()) {
    resp->set_successful(false);
    resp->set_error(convert::ReplyErrorText(r.err));
    return grpc::Status::OK;
  }
  pb::DependencyResponse out;
  for (const auto& [uri, deps] : r.value) {
    pb::FileDep* fd = out.add_filedep();
    fd->set_fileuri(uri);
    pb::DependencyList* list = fd->mutable_list();
    for (const std::shared_ptr<tarnwick::Dep>& dep : deps) {
      if (!dep) continue;  // nothing to describe
      if (base::Error err = convert::DepToMessage(*dep, list->add_deps())) return Unknown(err);
    }
  }
  convert::MakeStringsValidUTF8(&out);
  out.set_successful(true);
  *resp = std::move(out);
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::GetDependenciesDAG(grpc::ServerContext* ctx,
                                                     const pb::ServiceRequest* req,
                                                     pb::DependencyDAGResponse* resp) {
  std::shared_ptr<provider::ServiceClient> client;
  if (grpc::Status st = s_->lookup(req->id(), &client); !st.ok()) return st;
  auto call = s_->watcher.Watch(ctx);
  auto r = client->GetDependenciesDAG(call->ctx());
  if (!r.ok()) {
    resp->set_successful(false);
    resp->set_error(convert::ReplyErrorText(r.err));
    return grpc::Status::OK;
  }
  pb::DependencyDAGResponse out;
  for (const auto& [uri, items] : r.value) {
    pb::FileDAGDep* fd = out.add_filedagdep();
    fd->set_fileuri(uri);
    for (const tarnwick::DepDAGItem& item : items) {
      if (base::Error err = convert::DepDAGItemToMessage(item, fd->add_list())) return Unknown(err);
    }
  }
  convert::MakeStringsValidUTF8(&out);
  out.set_successful(true);
  *resp = std::move(out);
  return grpc::Status::OK;
}

grpc::Status CodeLocationServiceImpl::GetCodeSnip(grpc::ServerContext*,
                                                  const pb::GetCodeSnipRequest* req,
                                                  pb::GetCodeSnipResponse* resp) {
  if (s_->CodeSnipeResolver == nullptr) {
    return Unknown(base::Error::New("Provider does not provide Code Snippet Resolution"));
  }
  if (!req->has_codelocation()) return grpc::Status::OK;
  base::Result<std::string> snip = s_->CodeSnipeResolver->GetCodeSnip(
      req->uri(), convert::EngineLocationFromMessage(req->codelocation()));
  if (!snip.ok()) return Unknown(snip.err);
  resp->set_snip(base::ToValidUTF8(snip.value));  // the project's file, any bytes
  return grpc::Status::OK;
}

grpc::Status DependencyLocationServiceImpl::GetDependencyLocation(
    grpc::ServerContext* ctx, const pb::GetDependencyLocationRequest* req,
    pb::GetDependencyLocationResponse* resp) {
  if (s_->DepLocationResolver == nullptr) {
    return Unknown(base::Error::New("Provider does not provide Dependency Location Resolution"));
  }
  auto call = s_->watcher.Watch(ctx);
  base::Result<engine::Location> loc = s_->DepLocationResolver->GetLocation(
      call->ctx(), convert::DepFromMessage(req->dep()), req->depfile());
  if (!loc.ok()) return Unknown(loc.err);
  *resp->mutable_location() = convert::EngineLocationToMessage(loc.value);
  return grpc::Status::OK;
}

// ---- Prepare and the progress stream ----

grpc::Status ProviderServiceImpl::Prepare(grpc::ServerContext* ctx, const pb::PrepareRequest* req,
                                          pb::PrepareResponse* resp) {
  std::shared_ptr<provider::ServiceClient> client;
  if (grpc::Status st = s_->lookup(req->id(), &client); !st.ok()) return st;
  auto call = s_->watcher.Watch(ctx);
  if (base::Error err = client->Prepare(call->ctx(), convert::ConditionsFromMessage(*req))) {
    resp->set_error(convert::ReplyErrorText(err));
  }
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::StreamPrepareProgress(
    grpc::ServerContext* ctx, const pb::PrepareProgressRequest* req,
    grpc::ServerWriter<pb::ProgressEvent>* writer) {
  // Every analysis client's events share the one reporter queue; the request's
  // id selects nothing, and providerName tells the engine whose event it is.
  // An engine that names its client here has learnt the ID, though.
  s_->claim(req->id());
  auto call = s_->watcher.Watch(ctx);
  for (;;) {
    base::Result<progress::Event> ev = s_->channelReporter->Next(call->ctx());
    if (!ev.ok()) {
      if (ev.err.Is(base::QueueClosed())) return grpc::Status::OK;
      return grpc::Status(grpc::StatusCode::CANCELLED,
                          convert::StatusMessageText(ev.err.Message()));
    }
    if (ev.value.Stage != progress::StageProviderPrepare) return grpc::Status::OK;
    pb::ProgressEvent msg;
    msg.set_type(pb::PREPARE);
    auto name = ev.value.Metadata.find("providerName");
    if (name != ev.value.Metadata.end() && name->second.is_string()) {
      msg.set_providername(name->second.get<std::string>());
    }
    msg.set_filesprocessed(static_cast<int32_t>(ev.value.Current));
    msg.set_totalfiles(static_cast<int32_t>(ev.value.Total));
    // A cancelled call may still accept a write that never arrives; look first.
    if (ctx->IsCancelled()) {
      s_->channelReporter->HandBack(std::move(ev.value));
      return grpc::Status(grpc::StatusCode::CANCELLED, "the progress stream was cancelled");
    }
    if (!writer->Write(msg)) {
      // The engine went away between our wait and the write: hand the event
      // back so that the next stream still receives it.
      s_->channelReporter->HandBack(std::move(ev.value));
      base::Error err = base::Error::New("the progress stream was closed by the client");
      s_->Log.Error(err, "failed to send progress event");
      return Unknown(err);
    }
  }
}

// ---- language-server pipes ----

base::Result<std::shared_ptr<provider::RPCClient>> ServerImpl::connectPipe(
    const base::Context& ctx, const std::string& path) {
  // The provider answers the language server's own requests when it can.
  auto handler = std::dynamic_pointer_cast<jsonrpc2::Handler>(Client);
  auto conn = jsonrpc2::socket::ConnectRPC(ctx, path, handler);
  if (!conn.ok()) return conn.err;
  return std::shared_ptr<provider::RPCClient>(conn.value);
}

}  // namespace provider::server
