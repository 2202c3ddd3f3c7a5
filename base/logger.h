// The structured logger every module uses.
//
// A record is a message plus key/value pairs. Info records at verbosity k have
// severity 4 + k; warning records have severity 3 and error records severity 2
// (both written whatever the logger's verbosity); error records carry the error
// under "error". A Logger is a cheap value: it shares its sink, and carries its name
// (written under "logger", parts joined with "."), its extra pairs and its
// verbosity offset. Loggers are safe to use from any thread; the sink serialises
// writes. A default-constructed Logger discards everything.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

struct LogField {
  std::string key;
  std::string value;
};

// Severity names as written: 0 panic ... 6 trace; anything else "unknown".
std::string_view SeverityName(uint32_t severity);

// Where records go. Write is called only for enabled records.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Highest severity written.
  virtual uint32_t Threshold() const = 0;
  // fields holds the logger name under "logger", the logger's pairs and the
  // record's pairs, in that order; the sink decides the order it writes them in.
  virtual void Write(uint32_t severity, std::string_view msg, std::vector<LogField> fields) = 0;
};

// How a TextSink writes a record.
enum class LogStyle {
  // time (RFC 3339 with zone offset), level, msg, then the fields sorted by
  // key, all as key=value; values quoted when they hold anything but letters,
  // digits and -._/@^+ . For files, pipes and log collectors.
  kKeyValue,
  // The short coloured form for a person at a terminal: the level in four
  // upper-case letters in its colour (red for error and worse, yellow for
  // warning, cyan for info, grey for debug and trace), the seconds since the
  // sink was made in brackets, the message padded to 44 columns, then the
  // sorted fields as key=value with the keys in the level's colour.
  kColour,
};

// Writes one line per record in one of the two styles.
class TextSink : public LogSink {
 public:
  // Writes to out (not owned; typically stdout) and flushes after each record.
  TextSink(std::FILE* out, uint32_t threshold, LogStyle style = LogStyle::kKeyValue);
  uint32_t Threshold() const override { return threshold_; }
  void Write(uint32_t severity, std::string_view msg, std::vector<LogField> fields) override;

  // kColour when out is a terminal, kKeyValue otherwise.
  static LogStyle StyleFor(std::FILE* out);

  // One key=value line (with its line feed), for tests and other sinks.
  static std::string Format(const std::string& time, uint32_t severity, std::string_view msg,
                            std::vector<LogField> fields);
  // One coloured line (with its line feed), seconds after the sink was made.
  static std::string FormatColour(int64_t seconds, uint32_t severity, std::string_view msg,
                                  std::vector<LogField> fields);
  // The current local time in RFC 3339 with zone offset ("Z" for UTC).
  static std::string NowRFC3339();

 private:
  Mutex mu_;
  // Written a whole record at a time under mu_, so records from several
  // threads never interleave.
  std::FILE* const out_ GUARDED_BY(mu_);
  const uint32_t threshold_;
  const LogStyle style_;
  const std::chrono::steady_clock::time_point start_;
};

// Text of a value as written in a record.
inline std::string LogValueText(const std::string& v) { return v; }
inline std::string LogValueText(std::string_view v) { return std::string(v); }
inline std::string LogValueText(const char* v) { return v ? v : ""; }
inline std::string LogValueText(bool v) { return v ? "true" : "false"; }
inline std::string LogValueText(const Error& e) { return e ? e.Message() : "<nil>"; }
std::string LogValueText(double v);
template <typename T>
requires std::is_integral_v<T> std::string LogValueText(T v) { return std::to_string(v); }
std::string LogValueText(const std::vector<std::string>& v);

// The verbosities info records are written at, by what they tell. A record at
// verbosity k has severity 4 + k, so "-log-level 5" (the default) shows kState and
// kDebug, and each step up the flag shows one more level.
enum class Verbosity : uint32_t {
  kState = 0,         // start-up and state facts a person running the provider wants
  kDebug = 1,         // unusual but harmless events (a progress event dropped)
  kConnection = 2,    // a language-server connection established
  kStep = 5,          // steps of a phase: a file skipped, a search started, Prepare ended
  kDropped = 6,       // updates dropped because the file changed or the client stopped
  kQuery = 7,         // query and search outcomes, raw language-server traffic
  kFileDetail = 9,    // per-file discovery counts and matching decisions
  kSymbolDetail = 11  // per-symbol and per-match detail
};

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  // True when an info record at this logger's verbosity would be written.
  bool Enabled() const { return sink_ && Severity() <= sink_->Threshold(); }

  template <typename... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs expected");
    if (!Enabled()) return;
    std::vector<LogField> fields = BaseFields();
    AppendPairs(fields, kv...);
    sink_->Write(Severity(), msg, std::move(fields));
  }

  template <typename... KV>
  void Error(const base::Error& err, std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs expected");
    if (!sink_ || 2 > sink_->Threshold()) return;
    std::vector<LogField> fields = BaseFields();
    AppendPairs(fields, kv...);
    if (err) fields.push_back({"error", err.Message()});
    sink_->Write(2, msg, std::move(fields));
  }

  // A warning record (severity 3): something went wrong but the work goes on.
  template <typename... KV>
  void Warning(std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs expected");
    if (!sink_ || 3 > sink_->Threshold()) return;
    std::vector<LogField> fields = BaseFields();
    AppendPairs(fields, kv...);
    sink_->Write(3, msg, std::move(fields));
  }

  // A logger whose info records are level more verbose (levels add up).
  Logger V(Verbosity level) const { return V(static_cast<int>(level)); }
  // The numeric form, for verbosities that come from configuration.
  Logger V(int level) const {
    Logger l = *this;
    if (level > 0) l.verbosity_ += static_cast<uint32_t>(level);
    return l;
  }

  // A logger whose name has name appended after ".".
  Logger WithName(std::string_view name) const {
    Logger l = *this;
    l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return l;
  }

  template <typename... KV>
  Logger WithValues(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs expected");
    Logger l = *this;
    auto values =
        std::make_shared<std::vector<LogField>>(values_ ? *values_ : std::vector<LogField>{});
    AppendPairs(*values, kv...);
    l.values_ = std::move(values);
    return l;
  }

  const std::string& Name() const { return name_; }
  uint32_t Verbosity() const { return verbosity_; }
  const std::shared_ptr<LogSink>& Sink() const { return sink_; }

 private:
  uint32_t Severity() const { return 4 + verbosity_; }

  std::vector<LogField> BaseFields() const {
    std::vector<LogField> fields;
    if (!name_.empty()) fields.push_back({"logger", name_});
    if (values_) fields.insert(fields.end(), values_->begin(), values_->end());
    return fields;
  }

  static void AppendPairs(std::vector<LogField>&) {}
  template <typename K, typename V, typename... Rest>
  static void AppendPairs(std::vector<LogField>& out, const K& k, const V& v, const Rest&... rest) {
    out.push_back({LogValueText(k), LogValueText(v)});
    AppendPairs(out, rest...);
  }

  std::shared_ptr<LogSink> sink_;
  std::string name_;
  std::shared_ptr<const std::vector<LogField>> values_;
  uint32_t verbosity_ = 0;
};

}  // namespace base
