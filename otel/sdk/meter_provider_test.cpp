/*
 * Drives the provider through its public interface: make an instrument, record, collect, then look
 * the metric up by name in the snapshot. The cases cover bucket edges, attribute identity, refused
 * instruments, failing gauge callbacks and shutdown. They run on one thread and use small local
 * readers or callbacks where a failure is needed.
 */
#include "otel/sdk/meter_provider.h"

#include <gtest/gtest.h>

namespace halyard::otel::sdk {
namespace {

// Returns the first match in scope order, or null. The pointer leads into the snapshot, so a
// temporary snapshot may be used only within the same full expression.
const MetricData* find(const ResourceMetrics& rm, std::string_view name) {
  for (const auto& s : rm.Scopes) {
    for (const auto& m : s.Metrics) {
      if (m.Name == name) return &m;
    }
  }
  return nullptr;
}

TEST(MeterProviderTest, HistogramBucketsHoldValuesUpToTheirBoundAndTheLastTakesTheOverflow) {
  auto p = std::make_shared<MeterProvider>(Resource{});
  auto h = p->GetMeter("m")->NewFloat64Histogram("job.duration", {"", "s", {1, 60, 300, 86400}}).value();
  struct Case {
    double value;
    size_t bucket;
  };
  // The values 1 and 300 sit exactly on a bound and must stay in the bucket that ends there. Two
  // days exceed the last bound, 86400, and go to bucket 4, the overflow.
  const Case cases[] = {{0.5, 0}, {1, 0}, {90, 2}, {300, 2}, {2 * 86400.0, 4}};
  for (const auto& c : cases) h->Record(Context::Background(), c.value);
  const ResourceMetrics rm = p->Collect(Context::Background());
  const HistogramPoint& pt = find(rm, "job.duration")->Histograms.at(0);
  // Four bounds make five buckets; the loop below turns the cases into the expected counts 2, 0,
  // 2, 0, 1.
  std::vector<uint64_t> want(5, 0);
  for (const auto& c : cases) ++want[c.bucket];
  EXPECT_EQ(pt.BucketCounts, want);
  EXPECT_EQ(pt.Count, 5u);
  EXPECT_DOUBLE_EQ(pt.Min, 0.5);
  EXPECT_DOUBLE_EQ(pt.Max, 2 * 86400.0);
}

TEST(MeterProviderTest, AttributeSetsIgnoreOrderAndSumsAreCumulative) {
  auto p = std::make_shared<MeterProvider>(Resource{});
  auto m = p->GetMeter("m");
  auto c = m->NewInt64UpDownCounter("process.count").value();
  const auto ab = std::vector{api::StringAttr("a", "1"), api::StringAttr("b", "2")};
  const auto ba = std::vector{api::StringAttr("b", "2"), api::StringAttr("a", "1")};
  c->Add(Context::Background(), 1, ab);
  // The same pairs in another order must reach the same point, so the sum is 2 and not two points
  // of 1.
  c->Add(Context::Background(), 1, ba);
  EXPECT_EQ(find(p->Collect(Context::Background()), "process.count")->Numbers.at(0).Int, 2);
  // Collecting did not reset the total, so this takes 2 down to 0. The point remains with its
  // attributes although its value is zero.
  c->Add(Context::Background(), -2, ab);
  const ResourceMetrics rm = p->Collect(Context::Background());
  const MetricData* d = find(rm, "process.count");
  ASSERT_EQ(d->Numbers.size(), 1u);
  EXPECT_EQ(d->Numbers[0].Int, 0);
  EXPECT_EQ(d->Numbers[0].Attributes, ab);
  EXPECT_FALSE(d->Monotonic);
  // The same instrument made twice shares its points.
  auto again = m->NewInt64UpDownCounter("Process.Count").value();
  // The name differs only in case, so this handle adds to the existing point: 0 plus 5 gives 5.
  again->Add(Context::Background(), 5, ab);
  EXPECT_EQ(find(p->Collect(Context::Background()), "process.count")->Numbers.at(0).Int, 5);
}

TEST(MeterProviderTest, RefusesBadNamesAndAnotherKindUnderATakenName) {
  // The provider is a temporary and is destroyed at the end of this statement; the meter works on
  // because it is held by its own shared pointer.
  auto m = std::make_shared<MeterProvider>(Resource{})->GetMeter("m");
  ASSERT_TRUE(m->NewInt64Counter("job.completion", {"", "{job}", {}}));
  struct Case {
    Result<std::shared_ptr<api::Int64Counter>> got;
    std::string message;
  };
  // The first two break the name rules, with a leading digit and a space. The third is a valid
  // name whose unit differs from the "{job}" registered above.
  Case cases[] = {
      {m->NewInt64Counter("1st"), "instrument \"1st\": invalid instrument: not a valid name"},
      {m->NewInt64Counter("a b"), "instrument \"a b\": invalid instrument: not a valid name"},
      {m->NewInt64Counter("job.completion", {"", "s", {}}),
       "instrument \"job.completion\": invalid instrument: conflicts with an instrument of another kind or unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(errors::Is(c.got.error(), ErrInstrument));
    EXPECT_EQ(c.got.error().Message(), c.message);
  }
  // The unit matches this time, so the refusal comes from the kind of instrument alone.
  auto h = m->NewFloat64Histogram("job.completion", {"", "{job}", {}});
  EXPECT_FALSE(h);
}

TEST(MeterProviderTest, AFailingGaugeCallbackLeavesTheOthersAndIsReported) {
  auto p = std::make_shared<MeterProvider>(Resource{});
  auto m = p->GetMeter("m");
  // The handle stays in a variable although it is not used again: dropping it would unregister the
  // callback, and there would be no error to report.
  auto bad = m->NewInt64ObservableGauge("bad", {}, [](const Context&, api::Int64Observer& o) -> Status {
                o.Observe(1);
                return Unexpected(errors::New("db down"));
              }).value();
  auto good = m->NewInt64ObservableGauge("good", {}, [](const Context&, api::Int64Observer& o) -> Status {
                 o.Observe(7, std::vector{api::StringAttr("k", "v")});
                 return Ok();
               }).value();
  Status errs = Ok();
  const ResourceMetrics rm = p->Collect(Context::Background(), &errs);
  ASSERT_NE(find(rm, "good"), nullptr);
  EXPECT_EQ(find(rm, "good")->Numbers.at(0).Int, 7);
  ASSERT_FALSE(errs);
  // The message names the gauge, and being a single line shows that the other callback added
  // nothing to it.
  EXPECT_EQ(errs.error().Message(), "gauge \"bad\": db down");
  // A dropped handle unregisters its callback.
  good.reset();
  EXPECT_EQ(find(p->Collect(Context::Background()), "good"), nullptr);
}

TEST(MeterProviderTest, ShutdownStopsEveryReaderAndLaterCollectionsAreEmpty) {
  // Logs its name and returns a chosen status, which makes both the order of the calls and the
  // joining of errors visible.
  struct reader final : MetricReader {
    explicit reader(std::vector<std::string>& log, std::string name, Status st)
        : log_(log), name_(std::move(name)), st_(std::move(st)) {}
    Status Shutdown(const Context&) override {
      log_.push_back(name_);
      return st_;
    }
    std::vector<std::string>& log_;
    std::string name_;
    Status st_;
  };
  // Declared before the provider because the readers keep a reference to it.
  std::vector<std::string> log;
  auto p = std::make_shared<MeterProvider>(Resource{});
  p->AddReader(std::make_shared<reader>(log, "a", Unexpected(errors::New("a failed"))));
  p->AddReader(std::make_shared<reader>(log, "b", Unexpected(errors::New("b failed"))));
  auto c = p->GetMeter("m")->NewInt64Counter("c").value();
  // Gives the counter a point, so the empty result at the end is due to the shutdown and not to a
  // lack of data.
  c->Add(Context::Background(), 1);
  Status st = p->Shutdown(Context::Background());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(st);
  // The second reader is still shut down after the first one fails, and both errors come back in
  // order.
  EXPECT_EQ(st.error().Message(), "a failed\nb failed");
  EXPECT_TRUE(p->Collect(Context::Background()).Scopes.empty());
}

}  // namespace
}  // namespace halyard::otel::sdk
