/*
 * Turns spans, metrics and labels into events whose first fixed label tells the kind, and builds
 * none while no exporter is installed.
 */
#include "event/event.h"

namespace event {

std::pair<base::Context, std::function<void()>> Start(const base::Context& ctx,
                                                      std::string_view name,
                                                      std::vector<label::Label> labels) {
  if (!core::HasExporter()) return {ctx, [] {}};
  core::Event start({keys::Start().Of(std::string(name)), {}, {}}, std::move(labels));
  base::Context out = core::Deliver(ctx, std::move(start));
  // The closure owns a copy of the context the exporter returned for the start event, so the end
  // event is delivered with that same context.
  return {out, [out] { core::Deliver(out, core::Event({keys::End().New(), {}, {}}, {})); }};
}

void Metric(const base::Context& ctx, std::vector<label::Label> labels) {
  if (!core::HasExporter()) return;
  core::Deliver(ctx, core::Event({keys::Metric().New(), {}, {}}, std::move(labels)));
}

base::Context Label(const base::Context& ctx, std::vector<label::Label> labels) {
  if (!core::HasExporter()) return ctx;
  return core::Deliver(ctx, core::Event({keys::Label().New(), {}, {}}, std::move(labels)));
}

}  // namespace event
