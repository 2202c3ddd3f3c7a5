#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

#include <re2/re2.h>

#include <cctype>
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

}  // namespace quillfern
