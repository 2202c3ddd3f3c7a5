/*
 * Serves the v1 reflection method by opening a v1alpha call to the same server and passing
 * messages between the two streams. Messages stay raw ByteBuffers throughout, so nothing is
 * parsed. Each call reads the server pointer once, at its start.
 */
#include "provider/server/reflection_v1.h"

#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <memory>

namespace provider::server {
namespace {

constexpr const char* kV1Method = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr const char* kV1AlphaMethod =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

using Stream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

}  // namespace

ReflectionV1Service::ReflectionV1Service() {
  // AddMethod takes ownership of the method object, which in turn owns its handler.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kV1Method, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<ReflectionV1Service, grpc::ByteBuffer,
                                               grpc::ByteBuffer>(
          [](ReflectionV1Service* self, grpc::ServerContext* ctx, Stream* stream) {
            return self->relay(ctx, stream);
          },
          this)));
}

grpc::Status ReflectionV1Service::relay(grpc::ServerContext* ctx, Stream* stream) {
  grpc::Server* server = server_.load();
  if (server == nullptr) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is starting");
  }
  std::shared_ptr<grpc::Channel> channel = server->InProcessChannel(grpc::ChannelArguments());
  // The inner call ends with the outer one (cancellation and deadline).
  std::unique_ptr<grpc::ClientContext> inner = grpc::ClientContext::FromServerContext(*ctx);
  grpc::internal::RpcMethod method(kV1AlphaMethod, grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> alpha(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, inner.get()));
  grpc::ByteBuffer request;
  while (stream->Read(&request)) {
    grpc::ByteBuffer response;
    // Strict lock-step: one request goes in and its answer is awaited before the next is read. A
    // failure here means the inner call has ended, and Finish tells why.
    if (!alpha->Write(request) || !alpha->Read(&response)) break;
    if (!stream->Write(response)) {
      // The outer stream is broken, so the inner call is cancelled rather than left to run on.
      inner->TryCancel();
      break;
    }
  }
  // Half-closing tells the inner service that no more requests will come, so it can end and Finish
  // can return its status as the outer call's.
  alpha->WritesDone();
  return alpha->Finish();
}

}  // namespace provider::server
