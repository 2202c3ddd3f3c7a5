#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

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

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The width of the UTF-8 sequence that starts with b (1 for stray bytes).
size_t RuneWidth(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  base::Result<std::string> r = base::PercentDecode(text);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

std::string fileURIToPath(std::string_view raw_path) {
  std::string_view rest = raw_path;
  bool had_scheme = false;
  if (StartsWith(rest, "file://")) {
    rest.remove_prefix(7);
    had_scheme = true;
  }
  if (StartsWith(rest, "file:")) {
    rest.remove_prefix(5);
    had_scheme = true;
  }
  std::string path(rest);
  if (had_scheme) {
    if (std::optional<std::string> decoded = percentDecoded(path)) path = *decoded;
  }
#ifdef _WIN32
  // "/C:/work" is the URI path of a drive path; the drive path has no leading slash.
  if (path.size() > 2 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
      path[2] == ':') {
    path.erase(0, 1);
  }
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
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
         b == '$' || b == '#';
}

bool isTokenBoundary(std::string_view content, size_t start, size_t end) {
  if (start > 0 && start <= content.size() &&
      isIdentifierChar(static_cast<unsigned char>(content[start - 1]))) {
    return false;
  }
  if (end >= content.size()) return true;
  return !isIdentifierChar(static_cast<unsigned char>(content[end]));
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

namespace {

std::vector<MatchRange> allMatches(const RE2& re, std::string_view content) {
  std::vector<MatchRange> out;
  re2::StringPiece text(content.data(), content.size());
  size_t pos = 0;
  long prev_end = -1;
  while (pos <= content.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, content.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - content.data());
    size_t e = s + m.size();
    bool accept = !(m.empty() && static_cast<long>(s) == prev_end);
    if (accept) out.push_back({static_cast<int>(s), static_cast<int>(e)});
    if (e > s) {
      pos = e;
    } else {
      // An empty match: move on by one character so the search terminates.
      if (s >= content.size()) break;
      pos = s + RuneWidth(static_cast<unsigned char>(content[s]));
    }
    prev_end = static_cast<long>(e);
  }
  return out;
}

base::Result<std::shared_ptr<const RE2>> compileQuery(const std::string& re_text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re_text, opts);
  if (!re->ok()) return base::Error::New("error parsing regexp: " + re->error());
  return re;
}

// What the text search needs from one condition document, worked out once per
// document text: the text search runs for every line of every file with the
// same few documents.
struct lineQuery {
  base::Error readErr;               // the document is not a referenced condition
  std::optional<std::string> query;  // the symbol part; absent: nothing to search
  std::shared_ptr<const RE2> re;     // set when the query is an expression
  base::Error compileErr;            // the expression does not compile
};

std::shared_ptr<const lineQuery> queryForDocument(const std::string& doc) {
  static std::shared_mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const lineQuery>> cache;
  {
    std::shared_lock<std::shared_mutex> l(mu);
    auto it = cache.find(doc);
    if (it != cache.end()) return it->second;
  }
  auto q = std::make_shared<lineQuery>();
  base::Result<referencedCondition> rc = ReadReferencedCondition(doc);
  if (!rc.ok()) {
    q->readErr = rc.err;
  } else {
    q->query = parseQuery(rc.value.Referenced.Pattern).Query;
    if (q->query && hasRegexMeta(*q->query)) {
      base::Result<std::shared_ptr<const RE2>> re = compileQuery(*q->query);
      if (re.ok()) {
        q->re = re.value;
      } else {
        q->compileErr = re.err;
      }
    }
  }
  std::unique_lock<std::shared_mutex> l(mu);
  if (cache.size() >= 4096) cache.clear();  // bounded; rule sets are far smaller
  cache.emplace(doc, q);
  return q;
}

}  // namespace

base::Result<std::vector<MatchRange>> findRegexMatches(std::string_view content,
                                                       const std::string& re_text) {
  base::Result<std::shared_ptr<const RE2>> re = compileQuery(re_text);
  if (!re.ok()) return re.err;
  return allMatches(*re.value, content);
}

std::vector<MatchRange> matchContentByConditions(
    const base::Logger& log, std::string_view line,
    const std::vector<provider::ConditionsByCap>& conds) {
  std::vector<MatchRange> out;
  for (const provider::ConditionsByCap& c : conds) {
    if (c.Cap != "referenced") continue;
    for (const std::string& doc : c.Conditions) {
      std::shared_ptr<const lineQuery> q = queryForDocument(doc);
      if (q->readErr) {
        log.Error(q->readErr, "error unmarshaling referenced condition");
        continue;
      }
      if (!q->query) continue;
      if (q->compileErr) {
        log.Error(q->compileErr, "error compiling query regex");
        continue;
      }
      std::vector<MatchRange> m =
          q->re ? allMatches(*q->re, line) : findWholeWordMatches(line, *q->query);
      out.insert(out.end(), m.begin(), m.end());
    }
  }
  return out;
}

}  // namespace quillfern
