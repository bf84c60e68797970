/*
 * Checks the spans written for start-up phases through a recording provider installed
 * process-wide, first with a "total" record and then without one. Both halves use the same
 * recorder, so the second sees the spans of the first as well. The provider is removed at the end.
 */
#include "otel/startup/startup.h"

#include <gtest/gtest.h>

#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"

namespace halyard::otel::startup {
namespace {

using namespace std::chrono_literals;

TEST(StartupSpansTest, PhasesBecomeChildrenOfTheTotalAtTheirRecordedTimes) {
  auto rec = std::make_shared<api::testing::RecordingTracerProvider>();
  api::SetTracerProvider(rec);
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);
  PhaseRecords phases = {
      {"total", {t0, Duration(3s)}},
      {"configuration", {t0, Duration(1s)}},
      {"database", {t0 + 1s, Duration(1500ms)}},
  };
  RecordStartupSpans(Context::Background(), phases);

  auto spans = rec->Ended();
  ASSERT_EQ(spans.size(), 3u);
  // Found by name, so this half does not depend on the order in which the spans ended.
  const api::testing::RecordedSpan* total = nullptr;
  for (const auto& s : spans) {
    EXPECT_EQ(s.scope, "halyard/startup");
    if (s.name == "startup") total = &s;
  }
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->start, t0);
  EXPECT_EQ(total->end, t0 + 3s);
  EXPECT_FALSE(total->parent.IsValid());
  for (const auto& s : spans) {
    if (&s == total) continue;
    EXPECT_EQ(s.parent.GetSpanID(), total->context.GetSpanID()) << s.name;
    // Cuts the prefix, so "startup.database" gives the key "database" in phases.
    const std::string phase = s.name.substr(std::string("startup.").size());
    EXPECT_EQ(s.attributes, std::vector<api::KeyValue>{api::StringAttr("startup.phase", phase)});
    EXPECT_EQ(s.start, phases.at(phase).Start);
    EXPECT_EQ(s.end - s.start, phases.at(phase).Duration.chrono());
  }

  // Without a total the phases hang off the caller's context.
  auto [ctx, root] = api::GetTracer("halyard/test")->Start(Context::Background(), "root");
  RecordStartupSpans(ctx, {{"launcher", {t0, Duration(1s)}}});
  spans = rec->Ended();
  // Three earlier spans plus the launcher phase make four; root is still open and so is not among
  // the ended ones.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans.back().name, "startup.launcher");
  EXPECT_EQ(spans.back().parent.GetSpanID(), root->GetSpanContext().GetSpanID());
  api::SetTracerProvider(nullptr);
}

}  // namespace
}  // namespace halyard::otel::startup
