// Base64 (RFC 4648) in both alphabets: the standard one ("+/", padded), used
// for YAML !!binary and byte strings in gRPC structs, and the URL one ("-_",
// unpadded), used by JSON Web Tokens.
//
// Decoding is strict about the alphabet: any byte outside it (whitespace
// included) makes the text invalid, so callers that allow line breaks remove
// them first. Padding is optional but may only appear at the very end, and a
// length that no encoder produces (one character left over) is invalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64Alphabet { kStandard, kURL };

// Standard alphabet output is padded with '=' to a multiple of four; URL
// alphabet output is not padded.
std::string EncodeBase64(std::string_view data,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);

// The decoded bytes, or nullopt when `text` is not base64 in `alphabet`.
std::optional<std::string> DecodeBase64(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace base
