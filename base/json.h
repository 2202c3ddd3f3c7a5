// Reading JSON text that comes from outside (a language server, a peer) safely.
//
// The scanner here checks a text in one pass without recursion, so no input,
// however deeply nested, can exhaust the stack. It also repairs what common
// writers emit but strict readers refuse: an unpaired UTF-16 surrogate escape
// ("\ud800", which Node's JSON writer produces for such strings) and bytes that
// are not UTF-8 inside strings both become U+FFFD. Everything built on JSON
// values recursively (copying, dumping, record decoding) is safe once the depth
// has been bounded here. Plain functions; thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The nesting limit for JSON read from outside: arrays and objects together.
// A language server's deepest real answers (document symbols with children)
// stay far below it.
inline constexpr size_t kMaxJSONDepth = 512;

// One member of the outermost object: its key (unescaped) and the exact text
// of its value.
struct JSONMember {
  std::string key;
  std::string_view value;
};

struct JSONScan {
  // The first character of the value: '{', '[', '"', 't', 'f', 'n', or '0'
  // for a number.
  char kind = 0;
  // The members of the outermost value when it is an object, in order; views
  // into the scanned text.
  std::vector<JSONMember> members;
  // Set only when the text needed repair (see above): the repaired text,
  // which the caller uses instead (members then refer to nothing: scan the
  // repaired text again to get them).
  std::string repaired;
};

// Checks that text is exactly one JSON value (white space around it allowed),
// nested no deeper than max_depth (0: no limit). On failure the error says
// what and where ("json: ... at offset N"); its text is short and valid UTF-8
// whatever the input held.
Error ScanJSON(std::string_view text, size_t max_depth, JSONScan* out);

// The value of a JSON string literal (with its quotes), escapes resolved; an
// unpaired surrogate escape gives U+FFFD. The literal must have passed
// ScanJSON (without needing repair).
std::string UnescapeJSONString(std::string_view literal);

// Parses text into a value after ScanJSON's checks and repairs. Never throws.
Result<nlohmann::json> ParseJSON(std::string_view text, size_t max_depth = kMaxJSONDepth);

// True when v nests no deeper than max_depth (checked without recursion), so
// copying or dumping it is safe.
bool JSONDepthWithin(const nlohmann::json& v, size_t max_depth = kMaxJSONDepth);

// A short, valid UTF-8 sample of raw bytes for error texts: at most max_bytes
// of the start of raw, followed by "..." when there was more.
std::string JSONSample(std::string_view raw, size_t max_bytes = 64);

}  // namespace base
