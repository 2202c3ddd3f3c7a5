#include "base/text.h"

#include <cstdint>

namespace base {
namespace {

// Decodes the sequence at s[i]. Returns its length and sets *cp when it is
// well-formed; otherwise returns 0 and sets *bad to the length of the maximal
// ill-formed subpart (at least 1): the lead byte plus the continuation bytes
// that were still allowed where they stood.
size_t Decode(std::string_view s, size_t i, uint32_t* cp, size_t* bad) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  *bad = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    *cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    *cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
    *bad = k + 1;
  }
  return n;
}

// Characters Quote escapes although they are well-formed: invisible ones and
// ones that would break or reorder a log line.
bool Hidden(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

}  // namespace

size_t UTF8SequenceLength(std::string_view s, size_t i) {
  uint32_t cp;
  size_t bad;
  return Decode(s, i, &cp, &bad);
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// s with each ill-formed part replaced by U+FFFD: a maximal ill-formed subpart
// at a time, or (perByte) a byte at a time.
std::string Repair(std::string_view s, bool perByte) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t bad;
    if (size_t n = Decode(s, i, &cp, &bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacementChar);
      i += perByte ? 1 : bad;
    }
  }
  return out;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) { return Repair(s, /*perByte=*/false); }

std::string ToValidUTF8PerByte(std::string_view s) { return Repair(s, /*perByte=*/true); }

std::string BoundedUTF8(std::string_view s, size_t max_bytes) {
  std::string out = ToValidUTF8(s);
  if (out.size() <= max_bytes) return out;
  size_t keep = max_bytes > kTruncatedMark.size() ? max_bytes - kTruncatedMark.size() : 0;
  // Back up to the start of a character: out is valid, so continuation bytes
  // are exactly the 10xxxxxx ones.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  out.append(kTruncatedMark.substr(0, max_bytes - keep));
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t bad;
    size_t n = Decode(s, i, &cp, &bad);
    if (n == 0) {
      // Each byte of an ill-formed part on its own, so nothing is lost.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (Hidden(cp)) {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      AppendHex(out, cp, cp > 0xFFFF ? 8 : 4);
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
