/*
 * Stores log records under mu_ and answers a test's questions from copies. Write appends to
 * records_; Records copies the whole list under the lock, and the searching and joining methods
 * work on such a copy, so they compare and format without holding the lock.
 */
#include "test_support/capture_sink.h"

#include <thread>

namespace test_support {

std::string CaptureSink::Record::Field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? "" : it->second;
}

bool CaptureSink::Record::HasField(std::string_view key) const {
  return fields.count(std::string(key)) > 0;
}

std::string CaptureSink::Record::Line() const {
  std::vector<base::LogField> list;
  // The map yields fields sorted by key, so the order they were logged in is lost here.
  for (const auto& [k, v] : fields) list.push_back({k, v});
  return base::TextSink::Format("T", severity, msg, std::move(list));
}

void CaptureSink::Write(uint32_t severity, std::string_view msg,
                        std::vector<base::LogField> fields) {
  Record r{severity, std::string(msg), {}};
  for (base::LogField& f : fields) r.fields[f.key] = std::move(f.value);
  base::MutexLock lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<CaptureSink::Record> CaptureSink::Records() const {
  base::MutexLock lock(mu_);
  return records_;
}

std::vector<CaptureSink::Record> CaptureSink::Find(std::string_view msg) const {
  std::vector<Record> out;
  // Moving out of r is fine because Records() returned a copy; records_ keeps its strings.
  for (Record& r : Records()) {
    if (r.msg == msg) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> CaptureSink::Messages() const {
  std::vector<std::string> out;
  for (Record& r : Records()) out.push_back(std::move(r.msg));
  return out;
}

std::string CaptureSink::All() const {
  std::string out;
  for (const Record& r : Records()) out += r.Line();
  return out;
}

bool CaptureSink::Await(std::string_view text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so a limit of zero still gets one look.
    if (All().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
