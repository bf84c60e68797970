/*
 * Fills a real store with two items in one queue, runs a single collector pass and compares what
 * reached a fake gauge sink. The pass runs in the test's own thread, so the maps can be read
 * without a lock once Run returns.
 */
#include "instrumentation/job_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "store/testing/backend.h"

namespace halyard::instrumentation {
namespace {

using namespace std::chrono_literals;

// Keeps the last value per queue; the lease gauge has two labels, joined as queue@host, for
// example default@node-a.
class recordingGauges final : public JobQueueMetrics {
 public:
  void SetJobsTotal(int64_t count, const std::string& q) override { totals[q] = count; }
  void SetOldestJobAge(Duration age, const std::string& q) override { ages[q] = age; }
  void SetQueueItemJobDuration(Duration d, const std::string& q, const std::string& host) override {
    held[q + "@" + host] = d;
  }
  std::map<std::string, int64_t> totals;
  std::map<std::string, Duration> ages;
  std::map<std::string, Duration> held;
};

class JobQueueTest : public store::testing::BackendTest {};

TEST_P(JobQueueTest, SamplesEveryQueueAndAnEmptyOneReadsZero) {
  auto s = OpenStore();
  ASSERT_TRUE(store::QueuePush(*s, "git", 0, store::Bytes{"a"}, 0));
  ASSERT_TRUE(store::QueuePush(*s, "git", 0, store::Bytes{"b"}, 0));
  // Ages the older git item past the one-second bound checked below, with 100 ms to spare.
  std::this_thread::sleep_for(1100ms);
  auto gauges = std::make_shared<recordingGauges>();
  JobQueueMetricsCollector(zqlog::DefaultLogger(), gauges, s, "node-a").Run();

  // Whole maps are compared, so a queue added to or dropped from kSampledQueues fails here.
  EXPECT_EQ(gauges->totals,
            (std::map<std::string, int64_t>{{"default", 0}, {"git", 2}, {"job-finalizer", 0}, {"memberships", 0}}));
  EXPECT_EQ(gauges->ages["default"].ns, 0);
  EXPECT_GE(gauges->ages["git"].ns, Duration(1s).ns);
  EXPECT_EQ(gauges->held.size(), 4u);
  for (const auto& [key, d] : gauges->held) EXPECT_EQ(d.ns, 0) << key;  // this host holds nothing
  EXPECT_TRUE(gauges->held.contains("default@node-a"));
}

HALYARD_INSTANTIATE_BACKENDS(JobQueueTest);

}  // namespace
}  // namespace halyard::instrumentation
