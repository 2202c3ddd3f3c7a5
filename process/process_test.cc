// Child processes and private temporary directories: the program look-up, the
// runner of helper programs, killing without reaching a reused PID, and the
// removal of directories left by a process that was killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "process/cmd_dialer.h"
#include "process/program_runner.h"
#include "process/temp_dirs.h"
#include "test_support/scratch_dir.h"

namespace process {
namespace {

using test_support::ScratchDir;

// Sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::string& value) : key_(key) {
    if (const char* old = getenv(key)) old_ = old;
    setenv(key, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(key_, old_->c_str(), 1);
    } else {
      unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

std::string Executable(const ScratchDir& d, const std::string& rel, const std::string& body) {
  std::string p = d.Write(rel, "#!/bin/sh\n" + body);
  chmod(p.c_str(), 0755);
  return p;
}

TEST(LookPath, OneRuleForEveryChild) {
  ScratchDir d;
  Executable(d, "bin/tool", "exit 0\n");
  d.Write("bin/plain", "not executable\n");
  std::filesystem::create_directories(d.path() + "/dirbin/tool2");  // a directory, not a program
  Executable(d, "later/tool2", "exit 0\n");
  ScopedEnv path("PATH", d.path() + "/dirbin:" + d.path() + "/bin:" + d.path() + "/later");
  struct Case {
    std::string name;
    std::string want;  // "" when the look-up fails
  };
  std::vector<Case> cases = {
      {"tool", d.path() + "/bin/tool"},
      {"tool2", d.path() + "/later/tool2"},  // the directory of that name is passed over
      {"plain", ""},
      {"missing", ""},
      {"./relative/x", "./relative/x"},  // with a "/" the name is taken as it stands
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = LookPath(tc.name);
    if (tc.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err.Message(), "exec: \"" + tc.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r.ok()) << r.err.Message();
      EXPECT_EQ(r.value, tc.want);
    }
  }
  EXPECT_EQ(LookPath("").err.Message(), "exec: no command");
  // The runner follows the same rule as the dialer.
  EXPECT_FALSE(RunProgram(base::Context::Background(), "tool2", "", {}).err)
      << "ran the directory?";
  EXPECT_EQ(RunProgram(base::Context::Background(), "plain", "", {}).err.Message(),
            "exec: \"plain\": executable file not found in $PATH");
}

TEST(RunProgram, OutputDirectoryEnvironmentAndFailures) {
  ScratchDir d;
  struct Case {
    std::string name;
    std::string body;
    std::string dir;
    std::string wantOut;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"output, directory and extra environment", "printf '%s %s' \"$PWD\" \"$EXTRA\"\n", d.path(),
       d.path() + " x=1", ""},
      {"exit status", "exit 3\n", "", "", "exit status 3"},
      {"killed by a signal", "kill -9 $$\n", "", "", "signal: killed"},
      {"missing directory", "exit 0\n", d.path() + "/nope", "",
       "chdir " + d.path() + "/nope: no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string prog = Executable(d, "p.sh", tc.body);
    auto r = RunProgram(base::Context::Background(), prog, tc.dir, {"EXTRA=x=1"});
    EXPECT_EQ(r.err.Message(), tc.wantErr);
    if (r.ok()) {
      EXPECT_EQ(r.value, tc.wantOut);
    }
  }
}

TEST(RunProgram, CancelledContextKillsTheChild) {
  ScratchDir d;
  std::string prog = Executable(d, "slow.sh", "exec sleep 60\n");
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  auto r = RunProgram(ctx, prog, "", {});
  cancel();
  EXPECT_EQ(r.err.Message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ChildProcess, KillNeverReachesAReapedChild) {
  ProgramSpec launch;
  launch.Name = "/bin/sh";
  launch.Args = {"-c", "exit 0"};
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child.ok()) << child.err.Message();
  pid_t pid = child.value->Pid();
  // Exited but not reaped: the PID still names this child's zombie, so a kill
  // now cannot reach anyone else, and the exit status stays what it was.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    size_t paren = all.rfind(')');
    if (paren != std::string::npos && all.size() > paren + 2 && all[paren + 2] == 'Z') break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(child.value->Kill());
  EXPECT_FALSE(child.value->Wait());
  // Once reaped the PID is free for reuse: Kill sends nothing.
  EXPECT_FALSE(child.value->Kill());
  EXPECT_FALSE(child.value->Wait());  // the same outcome again
}

TEST(TempDirs, NamedWithTheOwnerAndLeftoversOfDeadOwnersRemoved) {
  ScratchDir base;
  ScopedEnv tmp("TMPDIR", base.path());
  SetTempDirPrefix("qf test");  // cleaned to a safe word
  EXPECT_EQ(TempDirPrefix(), "qf_test");

  auto mine = MakeOwnedTempDir("ls");
  ASSERT_TRUE(mine.ok()) << mine.err.Message();
  std::string name = std::filesystem::path(mine.value).filename().string();
  EXPECT_EQ(name.rfind("qf_test-ls-" + std::to_string(getpid()) + "-", 0), 0u) << name;

  // A PID that named a process which has ended.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  int st;
  waitpid(dead, &st, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(getppid());
  struct Case {
    std::string name;
    bool isLink;
    bool removed;
  };
  std::vector<Case> cases = {
      {"qf_test-ls-" + d + "-abcdef", false, true},
      {"qf_test-ws-" + d + "-ABC123", false, true},
      {"qf_test-ts-" + d + "-Xy12Zz", false, true},
      {"qf_test-ws-" + live + "-abcdef", false, false},  // owner runs
      {"qf_test-xx-" + d + "-abcdef", false, false},     // not a kind we make
      {"qf_test-ls-" + d + "-abc", false, false},        // not our name form
      {"other-ls-" + d + "-abcdef", false, false},       // another program's
      {"qf_test-ls-" + d + "-linkxx", true, false},      // a link is never followed
  };
  std::string target = base.path() + "/target";
  std::filesystem::create_directories(target);
  for (const auto& tc : cases) {
    std::string p = base.path() + "/" + tc.name;
    if (tc.isLink) {
      std::filesystem::create_directory_symlink(target, p);
    } else {
      std::filesystem::create_directories(p + "/inner");
    }
  }
  auto removed = RemoveStaleTempDirs();
  EXPECT_EQ(removed.size(), 3u);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(
        !std::filesystem::exists(std::filesystem::symlink_status(base.path() + "/" + tc.name)),
        tc.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(mine.value));  // this process's own stays
  EXPECT_TRUE(std::filesystem::is_directory(target));
  SetTempDirPrefix("lsp-client");
}

TEST(CmdDialer, ChildTemporaryDirectoryCarriesTheOwnerAndGoesWithTheChild) {
  auto d = CmdDialer::NewCmdDialer(
      base::Context::Background(), "/bin/sh",
      {"-c", "touch \"$TMPDIR/left-behind\" && echo \"$TMPDIR\" && exec sleep 30"});
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(d.value->Err());
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    size_t n = 0;
    ASSERT_FALSE(d.value->Read(buf, sizeof buf, &n));
    out.append(buf, n);
  }
  std::string tmp = out.substr(0, out.find('\n'));
  EXPECT_EQ(std::filesystem::path(tmp).filename().string().rfind(
                TempDirPrefix() + "-ls-" + std::to_string(getpid()) + "-", 0),
            0u)
      << tmp;
  EXPECT_TRUE(std::filesystem::exists(tmp + "/left-behind"));
  EXPECT_EQ(d.value->Close().Message(), "signal: killed");
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Closing the dialer as soon as the child's output ends, as the connection
// does, reports how the child ended by itself; a child that keeps running
// after closing its output is still killed, after a short grace. (The race
// between a child's exit and that close shows through the whole program: see
// the start-up tests of quillfern_main_test.)
TEST(CmdDialer, CloseAfterTheOutputEndsReportsTheChildsOwnExit) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // Close's error text; empty for a clean exit
  } cases[] = {
      {"exits at once", "exec /bin/true", ""},
      {"exits with a status", "exit 3", "exit status 3"},
      {"closes its output and lives on", "exec >&-; exec sleep 30", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CmdDialer::NewCmdDialer(base::Context::Background(), "/bin/sh", {"-c", c.script});
    ASSERT_TRUE(d.ok());
    char buf[64];
    size_t n = 0;
    base::Error err;
    while (!(err = d.value->Read(buf, sizeof buf, &n))) {
    }
    EXPECT_TRUE(err.Is(jsonrpc2::ErrEOF())) << err.Message();
    EXPECT_EQ(d.value->Close().Message(), c.want);
  }
}

}  // namespace
}  // namespace process
