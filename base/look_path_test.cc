/*
 * Checks the search against a temporary directory tree and against the default path, changing PATH
 * for the whole process in each block and putting it back at the block's end.
 */
#include "base/look_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace base {
namespace {

// Sets PATH for the life of the object (nullopt: unset) and restores it.
class ScopedPath {
 public:
  explicit ScopedPath(std::optional<std::string> value) {
    // Copied into old_, because setenv and unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LookPath, SearchesPathForRegularExecutables) {
  char tmpl[] = "/tmp/qf-lookpath-XXXXXX";
  // mkdtemp writes the final name into tmpl, so it must be a writable array.
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/a/tool");  // a directory, not a program
  std::filesystem::create_directories(dir + "/b");
  std::filesystem::create_directories(dir + "/c");
  // The temporary stream closes its file at the end of the statement.
  std::ofstream(dir + "/b/tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(dir + "/c/tool") << "#!/bin/sh\n";
  ::chmod((dir + "/c/tool").c_str(), 0755);

  {
    // Directories a and b each hold a tool that must be passed over, so the answer shows that the
    // search goes on to c.
    ScopedPath p(dir + "/a:" + dir + "/b:" + dir + "/c");
    Result<std::string> r = LookPath("tool");
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.value, dir + "/c/tool");
    EXPECT_EQ(LookPath("missing").err.Message(),
              "exec: \"missing\": executable file not found in $PATH");
    EXPECT_EQ(LookPath("./tool").value, "./tool") << "a name with a slash is not searched";
    EXPECT_EQ(LookPath("").err.Message(), "exec: no command");
  }
  {
    ScopedPath p(std::nullopt);
    Result<std::string> r = LookPath("sh");
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_TRUE(r.value == "/usr/local/bin/sh" || r.value == "/usr/bin/sh" || r.value == "/bin/sh")
        << "unset PATH searches the default directories: " << r.value;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
