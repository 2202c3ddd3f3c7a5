#include "external-providers/quillfern/pkg/quillfern/js_lexer.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

namespace quillfern {
namespace {

// Keywords after which a "/" starts a regular expression, not a division.
bool KeywordBeforeExpression(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in", "of",   "new",   "delete",
      "void",   "throw",  "case",       "do", "else", "yield", "await"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// Documentation-comment tags whose words name something the language server
// resolves: a parameter, a property, a type being declared, a type parameter,
// a class extended or implemented, a name referred to, an import.
bool NamingTag(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kTags = {
      "param",    "arg", "argument", "property",   "prop",   "typedef", "callback",
      "template", "see", "extends",  "implements", "import", "this",    "augments"};
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t), n_(t.size()) {}

  std::vector<ByteRange> Run() {
    size_t i = 0;
    if (t_.substr(0, 2) == "#!") i = LineEnd(0), Add(0, i);
    while (i < n_) i = Step(i);
    return std::move(out_);
  }

 private:
  // Where a line comment ends: at JavaScript's next line terminator, "\n",
  // "\r" (a file with old Mac line ends), U+2028 or U+2029.
  size_t LineEnd(size_t from) const {
    for (size_t e = t_.find_first_of("\n\r\xE2", from); e != std::string_view::npos;
         e = t_.find_first_of("\n\r\xE2", e + 1)) {
      if (t_[e] != '\xE2') return e;
      if (e + 2 < n_ && t_[e + 1] == '\x80' && (t_[e + 2] == '\xA8' || t_[e + 2] == '\xA9'))
        return e;
    }
    return n_;
  }

  void Add(size_t b, size_t e) {
    if (b >= e) return;
    if (!out_.empty() && out_.back().second >= b) {
      out_.back().second = std::max(out_.back().second, e);
    } else {
      out_.emplace_back(b, e);
    }
  }

  // Scans template text starting at from (just after "`" or at the "}" that
  // closes a "${"), up to and including the closing "`" or the next "${".
  size_t TemplateText(size_t start, size_t from) {
    size_t j = from;
    while (j < n_) {
      char c = t_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == '`') {
        Add(start, j + 1);
        regex_allowed_ = false;
        return j + 1;
      } else if (c == '$' && j + 1 < n_ && t_[j + 1] == '{') {
        Add(start, j + 2);
        templates_.push_back(0);
        regex_allowed_ = true;
        return j + 2;
      } else {
        ++j;
      }
    }
    Add(start, n_);
    return n_;
  }

  // A quoted string from i; unclosed on its line it is not a string, and the
  // quote is passed over as code.
  size_t Quoted(size_t i) {
    const char q = t_[i];
    size_t j = i + 1;
    while (j < n_) {
      char c = t_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == q) {
        Add(i, j + 1);
        regex_allowed_ = false;
        return j + 1;
      } else if (c == '\n' || c == '\r') {
        break;
      } else {
        ++j;
      }
    }
    regex_allowed_ = false;
    return i + 1;
  }

  // A regular-expression literal from i (code, but its quotes and slashes are
  // not read as strings or comments). Unclosed on its line it was a division.
  size_t Regex(size_t i) {
    size_t j = i + 1;
    bool in_class = false;
    while (j < n_) {
      char c = t_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '\n' || c == '\r') break;
      if (in_class) {
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
      } else if (c == '/') {
        ++j;
        while (j < n_ && isIdentifierChar(static_cast<unsigned char>(t_[j]))) ++j;  // flags
        regex_allowed_ = false;
        return j;
      }
      ++j;
    }
    regex_allowed_ = true;
    return i + 1;
  }

  // A documentation comment [i, e) whose text ends at end (before its "*/").
  // Its prose names nothing the language server resolves, so it is not code;
  // what the server does resolve stays code: the type expression in braces
  // right after a tag, a "{@link Name}" group anywhere, the name that a
  // naming tag (NamingTag) declares or refers to, and the whole line of
  // "@template" and "@import". Braces elsewhere in prose are text (a code
  // example, a set), and so is the description after a tag's name. An
  // unclosed brace group keeps the rest of the comment as code.
  void DocComment(size_t i, size_t e, size_t end) {
    size_t prose = i;  // where the current stretch of prose began
    size_t j = i + 3;
    // The end of the brace group that opens at b (end when unclosed).
    auto groupEnd = [&](size_t b) {
      int depth = 0;
      for (size_t k = b; k < end; ++k) {
        if (t_[k] == '{') {
          ++depth;
        } else if (t_[k] == '}' && --depth == 0) {
          return k + 1;
        }
      }
      return end;
    };
    auto skipBlanks = [&](size_t k) {
      while (k < end && (t_[k] == ' ' || t_[k] == '\t')) ++k;
      return k;
    };
    while (j < end) {
      const char c = t_[j];
      if (c == '{' && LinkGroup(j + 1, end)) {
        Add(prose, j);
        j = prose = groupEnd(j);
        continue;
      }
      // A tag begins a word: "@" inside a word (an e-mail address) is prose.
      if (c == '@' && !isIdentifierChar(static_cast<unsigned char>(t_[j - 1]))) {
        size_t k = j + 1;
        while (k < end && AsciiLetter(t_[k])) ++k;
        const std::string_view tag = t_.substr(j + 1, k - j - 1);
        if (tag == "template" || tag == "import") {
          Add(prose, k);
          j = prose = std::min(LineEnd(k), end);
          continue;
        }
        size_t from = skipBlanks(k);  // where code may begin
        size_t to = from;             // and where it ends
        if (from < end && t_[from] == '{') to = groupEnd(from);
        // A declaring tag names after its type ("@param {T} name"); a
        // referring one ("@see", "@extends") has the type or the name.
        const bool referring = tag == "see" || tag == "extends" || tag == "augments" ||
                               tag == "implements" || tag == "this";
        if (NamingTag(tag) && !(referring && to > from)) {
          size_t name = skipBlanks(to);
          size_t nameEnd = name;
          while (nameEnd < end && !std::isspace(static_cast<unsigned char>(t_[nameEnd]))) {
            ++nameEnd;
          }
          if (nameEnd > name) to = nameEnd;
        }
        if (to > from) {
          Add(prose, from);
          j = prose = to;
          continue;
        }
        j = k;
        continue;
      }
      ++j;
    }
    Add(prose, e);
  }

  // Whether the brace group whose text begins at b is a "{@link ...}",
  // "{@linkcode ...}" or "{@linkplain ...}": the one place in documentation
  // prose where the language server resolves a name.
  bool LinkGroup(size_t b, size_t end) const {
    while (b < end && (t_[b] == ' ' || t_[b] == '\t')) ++b;
    if (t_.substr(b, std::min(end, b + 5) - b) != "@link") return false;
    size_t k = b + 5;
    while (k < end && AsciiLetter(t_[k])) ++k;
    const std::string_view rest = t_.substr(b + 5, k - b - 5);
    return rest.empty() || rest == "code" || rest == "plain";
  }

  // Whether the name [i, j) is the keyword "from" of an import or export
  // declaration: a module name in quotes follows it, which no expression
  // allows after a name ("from`x`" is a tagged template, and stays code).
  bool ModuleFrom(size_t i, size_t j) const {
    if (t_.substr(i, j - i) != "from") return false;
    while (j < n_ && (t_[j] == ' ' || t_[j] == '\t' || t_[j] == '\n' || t_[j] == '\r')) ++j;
    return j < n_ && (t_[j] == '\'' || t_[j] == '"');
  }

  // Whether the name [i, j) is a keyword that begins a declaration, not a
  // name: the "get" or "set" of an accessor, the "const", "let", "var",
  // "type", "enum" or "namespace" of a declaration, the "as" of an alias.
  // TypeScript 7's language server resolves such a keyword to the
  // declaration it begins, so a symbol called get would otherwise be used at
  // every getter. It is a keyword when the name it declares follows on its
  // line (a property name in brackets or quotes too, after get and set, and
  // the braces or star of "import type" and "export type"); a following
  // operator word means the word before it is a name, as in
  // "import get from", "for (const set of sets)" or "export { set as put }".
  // After "." it is a property.
  bool DeclaringKeyword(size_t i, size_t j) const {
    static constexpr std::array<std::string_view, 9> kWords = {
        "get", "set", "const", "let", "var", "type", "enum", "namespace", "as"};
    static constexpr std::array<std::string_view, 9> kOperators = {
        "in", "of", "as", "instanceof", "satisfies", "from", "extends", "implements", "is"};
    const std::string_view w = t_.substr(i, j - i);
    if (std::find(kWords.begin(), kWords.end(), w) == kWords.end()) return false;
    size_t b = i;
    while (b > 0 && (t_[b - 1] == ' ' || t_[b - 1] == '\t')) --b;
    if (b > 0 && t_[b - 1] == '.') return false;
    size_t k = j;
    while (k < n_ && (t_[k] == ' ' || t_[k] == '\t')) ++k;
    if (k >= n_) return false;
    const unsigned char c = static_cast<unsigned char>(t_[k]);
    if (c == '#' || c >= 0x80) return true;
    if (isIdentifierChar(c) && !(c >= '0' && c <= '9')) {
      size_t e = k;
      while (e < n_ && isIdentifierChar(static_cast<unsigned char>(t_[e]))) ++e;
      const std::string_view next = t_.substr(k, e - k);
      return std::find(kOperators.begin(), kOperators.end(), next) == kOperators.end();
    }
    const bool accessor = w == "get" || w == "set";
    // "get [Symbol.iterator]()" is an accessor, "get[0]" an element.
    if (accessor && k > j && (c == '[' || c == '\'' || c == '"')) return true;
    return w == "type" && (c == '{' || c == '*');
  }

  size_t Step(size_t i) {
    const unsigned char c = static_cast<unsigned char>(t_[i]);
    const char next = i + 1 < n_ ? t_[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return i + 1;
    if (c == '/' && next == '/') {
      size_t e = LineEnd(i);
      Add(i, e);
      return e;
    }
    if (c == '/' && next == '*') {
      size_t close = t_.find("*/", i + 2);
      size_t e = close == std::string_view::npos ? n_ : close + 2;
      // "/**/" is an empty ordinary comment, not documentation.
      bool doc = i + 2 < n_ && t_[i + 2] == '*' && !(i + 3 < n_ && t_[i + 3] == '/');
      if (doc) {
        DocComment(i, e, close == std::string_view::npos ? n_ : close);
      } else {
        Add(i, e);
      }
      return e;
    }
    if (c == '\'' || c == '"') return Quoted(i);
    if (c == '`') return TemplateText(i, i + 1);
    if (c == '/') {
      if (regex_allowed_) return Regex(i);
      regex_allowed_ = true;
      return i + 1;
    }
    if (c == '{') {
      if (!templates_.empty()) ++templates_.back();
      regex_allowed_ = true;
      return i + 1;
    }
    if (c == '}') {
      if (!templates_.empty()) {
        if (templates_.back() == 0) {
          templates_.pop_back();
          return TemplateText(i, i + 1);
        }
        --templates_.back();
      }
      regex_allowed_ = true;
      return i + 1;
    }
    if (c >= '0' && c <= '9') {
      size_t j = i + 1;
      while (j < n_ && (isIdentifierChar(static_cast<unsigned char>(t_[j])) || t_[j] == '.')) ++j;
      regex_allowed_ = false;
      return j;
    }
    if (c >= 0x80) {
      // In code, a non-ASCII character is almost always a letter of a name,
      // so a "/" after it divides.
      regex_allowed_ = false;
      return i + 1;
    }
    if (isIdentifierChar(c)) {
      size_t j = i + 1;
      while (j < n_ && isIdentifierChar(static_cast<unsigned char>(t_[j]))) ++j;
      regex_allowed_ = KeywordBeforeExpression(t_.substr(i, j - i));
      if (ModuleFrom(i, j) || DeclaringKeyword(i, j)) Add(i, j);
      return j;
    }
    regex_allowed_ = !(c == ')' || c == ']');
    return i + 1;
  }

  const std::string_view t_;
  const size_t n_;
  std::vector<ByteRange> out_;
  // One entry per open "${": the depth of ordinary braces inside it.
  std::vector<int> templates_;
  bool regex_allowed_ = true;
};

}  // namespace

std::vector<ByteRange> NonCodeRanges(std::string_view text) { return Lexer(text).Run(); }

std::vector<ByteRange> CodeRanges(std::string_view text) {
  std::vector<ByteRange> code;
  size_t at = 0;
  for (const ByteRange& r : NonCodeRanges(text)) {
    if (r.first > at) code.emplace_back(at, r.first);
    at = r.second;
  }
  if (at < text.size()) code.emplace_back(at, text.size());
  return code;
}

bool InRanges(const std::vector<ByteRange>& ranges, size_t offset) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](size_t o, const ByteRange& r) { return o < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return offset < it->second;
}

}  // namespace quillfern
