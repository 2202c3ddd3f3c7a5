// CmdDialer: a language server run as a child process, and the byte stream of
// its standard input and output.
//
// The child's standard input and output are pipes, carried by the transport's
// descriptor stream. Its standard error is read by a thread of the dialer,
// which keeps only the last lines (bounded), so that a server that fails at
// start-up can be quoted in the error people see. The child runs in a
// process group of its own, which is killed (SIGKILL) as soon as the context
// given to NewCmdDialer ends or Close is called, so helpers the server starts
// die with it; it also gets SIGKILL when this process dies outright (see
// program_runner.h). Each child gets a private TMPDIR, removed once the child
// is reaped (see temp_dirs.h).
//
// Threads: Read may run on one thread while Write runs on another; Close may
// run on any thread, once, and unblocks both.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "jsonrpc2_v2/conn.h"
#include "jsonrpc2_v2/stream.h"
#include "process/program_runner.h"

namespace process {

// Whether text holds Node.js's last words on reaching a heap limit ("FATAL
// ERROR: Reached heap limit Allocation failed - JavaScript heap out of
// memory", or the older "Ineffective mark-compacts near heap limit").
bool MentionsOutOfMemory(std::string_view text);
// What to change when a language server runs out of memory, in one line.
std::string OutOfMemoryAdvice();

class CmdDialer : public jsonrpc2::Stream,
                  public jsonrpc2::Dialer,
                  public std::enable_shared_from_this<CmdDialer> {
 public:
  ~CmdDialer() override;
  CmdDialer(const CmdDialer&) = delete;
  CmdDialer& operator=(const CmdDialer&) = delete;

  // Starts name (see LookPath) with args. A failure to create the pipes is
  // returned; a failure to start the program is recorded ("cmd failed:
  // <cause>") and shows on Read, Write and Dial.
  static base::Result<std::shared_ptr<CmdDialer>> NewCmdDialer(
      const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);

  // Reads from the child's standard output (jsonrpc2::ErrEOF() once it has
  // gone), or "cannot read: cmd failed: ..." when the child never started.
  base::Error Read(char* buf, size_t cap, size_t* n) override;
  // Writes all of data to the child's standard input; "cannot write: cmd
  // failed: ..." when the child never started.
  base::Error Write(const char* data, size_t len, size_t* n) override;
  // Kills the child (if running), waits for it and closes the pipes; returns
  // how the child ended ("signal: killed", "exit status 3") or nil for a clean
  // exit. A later call returns "close cmd: file already closed".
  base::Error Close() override;
  // The stream is the dialer itself; the recorded start failure, if any, comes
  // back as "cannot close: cmd failed: ..." (and no stream).
  base::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const base::Context& ctx) override;

  // The last lines the child wrote to its standard error, oldest first: at
  // most kTailLines lines of at most kTailLineBytes bytes each (longer lines
  // are cut and end in "..."). Any thread.
  static constexpr size_t kTailLines = 20;
  static constexpr size_t kTailLineBytes = 300;
  std::vector<std::string> StderrTail() const;

  // For the error of a server that failed or went away: waits up to grace
  // for the child to end by itself, closes the dialer (the child is killed if
  // it still runs) and says, in one line of plain words, how the child ended,
  // when (the words given, e.g. "during start-up") and what it last wrote on
  // its standard error, e.g. "the language server exited with status 1
  // during start-up: Error: Cannot find module 'typescript'". A server that
  // ran out of memory is said to have done so, with the setting to change.
  // ended_by_itself (optional) tells whether the child had ended before it
  // was killed.
  std::string DescribeEnd(std::chrono::milliseconds grace, const std::string& when,
                          bool* ended_by_itself = nullptr);

  // The start failure, nil when the child started.
  base::Error Err() const { return err_; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  // A short description for error texts: program, arguments and pid.
  std::string String() const;

 private:
  CmdDialer() = default;
  void RemoveTmpDir();

  std::string name_;
  std::vector<std::string> args_;
  base::Error err_;                          // written before NewCmdDialer returns, then only read
  std::unique_ptr<ChildProcess> child_;      // null when the start failed
  std::shared_ptr<jsonrpc2::Stream> pipes_;  // null when the start failed
  base::CancelFunc cancel_;
  base::Subscription on_done_;
  // The child's own TMPDIR, removed once the child is reaped: language servers
  // leave files there (tsserver's cancellation pipes) that nothing else removes.
  std::string tmp_dir_;

  // The reader of the child's standard error; joined by Close.
  void readStderr();
  int stderr_fd_ = -1;             // read end; owned by the reader thread once it runs
  int stderr_stop_[2] = {-1, -1};  // a pipe: writing to [1] ends the reader
  std::thread stderr_reader_;
  mutable base::Mutex tail_mu_;
  std::deque<std::string> tail_ GUARDED_BY(tail_mu_);  // complete lines, oldest first
  std::string partial_ GUARDED_BY(tail_mu_);           // the unfinished last line
  bool partial_cut_ GUARDED_BY(tail_mu_) = false;      // partial_ reached the line bound

  base::Mutex close_mu_;  // serialises Close; held while waiting for the child
  bool closed_ GUARDED_BY(close_mu_) = false;
  std::atomic<bool> closing_{false};  // set once Close has begun
  // Set when the child closed its standard output by itself: Close then gives
  // it kExitGrace to end before killing it.
  std::atomic<bool> output_ended_{false};
  static constexpr std::chrono::milliseconds kExitGrace{500};
};

}  // namespace process
