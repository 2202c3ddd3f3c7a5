#include "base/text.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      // Well-formed characters stay as they are, in every length.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte outside well-formed UTF-8 on its own.
      {"a\xFF"
       "b",
       R"("a\xffb")"},
      {"\xC3", R"("\xc3")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Invisible or line-breaking characters.
      {"\xC2\x85", R"("\u0085")"},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"\xE2\x80\x8B\xE2\x80\xAE", R"("\u200b\u202e")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    std::string out = "x=";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x=" + c.want);
  }
}

TEST(TextTest, Validity) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const std::string R(kReplacementChar);
  const Case cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {"Latin-1 caf\xE9!", false, "Latin-1 caf" + R + "!"},
      {"\x80\x80", false, R + R},  // stray continuations
      {"\xE2\x82"
       "x",
       false, R + "x"},                            // truncated: one part
      {"\xF0\x9F\x98", false, R},                  // truncated at the end
      {"\xC0\xAF", false, R + R},                  // overlong: lead not allowed
      {"\xE0\x80\xAF", false, R + R + R},          // overlong 3-byte
      {"\xED\xA0\x80", false, R + R + R},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", false, R + R},
      {"ok\xFF\xC3\xA9", false, "ok" + R + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.replaced) << Quote(c.in);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(TextTest, ToValidUTF8PerByteKeepsOneColumnPerByte) {
  const std::string R(kReplacementChar);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"valid caf\xC3\xA9", "valid caf\xC3\xA9"},
      {"caf\xE9 x", "caf" + R + " x"},
      {"\xE2\x82x", R + R + "x"},  // a truncated sequence: one per byte
      {"\xF0\x9F\x98", R + R + R},
      {"\xC0\xAF\xC3\xA9", R + R + "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8PerByte(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, BoundedUTF8) {
  const std::string mark(kTruncatedMark);
  // Within the bound: only made valid.
  EXPECT_EQ(BoundedUTF8("short", 64), "short");
  EXPECT_EQ(BoundedUTF8("a\xFF", 64), "a\xEF\xBF\xBD");

  // Longer: cut to the bound including the mark.
  std::string long_text(100, 'x');
  std::string got = BoundedUTF8(long_text, 40);
  EXPECT_EQ(got, std::string(40 - mark.size(), 'x') + mark);

  // The cut never splits a character: 'a' then euro signs (3 bytes each).
  std::string euros = "a";
  for (int i = 0; i < 20; ++i) euros += "\xE2\x82\xAC";
  for (size_t bound = mark.size(); bound < mark.size() + 8; ++bound) {
    got = BoundedUTF8(euros, bound);
    EXPECT_LE(got.size(), bound);
    EXPECT_TRUE(IsValidUTF8(got)) << Quote(got);
    EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
  }

  // A bound below the mark's length still holds.
  EXPECT_LE(BoundedUTF8(long_text, 3).size(), 3u);
  EXPECT_EQ(BoundedUTF8(long_text, 0), "");
}

TEST(TextTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace base
