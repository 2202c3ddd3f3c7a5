/*
 * Launches a child process, opens a gRPC channel to it over a Unix socket and turns each remote
 * call into a timed, blocking method. Start must succeed before Init, Prepare or Evaluate, because
 * it creates the stub they use without checking it. Init stores the client id that Prepare,
 * Evaluate and StopClient then send. Start, Init, Prepare and StopClient leave failure text in
 * last_error_, while Evaluate puts its own in the returned outcome.
 */
#include "bench/provider_harness.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <climits>
#include <thread>

namespace bench {
namespace {

// Wraps s as a double-quoted YAML scalar. Backslashes must be doubled or YAML would read them as
// escapes: foo\.bar becomes "foo\\.bar". Other characters, newlines included, pass through as they
// are.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ReferencedCondition(const std::string& pattern,
                                const std::vector<std::string>& filepaths) {
  std::string doc = "referenced:\n  pattern: " + Quote(pattern) + "\n";
  if (!filepaths.empty()) {
    // This key starts at column 0, so it is a sibling of "referenced", not a child of it.
    doc += "filepaths:\n";
    for (const auto& f : filepaths) doc += "  - " + Quote(f) + "\n";
  }
  return doc;
}

ProviderHarness::~ProviderHarness() { Shutdown(); }

bool ProviderHarness::Start(const std::string& program, const std::string& work_dir,
                            const std::vector<std::string>& extra_flags) {
  // A socket file left by an earlier run in the same directory would make the new program's bind
  // fail, so it is removed before the launch.
  std::string socket = work_dir + "/provider.sock";
  ::unlink(socket.c_str());
  std::vector<std::string> argv = {program, "-socket", socket};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  if (!child_.Start(argv, work_dir + "/provider.log")) {
    last_error_ = "cannot start " + program;
    return false;
  }
  grpc::ChannelArguments args;
  // The default gRPC receive limit is 4 MB, which an answer with many incidents can exceed.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  auto channel =
      grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
  // The channel keeps retrying while the program has not yet bound its socket. On a timeout the
  // child stays up until Shutdown or the destructor stops it.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
  if (!channel->WaitForConnected(deadline)) {
    last_error_ = "provider did not start serving on " + socket;
    return false;
  }
  stub_ = provider::pb::ProviderService::NewStub(channel);
  return true;
}

bool ProviderHarness::Init(const std::string& location, const std::string& provider_config_json,
                           double* seconds) {
  provider::pb::Config config;
  config.set_location(location);
  config.set_analysismode("full");
  // Parsed before the clock starts; on bad JSON, *seconds is left unwritten.
  auto st = google::protobuf::util::JsonStringToMessage(provider_config_json,
                                                        config.mutable_providerspecificconfig());
  if (!st.ok()) {
    last_error_ = "bad provider config: " + st.ToString();
    return false;
  }
  grpc::ClientContext ctx;
  provider::pb::InitResponse resp;
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = stub_->Init(&ctx, config, &resp);
  *seconds = Seconds(std::chrono::steady_clock::now() - start);
  if (!s.ok() || !resp.successful()) {
    // A failed status means the response holds nothing useful, so its message is used; otherwise
    // the provider's own error is.
    last_error_ = "Init: " + (s.ok() ? resp.error() : s.error_message());
    return false;
  }
  client_id_ = resp.id();
  return true;
}

bool ProviderHarness::Prepare(const std::vector<std::string>& conditions, double* seconds) {
  provider::pb::PrepareRequest req;
  req.set_id(client_id_);
  // All conditions share one capability entry.
  auto* by_cap = req.add_conditions();
  by_cap->set_cap("referenced");
  for (const auto& c : conditions) by_cap->add_conditioninfo(c);
  grpc::ClientContext ctx;
  provider::pb::PrepareResponse resp;
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = stub_->Prepare(&ctx, req, &resp);
  *seconds = Seconds(std::chrono::steady_clock::now() - start);
  if (!s.ok() || !resp.error().empty()) {
    last_error_ = "Prepare: " + (s.ok() ? resp.error() : s.error_message());
    return false;
  }
  return true;
}

EvaluateOutcome ProviderHarness::Evaluate(const std::string& condition_yaml, bool keep_incidents,
                                          provider::pb::EvaluateResponse* raw) {
  provider::pb::EvaluateRequest req;
  req.set_id(client_id_);
  req.set_cap("referenced");
  req.set_conditioninfo(condition_yaml);
  grpc::ClientContext ctx;
  provider::pb::EvaluateResponse resp;
  EvaluateOutcome out;
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = stub_->Evaluate(&ctx, req, &resp);
  out.seconds = Seconds(std::chrono::steady_clock::now() - start);
  out.ok = s.ok();
  if (!s.ok()) {
    out.error = "status " + std::to_string(s.error_code()) + ": " + s.error_message();
    return out;
  }
  out.successful = resp.successful();
  out.error = resp.error();
  // Counted even when the list is not kept, and outside the timed span.
  out.incidents = resp.response().incidentcontexts_size();
  if (keep_incidents) {
    for (const auto& i : resp.response().incidentcontexts()) {
      out.list.push_back({i.fileuri(), static_cast<int>(i.codelocation().startposition().line()),
                          static_cast<int>(i.codelocation().startposition().character()),
                          static_cast<int>(i.codelocation().endposition().character())});
    }
  }
  // Moving empties resp, so this must follow the count and the list.
  if (raw) *raw = std::move(resp);
  return out;
}

bool ProviderHarness::StopClient() {
  // Id 0 counts as a real client; only negative means none.
  if (client_id_ < 0 || !stub_) return true;
  provider::pb::ServiceRequest req;
  req.set_id(client_id_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  google::protobuf::Empty empty;
  grpc::Status s = stub_->Stop(&ctx, req, &empty);
  // Cleared even when the call failed, so a later Shutdown does not send Stop again.
  client_id_ = -1;
  if (!s.ok()) last_error_ = "Stop: " + s.error_message();
  return s.ok();
}

int ProviderHarness::Shutdown() {
  if (child_.pid() <= 0) return 0;
  // Needs the process still running, so it comes before the child is stopped. Its result does not
  // affect the exit status returned.
  StopClient();
  stub_.reset();
  return child_.Stop(std::chrono::milliseconds(15000));
}

}  // namespace bench
