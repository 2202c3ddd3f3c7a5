/*
 * Checks label text, lookup order within an event, and the three entry points with and without an
 * exporter. The exporter is process-wide state: the test that expects an untouched context relies
 * on none being installed, and the last test removes its own before it ends.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <vector>

namespace event {
namespace {

TEST(LabelTest, TextForms) {
  EXPECT_EQ(tag::Method().Of("initialize").String(), "method=\"initialize\"");
  EXPECT_EQ(tag::SentBytes().Of(57).String(), "sent_bytes=57");
  EXPECT_EQ(keys::Metric().New().String(), "metric=");
  EXPECT_EQ(keys::Err().Of(base::Error::New("boom")).String(), "error=boom");
  EXPECT_EQ(label::Label().String(), "nil");
  EXPECT_EQ(tag::Method().Of("a\"b\n").String(), "method=\"a\\\"b\\n\"");
}

TEST(EventTest, FindPrefersStaticLabelsAndMissesWithInvalid) {
  core::Event ev({tag::Method().Of("static"), {}, {}},
                 {tag::Method().Of("dynamic"), tag::Started().Of(1)});
  EXPECT_EQ(tag::Method().Get(ev), "static");
  EXPECT_EQ(tag::Started().Get(ev), 1);
  EXPECT_FALSE(ev.Find(&tag::SentBytes()).Valid());
  // A missing number reads as 0, just like a stored 0, so only Find with Valid can tell the two
  // apart.
  EXPECT_EQ(tag::SentBytes().Get(ev), 0);
  // Keys match by identity, not by name.
  keys::String other("method", "");
  EXPECT_FALSE(ev.Find(&other).Valid());
  // Three fixed slots and two dynamic labels put indexes 0 to 4 in range, although slots 1 and 2
  // hold invalid labels, which String skips.
  EXPECT_TRUE(ev.Valid(4));
  EXPECT_FALSE(ev.Valid(5));
  EXPECT_EQ(ev.String(), "\n\tmethod=\"static\"\n\tmethod=\"dynamic\"\n\tstarted=1");
}

TEST(EntryPointsTest, NoExporterLeavesContextAlone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [span_ctx, end] = Start(ctx, "m", {tag::Method().Of("m")});
  end();
  cancel();
  EXPECT_TRUE(span_ctx.Done());  // the same context, so it sees the cancel
  base::Context labelled = Label(ctx, {tag::StatusCode().Of("OK")});
  EXPECT_TRUE(labelled.Done());
  Metric(ctx, {tag::Started().Of(1)});
}

TEST(EntryPointsTest, ExporterSeesSpanMetricAndLabelEvents) {
  std::vector<std::string> seen;
  core::SetExporter([&](const base::Context& ctx, const core::Event& ev, const label::Map& m) {
    EXPECT_TRUE(ev.At().has_value());
    std::string s = ev.String();
    seen.push_back(s.substr(s.find('\n')));  // drop the time stamp
    return ctx;
  });
  auto [ctx, end] = Start(base::Context::Background(), "initialize",
                          {tag::Method().Of("initialize"), tag::RPCDirection().Of("out")});
  Metric(ctx, {tag::Started().Of(1)});
  Label(ctx, {tag::StatusCode().Of("OK")});
  end();
  // The exporter captures seen by reference, so it has to be removed before seen goes out of
  // scope.
  core::SetExporter(nullptr);
  // One event each for the start, the metric, the label and the end, in call order.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "\n\tstart=\"initialize\"\n\tmethod=\"initialize\"\n\tdirection=\"out\"");
  EXPECT_EQ(seen[1], "\n\tmetric=\n\tstarted=1");
  EXPECT_EQ(seen[2], "\n\tlabel=\n\tstatus.code=\"OK\"");
  EXPECT_EQ(seen[3], "\n\tend=");
}

}  // namespace
}  // namespace event
