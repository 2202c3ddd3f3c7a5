/*
 * Formats log events as single lines and writes them to a stdio stream. Write picks one of two
 * layouts by the sink's style: key=value pairs with a local timestamp, or a coloured layout with
 * the seconds since the sink was made. Both sort the fields, drop repeated keys and quote values
 * through the same helpers, so a change there affects both. The line is built in full before the
 * lock is taken, and the lock covers only the output.
 */
#include "base/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include "base/text.h"

namespace base {
namespace {

// Bytes from 0x80 up are not plain, so non-ASCII text is quoted. An empty value needs no quotes
// and appears as "key=" with nothing after it.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  AppendValue(out, value);
}

// Sorted by key; of several pairs with one key only the last is kept, as in a
// field map.
std::vector<LogField> SortedFields(std::vector<LogField> fields) {
  // The sort has to be stable: pairs with one key stay in the order given, so the last of a run is
  // the latest. The fields a=1, b=2, a=3 come out as a=3, b=2.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
  std::vector<LogField> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only the current and the next field are compared, so a field that has been moved out is not
    // read again.
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    out.push_back(std::move(fields[i]));
  }
  return out;
}

int LevelColour(uint32_t severity) {
  if (severity <= 2) return 31;  // red
  if (severity == 3) return 33;  // yellow
  if (severity == 4) return 36;  // cyan
  return 37;                     // grey
}

}  // namespace

std::string_view SeverityName(uint32_t severity) {
  static constexpr std::array<std::string_view, 7> names = {"panic", "fatal", "error", "warning",
                                                            "info",  "debug", "trace"};
  return severity < names.size() ? names[severity] : "unknown";
}

std::string LogValueText(double v) {
  // Without a precision to_chars writes the shortest text that reads back as the same double,
  // which fits easily in 64 bytes.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string LogValueText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

std::string TextSink::NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: 19800 seconds
    // give 5 hours and 1800 / 60 = 30 minutes, "+05:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

TextSink::TextSink(std::FILE* out, uint32_t threshold, LogStyle style)
    : out_(out), threshold_(threshold), style_(style), start_(std::chrono::steady_clock::now()) {}

LogStyle TextSink::StyleFor(std::FILE* out) {
  // The null test must come first, since fileno needs a real stream. Files and pipes get the
  // key=value form, which has no escape codes.
  return out && ::isatty(::fileno(out)) == 1 ? LogStyle::kColour : LogStyle::kKeyValue;
}

std::string TextSink::Format(const std::string& time, uint32_t severity, std::string_view msg,
                             std::vector<LogField> fields) {
  std::string out;
  AppendPair(out, "time", time);
  AppendPair(out, "level", SeverityName(severity));
  if (!msg.empty()) AppendPair(out, "msg", msg);
  for (const LogField& f : SortedFields(std::move(fields))) AppendPair(out, f.key, f.value);
  out += '\n';
  return out;
}

std::string TextSink::FormatColour(int64_t seconds, uint32_t severity, std::string_view msg,
                                   std::vector<LogField> fields) {
  const int colour = LevelColour(severity);
  // Four letters keep the level column even: "warning" becomes WARN.
  std::string level(SeverityName(severity).substr(0, 4));
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", colour, level.c_str(),
                static_cast<long long>(seconds));
  std::string out = head;
  out.append(msg);
  // Short messages are padded to 44 bytes so that the fields line up; longer ones are kept whole
  // and push the fields to the right.
  if (msg.size() < 44) out.append(44 - msg.size(), ' ');
  out += ' ';
  for (const LogField& f : SortedFields(std::move(fields))) {
    std::snprintf(head, sizeof head, " \x1b[%dm", colour);
    out += head;
    // The key is appended to the string and not printed into head, whose size is fixed while a
    // key's length is not.
    out += f.key;
    out += "\x1b[0m=";
    AppendValue(out, f.value);
  }
  out += '\n';
  return out;
}

void TextSink::Write(uint32_t severity, std::string_view msg, std::vector<LogField> fields) {
  std::string line;
  if (style_ == LogStyle::kColour) {
    // The steady clock keeps the elapsed time right when the system time is changed.
    auto elapsed = std::chrono::steady_clock::now() - start_;
    line = FormatColour(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), severity,
                        msg, std::move(fields));
  } else {
    line = Format(NowRFC3339(), severity, msg, std::move(fields));
  }
  // Writing and flushing under one lock keeps lines from different threads whole. As the time is
  // taken earlier, lines can still come out slightly out of time order.
  MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace base
