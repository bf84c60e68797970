// Samples the work queue into gauges: per queue, the age of its oldest
// item, its item count and how long this host has held its oldest leased
// item. Runs on a jittered timer while the Prometheus endpoint is on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/queue.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::instrumentation {

// The gauges the collector sets; the Prometheus collectors implement it.
class JobQueueMetrics {
 public:
  virtual ~JobQueueMetrics() = default;
  virtual void SetJobsTotal(int64_t count, const std::string& queueName) = 0;
  virtual void SetOldestJobAge(Duration age, const std::string& queueName) = 0;
  virtual void SetQueueItemJobDuration(Duration d, const std::string& queueName, const std::string& hostname) = 0;
};

// The queues sampled, in order.
inline constexpr std::string_view kSampledQueues[] = {"default", "git", "memberships", "job-finalizer"};

class JobQueueMetricsCollector {
 public:
  JobQueueMetricsCollector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<JobQueueMetrics> metrics,
                           std::shared_ptr<store::StatementRunner> store, std::string hostname)
      : logger_(std::move(logger)),
        metrics_(std::move(metrics)),
        store_(std::move(store)),
        hostname_(std::move(hostname)) {}

  // One pass over every sampled queue; a failed reading is logged and
  // leaves its gauge at its last value.
  void Run();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<JobQueueMetrics> metrics_;
  std::shared_ptr<store::StatementRunner> store_;
  std::string hostname_;
};

}  // namespace halyard::instrumentation
