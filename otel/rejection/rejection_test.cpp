/*
 * Runs the rejection counter against a recording provider: two racing first calls, a second
 * attribute set, and a call after the provider is removed.
 */
#include "otel/rejection/rejection.h"

#include <thread>

#include <gtest/gtest.h>

#include "otel/api/metric.h"
#include "otel/api/testing/recording.h"

namespace halyard::otel::rejection {
namespace {

TEST(RejectionTest, ConcurrentFirstCallsMakeOneCounterAndCountBoth) {
  auto rec = std::make_shared<api::testing::RecordingMeterProvider>();
  // Installed before the first increment, because the counter is made once per process and its
  // creation has to happen under the recorder.
  api::SetMeterProvider(rec);
  std::thread a([] { IncrementRequestRejected(Context::Background(), "capacity", "brisca"); });
  std::thread b([] { IncrementRequestRejected(Context::Background(), "capacity", "brisca"); });
  a.join();
  b.join();
  IncrementRequestRejected(Context::Background(), "auth", "api");
  const std::vector<api::KeyValue> capacity = {api::StringAttr("rejection.reason", "capacity"),
                                               api::StringAttr("rejection.type", "brisca")};
  // Whichever thread made the counter, neither increment may be lost, and equal attributes add up
  // in one sum.
  EXPECT_EQ(rec->Sum("requests.rejected", capacity), 2);
  EXPECT_EQ(rec->Sum("requests.rejected", {api::StringAttr("rejection.reason", "auth"),
                                           api::StringAttr("rejection.type", "api")}),
            1);
  EXPECT_EQ(rec->Options("requests.rejected")->description, "Requests rejected due to capacity or other limits");
  api::SetMeterProvider(nullptr);
  // With metrics off an increment has no effect and raises nothing.
  IncrementRequestRejected(Context::Background(), "auth", "api");
  // Two racing calls and one "auth" call make three; the call after the provider was removed must
  // not appear.
  EXPECT_EQ(rec->Measurements().size(), 3u);
}

}  // namespace
}  // namespace halyard::otel::rejection
