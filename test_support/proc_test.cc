#include "test_support/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace test_support {
namespace {

// The helpers judge whether the program leaves threads and children behind;
// a helper that misses a thread or a child would let a leak pass.
TEST(ProcTest, SeesAThreadAndAChildComeAndGo) {
  // A sanitizer runtime starts a background thread of its own when the first
  // thread is created; one thread started and joined first keeps it out of
  // the baseline.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  std::promise<void> release;
  std::thread t([f = release.get_future()]() mutable { f.wait(); });
  EXPECT_EQ(ThreadCount(), before + 1);
  release.set_value();
  t.join();
  EXPECT_EQ(ThreadCount(), before);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // exec has happened once the command line shows the new program.
  for (int i = 0; i < 2000 && Cmdline(child).find("sleep 30") == std::string::npos; ++i) {
    usleep(5000);
  }
  EXPECT_EQ(Cmdline(child), "sleep 30 ");
  std::map<int, ProcInfo> mine = Descendants(getpid());
  ASSERT_EQ(mine.count(child), 1u);
  EXPECT_EQ(mine[child].ppid, getpid());
  std::optional<ProcInfo> p = Process(child);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->start, mine[child].start);

  kill(child, SIGKILL);
  for (int i = 0; i < 2000 && Process(child).value_or(ProcInfo{}).state != 'Z'; ++i) usleep(5000);
  EXPECT_EQ(Process(child).value_or(ProcInfo{}).state, 'Z') << "killed, not yet reaped";
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(Process(child).has_value());
  EXPECT_EQ(Descendants(getpid()).count(child), 0u);
  EXPECT_EQ(Cmdline(child), "");
}

}  // namespace
}  // namespace test_support
