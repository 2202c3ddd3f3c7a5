#include "base/regex_matches.h"

#include "base/text.h"

namespace base {
Result<std::shared_ptr<const RE2>> CompileRegex(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return Error::New("error parsing regexp: " + re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

std::vector<std::vector<int>> FindAllMatches(const RE2& re, std::string_view text) {
  std::vector<std::vector<int>> out;
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    if (end > start) {
      out.push_back({static_cast<int>(start), static_cast<int>(end)});
      pos = end;
      continue;
    }
    if (start >= text.size()) break;
    // Step past the empty match by one whole character, or one byte where the
    // bytes there do not form one.
    const size_t n = UTF8SequenceLength(text, start);
    pos = start + (n > 0 ? n : 1);
  }
  return out;
}

bool MatchesNonEmpty(const RE2& re, std::string_view text) {
  // Symbol names are short and a failed first search allocates nothing.
  return !FindAllMatches(re, text).empty();
}

}  // namespace base
