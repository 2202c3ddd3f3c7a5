// SIGINT and SIGTERM turned into a call on a thread of our own, so that a
// program can end its work through a cancellation context instead of dying
// in the middle of it.
//
// While a TerminationSignals lives, the first SIGINT or SIGTERM calls
// on_first(signo) once on the object's thread (a signal handler may do
// nothing but write to a pipe; the thread may log, print and cancel). Any
// later one ends the process at once from the handler with status 128 + signo:
// the operator insists, and the first may be stuck. The handlers are not
// inherited across exec, so child processes keep the default behaviour.
// Destruction restores the earlier handlers and joins the thread.
//
// At most one may live at a time in a process (signal dispositions are
// process-wide). Construct and destroy it on one thread.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace base {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signo)> on_first);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the pipe could not be made; signals then keep their earlier
  // handling.
  bool ok() const { return read_ >= 0; }

 private:
  void loop();

  std::function<void(int)> on_first_;
  int read_ = -1;
  int write_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace base
