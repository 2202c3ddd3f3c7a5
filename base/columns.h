// Columns of one line of text in the units other programs count them in.
//
// We address text by byte offsets into its UTF-8 (text matches, incidents).
// Our peers count differently: a language server in UTF-16 code units unless
// it agreed to another unit, SARIF viewers and editors in UTF-16 code units, a
// terminal in display cells. These functions convert one line's offsets
// between bytes and those units.
//
// Ill-formed UTF-8 is counted as the peer sees it after the per-byte repair of
// ToValidUTF8PerByte (text.h): every byte that is not part of a well-formed
// sequence counts as one U+FFFD (1 UTF-16 unit, 1 code point, 3 UTF-8 bytes,
// 1 cell). So a peer given the repaired text and we, holding the text as read,
// agree on every position.
//
// Plain functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The unit a peer counts a line's characters in.
enum class TextUnit {
  kUTF8,   // bytes of the (repaired) UTF-8 text
  kUTF16,  // UTF-16 code units: a character above U+FFFF counts 2
  kUTF32,  // code points
};

// One character of a line: its code point (U+FFFD for a byte that is not part
// of a well-formed sequence) and the bytes it takes in the line (1 for such a
// byte).
struct LineChar {
  uint32_t codePoint;
  size_t bytes;
};
// The character at line[i]; i must be < line.size().
LineChar CharAt(std::string_view line, size_t i);

// The units the first byteOffset bytes of line take. An offset past the end
// counts the whole line; an offset inside a character counts up to that
// character's start.
size_t UnitsBeforeByte(std::string_view line, size_t byteOffset, TextUnit unit);

// The byte offset at which the character reached after `units` units starts.
// A count past the end gives line.size(); a count that falls inside a
// character (between the two halves of a surrogate pair, inside a multi-byte
// sequence in UTF-8 units) gives that character's start.
size_t ByteAtUnits(std::string_view line, size_t units, TextUnit unit);

// Cells a terminal gives the character: 2 for East Asian wide and fullwidth
// characters and for emoji shown as pictures, 0 for combining marks,
// zero-width characters, variation selectors and controls, else 1.
int DisplayWidth(uint32_t codePoint);
// Sum of DisplayWidth over the characters of s.
size_t DisplayWidth(std::string_view s);

}  // namespace base
