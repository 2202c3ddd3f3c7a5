// The event record and its delivery to the process-wide exporter hook.
//
// No exporter is installed in normal operation, so events are built and
// dropped; the hook exists so a tracer can be plugged in without touching the
// transport. SetExporter may be called from any thread at any time; each event
// reads the hook anew.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "event/label.h"

namespace event::core {

// One event: up to three fixed labels (unused ones invalid) and any number of
// further labels. Labels are numbered 0..2 for the fixed ones, then onwards.
class Event : public label::Map {
 public:
  Event() = default;
  Event(std::array<label::Label, 3> fixed, std::vector<label::Label> dynamic)
      : static_(std::move(fixed)), dynamic_(std::move(dynamic)) {}

  // Empty until the event is delivered.
  std::optional<std::chrono::system_clock::time_point> At() const { return at_; }
  void SetAt(std::chrono::system_clock::time_point t) { at_ = t; }

  bool Valid(size_t i) const { return i < 3 + dynamic_.size(); }
  label::Label Label(size_t i) const;
  label::Label Find(const label::Key* key) const override;

  // The time (when set, "YYYY/MM/DD hh:mm:ss ") then "\n\t" and the text of each
  // valid label.
  std::string String() const;

 private:
  std::optional<std::chrono::system_clock::time_point> at_;
  std::array<label::Label, 3> static_;
  std::vector<label::Label> dynamic_;
};

// Receives every event; returns the context the caller continues with.
using Exporter =
    std::function<base::Context(const base::Context&, const Event&, const label::Map&)>;

// Installs (or, with an empty function, removes) the process-wide exporter.
void SetExporter(Exporter e);
// True when an exporter is installed; lets callers skip building events.
bool HasExporter();
// Stamps ev with the current time and hands it to the exporter; returns ctx
// unchanged when none is installed.
base::Context Deliver(const base::Context& ctx, Event ev);

}  // namespace event::core
