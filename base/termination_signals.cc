#include "base/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace base {
namespace {

// The write end of the live object's pipe (-1 when none), and how many
// signals it has seen.
std::atomic<int> g_pipe{-1};
std::atomic<int> g_seen{0};

extern "C" void OnTerminationSignal(int signo) {
  if (g_seen.fetch_add(1) >= 1) _exit(128 + signo);
  int fd = g_pipe.load();
  if (fd < 0) return;
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int signo)> on_first)
    : on_first_(std::move(on_first)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
  g_seen = 0;
  g_pipe = write_;
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
  thread_ = std::thread([this] { loop(); });
}

TerminationSignals::~TerminationSignals() {
  if (read_ < 0) return;
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  g_pipe = -1;
  unsigned char quit = 0;  // no signal has number 0
  (void)!write(write_, &quit, 1);
  thread_.join();
  close(read_);
  close(write_);
}

void TerminationSignals::loop() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(read_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;
    on_first_(b);  // the handler lets only the first signal through
  }
}

}  // namespace base
