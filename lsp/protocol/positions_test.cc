#include "lsp/protocol/positions.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

using base::TextUnit;

TEST(PositionEncodings, NamesAndDefault) {
  EXPECT_EQ(PositionUnit(""), TextUnit::kUTF16);
  EXPECT_EQ(PositionUnit("utf-16"), TextUnit::kUTF16);
  EXPECT_EQ(PositionUnit("utf-8"), TextUnit::kUTF8);
  EXPECT_EQ(PositionUnit("utf-32"), TextUnit::kUTF32);
  EXPECT_EQ(PositionUnit("UTF-16"), std::nullopt);
  EXPECT_EQ(PositionUnit("latin1"), std::nullopt);
}

// Line 1 has "日本" (3 bytes, 1 UTF-16 unit each) before x; line 2 a
// surrogate pair and a CRLF ending; line 3 an invalid byte.
const std::string kText =
    "plain x\n"
    "/* \xE6\x97\xA5\xE6\x9C\xAC */ x\n"
    "'\xF0\x9F\x98\x80' + x\r\n"
    "\xFFx";

TEST(DocumentPositions, ConvertsEachLineOnItsOwn) {
  struct Case {
    const char* name;
    TextUnit unit;
    Position bytes, server;
  };
  const Case cases[] = {
      {"ascii line", TextUnit::kUTF16, {0, 6}, {0, 6}},
      {"after CJK", TextUnit::kUTF16, {1, 13}, {1, 9}},
      {"after CJK in code points", TextUnit::kUTF32, {1, 13}, {1, 9}},
      {"after CJK in UTF-8", TextUnit::kUTF8, {1, 13}, {1, 13}},
      {"after an emoji", TextUnit::kUTF16, {2, 9}, {2, 7}},
      {"after an emoji in code points", TextUnit::kUTF32, {2, 9}, {2, 6}},
      {"after an invalid byte", TextUnit::kUTF16, {3, 1}, {3, 1}},
      {"after an invalid byte in UTF-8", TextUnit::kUTF8, {3, 1}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentPositions pos(kText, c.unit);
    EXPECT_EQ(pos.ToServer(c.bytes), c.server);
    EXPECT_EQ(pos.ToBytes(c.server), c.bytes);
  }
}

TEST(DocumentPositions, ClampsAndKeepsWhatItCannotPlace) {
  DocumentPositions pos(kText, TextUnit::kUTF16);
  // The "\r" is not part of line 2: its end is after the x.
  EXPECT_EQ(pos.ToServer({2, 40}), (Position{2, 8}));
  EXPECT_EQ(pos.ToBytes(Position{1, 40}), (Position{1, 14}));
  EXPECT_EQ(pos.ToBytes(Position{9, 4}), (Position{9, 4}));  // past the last line

  // An ASCII text is passed through as received, clamped only when sent.
  DocumentPositions ascii("ab\ncd", TextUnit::kUTF16);
  EXPECT_EQ(ascii.ToServer({0, 7}), (Position{0, 2}));
  EXPECT_EQ(ascii.ToBytes(Position{0, 7}), (Position{0, 7}));
}

// Lines end where the server ends them: a lone "\r" ends one, U+2028 does not.
TEST(DocumentPositions, LinesAsTheServerCountsThem) {
  // LSP lines: 0 "a", 1 "é x", 2 "", 3 "y" U+2028 "é z".
  const std::string text =
      "a\r"
      "\xC3\xA9 x\r\r\n"
      "y\xE2\x80\xA8\xC3\xA9 z";
  struct Case {
    const char* name;
    Position bytes, server;
  };
  const Case cases[] = {
      {"after a lone CR", {1, 3}, {1, 2}},
      {"clamped to a line ended by a lone CR", {0, 9}, {0, 1}},
      {"an empty line between CR and CRLF", {2, 0}, {2, 0}},
      {"after U+2028 inside the line", {3, 7}, {3, 4}},
  };
  DocumentPositions pos(text, TextUnit::kUTF16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pos.ToServer(c.bytes), c.server);
  }
  EXPECT_EQ(pos.ToBytes(Position{1, 2}), (Position{1, 3}));
  EXPECT_EQ(pos.ToBytes(Position{3, 4}), (Position{3, 7}));
  EXPECT_EQ(pos.ToBytes(Position{4, 1}), (Position{4, 1}));  // past the last line
}

TEST(DocumentPositions, SymbolsAndTheirChildren) {
  DocumentSymbol s;
  s.Range = {{1, 0}, {2, 7}};
  s.SelectionRange = {{1, 9}, {1, 10}};
  DocumentSymbol child;
  child.Range = {{2, 6}, {2, 7}};
  child.SelectionRange = child.Range;
  s.Children.push_back(child);
  DocumentPositions(kText, TextUnit::kUTF16).ToBytes(s);
  EXPECT_EQ(s.Range, (Range{{1, 0}, {2, 9}}));
  EXPECT_EQ(s.SelectionRange, (Range{{1, 13}, {1, 14}}));
  EXPECT_EQ(s.Children[0].Range, (Range{{2, 8}, {2, 9}}));
  EXPECT_EQ(s.Children[0].SelectionRange, (Range{{2, 8}, {2, 9}}));
}

}  // namespace
}  // namespace protocol
