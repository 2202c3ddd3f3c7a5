// A provider server run inside a test: started on a Unix socket in a fresh
// directory (optionally with TLS and a secret), stopped when the object goes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "provider/internal/grpc/library.grpc.pb.h"
#include "provider/server/server.h"
#include "provider/server/test_util.h"
#include "test_support/capture_sink.h"

namespace provider::server::testing {

using test_support::CaptureSink;

struct ServerOptions {
  bool tls = false;
  std::string secret;
  std::string socket_name = "s.sock";
  Options server = {};           // the remaining settings
  uint32_t log_threshold = 100;  // the highest severity the captured log keeps
};

class TestServer {
 public:
  TestServer(std::shared_ptr<provider::BaseClient> client, const ServerOptions& opts = {})
      : sink_(std::make_shared<CaptureSink>(opts.log_threshold)) {
    char tmpl[] = "/tmp/qf-server-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_path_ = dir_ + "/" + opts.socket_name;
    std::string cert_path, key_path;
    if (opts.tls) {
      cert_ = MakeSelfSignedCert();
      cert_path = dir_ + "/cert.pem";
      key_path = dir_ + "/key.pem";
      std::ofstream(cert_path) << cert_.cert_pem;
      std::ofstream(key_path) << cert_.key_pem;
    }
    server_ = NewServer(std::move(client), 0, cert_path, key_path, opts.secret, socket_path_,
                        base::Logger(sink_).WithName("quillfern"), opts.server);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { result_ = server_->Start(ctx); });
    channel_ = NewChannel(opts.tls);
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      ADD_FAILURE() << "server did not come up: " << sink_->All() << Shutdown().Message();
    }
  }

  ~TestServer() {
    (void)Shutdown();  // tests that care call Shutdown themselves and check it
    std::filesystem::remove_all(dir_);
  }

  // Ends Start (stopping every analysis client) and returns what it returned.
  base::Error Shutdown() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }

  std::shared_ptr<grpc::Channel> NewChannel(bool tls) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    // The first attempt may come before the server listens; retry quickly.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls) {
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = cert_.cert_pem;
      creds = grpc::SslCredentials(o);
      args.SetSslTargetNameOverride("localhost");
    }
    return grpc::CreateCustomChannel("unix:" + socket_path_, creds, args);
  }

  std::unique_ptr<pb::ProviderService::Stub> Stub() {
    return pb::ProviderService::NewStub(channel_);
  }

  Server& server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& channel() { return channel_; }
  std::string Logs() const { return sink_->All(); }
  const CaptureSink& Sink() const { return *sink_; }
  const std::string& dir() const { return dir_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::string dir_;
  std::string socket_path_;
  TestCert cert_;
  std::shared_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace provider::server::testing
