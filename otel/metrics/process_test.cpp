/*
 * Checks the process and job recorders against a recording meter provider that each test installs
 * process-wide, feeds through the free functions, and then queries by instrument name and
 * attribute set. Each test puts the null provider back at its end, so the next one starts without
 * its sums.
 */
#include "otel/metrics/process.h"

#include <gtest/gtest.h>

#include "otel/api/metric.h"
#include "otel/metrics/job.h"
#include "otel/api/testing/recording.h"

namespace halyard::otel::metrics {
namespace {

TEST(ProcessAddTest, StartAndExitOfOneTagCancelOutOnceTelemetryIsInstalled) {
  ProcessAdd(Context::Background(), 1, "run_app");  // before any provider: dropped
  auto rec = std::make_shared<api::testing::RecordingMeterProvider>();
  api::SetMeterProvider(rec);
  ProcessAdd(Context::Background(), 1, "run_app");
  ProcessAdd(Context::Background(), 1, "render");
  ProcessAdd(Context::Background(), -1, "run_app");
  // Sums are kept per attribute set: 1 - 1 = 0 for "run_app", while the 1 of "render" stays in its
  // own series.
  EXPECT_EQ(rec->Sum("process.count", {api::StringAttr("process.tag", "run_app")}), 0);
  EXPECT_EQ(rec->Sum("process.count", {api::StringAttr("process.tag", "render")}), 1);
  EXPECT_EQ(rec->Options("process.count")->unit, "{process}");
  api::SetMeterProvider(nullptr);
}

TEST(RecordJobDurationTest, StatusComesFirstThenTheCallersAttributes) {
  auto rec = std::make_shared<api::testing::RecordingMeterProvider>();
  api::SetMeterProvider(rec);
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  const api::KeyValue code[] = {api::Int64Attr("job.exit_code", 2)};
  // 90500 ms must arrive as 90.5 s, so the fraction of a second has to survive the conversion. The
  // second call passes no attributes and lands in a series with "job.status" alone.
  RecordJobDuration(Context::Background(), start, start + std::chrono::milliseconds(90500), false, code);
  RecordJobDuration(Context::Background(), start, start + std::chrono::seconds(1), true);
  const std::vector<api::KeyValue> failed = {api::StringAttr("job.status", "failure"), code[0]};
  EXPECT_DOUBLE_EQ(rec->Sum("job.duration", failed), 90.5);
  EXPECT_EQ(rec->Sum("job.completion", failed), 1);
  EXPECT_EQ(rec->Sum("job.completion", {api::StringAttr("job.status", "success")}), 1);
  EXPECT_EQ(rec->Options("job.duration")->buckets, JobDurationBuckets);
  api::SetMeterProvider(nullptr);
}

}  // namespace
}  // namespace halyard::otel::metrics
