#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <mutex>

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

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

namespace {

// What the text search needs from one condition document.
struct lineQuery {
  base::Error readErr;               // the document is not a referenced condition
  std::optional<std::string> query;  // the symbol part; absent: nothing to search
  std::shared_ptr<const RE2> re;     // set when the query is an expression
  base::Error compileErr;            // the expression does not compile
  bool usable() const { return !readErr && query && !compileErr; }
};

lineQuery readLineQuery(const std::string& doc) {
  lineQuery q;
  base::Result<referencedCondition> rc = ReadReferencedCondition(doc);
  if (!rc.ok()) {
    q.readErr = rc.err;
    return q;
  }
  q.query = parseQuery(rc.value.Referenced.Pattern).Query;
  if (q.query && hasRegexMeta(*q.query)) {
    base::Result<std::shared_ptr<const RE2>> re = base::CompileRegex(*q.query);
    if (re.ok()) {
      q.re = re.value;
    } else {
      q.compileErr = re.err;
    }
  }
  return q;
}

bool sameConditions(const std::vector<provider::ConditionsByCap>& a,
                    const std::vector<provider::ConditionsByCap>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Cap != b[i].Cap || a[i].Conditions != b[i].Conditions) return false;
  }
  return true;
}

// The text search of one set of conditions, worked out once: the text search
// runs for every line of every file with the same conditions, so reading the
// documents, compiling their expressions and reporting bad ones happen here,
// not per line. A prefilter over all literal names tells at once whether a
// line can hold any of them; most lines hold none.
struct scanPlan {
  std::vector<provider::ConditionsByCap> conds;  // what the plan is for (an exact copy)
  std::vector<lineQuery> queries;                // the "referenced" documents, in order
  std::unique_ptr<RE2> literals;                 // any literal name, byte for byte; may be null
  std::once_flag reported;
};

std::shared_ptr<scanPlan> buildPlan(const std::vector<provider::ConditionsByCap>& conds) {
  auto plan = std::make_shared<scanPlan>();
  plan->conds = conds;
  std::string alternation;
  size_t literalCount = 0;
  for (const provider::ConditionsByCap& c : conds) {
    if (c.Cap != "referenced") continue;
    for (const std::string& doc : c.Conditions) {
      plan->queries.push_back(readLineQuery(doc));
      const lineQuery& q = plan->queries.back();
      if (!q.usable() || q.re) continue;
      if (literalCount++ > 0) alternation += '|';
      alternation += RE2::QuoteMeta(*q.query);
    }
  }
  // One name is found as fast by its own search as by a prefilter for it.
  if (literalCount > 1) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes match bytes, as find() does
    auto re = std::make_unique<RE2>(alternation, opts);
    if (re->ok()) plan->literals = std::move(re);
  }
  return plan;
}

// The plan for conds: the calling thread's last one when the conditions are
// the same (a comparison of the documents, far cheaper than reading them),
// else the process-wide one for that exact set, else a new one.
std::shared_ptr<scanPlan> planFor(const std::vector<provider::ConditionsByCap>& conds) {
  thread_local std::shared_ptr<scanPlan> last;
  if (last && sameConditions(last->conds, conds)) return last;
  static std::mutex mu;
  static std::vector<std::shared_ptr<scanPlan>> plans;  // a few rule sets at a time
  {
    std::lock_guard<std::mutex> l(mu);
    for (const std::shared_ptr<scanPlan>& p : plans) {
      if (sameConditions(p->conds, conds)) return last = p;
    }
  }
  std::shared_ptr<scanPlan> built = buildPlan(conds);
  std::lock_guard<std::mutex> l(mu);
  for (const std::shared_ptr<scanPlan>& p : plans) {
    if (sameConditions(p->conds, conds)) return last = p;  // another thread was quicker
  }
  if (plans.size() >= 16) plans.erase(plans.begin());
  plans.push_back(built);
  return last = built;
}

}  // namespace

std::vector<MatchRange> matchContentByConditions(
    const base::Logger& log, std::string_view line,
    const std::vector<provider::ConditionsByCap>& conds) {
  std::vector<MatchRange> out;
  std::shared_ptr<scanPlan> plan = planFor(conds);
  // A bad document or expression is reported once for the rule set, not
  // once per line of every file.
  std::call_once(plan->reported, [&] {
    for (const lineQuery& q : plan->queries) {
      if (q.readErr) log.Error(q.readErr, "error unmarshaling referenced condition");
      if (q.compileErr) log.Error(q.compileErr, "error compiling query regex");
    }
  });
  const bool literalsPossible =
      !plan->literals ||
      RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *plan->literals);
  for (const lineQuery& q : plan->queries) {
    if (!q.usable() || (!q.re && !literalsPossible)) continue;
    std::vector<MatchRange> m =
        q.re ? base::FindAllMatches(*q.re, line) : findWholeWordMatches(line, *q.query);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace quillfern
