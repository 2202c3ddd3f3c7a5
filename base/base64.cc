/*
 * Turns bytes into base64 text and back through a 32-bit accumulator and a count of its pending
 * bits. The encoder takes in 8 bits at a time and gives out 6, the decoder the reverse. The
 * alphabet argument changes the last two symbols and, when encoding, whether '=' is added.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of one character, or -1 outside the alphabet. Bytes are taken as
// unsigned so that no input can index outside a table.
int Value(unsigned char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::kStandard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet) {
  const char* table = alphabet == Base64Alphabet::kStandard ? kStandard : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 bits are pending here, so the new byte makes 12; older bits pushed off the top
    // were already written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(table[(acc >> bits) & 0x3F]);
    }
  }
  // The 2 or 4 bits left are filled up with zeros: "f" leaves binary 10, which becomes 100000, or
  // 32, written as 'g'.
  if (bits > 0) out.push_back(table[(acc << (6 - bits)) & 0x3F]);
  if (alphabet == Base64Alphabet::kStandard) {
    while (out.size() % 4 != 0) out.push_back('=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet) {
  size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // One leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = Value(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace base
