#include "instrumentation/batcher.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "instrumentation/internal/batch_queue.h"
#include "logger/debug/regions.h"

namespace halyard::instrumentation {
namespace internal {

// A resource hit in its queue, with its visit unless it came alone.
struct QueuedHit {
  QueuedHit() = default;
  explicit QueuedHit(VisitedHit&& hit) : Hit(std::move(hit)), Visit(true) {}
  explicit QueuedHit(store::ResourceHitRecord&& hit) { Hit.Hit = std::move(hit); }
  VisitedHit Hit;
  bool Visit = false;
};

}  // namespace internal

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

using internal::BatchQueue;

// The full batches a queue holds before a sender waits. A write that waits
// on the disk (the log's sync when it starts over, or a checkpoint the
// writer runs itself when the checkpointer is behind) takes milliseconds, a
// few batches at a busy server's pace; senders that waited for room then
// slept on the queue, and the blocking pool, seeing its threads asleep,
// started more of them.
constexpr int kFullBatches = 8;

// The shards of a queue: about as many as the threads that record hits at
// once (an I/O thread a core and the blocking pool's), so that those of
// different cores seldom share one.
constexpr int kShards = 8;

// One batch written, between its debug lines; a failed batch is dropped.
template <class Insert>
void writeLogged(const loopTexts& texts, size_t n, std::string_view reason, zqlog::Logger& logger,
                 zqlog::DebugLogger& debug, const Insert& insert) {
  debug.Debugf(texts.writing, n);
  if (Status st = insert(); !st) logger.Errorf(texts.failed, n, st.error());
  debug.Debugf(texts.wrote, n, reason);
}

// write(batch, reason) stores a batch that is not empty.
template <class R, class Write>
class writerLoop {
 public:
  writerLoop(int batchSize, Write write) : write_(write) {
    batch_.reserve(std::min(static_cast<size_t>(std::max(batchSize, 1)), internal::kReservedRecords));
  }

  // full: signalled by the sender that completed a batch. The loop wakes
  // for that or a tick, not for every record: a wake per hit was a context
  // switch per request.
  void Run(const Context& ctx, const TickChannel& tick, BatchQueue<R>& queue,
           const std::shared_ptr<util::Channel<bool>>& full) {
    bool ticking = true;
    while (true) {
      std::optional<std::chrono::system_clock::time_point> t;
      std::optional<bool> filled;
      util::SelectResult r;
      if (ticking) {
        r = util::Select(ctx, {util::RecvCase(tick, &t), util::RecvCase(full, &filled)});
      } else {
        r = util::Select(ctx, {util::RecvCase(full, &filled)});
        if (r.index == 0) r.index = 1;
      }
      if (r.status == util::RecvStatus::kCanceled) break;
      if (r.index == 0 && r.status == util::RecvStatus::kClosed) {
        ticking = false;  // the ticker ends with ctx; the next wait sees it end
        continue;
      }
      while (queue.Take(batch_)) flush("full batch");
      if (r.index == 0) flushHeld(queue, "timer");
    }
    // What was queued at the stop is written, the full batches first; a
    // hit offered after the queue closes is dropped at once rather than
    // waiting for a loop that has ended.
    queue.Close();
    flushHeld(queue, "at shutdown");
  }

 private:
  // What every sender holds, gathered once: a gather per write would go on
  // while hits keep coming.
  void flushHeld(BatchQueue<R>& queue, std::string_view reason) {
    queue.Gather();
    while (queue.Take(batch_)) flush(reason);
    if (queue.TakeFilling(batch_)) flush(reason);
  }

  void flush(std::string_view reason) {
    if (batch_.empty()) return;
    write_(batch_, reason);
    batch_.clear();
  }

  Write write_;
  std::vector<R> batch_;
};

// The loop is told of a completed batch by one signal; one pending is
// enough, as the loop takes every full batch when it wakes.
template <class R, class From>
Status enqueue(BatchQueue<R>& queue, util::Channel<bool>& full, std::vector<From> records) {
  for (From& r : records) {
    bool completed = false;
    if (!queue.Push(r, completed)) break;  // the loop has ended
    if (completed) (void)full.TrySend(true);
  }
  return {};
}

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
      queue_(std::make_unique<internal::BatchQueue<internal::QueuedHit>>(batchSize_, kFullBatches, kShards)),
      usageHitQueue_(
          std::make_unique<internal::BatchQueue<store::ContentHitRecord>>(batchSize_, kFullBatches, kShards)),
      resourceFull_(util::MakeChannel<bool>(1)),
      contentFull_(util::MakeChannel<bool>(1)),
      store_(std::move(store)) {}

Batcher::~Batcher() = default;

Status Batcher::InsertResourceHits(std::vector<store::ResourceHitRecord> records) {
  return enqueue(*queue_, *resourceFull_, std::move(records));
}

Status Batcher::InsertContentHits(std::vector<store::ContentHitRecord> records) {
  return enqueue(*usageHitQueue_, *contentFull_, std::move(records));
}

Status Batcher::InsertVisitedHit(VisitedHit hit) {
  std::vector<VisitedHit> one;
  one.push_back(std::move(hit));
  return enqueue(*queue_, *resourceFull_, std::move(one));
}

bool Batcher::TryInsertVisitedHit(VisitedHit& hit) {
  bool completed = false;
  if (!queue_->TryPush(hit, completed)) return false;
  if (completed) (void)resourceFull_->TrySend(true);
  return true;
}

Status Batcher::BriscaSessionEnded(store::BriscaAppUsage& usage) { return store::BriscaSessionEnded(*store_, usage); }

Result<store::BriscaAppUsage> Batcher::BriscaSessionStarted(const store::NullGUID& user, int64_t appId,
                                                            const store::GUID& appGuid) {
  return store::BriscaSessionStarted(*store_, user, appId, appGuid);
}

void Batcher::PeriodicResourceHitsWrite(const Context& ctx, const TickChannel& tick) {
  // The visits of a batch, made in place batch after batch, and the order
  // of their times.
  std::vector<store::ContentHitRecord> visits;
  std::vector<std::pair<std::chrono::system_clock::time_point, size_t>> order;
  auto write = [this, &visits, &order](const std::vector<internal::QueuedHit>& b, std::string_view reason) {
    std::lock_guard turn(writeTurn_);
    const auto rows = static_cast<size_t>(batchSize_);
    writeLogged(kResourceTexts, b.size(), reason, *logger_, *debug_, [&] {
      return store::InsertResourceHits(
          *store_, b.size(), [&b](size_t i) -> const store::ResourceHitRecord& { return b[i].Hit.Hit; }, rows);
    });
    // Visits are indexed by time: written in time order, the index grows
    // at its end instead of taking rows among those of the batch before.
    // A batch holds the chunks of several threads, each in its own order.
    order.clear();
    for (size_t i = 0; i < b.size(); i++) {
      if (b[i].Visit) order.emplace_back(b[i].Hit.Hit.HitTime, i);
    }
    if (order.empty()) return;
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    visits.resize(order.size());
    for (size_t n = 0; n < order.size(); n++) FillVisit(b[order[n].second].Hit, visits[n]);
    writeLogged(kContentTexts, visits.size(), reason, *logger_, *debug_,
                [&] { return store::InsertContentHits(*store_, visits, rows); });
  };
  writerLoop<internal::QueuedHit, decltype(write)>(batchSize_, write).Run(ctx, tick, *queue_, resourceFull_);
}

void Batcher::PeriodicContentUsageHitsWrite(const Context& ctx, const TickChannel& tick) {
  auto write = [this](const std::vector<store::ContentHitRecord>& b, std::string_view reason) {
    std::lock_guard turn(writeTurn_);
    writeLogged(kContentTexts, b.size(), reason, *logger_, *debug_,
                [&] { return store::InsertContentHits(*store_, b, static_cast<size_t>(batchSize_)); });
  };
  writerLoop<store::ContentHitRecord, decltype(write)>(batchSize_, write).Run(ctx, tick, *usageHitQueue_, contentFull_);
}

}  // namespace halyard::instrumentation
