// The analysis behind a check: one analysis client of the Node.js provider,
// either built in this process through the provider's BaseClient/ServiceClient
// interface or reached through a provider server over gRPC. The check drives
// both the same way: Init, Prepare (with progress), Evaluate per condition,
// NotifyFileChanges in watch mode, Stop.
//
// Threads: one caller at a time. Every call returns soon after ctx ends (the
// in-process client is then stopped, a gRPC call cancelled), so a Ctrl-C only
// has to end the context; the owner calls Stop afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "provider/provider.h"

namespace quillfern::check {

// Called with (files processed, total files) while Prepare runs.
using ProgressFunc = std::function<void(int64_t, int64_t)>;

// The latest (processed, total) of a Prepare, and a bounded wait for its last
// event: progress travels on other threads than Prepare's answer, so the last
// event may arrive just after Prepare has returned. Thread-safe.
class ProgressLatch {
 public:
  void Seen(int64_t processed, int64_t total);
  // No event will follow: the stream of events has ended.
  void Ended();
  // Waits until an event with processed >= total has been seen, at most
  // timeout (or a fifth of it when no event has been seen at all), until the
  // events end, or until ctx ends. Returns the total of the latest event, -1
  // without any.
  int64_t WaitForLast(const base::Context& ctx, std::chrono::milliseconds timeout);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int64_t processed_ GUARDED_BY(mu_) = -1;
  int64_t total_ GUARDED_BY(mu_) = -1;
  bool ended_ GUARDED_BY(mu_) = false;
};

// A package-qualified pattern whose package part matched none of the
// definitions the provider saw during Prepare, although the symbol has
// definitions elsewhere.
struct QualifierNote {
  std::string pattern;
  std::string package;                 // the pattern's package part
  std::vector<std::string> definedIn;  // where the symbol's definitions lie
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the analysis client for config (location and provider-specific map).
  virtual base::Error Init(const base::Context& ctx, const provider::InitConfig& config) = 0;
  // Prepares the client for the conditions; returns the number of files
  // analysed as the provider's progress reported it (-1 when unknown).
  virtual base::Result<int64_t> Prepare(const base::Context& ctx,
                                        const std::vector<provider::ConditionsByCap>& conditions,
                                        const ProgressFunc& progress) = 0;
  virtual base::Result<provider::ProviderEvaluateResponse> Evaluate(
      const base::Context& ctx, const std::string& cap, const std::string& condition) = 0;
  virtual base::Error NotifyFileChanges(const base::Context& ctx,
                                        const std::vector<provider::FileChange>& changes) = 0;
  // After a Prepare: the patterns of conditions whose package part matched no
  // definition (only the provider in this process can tell; a server logs
  // them at info level instead).
  virtual std::vector<QualifierNote> UnmatchedQualifiers(
      const std::vector<provider::ConditionsByCap>& /*conditions*/) {
    return {};
  }
  // Ends the analysis client and everything it started. Idempotent.
  virtual void Stop() = 0;
};

// The Node.js provider in this process; log receives the provider's records.
std::unique_ptr<Backend> NewInProcessBackend(const base::Logger& log);

struct ServerAddress {
  std::string target;    // host:port or unix:PATH
  std::string certFile;  // PEM to trust; empty: plain connection
  std::string token;     // bearer token; empty: none
};

// A provider server over gRPC. Fails when the certificate can't be read.
base::Result<std::unique_ptr<Backend>> NewGRPCBackend(const ServerAddress& address);

}  // namespace quillfern::check
