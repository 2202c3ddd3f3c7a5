/*
 * Checks JSON text with a hand-written scanner, repairs bad string contents, and only then hands
 * the text to nlohmann::json. ScanJSON runs a Scanner, which validates the text, records the
 * outermost members and notes whether a repair is needed; if so, Repair builds a corrected copy in
 * a second pass. ParseJSON parses that copy, or the original text when there is none. Repair reads
 * without bounds checks and so depends on a scan having succeeded first. Nesting is tracked in
 * explicit stacks, so depth costs heap memory and not call stack.
 */
#include "base/json.h"

#include <cstdint>
#include <utility>

#include "base/text.h"

namespace base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int32_t EscapeUnit(std::string_view s, size_t i) {
  // The bounds test comes first because callers also probe for a second escape at i + 6, which may
  // lie past the end of the text.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    // Four hex digits build up from the left: "00e9" goes 0, 0, 14, then 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

// The -1 of EscapeUnit lies in neither surrogate range, so its result can be passed to these two
// tests unchecked.
bool IsHigh(int32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Appends one code point as one to four bytes: 0x20AC takes the third branch and gives E2 82 AC.
// Surrogates are not filtered here; the caller has to combine or replace them first.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One pass over one text. The text must outlive the scan and the member values, which are views
// into it. On failure the output may already hold a kind and some members, so it is meaningful
// only after success.
class Scanner {
 public:
  Scanner(std::string_view s, size_t max_depth, JSONScan* out)
      : s_(s), max_depth_(max_depth), out_(out) {}

  Error Run() {
    out_->members.clear();
    out_->repaired.clear();
    std::string stack;    // open containers, '{' or '['
    int64_t member = -1;  // index of the outermost member whose value is being read
    size_t i = Space(0);
    if (i >= s_.size()) return Fail("unexpected end of JSON input", i);
    out_->kind = IsDigit(s_[i]) || s_[i] == '-' ? '0' : s_[i];

    // Each turn reads one value at i, then the punctuation after it.
    for (;;) {
      if (i >= s_.size()) return Fail("unexpected end of JSON input", i);
      const char c = s_[i];
      bool value_done = true;
      if (c == '{' || c == '[') {
        stack += c;
        // The new container is already on the stack, so it counts itself: with a limit of 2, "[[["
        // fails at the third bracket, offset 2.
        if (max_depth_ && stack.size() > max_depth_) {
          return Fail("nesting deeper than " + std::to_string(max_depth_) + " levels", i);
        }
        i = Space(i + 1);
        // Only an empty container may close right after it opens. Anything else goes round again
        // to read a first value, which is why "[1,]" is refused at the bracket: after a comma a
        // value is required.
        if (i < s_.size() && s_[i] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++i;
        } else if (c == '{') {
          if (Error err = Key(&i, stack.size() == 1, &member)) return err;
          value_done = false;
        } else {
          value_done = false;
        }
      } else if (c == '"') {
        if (Error err = String(&i)) return err;
      } else if (c == '-' || IsDigit(c)) {
        if (Error err = Number(&i)) return err;
      } else if (!Literal(&i, "true") && !Literal(&i, "false") && !Literal(&i, "null")) {
        return Fail("invalid character " + Quote(std::string_view(&s_[i], 1)) +
                        " looking for beginning of value",
                    i);
      }
      if (!value_done) continue;

      // After a value: close containers, or move to the next element.
      for (;;) {
        // Back at depth 1 with a member open, its value has just ended. This runs before the white
        // space is skipped, so the value of {"a": 1 } is "1" with no trailing space. Commas and
        // brackets inside a nested value are passed at depth 2 or more and do not end it.
        if (member >= 0 && stack.size() == 1) {
          JSONMember& m = out_->members[static_cast<size_t>(member)];
          m.value = s_.substr(member_start_, i - member_start_);
          member = -1;
        }
        i = Space(i);
        if (stack.empty()) {
          if (i != s_.size()) return Fail("invalid character after top-level value", i);
          return Error();
        }
        if (i >= s_.size()) return Fail("unexpected end of JSON input", i);
        const char open = stack.back();
        const char close = open == '{' ? '}' : ']';
        if (s_[i] == close) {
          // The closed container is itself a finished value of its parent, so the same checks run
          // again one level up.
          stack.pop_back();
          ++i;
          continue;
        }
        if (s_[i] != ',') {
          return Fail("invalid character " + Quote(std::string_view(&s_[i], 1)) + " after " +
                          (open == '{' ? "object key:value pair" : "array element"),
                      i);
        }
        i = Space(i + 1);
        // A comma in an object must lead to another key, so {"a":1,} fails inside Key; in an array
        // the outer loop reads the next value directly.
        if (open == '{') {
          if (Error err = Key(&i, stack.size() == 1, &member)) return err;
        }
        break;
      }
    }
  }

  bool needs_repair() const { return needs_repair_; }

 private:
  size_t Space(size_t i) const {
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    return i;
  }

  Error Fail(const std::string& what, size_t at) const {
    return Error::New("json: " + what + " at offset " + std::to_string(at));
  }

  // A member's key and its colon; i ends at the value.
  Error Key(size_t* i, bool outermost, int64_t* member) {
    if (*i >= s_.size()) return Fail("unexpected end of JSON input", *i);
    if (s_[*i] != '"') {
      return Fail("invalid character " + Quote(std::string_view(&s_[*i], 1)) +
                      " looking for beginning of object key string",
                  *i);
    }
    const size_t start = *i;
    if (Error err = String(i)) return err;
    const size_t end = *i;
    *i = Space(*i);
    if (*i >= s_.size()) return Fail("unexpected end of JSON input", *i);
    if (s_[*i] != ':') return Fail("invalid character after object key", *i);
    *i = Space(*i + 1);
    if (outermost && out_) {
      std::string_view lit = s_.substr(start, end - start);
      // Keys of a text that needs repair are read again from the repaired text.
      out_->members.push_back(
          {needs_repair_ ? std::string() : UnescapeJSONString(lit), std::string_view()});
      *member = static_cast<int64_t>(out_->members.size() - 1);
      member_start_ = *i;
    }
    return Error();
  }

  // Moves i from the opening quote to just past the closing one, and leaves it alone on failure.
  // Faults that Repair can mend only set needs_repair_; broken escapes and raw control characters
  // are errors.
  Error String(size_t* i) {
    size_t k = *i + 1;
    for (;;) {
      if (k >= s_.size()) return Fail("unexpected end of JSON input", k);
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '"') break;
      if (c == '\\') {
        if (k + 1 >= s_.size()) return Fail("unexpected end of JSON input", k);
        const char e = s_[k + 1];
        if (e == 'u') {
          int32_t u = EscapeUnit(s_, k);
          if (u < 0) return Fail("invalid character in \\u hexadecimal character escape", k);
          if (IsHigh(u) && IsLow(EscapeUnit(s_, k + 6))) {
            k += 12;
          } else {
            if (IsHigh(u) || IsLow(u)) needs_repair_ = true;
            k += 6;
          }
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return Fail("invalid character in string escape code", k);
        }
        k += 2;
        continue;
      }
      if (c < 0x20) return Fail("invalid character in string literal", k);
      if (c < 0x80) {
        ++k;
        continue;
      }
      size_t n = UTF8SequenceLength(s_, k);
      // Length 0 marks a byte that starts no valid sequence. Stepping over just that byte lets the
      // scan pick up again at the next one, so a closing quote right behind it is still seen.
      if (n == 0) {
        needs_repair_ = true;
        n = 1;
      }
      k += n;
    }
    *i = k + 1;
    return Error();
  }

  // Follows the JSON number grammar and reports errors at the start of the number. A leading 0
  // ends the integer part, so for "01" this succeeds after one digit and Run then refuses the "1"
  // that follows.
  Error Number(size_t* i) {
    size_t k = *i;
    if (s_[k] == '-') ++k;
    if (k >= s_.size() || !IsDigit(s_[k])) return Fail("invalid number", *i);
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < s_.size() && IsDigit(s_[k])) ++k;
    }
    if (k < s_.size() && s_[k] == '.') {
      ++k;
      if (k >= s_.size() || !IsDigit(s_[k])) return Fail("invalid number", *i);
      while (k < s_.size() && IsDigit(s_[k])) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k >= s_.size() || !IsDigit(s_[k])) return Fail("invalid number", *i);
      while (k < s_.size() && IsDigit(s_[k])) ++k;
    }
    *i = k;
    return Error();
  }

  bool Literal(size_t* i, std::string_view word) {
    // The substring is cut short at the end of the text, so "tru" simply fails to match. A longer
    // word such as "truex" matches here, and the "x" is refused as bad punctuation afterwards.
    if (s_.substr(*i, word.size()) != word) return false;
    *i += word.size();
    return true;
  }

  std::string_view s_;
  size_t max_depth_;
  JSONScan* out_;
  // Offset where the open outermost member's value begins; meaningful only while Run holds a
  // member index.
  size_t member_start_ = 0;
  bool needs_repair_ = false;
};

// The repaired form of a text that passed the scanner: unpaired surrogate
// escapes become \ufffd (same length) and the contents of each string are made
// valid UTF-8.
std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::string content;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    content.clear();
    size_t k = i + 1;
    // No end check is needed: the scan has shown that each string is closed and each escape
    // complete.
    while (s[k] != '"') {
      if (s[k] == '\\' && s[k + 1] == 'u') {
        int32_t u = EscapeUnit(s, k);
        if (IsHigh(u) && IsLow(EscapeUnit(s, k + 6))) {
          content.append(s.substr(k, 12));
          k += 12;
        } else if (IsHigh(u) || IsLow(u)) {
          content += "\\ufffd";
          k += 6;
        } else {
          content.append(s.substr(k, 6));
          k += 6;
        }
      } else if (s[k] == '\\') {
        // The escape is copied as a unit, so that the quote in \" is not taken for the end of the
        // string.
        content.append(s.substr(k, 2));
        k += 2;
      } else {
        content += s[k++];
      }
    }
    out += '"';
    // Only string contents can hold bad bytes, since the scanner admits nothing but ASCII outside
    // strings.
    out += ToValidUTF8(content);
    out += '"';
    i = k + 1;
  }
  return out;
}

}  // namespace

Error ScanJSON(std::string_view text, size_t max_depth, JSONScan* out) {
  Scanner scanner(text, max_depth, out);
  if (Error err = scanner.Run()) return err;
  if (scanner.needs_repair()) {
    out->repaired = Repair(text);
    // The values are views into the unrepaired text, so they are emptied rather than left for a
    // caller to use by mistake.
    for (JSONMember& m : out->members) m.value = std::string_view();
  }
  return Error();
}

std::string UnescapeJSONString(std::string_view lit) {
  std::string out;
  // Too short to hold two quotes: gives an empty string. Otherwise the first and last bytes are
  // dropped without looking at them.
  if (lit.size() < 2) return out;
  lit = lit.substr(1, lit.size() - 2);
  if (lit.find('\\') == std::string_view::npos) return std::string(lit);
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size();) {
    if (lit[i] != '\\' || i + 1 >= lit.size()) {
      out += lit[i++];
      continue;
    }
    const char e = lit[i + 1];
    if (e == 'u') {
      int32_t u = EscapeUnit(lit, i);
      if (u < 0) {
        out += lit[i++];
        continue;
      }
      if (IsHigh(u)) {
        int32_t lo = EscapeUnit(lit, i + 6);
        if (IsLow(lo)) {
          AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                              (static_cast<uint32_t>(lo) - 0xDC00));
          i += 12;
          continue;
        }
      }
      if (IsHigh(u) || IsLow(u)) {
        out.append(kReplacementChar);
      } else {
        AppendUTF8(out, static_cast<uint32_t>(u));
      }
      // An unpaired high unit uses up only its own escape, so whatever follows is decoded
      // normally.
      i += 6;
      continue;
    }
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += e;  // " \ /
    }
    i += 2;
  }
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text, size_t max_depth) {
  JSONScan scan;
  if (Error err = ScanJSON(text, max_depth, &scan)) return err;
  // An empty repaired text can only mean that no repair was needed, because a repaired one holds
  // at least a pair of quotes.
  std::string_view checked = scan.repaired.empty() ? text : std::string_view(scan.repaired);
  // The scanner checks the form of a number but not its size, so one too large for a double, such
  // as 1e999, can still make the parser throw.
  try {
    return nlohmann::json::parse(checked.begin(), checked.end());
  } catch (const std::exception& e) {
    // Not expected after the scan; kept short and valid all the same.
    return Error::New("json: " + BoundedUTF8(e.what(), 200));
  }
}

// The outermost container has depth 1 and a scalar depth 0. A limit of 0 therefore admits scalars
// only, unlike in ScanJSON, where 0 means no limit. The list holds pointers into v, so v must not
// change during the walk.
bool JSONDepthWithin(const nlohmann::json& v, size_t max_depth) {
  // Containers still to visit, with their depth.
  std::vector<std::pair<const nlohmann::json*, size_t>> todo;
  if (v.is_structured()) todo.emplace_back(&v, 1);
  while (!todo.empty()) {
    // The pair is copied out, which keeps node and depth valid after the pop.
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (depth > max_depth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

std::string JSONSample(std::string_view raw, size_t max_bytes) {
  // The limit counts raw bytes; the result can be longer, as one bad byte becomes a three-byte
  // replacement character.
  if (raw.size() <= max_bytes) return ToValidUTF8(raw);
  std::string out = ToValidUTF8(raw.substr(0, max_bytes));
  // The cut may have split a character into a replacement; that is fine for a
  // sample, which only has to be readable.
  return out + "...";
}

}  // namespace base
