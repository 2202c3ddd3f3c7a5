// Lines of a text as the language server counts them.
//
// LSP 3.17 ends a line at "\n", "\r\n" or a lone "\r"; every position we send
// or receive names a line in that count, so every place that numbers the
// lines of a document (the text search, the position conversion, the
// reports) splits it here. JavaScript also ends lines at U+2028 and U+2029;
// LSP does not, so they stay inside their line.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Where the line that starts at text[from] ends (without its terminator) and
// where the next line starts. The last line ends at text.size(), and so does
// its next.
struct LineSpan {
  size_t end;
  size_t next;
};

inline LineSpan FindLineEnd(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("\r\n", from < text.size() ? from : text.size());
  if (end == std::string_view::npos) return {text.size(), text.size()};
  const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
  return {end, end + (crlf ? 2 : 1)};
}

}  // namespace base
