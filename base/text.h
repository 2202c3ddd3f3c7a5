// Text helpers shared by every module: UTF-8 validity, making outside text safe
// to pass on (valid and bounded), and the one double-quoted escaped form used
// in error texts and log values. Plain functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The UTF-8 replacement character U+FFFD.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are not one: a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate (U+D800..U+DFFF) or a code point above U+10FFFF.
// i must be < s.size().
size_t UTF8SequenceLength(std::string_view s, size_t i);

// True when s is well-formed UTF-8 throughout.
bool IsValidUTF8(std::string_view s);

// s with each ill-formed part replaced by U+FFFD: one replacement per maximal
// ill-formed subpart (a truncated sequence counts once, a stray byte once), as
// the common decoders do. Valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// s with each byte that is not part of a well-formed sequence replaced by
// U+FFFD, one replacement per byte: an invalid byte stays one character (and
// one UTF-16 unit) for the peer, where ToValidUTF8 would fold a truncated
// sequence into one. That alone does not make our byte columns the peer's
// columns: a valid multi-byte character is still several bytes here and one or
// two units there, so positions must still be converted. Valid text comes back
// unchanged.
std::string ToValidUTF8PerByte(std::string_view s);

// Text that came from outside (a language server, a file, a peer) made fit for
// a field that must be UTF-8 and should stay small: ToValidUTF8 of s, and when
// that is longer than max_bytes, cut at a character boundary and ended with
// kTruncatedMark, so the result is never longer than max_bytes (for max_bytes
// of at least the mark's length).
inline constexpr std::string_view kTruncatedMark = "...(truncated)";
std::string BoundedUTF8(std::string_view s, size_t max_bytes);

// A string literal form of s, double-quoted with escapes, as error texts and
// log values show it:
//   \" and \\ for the quote and the backslash;
//   \a \b \f \n \r \t \v for those controls, \xNN for the other C0 controls
//   and DEL;
//   \xNN for each byte that is not part of well-formed UTF-8;
//   \uNNNN for characters that would be invisible or disturb a log line (C1
//   controls, no-break and other non-ASCII spaces, format characters such as
//   zero-width and bidirectional marks, line and paragraph separators, the
//   byte order mark, non-characters, private-use code points);
// every other character as it is.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace base
