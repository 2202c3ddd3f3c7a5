/*
 * Checks the URI helpers with literal tables and single expectations. The paths that get made
 * absolute already start with a slash, so no result depends on the directory the test runs in.
 */
#include "base/uri.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UriTest, RoundTripsUnusualPaths) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/a/b.ts", "file:///home/a/b.ts"},
      {"/work/my project/x.js", "file:///work/my%20project/x.js"},
      {"/n/node_modules/@scope/pkg/i.d.ts", "file:///n/node_modules/%40scope/pkg/i.d.ts"},
      {"/p/100%/a+b#c", "file:///p/100%25/a%2Bb%23c"},
  };
  // Each row is checked in both directions, so an escape that encodes but doesn't decode to the
  // same byte shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(PathToFileURI(c.path), c.uri);
    auto back = FileURIToPath(c.uri);
    // Stops the test on an error, before value is compared.
    ASSERT_FALSE(back.err) << back.err.Message();
    EXPECT_EQ(back.value, c.path);
  }
}

TEST(UriTest, DecodingRules) {
  EXPECT_EQ(PercentDecode("a+b%41").value, "a+bA");
  EXPECT_TRUE(PercentDecode("bad%zz").err);
  // One digit is left after the '%', where two are needed.
  EXPECT_TRUE(PercentDecode("cut%2").err);
  EXPECT_EQ(FileURIToPath("file://localhost/x").value, "/x");
  EXPECT_TRUE(FileURIToPath("http://x/y").err);
  EXPECT_TRUE(FileURIToPath("file://host/y").err);
  EXPECT_EQ(FileURIToPath("FILE:///x").value, "/x");
  EXPECT_EQ(FileURIToPath("file:/a%20b").value, "/a b");
  EXPECT_TRUE(FileURIToPath("file:rel/x").err);
  // Nothing remains after the two slashes, so there is no absolute path to return.
  EXPECT_TRUE(FileURIToPath("file://").err);
}

TEST(UriTest, LocationToPathSchemesAndDecoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"file:///home/a/b.ts", "/home/a/b.ts"},
      {"file:/home/a", "/home/a"},
      {"file:relative/x.ts", "relative/x.ts"},
      {"/plain/path.ts", "/plain/path.ts"},
      // Escapes are decoded in URIs (a project under a directory with a space) ...
      {"file:///work/my%20project/src/a.ts", "/work/my project/src/a.ts"},
      {"file:///p/node_modules/%40acme/widgets/index.js", "/p/node_modules/@acme/widgets/index.js"},
      // ... but never in plain paths, and a malformed escape leaves the text as it was.
      {"/work/a%20b", "/work/a%20b"},
      {"file:///work/100%/x", "/work/100%/x"},
      {"", ""},
  };
  // In "100%/x" the '%' is followed by a slash, which is no hex digit, so decoding fails and the
  // path stays as written.
  for (const Case& c : cases) EXPECT_EQ(LocationToPath(c.in), c.want) << c.in;
}

TEST(UriTest, AbsolutePathIsLexicallyClean) {
  // The "." goes, "b/.." cancels out and the trailing slash is dropped.
  EXPECT_EQ(AbsolutePath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(AbsolutePath("/"), "/");
  EXPECT_EQ(AbsolutePath("//a//b"), "/a/b");
}

}  // namespace
}  // namespace base
