#include "external-providers/quillfern/main/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "external-providers/quillfern/check/options.h"
#include "external-providers/quillfern/main/flags.h"
#include "provider/server/server.h"

namespace quillfern::main {
namespace {

// The write end of the pipe the signal handler reports into (-1 when none).
std::atomic<int> g_signal_pipe{-1};
std::atomic<int> g_signals_seen{0};

extern "C" void OnTerminate(int signo) {
  // A second signal while the first is still being handled ends the process
  // at once: the operator insists.
  if (g_signals_seen.fetch_add(1) >= 1) _exit(128 + signo);
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
}

// Waits for SIGTERM/SIGINT on a self-pipe and cancels the serving context.
// The handlers only write one byte; the disposition is reset on exec, so
// child processes (language servers) keep the default signal behaviour.
class SignalWatcher {
 public:
  SignalWatcher(base::CancelFunc on_signal, const base::Logger& log)
      : on_signal_(std::move(on_signal)), log_(log) {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_signals_seen = 0;
    g_signal_pipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &old_term_);
    sigaction(SIGINT, &sa, &old_int_);
    thread_ = std::thread([this] { loop(); });
  }

  ~SignalWatcher() {
    if (fds_[0] < 0) return;
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    g_signal_pipe = -1;
    unsigned char quit = 0;
    ssize_t n = write(fds_[1], &quit, 1);
    (void)n;
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  void loop() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(fds_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      log_.Info("signal received, stopping every analysis client", "signal",
                b == SIGTERM  ? "SIGTERM"
                : b == SIGINT ? "SIGINT"
                              : std::to_string(b));
      on_signal_();
    }
  }

  base::CancelFunc on_signal_;
  base::Logger log_;
  int fds_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::thread thread_;
};

}  // namespace

base::Result<std::string> ReadSecretKeyFile(const std::string& path) {
  constexpr size_t kLimit = 64 * 1024;
  auto fail = [&](const std::string& what) {
    return base::Error::New("secretKeyFile " + path + ": " + what);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("open: ") + base::ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(std::string("read: ") + base::ErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kLimit) {
      ::close(fd);
      return fail("larger than 64 KiB; is this the right file?");
    }
  }
  ::close(fd);
  // Files written by editors and "echo" end with a line break that is not
  // part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return fail("the file is empty");
  return text;
}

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
  base::Logger log =
      base::Logger(std::make_shared<base::TextSink>(options.out, threshold,
                                                    base::TextSink::StyleFor(options.out)))
          .WithName("quillfern");

  std::shared_ptr<provider::BaseClient> client = factory(flags.name, log);

  if (flags.socket.empty() && flags.port == 0) {
    log.Error(base::Error::New("no serving location"), "port or socket must be set.");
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
  std::shared_ptr<provider::server::Server> server =
      provider::server::NewServer(client, flags.port, flags.cert_file, flags.key_file, secret,
                                  flags.socket, log, server_options);

  auto [serve_ctx, stop_serving] = base::WithCancel(options.stop);
  std::unique_ptr<SignalWatcher> watcher;
  if (options.handle_signals) watcher = std::make_unique<SignalWatcher>(stop_serving, log);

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
