/*
 * Tests the conversions between byte offsets and units, the line splitting of FindLineEnd, and
 * terminal widths. Most tests are tables of literal cases run in a loop that names the failing
 * row. One instead recounts the units from the output of ToValidUTF8PerByte, which ties the column
 * functions to the repair they must agree with.
 */
#include "base/columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lines.h"
#include "base/text.h"

namespace base {
namespace {

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes, a surrogate pair in
// UTF-16), "b".
const std::string kMixed =
    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
    "b";

// Takes a byte offset to each unit and then back. The way back gives the same byte unless the
// offset was inside a character or past the end: in kMixed, byte 8 returns as 6 and byte 50 as 11.
TEST(Columns, BytesToUnitsAndBack) {
  struct Case {
    const char* name;
    std::string line;
    size_t byte;
    size_t utf8, utf16, utf32;
    size_t back;  // where those units lead back to: the character's start
  };
  const Case cases[] = {
      {"empty line", "", 0, 0, 0, 0, 0},
      {"past the end of an empty line", "", 5, 0, 0, 0, 0},
      {"ascii", "abc", 2, 2, 2, 2, 2},
      {"line start", kMixed, 0, 0, 0, 0, 0},
      {"after ascii", kMixed, 1, 1, 1, 1, 1},
      {"after a 2-byte character", kMixed, 3, 3, 2, 2, 3},
      {"after a 3-byte character", kMixed, 6, 6, 3, 3, 6},
      {"after a 4-byte character", kMixed, 10, 10, 5, 4, 10},
      {"line end", kMixed, 11, 11, 6, 5, 11},
      {"past the line end", kMixed, 50, 11, 6, 5, 11},
      {"inside a 4-byte character", kMixed, 8, 6, 3, 3, 6},
      // An invalid byte is one U+FFFD on the server: 3 bytes, 1 unit.
      {"after an invalid byte",
       "a\xFF"
       "b",
       2, 4, 2, 2, 2},
      {"after the use behind it",
       "a\xFF"
       "bc",
       4, 6, 4, 4, 4},
      {"a truncated sequence is two replacements",
       "\xE2\x82"
       "x",
       2, 6, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnitsBeforeByte(c.line, c.byte, TextUnit::kUTF8), c.utf8);
    EXPECT_EQ(UnitsBeforeByte(c.line, c.byte, TextUnit::kUTF16), c.utf16);
    EXPECT_EQ(UnitsBeforeByte(c.line, c.byte, TextUnit::kUTF32), c.utf32);
    EXPECT_EQ(ByteAtUnits(c.line, c.utf8, TextUnit::kUTF8), c.back);
    EXPECT_EQ(ByteAtUnits(c.line, c.utf16, TextUnit::kUTF16), c.back);
    EXPECT_EQ(ByteAtUnits(c.line, c.utf32, TextUnit::kUTF32), c.back);
  }
}

// Counts that stop partway through a character must lead to its start. In kMixed the first three
// characters take 3 UTF-16 units and the emoji would bring them to 5, so 4 gives byte 6, where the
// emoji starts.
TEST(Columns, UnitsThatDoNotReachACharacterBoundary) {
  struct Case {
    const char* name;
    std::string line;
    size_t units;
    TextUnit unit;
    size_t byte;
  };
  const Case cases[] = {
      {"between the halves of a surrogate pair", kMixed, 4, TextUnit::kUTF16, 6},
      {"inside a UTF-8 sequence", kMixed, 4, TextUnit::kUTF8, 3},
      {"inside a replaced byte",
       "\xFF"
       "a",
       2, TextUnit::kUTF8, 0},
      {"past the end", kMixed, 100, TextUnit::kUTF16, kMixed.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteAtUnits(c.line, c.units, c.unit), c.byte) << c.name;
  }
}

// The units agree with the text the peer is given: the per-byte repair.
TEST(Columns, CountsMatchTheRepairedText) {
  // The bad sequences differ in kind: a lead byte without its continuation, a truncated four-byte
  // sequence, an encoded surrogate, an overlong form and a value above U+10FFFF.
  const std::string lines[] = {kMixed, "x\xC3(\xF0\x9F\x98 \xED\xA0\x80y",
                               "\xC0\xAF\xF4\x90\x80\x80z", "plain"};
  for (const std::string& line : lines) {
    // Stepping by CharAt keeps b on character starts, so the prefix cut below never splits a
    // well-formed character and the way back can be expected to give b exactly.
    for (size_t b = 0;; b += CharAt(line, b).bytes) {
      const std::string repaired = ToValidUTF8PerByte(line.substr(0, b));
      size_t utf16 = 0, utf32 = 0;
      for (unsigned char c : repaired) {
        // Continuation bytes are skipped, so each character of the repaired text is counted once,
        // at its lead byte.
        if ((c & 0xC0) == 0x80) continue;
        ++utf32;
        // A lead byte of 0xF0 or more starts a four-byte sequence, a code point above U+FFFF,
        // which takes a surrogate pair.
        utf16 += c >= 0xF0 ? 2 : 1;
      }
      SCOPED_TRACE(Quote(line) + " at " + std::to_string(b));
      EXPECT_EQ(UnitsBeforeByte(line, b, TextUnit::kUTF8), repaired.size());
      EXPECT_EQ(UnitsBeforeByte(line, b, TextUnit::kUTF16), utf16);
      EXPECT_EQ(UnitsBeforeByte(line, b, TextUnit::kUTF32), utf32);
      EXPECT_EQ(ByteAtUnits(line, utf16, TextUnit::kUTF16), b);
      // Leaving here, after the checks and before the step, tests the line end too and keeps
      // CharAt from being called at line.size().
      if (b == line.size()) break;
    }
  }
}

// Lines as LSP counts them: every line of each text with its end and the
// next line's start.
TEST(Columns, LineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty text", "", {""}},
      {"LF", "a\nb\n", {"a", "b", ""}},
      {"CRLF", "a\r\nb", {"a", "b"}},
      {"lone CR", "a\rb\r", {"a", "b", ""}},
      {"CR then CRLF then LF", "a\r\r\nb\n\rc", {"a", "", "b", "", "c"}},
      {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
      // Line terminators in JavaScript, not in LSP.
      {"U+2028 and U+2029 stay in the line",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       {"a\xE2\x80\xA8"
        "b\xE2\x80\xA9"
        "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
      const LineSpan l = FindLineEnd(c.text, from);
      // This must hold before the subtraction below, which is unsigned and would wrap if the end
      // lay before the start.
      ASSERT_LE(from, l.end);
      ASSERT_LE(l.end, l.next);
      lines.push_back(c.text.substr(from, l.end - from));
      // Tests the line's end, not the next start, so a final line break still yields an empty last
      // line: "a\nb\n" gives "a", "b" and "".
      if (l.end == c.text.size()) break;
      from = l.next;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Widths are sums over characters: the heart with its variation selector gives 1 + 0, and two Han
// characters give 2 + 2.
TEST(Columns, DisplayWidth) {
  struct Case {
    std::string text;
    size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},
      {"e\xCC\x81", 1},                 // combining acute accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // 日本
      {"\xEF\xBC\xA1", 2},              // fullwidth A
      {"\xF0\x9F\x98\x80", 2},          // 😀
      {"\xE2\x9C\x85", 2},              // ✅
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 1},  // ❤ with a variation selector
      {"\xE2\x82\xAC", 1},              // €
      {"\xFF", 1},                      // shown as U+FFFD
      {"\xEC\x95\x88\xEB\x85\x95", 4},  // 안녕
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << Quote(c.text);
}

}  // namespace
}  // namespace base
