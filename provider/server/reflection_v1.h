// Server reflection under its current name, grpc.reflection.v1, beside the
// grpc.reflection.v1alpha service the gRPC library provides. Stock clients of
// either version then work (newer ones ask for v1 only).
//
// The two versions exchange the same messages under different package names,
// so each v1 stream is relayed byte for byte to the library's v1alpha service
// over the server's own in-process channel: one answer per request, in order.
//
// Register the service before the server is built and call SetServer once it
// runs; until then calls are refused with UNAVAILABLE. The server must
// outlive the service's calls (grpc::Server::Shutdown ends them first).
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>

namespace provider::server {

class ReflectionV1Service : public grpc::Service {
 public:
  ReflectionV1Service();

  void SetServer(grpc::Server* server) { server_.store(server); }

 private:
  grpc::Status relay(grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream);

  std::atomic<grpc::Server*> server_{nullptr};
};

}  // namespace provider::server
