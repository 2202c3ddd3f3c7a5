// The Node.js provider built in this process, driven through the same
// BaseClient/ServiceClient interface the gRPC handlers use. Progress comes
// from the provider's progress hub through a reporter of our own.
#include "base/context.h"
#include "base/mutex.h"
#include "external-providers/quillfern/check/backend.h"
#include "external-providers/quillfern/pkg/quillfern/provider.h"
#include "external-providers/quillfern/pkg/quillfern/service_client.h"
#include "progress/progress.h"

namespace quillfern::check {
namespace {

constexpr std::chrono::milliseconds kLastEventWait{2000};

// Hands Prepare events to the current progress function. Report runs on the
// hub's reporter thread.
class ForwardingReporter : public progress::Reporter {
 public:
  void Set(ProgressFunc fn) {
    base::MutexLock l(mu_);
    fn_ = std::move(fn);
  }
  void Report(progress::Event event) override {
    if (event.Stage != progress::StageProviderPrepare) return;
    base::MutexLock l(mu_);
    if (fn_) fn_(event.Current, event.Total);
  }

 private:
  base::Mutex mu_;
  ProgressFunc fn_ GUARDED_BY(mu_);
};

class InProcessBackend : public Backend {
 public:
  explicit InProcessBackend(const base::Logger& log) : log_(log) {
    reporter_ = std::make_shared<ForwardingReporter>();
    hub_ = progress::New({progress::WithReporters({reporter_})}).value;
    provider_ = quillfern::NewNodejsProvider("nodejs", log_, hub_);
  }

  ~InProcessBackend() override {
    Stop();
    hub_->Stop();
  }

  base::Error Init(const base::Context& ctx, const provider::InitConfig& config) override {
    // The client lives as long as ctx: ending ctx (Ctrl-C) kills the language
    // server even while the handshake is still running.
    base::Result<provider::InitResult> r = provider_->Init(ctx, log_, config);
    if (!r.ok()) return r.err;
    client_ = r.value.client;
    return {};
  }

  base::Result<int64_t> Prepare(const base::Context& ctx,
                                const std::vector<provider::ConditionsByCap>& conditions,
                                const ProgressFunc& progress) override {
    ProgressLatch latch;
    reporter_->Set([&](int64_t processed, int64_t total) {
      latch.Seen(processed, total);
      if (progress) progress(processed, total);
    });
    base::Error err = Interruptible(ctx, [&] { return client_->Prepare(ctx, conditions); });
    int64_t files = err ? -1 : latch.WaitForLast(ctx, kLastEventWait);
    reporter_->Set(nullptr);
    if (err) return err;
    return files;
  }

  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& condition) override {
    base::Result<provider::ProviderEvaluateResponse> out;
    base::Error err = Interruptible(ctx, [&] {
      out = client_->Evaluate(ctx, cap, condition);
      return out.err;
    });
    if (err) return err;
    return out;
  }

  base::Error NotifyFileChanges(const base::Context& ctx,
                                const std::vector<provider::FileChange>& changes) override {
    return Interruptible(ctx, [&] { return client_->NotifyFileChanges(ctx, changes); });
  }

  std::vector<QualifierNote> UnmatchedQualifiers(
      const std::vector<provider::ConditionsByCap>& conditions) override {
    auto* node = dynamic_cast<quillfern::NodeServiceClient*>(client_.get());
    if (!node) return {};
    std::vector<QualifierNote> out;
    for (auto& f : node->UnmatchedQualifiers(conditions)) {
      out.push_back({std::move(f.pattern), std::move(f.package), std::move(f.definedIn)});
    }
    return out;
  }

  void Stop() override {
    if (!client_) return;
    client_->Stop();
    client_.reset();
  }

 private:
  // Runs fn here, stopping the client if ctx ends first: every wait of the
  // client ends with its own context, so fn then returns at once, and ctx's
  // error is returned. The stop runs on the thread that ends ctx (the
  // signal watcher); the subscription's end waits for it.
  base::Error Interruptible(const base::Context& ctx, const std::function<base::Error()>& fn) {
    if (!client_) return base::Error::New("no analysis client");
    base::Error err;
    {
      std::shared_ptr<provider::ServiceClient> client = client_;
      base::Subscription stopOnDone = ctx.OnDone([client] { client->Stop(); });
      err = fn();
    }
    if (ctx.Done()) return ctx.Err();
    return err;
  }

  base::Logger log_;
  std::shared_ptr<ForwardingReporter> reporter_;
  std::shared_ptr<progress::Progress> hub_;
  std::shared_ptr<provider::BaseClient> provider_;
  std::shared_ptr<provider::ServiceClient> client_;
};

}  // namespace

std::unique_ptr<Backend> NewInProcessBackend(const base::Logger& log) {
  return std::make_unique<InProcessBackend>(log);
}

}  // namespace quillfern::check
