#include "instrumentation/batcher.h"

#include <algorithm>
#include <string_view>

#include "logger/debug/regions.h"

namespace halyard::instrumentation {
namespace {

// The texts of one writer loop.
struct loopTexts {
  std::string_view wrote;    // "Wrote %d ... (%s)" without the reason
  std::string_view writing;  // "Writing %d ..."
  std::string_view failed;   // "Error writing ... (dropped %d): %s"
};

constexpr loopTexts kResourceTexts{"Wrote %d instrumentation hits (%s)", "Writing %d instrumentation hits",
                                   "Error writing instrumentation hits (dropped %d): %s"};
constexpr loopTexts kContentTexts{"Wrote %d content usage hits (%s)", "Writing %d instrumentation new content hits",
                                  "Error writing instrumentation content usage hits (dropped %d): %s"};

template <class R, class Insert>
class writerLoop {
 public:
  writerLoop(const loopTexts& texts, int batchSize, zqlog::Logger& logger, zqlog::DebugLogger& debug, Insert insert)
      : texts_(texts), batchSize_(batchSize), logger_(logger), debug_(debug), insert_(insert) {
    batch_.reserve(static_cast<size_t>(batchSize));
  }

  // full: signalled by a sender that filled the queue. A loop with a queue
  // wakes only for that or a tick, not for every record: a wake per hit
  // was a context switch per request. Without one (batches of one) each
  // record is taken as it comes.
  void Run(const Context& ctx, const TickChannel& tick, const std::shared_ptr<util::Channel<R>>& queue,
           const std::shared_ptr<util::Channel<bool>>& full) {
    const bool queued = queue->Cap() > 0;
    bool ticking = true;
    while (true) {
      std::optional<std::chrono::system_clock::time_point> t;
      std::optional<R> record;
      std::optional<bool> filled;
      util::SelectResult r;
      if (ticking) {
        r = queued ? util::Select(ctx, {util::RecvCase(tick, &t), util::RecvCase(full, &filled)})
                   : util::Select(ctx, {util::RecvCase(tick, &t), util::RecvCase(queue, &record)});
      } else {
        r = queued ? util::Select(ctx, {util::RecvCase(full, &filled)}) : util::Select(ctx, {util::RecvCase(queue, &record)});
        if (r.index == 0) r.index = 1;
      }
      if (r.status == util::RecvStatus::kCanceled) break;
      if (r.index == 0) {
        if (r.status == util::RecvStatus::kClosed) {
          ticking = false;  // the ticker ends with ctx; the next wait sees it end
          continue;
        }
        while (queue->TryReceiveMany(batch_, room()) > 0) {
          if (room() == 0) flush("full batch");
        }
        flush("timer");
      } else if (r.status == util::RecvStatus::kValue) {
        if (record) batch_.push_back(std::move(*record));
        take(*queue);
      }
    }
    // What was queued at the stop is written with the pending batch, in
    // batches of the usual size; a hit offered after the queue closes is
    // dropped at once rather than waiting for a loop that has ended.
    drain(*queue);
    queue->Close();
    drain(*queue);
    flush("at shutdown");
  }

 private:
  // The full batches queued now, each written as it is taken; fewer
  // records than a batch wait in the queue for the next wake.
  void take(util::Channel<R>& queue) {
    if (room() == 0) flush("full batch");
    if (batchSize_ <= 1) return;
    while (queue.Len() >= room()) {
      // The records move into the batch under one lock.
      queue.TryReceiveMany(batch_, room());
      if (room() > 0) break;
      flush("full batch");
    }
  }

  void drain(util::Channel<R>& queue) {
    while (queue.TryReceiveMany(batch_, room()) > 0) {
      if (room() == 0) flush("at shutdown");
    }
  }

  // Records the batch takes before it is full (a batch holds one at least).
  size_t room() const { return static_cast<size_t>(std::max(batchSize_, 1)) - batch_.size(); }

  void flush(std::string_view reason) {
    if (batch_.empty()) return;
    const size_t n = batch_.size();
    debug_.Debugf(texts_.writing, n);
    if (Status st = insert_(batch_); !st) logger_.Errorf(texts_.failed, n, st.error());
    debug_.Debugf(texts_.wrote, n, reason);
    batch_.clear();
  }

  const loopTexts& texts_;
  const int batchSize_;
  zqlog::Logger& logger_;
  zqlog::DebugLogger& debug_;
  Insert insert_;
  std::vector<R> batch_;
};

// A full batch in the queue (queued records) wakes its loop (one signal
// is enough).
template <class R>
void wakeForFullBatch(util::Channel<R>& queue, util::Channel<bool>& full, int batchSize, size_t queued) {
  if (queue.Cap() > 0 && queued >= static_cast<size_t>(batchSize)) (void)full.TrySend(true);
}

template <class R>
Status enqueue(util::Channel<R>& queue, util::Channel<bool>& full, int batchSize, std::vector<R> records) {
  for (R& r : records) {
    if (!queue.Send(std::move(r))) break;  // the loop has ended
    wakeForFullBatch(queue, full, batchSize, queue.Len());
  }
  return {};
}

template <class R>
bool tryEnqueue(util::Channel<R>& queue, util::Channel<bool>& full, int batchSize, R& record) {
  // TrySendMany moves only what went, so a record that did not is intact;
  // it tells the queue's length too, which spares a second lock.
  size_t queued = 0;
  if (queue.TrySendMany(std::span<R>(&record, 1), &queued) == 0) return false;
  wakeForFullBatch(queue, full, batchSize, queued);
  return true;
}

// A full batch and room for all but one more: the batch that wakes its loop
// leaves room for the hits that come while it is taken and written, so a
// request waits only when its loop lags a whole batch behind (a queue of
// one batch was full at every batch, and sent requests to wait on the
// pool). Batches of one go straight to the loop.
size_t queueCapacity(int batchSize) { return batchSize > 1 ? 2 * static_cast<size_t>(batchSize) - 1 : 0; }

}  // namespace

int EffectiveBatchSize(zqlog::Logger& logger, int64_t configured) {
  if (configured < 0) {
    logger.Warnf("Metrics.InstrumentationBatchSize is negative (%d); using 0, which writes every hit at once.",
                 configured);
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(configured, 1 << 20));
}

Batcher::Batcher(std::shared_ptr<zqlog::Logger> logger, int batchSize,
                 std::shared_ptr<store::InstrumentationStore> store)
    : logger_(std::move(logger)),
      debug_(zqlog::NewDebugLogger(logger::debug::Instrumentation)),
      batchSize_(std::max(batchSize, 0)),
      queue_(util::MakeChannel<store::ResourceHitRecord>(queueCapacity(batchSize_))),
      usageHitQueue_(util::MakeChannel<store::ContentHitRecord>(queueCapacity(batchSize_))),
      resourceFull_(util::MakeChannel<bool>(1)),
      contentFull_(util::MakeChannel<bool>(1)),
      store_(std::move(store)) {}

Status Batcher::InsertResourceHits(std::vector<store::ResourceHitRecord> records) {
  return enqueue(*queue_, *resourceFull_, batchSize_, std::move(records));
}

Status Batcher::InsertContentHits(std::vector<store::ContentHitRecord> records) {
  return enqueue(*usageHitQueue_, *contentFull_, batchSize_, std::move(records));
}

bool Batcher::TryInsertContentHit(store::ContentHitRecord& record) {
  return tryEnqueue(*usageHitQueue_, *contentFull_, batchSize_, record);
}

bool Batcher::TryInsertResourceHit(store::ResourceHitRecord& record) {
  return tryEnqueue(*queue_, *resourceFull_, batchSize_, record);
}

Status Batcher::BriscaSessionEnded(store::BriscaAppUsage& usage) { return store::BriscaSessionEnded(*store_, usage); }

Result<store::BriscaAppUsage> Batcher::BriscaSessionStarted(const store::NullGUID& user, int64_t appId,
                                                            const store::GUID& appGuid) {
  return store::BriscaSessionStarted(*store_, user, appId, appGuid);
}

void Batcher::PeriodicResourceHitsWrite(const Context& ctx, const TickChannel& tick) {
  auto insert = [this](const std::vector<store::ResourceHitRecord>& b) {
    std::lock_guard turn(writeTurn_);
    return store::InsertResourceHits(*store_, b, static_cast<size_t>(batchSize_));
  };
  writerLoop<store::ResourceHitRecord, decltype(insert)>(kResourceTexts, batchSize_, *logger_, *debug_, insert)
      .Run(ctx, tick, queue_, resourceFull_);
}

void Batcher::PeriodicContentUsageHitsWrite(const Context& ctx, const TickChannel& tick) {
  auto insert = [this](const std::vector<store::ContentHitRecord>& b) {
    std::lock_guard turn(writeTurn_);
    return store::InsertContentHits(*store_, b, static_cast<size_t>(batchSize_));
  };
  writerLoop<store::ContentHitRecord, decltype(insert)>(kContentTexts, batchSize_, *logger_, *debug_, insert)
      .Run(ctx, tick, usageHitQueue_, contentFull_);
}

}  // namespace halyard::instrumentation
