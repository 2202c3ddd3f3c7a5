/*
 * Converts offsets within one line between bytes and other units, and measures text in terminal
 * cells. CharAt is the shared step: it decodes one character or reports a bad byte as a one-byte
 * U+FFFD, and the loops advance by the byte count it returns. UnitsOf then prices that character
 * for the two offset conversions, while DisplayWidth looks its code point up in two sorted range
 * tables.
 */
#include "base/columns.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace base {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The units one decoded character takes. A U+FFFD really written in the line already has three
// bytes, so bytes == 1 marks one that stands for a bad byte.
size_t UnitsOf(const LineChar& c, TextUnit unit) {
  switch (unit) {
    case TextUnit::kUTF8:
      // A replaced byte becomes the three bytes of U+FFFD.
      return c.codePoint == kReplacement && c.bytes == 1 ? 3 : c.bytes;
    case TextUnit::kUTF16:
      return c.codePoint > 0xFFFF ? 2 : 1;
    case TextUnit::kUTF32:
      return 1;
  }
  return 1;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct CodeRange {
  uint32_t first, last;
};

// Binary search over ranges that must be sorted and must not overlap. It finds the first range
// starting after cp, so just the one before can hold it: for 0x231B that is 0x231A to 0x231B,
// found before 0x2329. When cp lies below the first range there is no previous one to look at.
bool In(const CodeRange* begin, const CodeRange* end, uint32_t cp) {
  const CodeRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t v, const CodeRange& r) { return v < r.first; });
  return it != begin && cp <= std::prev(it)->last;
}

// East Asian Wide and Fullwidth characters and emoji with a picture
// presentation by default, sorted.
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1AFF0, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA},
    {0x1F400, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Characters a terminal draws over the previous one or not at all: combining
// marks, zero-width characters and joiners, variation selectors, emoji skin
// tones and tags, sorted.
constexpr CodeRange kZero[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1160, 0x11FF}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064}, {0x20D0, 0x20FF},
    {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

}  // namespace

LineChar CharAt(std::string_view line, size_t i) {
  const unsigned char c = static_cast<unsigned char>(line[i]);
  if (c < 0x80) return {c, 1};
  const size_t n = UTF8SequenceLength(line, i);
  if (n == 0) return {kReplacement, 1};
  // The lead byte keeps 5, 4 or 3 payload bits by length, and each following byte adds 6. For E2
  // 82 AC the value goes 0x2, 0x82, 0x20AC.
  uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
  return {cp, n};
}

size_t UnitsBeforeByte(std::string_view line, size_t byteOffset, TextUnit unit) {
  byteOffset = std::min(byteOffset, line.size());
  // Most lines are ASCII, where every unit is a byte.
  if (IsASCII(line.substr(0, byteOffset))) return byteOffset;
  size_t units = 0;
  for (size_t i = 0; i < byteOffset;) {
    // Decodes from the whole line, not from the prefix: a character cut at byteOffset would
    // otherwise look like bad bytes and be counted as replacements instead of being left out.
    LineChar c = CharAt(line, i);
    if (i + c.bytes > byteOffset) break;  // byteOffset is inside this character
    units += UnitsOf(c, unit);
    i += c.bytes;
  }
  return units;
}

size_t ByteAtUnits(std::string_view line, size_t units, TextUnit unit) {
  size_t i = 0;
  size_t counted = 0;
  while (i < line.size() && counted < units) {
    // An ASCII byte is one unit in all three units, so it needs no decoding.
    if (static_cast<unsigned char>(line[i]) < 0x80) {
      ++i;
      ++counted;
      continue;
    }
    LineChar c = CharAt(line, i);
    size_t u = UnitsOf(c, unit);
    // Stopping before the character keeps the result on its first byte. With a surrogate pair at
    // the line start and units 1, 0 + 2 exceeds 1 and the result is 0.
    if (counted + u > units) break;  // units ends inside this character
    counted += u;
    i += c.bytes;
  }
  return i;
}

int DisplayWidth(uint32_t cp) {
  // Controls take no cell, and that includes tab, which is not expanded here.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  // Both tables start at 0x300 or above, so this shortcut skips two searches without changing a
  // result.
  if (cp < 0x300) return 1;
  // The zero-width table must be asked first because the wide ranges cover some of its marks:
  // U+3099 lies inside 0x3041 to 0x33FF and would otherwise count 2.
  if (In(std::begin(kZero), std::end(kZero), cp)) return 0;
  if (In(std::begin(kWide), std::end(kWide), cp)) return 2;
  return 1;
}

// Adds characters one by one without joining sequences, so two wide emoji linked by a zero-width
// joiner count 2 + 0 + 2 = 4. A bad byte counts 1, since U+FFFD is in neither table.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    LineChar c = CharAt(s, i);
    width += static_cast<size_t>(DisplayWidth(c.codePoint));
    i += c.bytes;
  }
  return width;
}

}  // namespace base
