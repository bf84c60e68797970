/*
 * Builds the queue metrics group and keeps a process-wide copy of it, which the completed-items
 * recorder loads through an atomic pointer. Recording does nothing until NewQueueMetrics has run,
 * or if the meter refused the counter.
 */
#include "otel/metrics/queue.h"

#include <atomic>
#include <vector>

namespace halyard::otel::metrics {
namespace {

// Written once by New during start-up, read without locks afterwards.
std::atomic<QueueMetrics*> queueMetricsOperator{nullptr};

}  // namespace

std::shared_ptr<QueueMetrics> NewQueueMetrics(std::shared_ptr<zqlog::Logger> logger,
                                              std::shared_ptr<api::Meter> meter, std::string hostname) {
  auto q = std::make_shared<QueueMetrics>();
  q->logger = std::move(logger);
  q->meter = std::move(meter);
  q->hostname = std::move(hostname);
  auto counter =
      q->meter->NewInt64Counter("queue.items.completed", {"Total number of queue items completed", "{item}", {}});
  if (counter) {
    q->itemsProcessedCounter = std::move(*counter);
  } else {
    // Goes through q->logger because the logger parameter was moved from above.
    q->logger->Warnf("Failed to create queue items completed counter: %v", counter.error());
  }
  // Never freed: recorders may run on threads that outlive start-up's scope.
  queueMetricsOperator.store(new QueueMetrics(*q));
  return q;
}

void IncrementQueueItemsCompleted(const Context& ctx, std::string_view status, std::span<const api::KeyValue> attrs) {
  const QueueMetrics* m = queueMetricsOperator.load();
  if (m == nullptr || !m->itemsProcessedCounter) return;
  std::vector<api::KeyValue> set = {api::StringAttr("job.status", std::string(status))};
  set.insert(set.end(), attrs.begin(), attrs.end());
  m->itemsProcessedCounter->Add(ctx, 1, set);
}

}  // namespace halyard::otel::metrics
