/*
 * Parses command-line words into flag values and prints the usage text, both driven by one table
 * of definitions. ParseFlags looks a name up in that table, converts the value when the entry is
 * an integer, applies the entry's range check if it has one, and lets the entry's setter store the
 * result. Parsing goes left to right and the first problem ends it with an error message. The
 * table is built once and only read afterwards, so calls share no changing state.
 */
#include "external-providers/quillfern/main/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

namespace quillfern::main {
namespace {

// One row of the table. The setter receives both the raw text and the parsed number and uses
// whichever suits its field; for a string flag the number is 0.
struct FlagDef {
  const char* name;
  bool is_int;
  const char* help;
  const char* default_text;  // as shown in the usage; empty for a zero default
  std::function<void(Flags&, const std::string&, int64_t)> set;
  // For an integer flag with a range: why the value is refused, or "".
  std::function<std::string(int64_t)> check = nullptr;
};

// Ten years: a limit past any process's life, and far from overflowing when
// counted in milliseconds.
constexpr int64_t kMaxUnclaimedClientTimeout = 10LL * 365 * 24 * 3600;

// Sorted by name: the usage lists them in this order.
const std::vector<FlagDef>& Defs() {
  // Default texts here are for display only. The values in force are the initialisers in Flags, so
  // a changed default such as 600 must be edited in both places.
  static const std::vector<FlagDef> defs = {
      {"address", false,
       "Address the port listens on (an IP address or host name; default every address)", "",
       [](Flags& f, const std::string& s, int64_t) { f.address = s; }},
      {"allow-program", false,
       "Program Init may start, or a directory of such programs; repeatable (default any "
       "program)",
       "", [](Flags& f, const std::string& s, int64_t) { f.allow_programs.push_back(s); }},
      {"certFile", false, "Path to the cert file", "",
       [](Flags& f, const std::string& s, int64_t) { f.cert_file = s; }},
      {"keyFile", false, "Path to the key file", "",
       [](Flags& f, const std::string& s, int64_t) { f.key_file = s; }},
      {"log-level", true, "Level to log", "5",
       [](Flags& f, const std::string&, int64_t v) { f.log_level = v; }},
      {"max-message-size", true,
       "Largest gRPC message received or sent, in bytes (default 8 MiB; under TLS 4 MiB "
       "received)",
       "", [](Flags& f, const std::string&, int64_t v) { f.max_message_size = v; }},
      {"name", false, "LSP server name advertised to the analyzer", "\"nodejs\"",
       [](Flags& f, const std::string& s, int64_t) { f.name = s; }},
      {"port", true, "Port must be set", "",
       [](Flags& f, const std::string&, int64_t v) { f.port = v; }},
      {"secretKey", false, "Secret Key value", "",
       [](Flags& f, const std::string& s, int64_t) { f.secret_key = s; }},
      {"secretKeyFile", false, "File holding the secret key (safer than -secretKey)", "",
       [](Flags& f, const std::string& s, int64_t) { f.secret_key_file = s; }},
      {"socket", false, "Socket to be used", "",
       [](Flags& f, const std::string& s, int64_t) { f.socket = s; }},
      {"unclaimed-client-timeout", true,
       "Seconds an analysis client started by Init may wait for the first call that names it "
       "before it is stopped; 0 keeps it until Stop",
       "600", [](Flags& f, const std::string&, int64_t v) { f.unclaimed_client_timeout = v; },
       [](int64_t v) {
         // Both ends are accepted: 0 and 315360000 pass, while -1 and 315360001 get the message.
         return v < 0 || v > kMaxUnclaimedClientTimeout
                    ? "value out of range (0 to " + std::to_string(kMaxUnclaimedClientTimeout) +
                          " seconds)"
                    : std::string();
       }},
  };
  return defs;
}

// The pointer stays valid after the return because it refers to the static table. Matching is
// exact and case-sensitive.
const FlagDef* Find(const std::string& name) {
  for (const FlagDef& d : Defs()) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// An integer as written in source code: optional sign, then decimal, or hex
// ("0x"), octal ("0o" or a leading 0) or binary ("0b"), with "_" allowed
// between digits. Empty optional with *range_error set when it does not fit.
std::optional<int64_t> ParseInt(const std::string& text, bool* range_error) {
  *range_error = false;
  size_t i = 0;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // A lone "0" has no second character, so it stays decimal. "010" is read as octal 8, and "08" is
  // refused because 8 is not an octal digit.
  if (text.size() - i >= 2 && text[i] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X10" works like "0x10".
    char p = static_cast<char>(text[i + 1] | 0x20);
    if (p == 'x')
      base = 16, i += 2;
    else if (p == 'o')
      base = 8, i += 2;
    else if (p == 'b')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  unsigned long long magnitude = 0;
  // A negative number may reach one further than a positive one: 9223372036854775808 fits only
  // with a minus in front.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  bool last_underscore = true;  // no leading "_" after the prefix
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    last_underscore = false;
    any_digit = true;
    // The test is rearranged so that it cannot overflow itself. In decimal with the positive
    // limit, 922337203685477580 followed by 7 is accepted, since (limit - 7) / 10 equals it;
    // followed by 8 the quotient is one lower and the value is out of range.
    if (magnitude > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned>(base)) {
      *range_error = true;
    } else {
      magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  // Refuses input without digits, such as "", "-" or "0x", and a trailing underscore, as in "1_".
  if (!any_digit || last_underscore) return std::nullopt;
  if (*range_error) return std::nullopt;
  if (negative) {
    // The lowest value is returned directly because its magnitude does not fit in int64_t and so
    // could not be converted and then negated.
    return magnitude == limit ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

// Whether a is b with at most two letters changed, added, dropped or swapped.
bool Near(const std::string& a, const std::string& b) {
  // Each cell d[i][j] holds the fewest edits that turn the first i letters of a into the first j
  // letters of b. Row and column 0 are plain deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts two neighbouring letters in the wrong order as one edit. For "cehck" against
      // "check", d[3][3] becomes d[1][1] + 1 = 1, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()] <= 2;
}

// The outcome carries default flags, so values parsed before the error are dropped.
ParseOutcome Fail(std::string message) {
  ParseOutcome out;
  out.kind = ParseOutcome::kError;
  out.message = std::move(message);
  return out;
}

}  // namespace

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  // A word where the flags begin is a command: the server itself takes none,
  // and a mistyped "check" must not end in "port or socket must be set".
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    if (args[0] == "help") {
      out.kind = ParseOutcome::kHelp;
      return out;
    }
    std::string hint = Near(args[0], "check") ? " (did you mean \"check\"?)" : "";
    // Tested after "check", so this hint replaces the other one if both words are near.
    if (args[0] == "version" || Near(args[0], "version")) hint = " (did you mean \"--version\"?)";
    return Fail("unknown command \"" + args[0] + "\"" + hint +
                ": the provider takes flags only, and \"check\" checks a project");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also ends the flags, and what was parsed so far is returned
    // as a success.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string body = arg.substr(dashes);
    // Catches a third dash, as in "---port", and a missing name, as in "-=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first "=" splits, so a value may contain more of them. "-socket=" gives an empty
    // value, which differs from no value at all.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      // Reached only for names missing from the table. Any "=value" is ignored, and flags after
      // this one are not looked at, so an error further along goes unreported.
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::kHelp;
        return out;
      }
      if (name == "version") {
        out.kind = ParseOutcome::kVersion;
        return out;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even with a leading dash; this is how
      // "-log-level -1" works. Advancing the index keeps it from being read as a flag.
      value = args[++i];
    }
    int64_t number = 0;
    if (def->is_int) {
      bool range_error = false;
      std::optional<int64_t> parsed = ParseInt(*value, &range_error);
      if (!parsed) {
        return Fail("invalid value \"" + *value + "\" for flag -" + name + ": " +
                    (range_error ? "value out of range" : "parse error"));
      }
      number = *parsed;
      if (def->check) {
        if (std::string why = def->check(number); !why.empty()) {
          return Fail("invalid value \"" + *value + "\" for flag -" + name + ": " + why);
        }
      }
    }
    // Runs only after parsing and the range check have passed. Repeating a flag overwrites its
    // field, except for the setter that appends to a list.
    def->set(out.flags, *value, number);
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const FlagDef& d : Defs()) {
    text += "  -";
    text += d.name;
    text += d.is_int ? " int" : " string";
    text += "\n    \t";
    text += d.help;
    // Looks at the first character of the text: an empty string adds nothing, while "5" adds "
    // (default 5)".
    if (*d.default_text) {
      text += " (default ";
      text += d.default_text;
      text += ")";
    }
    text += "\n";
  }
  text += "\n" + program +
          " check [options] [PROJECT] checks a project from the command line; run \"" + program +
          " check --help\" for its options.\n";
  return text;
}

}  // namespace quillfern::main
