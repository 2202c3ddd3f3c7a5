#include "external-providers/quillfern/main/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/termination_signals.h"
#include "external-providers/quillfern/check/options.h"
#include "external-providers/quillfern/main/flags.h"
#include "provider/server/server.h"

namespace quillfern::main {

base::Result<std::string> ReadSecretKeyFile(const std::string& path) {
  constexpr size_t kLimit = 64 * 1024;
  auto fail = [&](const std::string& what) {
    return base::Error::New("secretKeyFile " + path + ": " + what);
  };
  base::Result<std::string> read = base::ReadFile(path, kLimit);
  if (!read.ok()) {
    if (base::IsFileTooLarge(read.err)) return fail("larger than 64 KiB; is this the right file?");
    if (base::IsSkippedFile(read.err)) return fail("not a regular file");
    // "open PATH: why" -> "open: why", since the path is already named.
    std::string why = read.err.Message();
    for (const char* op : {"open ", "stat ", "read "}) {
      std::string prefix = op + path + ": ";
      if (why.rfind(prefix, 0) == 0) why = std::string(op, 4) + ": " + why.substr(prefix.size());
    }
    return fail(why);
  }
  std::string text = std::move(read.value);
  // Files written by editors and "echo" end with a line break that is not
  // part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return fail("the file is empty");
  return text;
}

namespace {

// The process's log sink, which knows when the operator has asked the process
// to stop. Work cut short by that stop (a Prepare whose language-server
// requests are cancelled) reports the cancellation as it ends; after the stop
// was asked for, those records are the expected end of the work rather than
// faults, and are written as information. Every other error stays an error.
class OrderlyStopSink : public base::LogSink {
 public:
  explicit OrderlyStopSink(std::shared_ptr<base::LogSink> inner) : inner_(std::move(inner)) {}

  void Stopping() { stopping_ = true; }

  uint32_t Threshold() const override { return inner_->Threshold(); }
  void Write(uint32_t severity, std::string_view msg, std::vector<base::LogField> fields) override {
    if (severity == kError && stopping_.load() && Cancelled(fields)) {
      if (kInfo > inner_->Threshold()) return;
      severity = kInfo;
    }
    inner_->Write(severity, msg, std::move(fields));
  }

 private:
  static constexpr uint32_t kError = 2;
  static constexpr uint32_t kInfo = 4;

  static bool Cancelled(const std::vector<base::LogField>& fields) {
    static const std::string cancelled = base::Canceled().Message();
    for (const base::LogField& f : fields) {
      if (f.key == "error" && f.value.size() >= cancelled.size() &&
          f.value.compare(f.value.size() - cancelled.size(), cancelled.size(), cancelled) == 0) {
        return true;
      }
    }
    return false;
  }

  const std::shared_ptr<base::LogSink> inner_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

int Run(const std::vector<std::string>& args, const ProviderFactory& factory,
        const RunOptions& options) {
  std::string program = args.empty() ? "quillfern" : args[0];
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  ParseOutcome parsed = ParseFlags(rest);
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(Usage(program).c_str(), options.err);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kVersion) {
    std::fprintf(options.out, "quillfern %s\n", check::kVersion);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::fprintf(options.err, "%s\n%s", parsed.message.c_str(), Usage(program).c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;

  // The threshold is the flag's value as an unsigned 32-bit number, so -1
  // writes everything. A person at a terminal gets the short coloured form.
  auto threshold = static_cast<uint32_t>(flags.log_level);
  auto sink = std::make_shared<OrderlyStopSink>(std::make_shared<base::TextSink>(
      options.out, threshold, base::TextSink::StyleFor(options.out)));
  base::Logger log = base::Logger(sink).WithName("quillfern");

  std::shared_ptr<provider::BaseClient> client = factory(flags.name, log);

  if (flags.socket.empty() && flags.port == 0) {
    log.Error(base::Error::New("no serving location"), "port or socket must be set.");
    // Someone who runs the bare program wants to know what it takes.
    if (rest.empty()) std::fputs(Usage(program).c_str(), options.err);
    return 1;
  }

  // A secret given on the command line is visible to every local user in the
  // process list; a file (or the environment) keeps it private.
  std::string secret = flags.secret_key;
  if (!flags.secret_key_file.empty()) {
    base::Result<std::string> read = flags.secret_key.empty()
                                         ? ReadSecretKeyFile(flags.secret_key_file)
                                         : base::Result<std::string>(base::Error::New(
                                               "-secretKey and -secretKeyFile are both set; "
                                               "give only one"));
    if (!read.ok()) {
      log.Error(read.err, "cannot use the token secret");
      return 1;
    }
    secret = read.value;
  }

  provider::server::Options server_options;
  server_options.Address = flags.address;
  server_options.AllowPrograms = flags.allow_programs;
  server_options.MaxMessageSize = flags.max_message_size;
  server_options.UnclaimedClientTimeout = std::chrono::seconds(flags.unclaimed_client_timeout);
  std::shared_ptr<provider::server::Server> server =
      provider::server::NewServer(client, flags.port, flags.cert_file, flags.key_file, secret,
                                  flags.socket, log, server_options);

  auto [serve_ctx, stop_serving] = base::WithCancel(options.stop);
  base::Subscription stopping = serve_ctx.OnDone([sink] { sink->Stopping(); });
  // SIGTERM/SIGINT cancel the serving context (a second one ends the process).
  std::unique_ptr<base::TerminationSignals> watcher;
  if (options.handle_signals) {
    watcher =
        std::make_unique<base::TerminationSignals>([stop = stop_serving, log, sink](int signo) {
          sink->Stopping();  // before anything is cancelled
          log.Info("signal received, stopping every analysis client", "signal",
                   signo == SIGTERM  ? "SIGTERM"
                   : signo == SIGINT ? "SIGINT"
                                     : std::to_string(signo));
          stop();
        });
  }

  base::Error err = server->Start(serve_ctx);
  watcher.reset();
  stop_serving();
  if (err) {
    log.Error(err, "server exited");
    return 1;
  }
  log.Info("stopped");
  return 0;
}

}  // namespace quillfern::main
