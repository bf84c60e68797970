// The queue group of the telemetry metrics: the completed-items counter
// the work-queue consumer adds to, and the queues its gauges walk.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "otel/api/metric.h"
#include "zqlog/logger.h"

namespace halyard::otel::metrics {

// The queues the queue gauges report, in this order.
inline constexpr std::array<std::string_view, 4> KnownQueues = {"default", "git", "memberships", "job-finalizer"};

struct QueueMetrics {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<api::Meter> meter;
  std::string hostname;
  std::shared_ptr<api::ObservableGauge> queueSizeGauge;
  std::shared_ptr<api::ObservableGauge> queueAgeGauge;
  std::shared_ptr<api::ObservableGauge> activeJobDurationGauge;
  std::shared_ptr<api::Int64Counter> itemsProcessedCounter;  // null when the meter refused it
};

// Makes the group and stores it process-wide. Lenient: a counter the meter
// refuses is logged at warning and the group is stored without it.
std::shared_ptr<QueueMetrics> NewQueueMetrics(std::shared_ptr<zqlog::Logger> logger,
                                              std::shared_ptr<api::Meter> meter, std::string hostname);

// Adds 1 to "queue.items.completed" with "job.status" = status ("success"
// or "failure") followed by attrs; nothing while there is no counter.
void IncrementQueueItemsCompleted(const Context& ctx, std::string_view status,
                                  std::span<const api::KeyValue> attrs = {});

}  // namespace halyard::otel::metrics
