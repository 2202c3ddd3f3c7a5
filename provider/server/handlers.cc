#include "provider/server/server_impl.h"

namespace provider::server {
namespace {
grpc::Status Unimplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet");
}
}  // namespace

grpc::Status ServerImpl::lookup(int64_t id, std::shared_ptr<provider::ServiceClient>* out) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "no analysis client with id " + std::to_string(id));
  }
  *out = it->second.client;
  return grpc::Status::OK;
}

grpc::Status ProviderServiceImpl::Capabilities(grpc::ServerContext*, const google::protobuf::Empty*,
                                               pb::CapabilitiesResponse* resp) {
  for (const provider::Capability& c : s_->Client->Capabilities()) {
    resp->add_capabilities()->set_name(c.Name);
  }
  return grpc::Status::OK;
}
grpc::Status ProviderServiceImpl::Init(grpc::ServerContext*, const pb::Config*, pb::InitResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::Evaluate(grpc::ServerContext*, const pb::EvaluateRequest*,
                                           pb::EvaluateResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::Stop(grpc::ServerContext*, const pb::ServiceRequest*,
                                       google::protobuf::Empty*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::GetDependencies(grpc::ServerContext*, const pb::ServiceRequest*,
                                                  pb::DependencyResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::GetDependenciesDAG(grpc::ServerContext*,
                                                     const pb::ServiceRequest*,
                                                     pb::DependencyDAGResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::NotifyFileChanges(grpc::ServerContext*,
                                                    const pb::NotifyFileChangesRequest*,
                                                    pb::NotifyFileChangesResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::Prepare(grpc::ServerContext*, const pb::PrepareRequest*,
                                          pb::PrepareResponse*) {
  return Unimplemented();
}
grpc::Status ProviderServiceImpl::StreamPrepareProgress(grpc::ServerContext*,
                                                        const pb::PrepareProgressRequest*,
                                                        grpc::ServerWriter<pb::ProgressEvent>*) {
  return Unimplemented();
}
grpc::Status CodeLocationServiceImpl::GetCodeSnip(grpc::ServerContext*,
                                                  const pb::GetCodeSnipRequest*,
                                                  pb::GetCodeSnipResponse*) {
  return Unimplemented();
}
grpc::Status DependencyLocationServiceImpl::GetDependencyLocation(
    grpc::ServerContext*, const pb::GetDependencyLocationRequest*,
    pb::GetDependencyLocationResponse*) {
  return Unimplemented();
}

}  // namespace provider::server
