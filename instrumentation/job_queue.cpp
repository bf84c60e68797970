/*
 * Each Run makes one pass over kSampledQueues and sets three metrics per queue: the age of the
 * oldest item, the number of items, and how long the oldest item held by this host has been
 * running. A failed query is logged and leaves its metric alone, and the pass goes on.
 */
#include "instrumentation/job_queue.h"

#include <chrono>

#include "store/errors.h"

namespace halyard::instrumentation {
namespace {

Duration since(store::TimePoint t, store::TimePoint now) { return Duration(std::chrono::nanoseconds(now - t)); }

}  // namespace

void JobQueueMetricsCollector::Run() {
  for (std::string_view q : kSampledQueues) {
    const std::string name(q);
    const auto now = std::chrono::system_clock::now();
    if (auto oldest = store::GetOldestQueueItem(*store_, name)) {
      metrics_->SetOldestJobAge(since(oldest->CreatedTime, now), name);
    } else if (errors::Is(oldest.error(), store::ErrQueueNoEntries)) {
      // An empty queue is no error. Setting zero replaces the age left by an earlier pass.
      metrics_->SetOldestJobAge(Duration(0), name);
    } else {
      logger_->Errorf("Error getting oldest item in %s queue: %s", name, oldest.error());
    }
    if (auto n = store::CountItemsInQueue(*store_, name)) {
      metrics_->SetJobsTotal(*n, name);
    } else {
      logger_->Errorf("Error getting total jobs in %s queue: %s", name, n.error());
    }
    if (auto held = store::GetOldestItemByQueueAndHostname(*store_, name, hostname_)) {
      // The clock is read again because an item may have started during the queries above; with
      // the earlier now its duration could be negative.
      metrics_->SetQueueItemJobDuration(since(held->StartedTime.Time, std::chrono::system_clock::now()), held->Name,
                                        held->Hostname.String);
    } else if (errors::Is(held.error(), store::ErrQueueNoEntries)) {
      metrics_->SetQueueItemJobDuration(Duration(0), name, hostname_);
    } else {
      logger_->Errorf("Error getting queue items: %s", held.error());
    }
  }
}

}  // namespace halyard::instrumentation
