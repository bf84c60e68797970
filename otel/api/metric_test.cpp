/*
 * Checks that instruments follow the installed meter provider: ones made before any installation
 * start recording once a provider is set, and installing null makes a live counter drop what it is
 * given. The provider is process-wide state, so the fixture clears it after each test. A
 * RecordingMeterProvider is the sink whose sums, options and collected gauges are compared.
 */
#include "otel/api/metric.h"

#include <gtest/gtest.h>

#include "otel/api/testing/recording.h"

namespace halyard::otel::api {
namespace {

using testing::RecordingMeterProvider;

class MeterTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMeterProvider(nullptr); }
};

TEST_F(MeterTest, InstrumentsMadeBeforeInstallationBecomeLive) {
  auto meter = GetMeter("halyard/test");
  auto counter = *meter->NewInt64Counter("c", {"a counter", "{thing}", {}});
  auto updown = *meter->NewInt64UpDownCounter("u");
  auto hist = *meter->NewFloat64Histogram("h", {"", "s", {1, 5}});
  int calls = 0;
  auto gauge = *meter->NewInt64ObservableGauge("g", {}, [&](const Context&, Int64Observer& o) {
    calls++;
    o.Observe(7, std::vector<KeyValue>{StringAttr("x", "y")});
    return Ok();
  });
  const KeyValue tag[] = {StringAttr("t", "1")};
  counter->Add(Context::Background(), 5, tag);  // dropped: nothing installed

  auto rec = std::make_shared<RecordingMeterProvider>();
  SetMeterProvider(rec);
  counter->Add(Context::Background(), 2, tag);
  updown->Add(Context::Background(), 1);
  updown->Add(Context::Background(), -1);
  hist->Record(Context::Background(), 2.5);

  // Only the 2 added after installation counts; the 5 added before it is lost, not queued. Sum
  // compares attributes exactly, so the tag has to be given here.
  EXPECT_EQ(rec->Sum("c", {StringAttr("t", "1")}), 2);
  EXPECT_EQ(rec->Sum("u"), 0);
  EXPECT_EQ(rec->Sum("h"), 2.5);
  ASSERT_TRUE(rec->Options("h").has_value());
  EXPECT_EQ(rec->Options("h")->buckets, (std::vector<double>{1, 5}));
  EXPECT_EQ(rec->Options("c")->unit, "{thing}");

  auto seen = rec->Collect();
  // Stops the test on a wrong size, since the next lines index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instrument, "g");
  EXPECT_EQ(seen[0].value, 7);
  EXPECT_EQ(calls, 1);

  // A dropped gauge handle takes its callback with it.
  gauge.reset();
  SetMeterProvider(rec);
  EXPECT_TRUE(rec->Collect().empty());
}

TEST_F(MeterTest, MetersTakenAfterInstallationRecordAndNullDropsAgain) {
  auto rec = std::make_shared<RecordingMeterProvider>();
  SetMeterProvider(rec);
  auto counter = *GetMeter("halyard/late")->NewFloat64Counter("f");
  counter->Add(Context::Background(), 1.5);
  SetMeterProvider(nullptr);
  counter->Add(Context::Background(), 1.5);
  // A sum of 3 would mean that the Add after SetMeterProvider(nullptr) still reached rec.
  EXPECT_EQ(rec->Sum("f"), 1.5);
  ASSERT_EQ(rec->Measurements().size(), 1u);
  EXPECT_EQ(rec->Measurements()[0].meter, "halyard/late");
}

}  // namespace
}  // namespace halyard::otel::api
