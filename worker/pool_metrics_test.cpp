/*
 * Drives the gauges through a recording meter provider whose explicit collections run the
 * callbacks, with a stub registry supplying the stats. One test checks names, units, attributes
 * and values across an empty, a filled and a dropped registry. The other checks that the
 * process-wide initializer sticks to its first call.
 */
#include "worker/pool_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "otel/api/testing/recording.h"

namespace halyard::worker {
namespace {

// Only the pool stats matter here: tests write the public map directly and the next collection
// sees it. The other overrides are inert answers that satisfy the interface.
class statsRegistry final : public Registry {
 public:
  std::map<std::string, WorkerStats> stats;

  Result<WorkerPtr> GetWorker(const AppSpec&, ConnType, const std::string&, const WorkerId&) override {
    return Unexpected(errors::New("unused"));
  }
  Result<WorkerPtr> GetHTTPWorker(const AppSpec&, std::string_view, const std::string&, const WorkerId&) override {
    return Unexpected(errors::New("unused"));
  }
  Status PreloadApp(const AppSpec&) override { return Ok(); }
  void UpdateScheduling(const AppSpec&) override {}
  void StopForApp(int64_t) override {}
  bool Stop(const appspec::RoutingAppSpec&) override { return false; }
  bool StopIncompatibleApp(bool, const AppSpec&) override { return false; }
  std::vector<int64_t> RunningAppIds() override { return {}; }
  std::shared_ptr<MetricsProvider> GetMetrics() override { return nullptr; }
  std::map<std::string, WorkerStats> workerPoolMetrics() override { return stats; }
  void Close() override {}
};

TEST(PoolMetricsTest, GaugesObservePerModeAtEachCollection) {
  otel::api::testing::RecordingMeterProvider provider;
  auto meter = provider.GetMeter("halyard/worker/pool");
  auto registry = std::make_shared<statsRegistry>();
  // The result must stay in scope, as the gauges observe only while it lives.
  auto m = NewWorkerPoolMetrics(*meter, registry);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(provider.Options("worker.pool.busy")->unit, "{worker}");
  EXPECT_EQ(provider.Options("worker.pool.utilization")->description,
            "Worker pool utilization ratio (busy/size) per application type");

  EXPECT_TRUE(provider.Collect().empty());  // no scheduler, no observation

  // The pairs are size then busy: 4 workers with 1 busy should give 0.25, and the empty pool
  // covers the zero-size branch.
  registry->stats = {{"python-fastapi", {4, 1}}, {"api", {0, 0}}};
  std::map<std::pair<std::string, std::string>, double> got;
  for (const auto& ms : provider.Collect()) {
    ASSERT_EQ(ms.attributes.size(), 1u);
    EXPECT_EQ(ms.attributes[0].Key, "application.type");
    // Keying by instrument and mode makes the comparison independent of the order in which samples
    // arrive.
    got[{ms.instrument, ms.attributes[0].Value.AsString()}] = ms.value;
  }
  const std::map<std::pair<std::string, std::string>, double> want = {
      {{"worker.pool.size", "python-fastapi"}, 4},       {{"worker.pool.busy", "python-fastapi"}, 1},
      {{"worker.pool.utilization", "python-fastapi"}, 0.25}, {{"worker.pool.size", "api"}, 0},
      {{"worker.pool.busy", "api"}, 0},                  {{"worker.pool.utilization", "api"}, 0},
  };
  EXPECT_EQ(got, want);

  // The gauges do not keep a dropped registry alive.
  registry.reset();
  EXPECT_TRUE(provider.Collect().empty());
}

// The once flag is shared by the whole process, so the call with the null meter has to be the
// first one made in this binary. The gauge test above calls the builder directly and leaves the
// flag untouched.
TEST(PoolMetricsTest, WithoutMeterNothingIsInstalled) {
  EXPECT_TRUE(InitWorkerPoolMetrics(nullptr, std::make_shared<statsRegistry>()));
  // Only the first call counts.
  otel::api::testing::RecordingMeterProvider provider;
  EXPECT_TRUE(InitWorkerPoolMetrics(provider.GetMeter("m"), std::make_shared<statsRegistry>()));
  EXPECT_TRUE(provider.Collect().empty());
}

}  // namespace
}  // namespace halyard::worker
