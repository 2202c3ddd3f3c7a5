// Runs a FakeLanguageServer as a language-server process: Content-Length
// framed JSON-RPC on two file descriptors (standard input and output by
// default), until the input ends or an "exit" notification arrives.
//
// Answers a rule delays (delayMs, waitForFile) are sent from threads of their
// own, so later messages are read and answered meanwhile; they are joined
// before ServeStdio returns. Nothing is logged unless a log is asked for, so a
// benchmark measures its client and not this loop.
#pragma once

#include <string>

#include "test_support/fake_language_server.h"

namespace test_support {

struct StdioOptions {
  int in_fd = 0;
  int out_fd = 1;
  // When set, every message received is appended to this file as one JSON line
  // {"t_ns": steady-clock nanoseconds, "msg": ...} (a body that is not JSON as
  // {"t_ns", "unparsed": text}), after a first line whose "msg" is {"started": pid}.
  std::string log_path;
  // When set, the count of messages by method is written there at the end, one
  // "method count" line each.
  std::string stats_path;
};

// Serves until the input ends or "exit" arrives; an "exit" rule ends the
// process at once with its status. Returns 0, or 1 when the client stopped
// reading (a write failed) or a file named in opts could not be opened.
int ServeStdio(FakeLanguageServer& server, const StdioOptions& opts);

}  // namespace test_support
