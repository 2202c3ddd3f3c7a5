/*
 * Keeps one process-wide exporter and passes events to it. A mutex guards the stored function,
 * while an atomic flag mirrors whether one is set, so delivery with no exporter takes no lock.
 * Deliver holds its own reference to the exporter, stamps its own copy of the event and returns
 * the context the exporter gives back.
 */
#include "event/core.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace event::core {
namespace {

base::Mutex g_mu;
std::shared_ptr<const Exporter> g_exporter GUARDED_BY(g_mu);
std::atomic<bool> g_installed{false};

std::shared_ptr<const Exporter> CurrentExporter() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  // Copying the pointer under the lock lets the exporter run unlocked and stay alive even if
  // SetExporter replaces it meanwhile.
  base::MutexLock lock(g_mu);
  return g_exporter;
}

}  // namespace

label::Label Event::Label(size_t i) const {
  if (i < 3) return static_[i];
  // Index 3 is dynamic_[0]; with two dynamic labels, 4 is the last index in range and 5 yields an
  // invalid label.
  if (i - 3 < dynamic_.size()) return dynamic_[i - 3];
  return {};
}

label::Label Event::Find(const label::Key* key) const {
  for (const auto& l : static_) {
    if (l.Valid() && l.key() == key) return l;
  }
  for (const auto& l : dynamic_) {
    if (l.Valid() && l.key() == key) return l;
  }
  return {};
}

std::string Event::String() const {
  std::string out;
  if (at_) {
    std::time_t t = std::chrono::system_clock::to_time_t(*at_);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    out += buf;
  }
  for (size_t i = 0; Valid(i); ++i) {
    label::Label l = Label(i);
    if (!l.Valid()) continue;
    out += "\n\t";
    out += l.String();
  }
  return out;
}

void SetExporter(Exporter e) {
  base::MutexLock lock(g_mu);
  g_exporter = e ? std::make_shared<const Exporter>(std::move(e)) : nullptr;
  g_installed.store(g_exporter != nullptr, std::memory_order_release);
}

bool HasExporter() { return g_installed.load(std::memory_order_acquire); }

base::Context Deliver(const base::Context& ctx, Event ev) {
  auto exporter = CurrentExporter();
  if (!exporter) return ctx;
  ev.SetAt(std::chrono::system_clock::now());
  return (*exporter)(ctx, ev, ev);
}

}  // namespace event::core
