// Helpers shared by the tests of the wire conversions and of the server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "provider/provider.h"

namespace provider::convert::testing {

// Records handed out as an IncidentSource; their variables must be strings.
class RecordSource : public IncidentSource {
 public:
  explicit RecordSource(std::vector<IncidentContext> records) : records_(std::move(records)) {}
  size_t Size() const override { return records_.size(); }
  void View(size_t i, IncidentView* out) const override {
    const IncidentContext& r = records_[i];
    out->FileURI = r.FileURI;
    out->LineNumber = r.LineNumber;
    out->CodeLocation = r.CodeLocation;
    out->Variables.clear();
    for (const auto& [k, v] : r.Variables) {
      out->Variables.emplace_back(k, v.get_ref<const std::string&>());
    }
  }

 private:
  std::vector<IncidentContext> records_;
};

}  // namespace provider::convert::testing
