// Which bytes of a JavaScript/TypeScript file are code.
//
// The text search proposes every whole-word occurrence of a symbol name, and
// each proposal costs the language server a definition request. Occurrences
// inside comments and plain string literals never resolve to a definition, so
// the Node.js rules skip them. NonCodeRanges is a small single-pass lexer, run
// once per file, that finds those places:
//
//   - "//" line comments (and a leading "#!" line);
//   - block comments;
//   - the prose of documentation comments "/** ... */": what the language
//     server resolves there stays code (JavaScript files take their types
//     from it): the type expression in braces right after a tag, a
//     "{@link Name}" group (also "@linkcode", "@linkplain") anywhere, the name
//     a tag declares or refers to ("@param {T} name", "@typedef", "@see
//     Name", ...) and the whole line of "@template" and "@import". Other
//     braces (a code example in prose) and a tag's description are prose;
//   - the keyword "from" before the quoted module name of an import or export
//     (in "import { from } from 'rxjs'" the first "from" is code);
//   - a keyword that begins a declaration where a symbol of the same name
//     could be (TypeScript 7's server resolves the keyword to that
//     declaration): the "get" or "set" of an accessor, "const", "let",
//     "var", "type", "enum", "namespace" and the "as" of an alias, each
//     when the name it declares follows on the same line;
//   - string literals in single or double quotes;
//   - the text parts of template literals; their "${...}" parts are code, with
//     nested templates, strings and comments inside them handled the same way.
//
// Regular-expression literals are recognised so that quotes or slashes inside
// them are not misread, but their bytes count as code. The lexer errs towards
// code: a quoted string that reaches the end of its line unclosed (not a JS
// string at all, e.g. an apostrophe in JSX text) is treated as code from the
// quote on. A misread therefore never hides more than the rest of one line,
// except for an unclosed block comment or template literal, which runs to the
// end of the file as it would for the language server.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern {

// [begin, end) byte offsets into the scanned text.
using ByteRange = std::pair<size_t, size_t>;

// The non-code ranges of text, sorted, disjoint and non-adjacent.
std::vector<ByteRange> NonCodeRanges(std::string_view text);

// The complement: the code ranges of text, sorted and disjoint (empty for an
// empty text).
std::vector<ByteRange> CodeRanges(std::string_view text);

// Whether offset lies in one of ranges (as returned by NonCodeRanges).
bool InRanges(const std::vector<ByteRange>& ranges, size_t offset);

}  // namespace quillfern
