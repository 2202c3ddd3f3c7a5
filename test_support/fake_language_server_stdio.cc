/*
 * Runs the read loop of the stdio server: each framed body is parsed, logged, handed to the
 * FakeLanguageServer, and the returned Outcome is carried out before the next read. Replies that
 * must wait go to threads of their own, which share one Output with the loop. A failed write there
 * sets a flag that stops the loop from reading further. The counts are written and the status
 * chosen once those threads are joined.
 */
#include "test_support/fake_language_server_stdio.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "test_support/lsp_frame.h"

namespace test_support {

using nlohmann::json;

namespace {

// The output side, shared by the reading loop and the delayed repliers: whole
// frames, never interleaved.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  void Frame(std::string_view body) {
    base::MutexLock lock(mu_);
    if (!WriteFrame(fd_, body)) failed_ = true;
  }
  void Raw(std::string_view bytes) {
    base::MutexLock lock(mu_);
    if (!WriteAll(fd_, bytes)) failed_ = true;
  }
  bool Failed() const { return failed_; }

 private:
  const int fd_;
  base::Mutex mu_;
  // Atomic because Failed() reads it without taking mu_ while a replier may be setting it; once
  // true it stays true.
  std::atomic<bool> failed_{false};
};

// The log of messages received; appended to by the reading loop only.
class MessageLog {
 public:
  ~MessageLog() {
    if (file_) std::fclose(file_);
  }
  bool Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }
  void Write(const char* key, const json& value) {
    if (!file_) return;
    long long t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::string line = json{{"t_ns", t}, {key, value}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    // Tests read the log while the server runs.
    std::fflush(file_);
  }

 private:
  FILE* file_ = nullptr;
};

// The delay runs out first, then the path is polled every 5 ms. That wait has no limit, so
// ServeStdio cannot return until the file exists.
void SendReply(Output* out, const Reply& reply) {
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  struct stat st;
  while (!reply.wait_for_file.empty() && stat(reply.wait_for_file.c_str(), &st) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out->Frame(reply.Text());
}

bool WriteStats(const std::string& path, const std::map<std::string, long>& counts) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  for (const auto& [method, n] : counts) std::fprintf(f, "%s %ld\n", method.c_str(), n);
  // Buffered output may fail only when it is flushed, so the result of fclose decides success.
  return std::fclose(f) == 0;
}

}  // namespace

int ServeStdio(FakeLanguageServer& server, const StdioOptions& opts) {
  MessageLog log;
  if (!opts.log_path.empty() && !log.Open(opts.log_path)) {
    std::fprintf(stderr, "fake language server: cannot open log %s\n", opts.log_path.c_str());
    return 1;
  }
  if (server.Script().is_object() && server.Script().value("ignoreTerm", false)) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
  }
  Output out(opts.out_fd);
  log.Write("msg", json{{"started", static_cast<long long>(getpid())}});
  for (const json& m : server.StartMessages()) out.Frame(m.dump());

  std::vector<std::thread> repliers;
  FrameReader reader(opts.in_fd);
  std::string body;
  while (!out.Failed() && reader.Read(&body)) {
    json msg = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded()) {
      log.Write("unparsed", body);
      continue;
    }
    log.Write("msg", msg);
    Outcome outcome = server.Handle(msg);
    // _exit skips the joins, the destructors and the stats file; log lines survive because each
    // was flushed when written.
    if (outcome.exit) _exit(*outcome.exit);
    for (const json& m : outcome.messages) out.Frame(m.dump());
    for (const std::string& raw : outcome.raw) out.Raw(raw);
    if (outcome.reply) {
      if (outcome.reply->delay.count() > 0 || !outcome.reply->wait_for_file.empty()) {
        // The Reply is moved because outcome ends with this iteration; the pointer to out stays
        // valid because the threads are joined before out is destroyed.
        repliers.emplace_back(SendReply, &out, std::move(*outcome.reply));
      } else {
        out.Frame(outcome.reply->Text());
      }
    }
    // Checked after Handle, so "exit" is counted too. value() throws on anything but an object,
    // hence the test before it.
    if (msg.is_object() && msg.value("method", json()) == "exit") break;
  }
  for (auto& t : repliers) t.join();
  bool stats_ok = opts.stats_path.empty() || WriteStats(opts.stats_path, server.Counts());
  return out.Failed() || !stats_ok ? 1 : 0;
}

}  // namespace test_support
