// The three entry points through which code records spans, metrics and labels.
//
// With no exporter installed (the normal case) they cost next to nothing and
// return the caller's context unchanged.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "event/core.h"
#include "event/keys.h"
#include "event/label.h"
#include "event/tag.h"

namespace event {

// Starts a span named name. Returns the context to continue with and a function
// that ends the span (safe to call once; does nothing with no exporter).
std::pair<base::Context, std::function<void()>> Start(const base::Context& ctx,
                                                      std::string_view name,
                                                      std::vector<label::Label> labels);

// Records a metric event.
void Metric(const base::Context& ctx, std::vector<label::Label> labels);

// Records labels against the current span; returns the context to continue with.
base::Context Label(const base::Context& ctx, std::vector<label::Label> labels);

}  // namespace event
