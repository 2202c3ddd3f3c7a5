// A log sink for tests: keeps every record so a test can ask what was logged.
//
// Thread-safe: the code under test may log from any thread while the test
// reads. Linked only by test binaries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/mutex.h"

namespace test_support {

class CaptureSink : public base::LogSink {
 public:
  struct Record {
    uint32_t severity = 0;
    std::string msg;
    // By key ("logger" holds the logger's name); of a key given twice, the last.
    std::map<std::string, std::string> fields;

    // The value of the first field named key, or "" when there is none.
    std::string Field(std::string_view key) const;
    bool HasField(std::string_view key) const;
    // The record as the key=value sink writes it, with the time "T".
    std::string Line() const;
  };

  // Records up to threshold (the highest severity kept; the default keeps all).
  explicit CaptureSink(uint32_t threshold = 100) : threshold_(threshold) {}

  uint32_t Threshold() const override { return threshold_; }
  void Write(uint32_t severity, std::string_view msg, std::vector<base::LogField> fields) override;

  // Every record so far, in the order written.
  std::vector<Record> Records() const;
  // The records whose message is msg.
  std::vector<Record> Find(std::string_view msg) const;
  bool Has(std::string_view msg) const { return !Find(msg).empty(); }
  // The messages of all records, in order.
  std::vector<std::string> Messages() const;
  // Every record's Line(), concatenated.
  std::string All() const;
  // Waits (bounded) until some record's line holds text; true when one did.
  // For records written by another thread a moment after the event waited on.
  bool Await(std::string_view text,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  const uint32_t threshold_;
  mutable base::Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

}  // namespace test_support
