// The batcher: resource hits and content visits queue up and two writer
// loops store them in multi-row inserts, so a request pays one queue
// insertion. Session starts and ends go to the store at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "instrumentation/hub.h"
#include "util/channel.h"
#include "util/context.h"
#include "zqlog/debug_logger.h"

namespace halyard::instrumentation {

using TickChannel = std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>;

namespace internal {
template <class R>
class BatchQueue;
struct QueuedHit;
}  // namespace internal

class Batcher final : public HitStore {
 public:
  // Queues of eight full batches, the one filling and, in each sender
  // thread's chunk, all but one more hit (eight hits and one for batches of
  // one or less); a negative size counts as 0 (the caller warns).
  Batcher(std::shared_ptr<zqlog::Logger> logger, int batchSize, std::shared_ptr<store::InstrumentationStore> store);
  ~Batcher() override;

  // Queue the records in order, waiting while the queue is full. After the
  // writer loop has ended they are dropped at once.
  Status InsertResourceHits(std::vector<store::ResourceHitRecord> records);
  Status InsertContentHits(std::vector<store::ContentHitRecord> records) override;
  // A hit and its visit share the resource hits' queue: the resource loop
  // writes the visits of each batch it writes, so that a request takes one
  // lock and the visits wake no loop of their own.
  Status InsertVisitedHit(VisitedHit hit) override;
  bool TryInsertVisitedHit(VisitedHit& hit) override;
  Status BriscaSessionEnded(store::BriscaAppUsage& usage) override;
  Result<store::BriscaAppUsage> BriscaSessionStarted(const store::NullGUID& user, int64_t appId,
                                                     const store::GUID& appGuid) override;

  // The writer loops, until ctx ends: a batch is written when it is full
  // and on every tick. At the end the pending batch and everything still
  // queued are written.
  void PeriodicResourceHitsWrite(const Context& ctx, const TickChannel& tick);
  void PeriodicContentUsageHitsWrite(const Context& ctx, const TickChannel& tick);

  int BatchSize() const { return batchSize_; }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  const int batchSize_;
  std::unique_ptr<internal::BatchQueue<internal::QueuedHit>> queue_;
  std::unique_ptr<internal::BatchQueue<store::ContentHitRecord>> usageHitQueue_;
  // A sender that fills its queue wakes the loop through these.
  std::shared_ptr<util::Channel<bool>> resourceFull_;
  std::shared_ptr<util::Channel<bool>> contentFull_;
  std::shared_ptr<store::InstrumentationStore> store_;
  // The two writer loops write in turns. SQLite takes one writer at a time
  // anyway; in turns they also reuse one pooled connection, whose page
  // cache another connection's commit would drop, and no loop sleeps
  // waiting for the other's lock.
  std::mutex writeTurn_;
};

// Metrics.InstrumentationBatchSize as the batcher takes it: a negative
// value logs one warning and counts as 0.
int EffectiveBatchSize(zqlog::Logger& logger, int64_t configured);

}  // namespace halyard::instrumentation
