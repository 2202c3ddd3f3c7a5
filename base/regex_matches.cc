#include "base/regex_matches.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"

namespace base {
namespace {

constexpr size_t kMaxCachedExpressions = 4096;

class RegexCache {
 public:
  Result<std::shared_ptr<const RE2>> Compile(const std::string& expr) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = cache_.find(expr);
      if (it != cache_.end()) return it->second;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(expr, opts);
    Result<std::shared_ptr<const RE2>> r;
    if (re->ok()) {
      r = std::shared_ptr<const RE2>(std::move(re));
    } else {
      r = Error::New("error parsing regexp: " + re->error());
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (cache_.size() >= kMaxCachedExpressions) cache_.clear();
    cache_.emplace(expr, r);
    return r;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, Result<std::shared_ptr<const RE2>>> cache_;
};

}  // namespace

Result<std::shared_ptr<const RE2>> CompileRegex(const std::string& expr) {
  static RegexCache* cache = new RegexCache();  // never destroyed: used until exit
  return cache->Compile(expr);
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
