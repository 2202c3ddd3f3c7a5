/*
 * Runs the file reader over a table of path kinds, created in a temporary directory that is made
 * and removed around the test. Each row gives either the expected text or the exact error message,
 * along with whether that error counts as a skipped file.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace base {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-readfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// Every kind of path the program reads whole, with what it must get. The FIFO
// row has no writer: a reader that opens it blocking never returns.
TEST_F(ReadFileTest, KindsOfPath) {
  std::string fifo = dir_ + "/pipe.ts";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir_ + "/link.js";
  ASSERT_EQ(symlink(Write("target.js", "via link").c_str(), link.c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    size_t limit;
    std::string want;     // the text, when the read succeeds
    std::string wantErr;  // else the error text
    bool skipped;         // IsSkippedFile of the error
  };
  // The byte strings are built with an explicit length of 4, because construction from a plain
  // literal would stop at the embedded zero byte. The limit rows bracket the boundary: 4 bytes
  // pass a limit of 4, 5 bytes do not.
  const Case cases[] = {
      {"regular", Write("a.js", "line 1\nline 2\n"), kMaxFileBytes, "line 1\nline 2\n", "", false},
      {"binary bytes", Write("b.bin", std::string("a\0b\xff", 4)), kMaxFileBytes,
       std::string("a\0b\xff", 4), "", false},
      {"empty", Write("empty.js", ""), kMaxFileBytes, "", "", false},
      {"symlink followed", link, kMaxFileBytes, "via link", "", false},
      {"at the limit", Write("four.js", "abcd"), 4, "abcd", "", false},
      {"over the limit", Write("five.js", "abcde"), 4, "",
       dir_ + "/five.js: file too large (5 bytes; the limit is 4)", true},
      {"missing", dir_ + "/none.js", kMaxFileBytes, "",
       "open " + dir_ + "/none.js: no such file or directory", false},
      {"directory", dir_, kMaxFileBytes, "", dir_ + ": not a regular file", true},
      {"FIFO", fifo, kMaxFileBytes, "", fifo + ": not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadFile(c.path, c.limit);
    // An empty wantErr marks a row that must succeed; the skipped column is compared only in the
    // error branch.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.Message();
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err.Message(), c.wantErr);
      EXPECT_EQ(IsSkippedFile(got.err), c.skipped);
    }
  }
}

}  // namespace
}  // namespace base
