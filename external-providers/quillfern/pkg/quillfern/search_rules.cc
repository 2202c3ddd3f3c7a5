#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/regex_matches.h"
#include "base/uri.h"
#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"

namespace quillfern {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  base::Result<std::string> r = base::PercentDecode(text);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

parsedQuery parseQuery(std::string_view pattern) {
  parsedQuery q;
  std::string_view p = TrimSpace(pattern);
  if (p.empty()) return q;
  size_t hash = p.find('#');
  if (hash == std::string_view::npos) {
    q.Query = std::string(p);
    return q;
  }
  std::string_view symbol = p.substr(hash + 1);
  if (!TrimSpace(symbol).empty()) q.Query = std::string(symbol);
  std::string_view head = p.substr(0, hash);
  size_t slash = head.find('/');
  if (slash == std::string_view::npos) return q;
  if (slash > 0) q.Package = std::string(head.substr(0, slash));
  if (slash + 1 < head.size()) q.Scope = std::string(head.substr(slash + 1));
  return q;
}

bool hasRegexMeta(std::string_view value) {
  return value.find_first_of("$()*+.?[\\]^{|}") != std::string_view::npos;
}

bool isIdentifierChar(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '$';
}

bool isTokenBoundary(std::string_view content, size_t start, size_t end) {
  auto identifierAt = [&](size_t i) {
    return isIdentifierChar(static_cast<unsigned char>(content[i]));
  };
  if (start > 0 && start <= content.size()) {
    if (identifierAt(start - 1)) return false;
    // "#" right after a name separates (a documentation link Class#member);
    // anywhere else it starts a private name (this.#count), which the word
    // then only continues.
    if (content[start - 1] == '#' && !(start > 1 && identifierAt(start - 2))) return false;
  }
  if (end >= content.size()) return true;
  return !identifierAt(end);
}

std::vector<MatchRange> findWholeWordMatches(std::string_view content, std::string_view query) {
  std::vector<MatchRange> out;
  if (query.empty()) return out;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t start = content.find(query, pos);
    if (start == std::string_view::npos) break;
    size_t end = start + query.size();
    if (isTokenBoundary(content, start, end)) {
      out.push_back({static_cast<int>(start), static_cast<int>(end)});
    }
    pos = end;
  }
  return out;
}

// One usable query of the rule set.
struct nodejsLineMatcher::query {
  std::string text;               // the symbol part
  std::shared_ptr<const RE2> re;  // set when the query is an expression
};

// Every occurrence of a set of names in a text, in one pass that skips ahead
// (the Wu-Manber scheme): the text is looked at through a window as wide as
// the shortest name, and the last three bytes of the window tell how far the
// window can move before a name could start in it. In source text that names
// none of the names most windows move by nearly their width, so most bytes
// are never looked at; a window that may hold a name's start is checked
// against the names whose first bytes end the same way.
class nodejsLineMatcher::literalScanner {
 public:
  static constexpr size_t kGram = 3;
  static constexpr size_t kMaxWindow = 64;  // shifts fit a byte

  // Null when a name is too short to be skipped over.
  static std::unique_ptr<literalScanner> Make(const std::vector<std::string>& names) {
    if (names.empty()) return nullptr;
    size_t window = kMaxWindow;
    for (const std::string& n : names) window = std::min(window, n.size());
    if (window < kGram + 1) return nullptr;
    auto s = std::unique_ptr<literalScanner>(new literalScanner);
    s->names_ = names;
    s->window_ = window;
    s->shift_.assign(size_t{1} << 16, static_cast<uint8_t>(window - kGram + 1));
    for (const std::string& n : names) {
      for (size_t last = kGram - 1; last < window; ++last) {
        uint8_t& sh = s->shift_[Hash(n.data() + last + 1 - kGram)];
        sh = std::min(sh, static_cast<uint8_t>(window - 1 - last));
      }
      s->ends_.push_back(Hash(n.data() + window - kGram));
    }
    return s;
  }

  // Calls hit(start, name index) for every occurrence, by ascending start and,
  // at one start, in name order; stops early when hit returns false.
  template <class F>
  void Scan(std::string_view text, F&& hit) const {
    const char* const data = text.data();
    const size_t n = text.size();
    size_t last = window_ - 1;  // the window's last byte
    while (last < n) {
      const uint16_t h = Hash(data + last + 1 - kGram);
      const uint8_t sh = shift_[h];
      if (sh > 0) {
        last += sh;
        continue;
      }
      const size_t start = last + 1 - window_;
      for (size_t i = 0; i < names_.size(); ++i) {
        const std::string& name = names_[i];
        if (ends_[i] != h || n - start < name.size()) continue;
        if (std::memcmp(data + start, name.data(), name.size()) == 0 && !hit(start, i)) return;
      }
      ++last;
    }
  }

 private:
  static uint16_t Hash(const char* p) {
    const uint32_t x = static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16;
    return static_cast<uint16_t>((x * 0x9E3779B1u) >> 16);
  }

  std::vector<std::string> names_;
  size_t window_ = 0;
  std::vector<uint8_t> shift_;  // by hash of three bytes ending a window
  std::vector<uint16_t> ends_;  // per name: hash of the three bytes ending its window
};

nodejsLineMatcher::nodejsLineMatcher(const base::Logger& log,
                                     const std::vector<provider::ConditionsByCap>& conds) {
  std::string alternation;
  size_t literalCount = 0;
  for (const provider::ConditionsByCap& c : conds) {
    if (c.Cap != "referenced") continue;
    for (const std::string& doc : c.Conditions) {
      base::Result<referencedCondition> rc = ReadReferencedCondition(doc);
      if (!rc.ok()) {
        log.Error(rc.err, "error unmarshaling referenced condition");
        continue;
      }
      std::optional<std::string> q = parseQuery(rc.value.Referenced.Pattern).Query;
      if (!q) continue;
      if (hasRegexMeta(*q)) {
        base::Result<std::shared_ptr<const RE2>> re = base::CompileRegex(*q);
        if (!re.ok()) {
          log.Error(re.err, "error compiling query regex");
          continue;
        }
        queries_.push_back({*q, re.value});
        anyExpression_ = true;
        continue;
      }
      if (literalCount++ > 0) alternation += '|';
      alternation += RE2::QuoteMeta(*q);
      queries_.push_back({*q, nullptr});
    }
  }
  // A whole text is searched for all the names in one pass when there are
  // only names, and none of them could reach over a line's end.
  bool wholeText = !anyExpression_ && literalCount > 0;
  std::vector<std::string> names;
  for (const query& q : queries_) {
    if (q.text.find_first_of("\r\n") != std::string::npos) wholeText = false;
    names.push_back(q.text);
  }
  if (wholeText && literalCount > 1) {
    scanner_ = literalScanner::Make(names);
    wholeText = scanner_ != nullptr;
  }
  wholeText_ = wholeText;
  // Most lines hold none of the names, and one pass over a line for all of
  // them tells so. One name is found as fast by its own search.
  if (literalCount > 1) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes match bytes, as find() does
    auto re = std::make_unique<RE2>(alternation, opts);
    if (re->ok()) literals_ = std::move(re);
  }
}

nodejsLineMatcher::~nodejsLineMatcher() = default;

bool nodejsLineMatcher::MayMatch(std::string_view text) const {
  if (anyExpression_) return true;
  if (scanner_) {
    bool any = false;
    scanner_->Scan(text, [&](size_t, size_t) { return !(any = true); });
    return any;
  }
  if (literals_) return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *literals_);
  for (const query& q : queries_) {
    if (text.find(q.text) != std::string_view::npos) return true;
  }
  return false;
}

void nodejsLineMatcher::Find(std::string_view line,
                             std::vector<base_service_client::TextMatch>* out) const {
  const bool literalsPossible =
      !literals_ || RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *literals_);
  for (const query& q : queries_) {
    if (!q.re && !literalsPossible) continue;
    std::vector<MatchRange> m =
        q.re ? base::FindAllMatches(*q.re, line) : findWholeWordMatches(line, q.text);
    for (const MatchRange& r : m) {
      out->push_back({static_cast<size_t>(r[0]), static_cast<size_t>(r[1])});
    }
  }
}

void nodejsLineMatcher::FindLines(std::string_view text, size_t maxLineBytes,
                                  std::vector<LineMatch>* out,
                                  std::vector<LongLine>* longLines) const {
  if (!wholeText_) {
    if (MayMatch(text)) FindEachLine(text, maxLineBytes, out, longLines);
    return;
  }
  // The whole-identifier matches of each name, as its own left-to-right
  // search finds them: an occurrence that overlaps the one before of the
  // same name is not looked at, whether that one was a whole word or not.
  // No name holds a line terminator and the bytes around a line are never
  // identifier bytes or "#", so this is the same, line by line, as searching
  // each line alone.
  struct hit {
    size_t start;
    size_t end;
    size_t query;
  };
  std::vector<hit> hits;
  bool anyOccurrence = false;
  if (scanner_) {
    std::vector<size_t> searchedTo(queries_.size(), 0);
    scanner_->Scan(text, [&](size_t start, size_t q) {
      anyOccurrence = true;
      if (start < searchedTo[q]) return true;
      const size_t end = start + queries_[q].text.size();
      searchedTo[q] = end;
      if (isTokenBoundary(text, start, end)) hits.push_back({start, end, q});
      return true;
    });
  } else {
    const std::string& name = queries_.front().text;
    anyOccurrence = text.find(name) != std::string_view::npos;
    if (anyOccurrence) {
      for (const MatchRange& r : findWholeWordMatches(text, name)) {
        hits.push_back({static_cast<size_t>(r[0]), static_cast<size_t>(r[1]), 0});
      }
    }
  }
  if (!anyOccurrence) return;

  // Lines are split only now, and only as far as they hold something to
  // report: each match goes to its line, long lines are left out.
  const size_t first = out->size();
  std::vector<size_t> order;  // per appended match: its query
  size_t lineStart = 0;
  uint32_t lineNo = 0;
  base::LineSpan span = base::FindLineEnd(text, 0);
  auto nextLine = [&] {
    if (longLines && span.next - lineStart >= maxLineBytes) {
      longLines->push_back({lineNo, span.next - lineStart});
    }
    lineStart = span.next;
    span = base::FindLineEnd(text, lineStart);
    ++lineNo;
  };
  for (const hit& h : hits) {
    while (h.start >= span.next && lineStart < text.size()) nextLine();
    if (span.next - lineStart >= maxLineBytes) continue;
    out->push_back(
        {lineNo, lineStart, span.end - lineStart, {h.start - lineStart, h.end - lineStart}});
    order.push_back(h.query);
  }
  while (lineStart < text.size()) nextLine();
  // Within a line, in condition order, as Find gives them.
  std::vector<size_t> idx(order.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const LineMatch& x = (*out)[first + a];
    const LineMatch& y = (*out)[first + b];
    return x.line != y.line ? x.line < y.line : order[a] < order[b];
  });
  std::vector<LineMatch> sorted;
  sorted.reserve(idx.size());
  for (size_t i : idx) sorted.push_back((*out)[first + i]);
  std::copy(sorted.begin(), sorted.end(), out->begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace quillfern
