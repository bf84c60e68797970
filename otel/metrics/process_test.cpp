#include "otel/metrics/process.h"

#include <gtest/gtest.h>

#include "otel/api/metric.h"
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
  EXPECT_EQ(rec->Sum("process.count", {api::StringAttr("process.tag", "run_app")}), 0);
  EXPECT_EQ(rec->Sum("process.count", {api::StringAttr("process.tag", "render")}), 1);
  EXPECT_EQ(rec->Options("process.count")->unit, "{process}");
  api::SetMeterProvider(nullptr);
}

}  // namespace
}  // namespace halyard::otel::metrics
