/*
 * Implements the queue on top of the store's queue table, where a row is pushed, leased by a pop,
 * kept by heartbeats and deleted on completion. Get tries one pop directly and falls back to a
 * polling object that alternates between a timer countdown and a short database attempt until it
 * has leased one item or is stopped. The timer callback, the attempt and the joining caller share
 * that object's state under its mutex. Duplicate warnings have a separate lock and are limited by
 * time.
 */
#include "queue/store_queue.h"

#include <condition_variable>
#include <mutex>

#include "store/errors.h"
#include "store/queue.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/timer_service.h"

namespace halyard::queue {

// nextWarn_ starts at the time of construction, so the first duplicate after that warns without
// waiting for an interval.
StoreQueue::StoreQueue(std::shared_ptr<zqlog::Logger> logger, const zqlog::DebugLogger& debugLogger,
                       std::shared_ptr<store::Store> store, Duration wait, Duration warnInterval)
    : store_(std::move(store)),
      wait_(wait),
      dlog_(debugLogger.WithSubRegion("store_queue")),
      logger_(std::move(logger)),
      warnInterval_(warnInterval),
      nextWarn_(std::chrono::steady_clock::now()) {}

std::shared_ptr<StoreQueue> NewStoreQueue(std::shared_ptr<zqlog::Logger> logger,
                                          const zqlog::DebugLogger& debugLogger, std::shared_ptr<store::Store> store,
                                          Duration wait, Duration warnInterval) {
  return std::make_shared<StoreQueue>(std::move(logger), debugLogger, std::move(store), wait, warnInterval);
}

// Drops the duplicate flag: skipped work looks the same as queued work, and only other store
// errors come back.
Status StoreQueue::Add(const Context& ctx, ItemType t, const store::Bytes& payload) {
  HY_TRY(AddWithMetadata(ctx, t, payload, {}));
  return Ok();
}

// The push itself reports the duplicate, so there is no separate lookup that another producer
// could slip past. The context is not used, so cancelling it does not stop the push.
Result<bool> StoreQueue::AddWithMetadata(const Context&, ItemType t, const store::Bytes& payload,
                                         const store::Bytes& metadata) {
  Status st = store::QueuePushWithMetadata(*store_, QueueName(t), static_cast<int64_t>(t), payload, Priority(t), metadata);
  if (!st) {
    if (errors::Is(st.error(), store::ErrDuplicateQueueItem)) {
      maybeWarn(payload);
      return true;
    }
    return Unexpected(st.error());
  }
  logger_->WithFields({{"event", "job.queued"}, {"queue.name", QueueName(t)}, {"item.type", String(t)}})
      ->Infof("Job queued");
  dlog_->Debugf("%s added", String(t));
  return false;
}

// With a 60 s interval, duplicates at 0, 10, 20 and 61 s log the first payload, count the next
// two, and at 61 s log "2 since last warning" followed by the fourth payload. Counted duplicates
// stay unreported until another one arrives after the interval.
void StoreQueue::maybeWarn(const store::Bytes& payload) {
  std::lock_guard lock(warnMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now <= nextWarn_) {
    warnCount_++;
    return;
  }
  if (warnCount_ > 0) {
    logger_->Warnf(
        "Queue backlog: some queue items were not added because they are duplicates of pending work items; %d since "
        "last warning.",
        warnCount_);
    warnCount_ = 0;
  }
  logger_->Warnf("Queue backlog: queue item not added; there is already a pending item matching %s", payload.data);
  nextWarn_ = now + warnInterval_.chrono();
}

namespace {

// Takes the row by value so that payload and metadata can be moved out. The error for an unknown
// type number is dropped here and the item is passed on with that type.
Item itemOf(store::QueueItem row, const std::string& queueName) {
  Item item;
  item.Id = row.Id;
  item.Queue = queueName;
  item.Type = ItemTypeOf(row.Type).first;
  item.Priority = row.Priority;
  item.Permit = row.Permit.String;
  item.Payload = std::move(row.Item);
  if (row.Metadata) item.Metadata = std::move(*row.Metadata);
  item.CreatedTime = row.CreatedTime;
  return item;
}

// The polling of one Get: one lease at most, then it ends. Between
// attempts it holds no thread: the wait is a countdown on the process's
// timers, and each attempt runs on a thread of the process's own.
struct polling : std::enable_shared_from_this<polling> {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> dlog;
  std::string queueName;
  int64_t maxPriority = 0;
  Duration wait;
  std::shared_ptr<util::Channel<Item>> items;
  std::shared_ptr<util::Channel<bool>> interrupt;

  std::mutex mu;  // guards what follows
  std::condition_variable ended;
  // The current countdown; null before the first one is armed and after the polling has ended.
  std::shared_ptr<util::Countdown> next;
  bool attempting = false;  // an attempt is due to run or running
  // Set by stop() and never cleared; it keeps a countdown that fires late from starting an
  // attempt.
  bool stopped = false;
  // Set exactly when the polling ends, with or without an item; stop() waits for it.
  bool done = false;

  // Under mu.
  void armLocked() {
    dlog->Debugf("item not received. sleeping...");
    // The closure holds a shared reference, so the object survives until the callback even if the
    // Poll is gone. This needs the object to be owned by a shared_ptr already.
    next = util::Timers().After(wait, [self = shared_from_this()] {
      std::lock_guard lock(self->mu);
      if (self->stopped || self->done) return;
      // Set under mu before the thread starts, so a stop() arriving in between waits for the
      // attempt instead of ending the polling while a pop may still lease an item.
      self->attempting = true;
      util::Detach([self] { self->attempt(); });
    });
  }

  void attempt() {
    dlog->Debugf("checking db for item...");
    // The pop runs without mu, so a slow database does not hold up the timer callback or the start
    // of stop(). If it leases an item after stop() was called, the item is still delivered and the
    // channel stays open.
    Result<store::QueueItem> row = store::QueuePop(*store, queueName, maxPriority);
    std::lock_guard lock(mu);
    attempting = false;
    if (row) {
      dlog->Debugf("item received");
      // The source holds one item, so the attempt never waits on its taker;
      // an item nobody takes stays leased until the sweeper frees it.
      (void)items->Send(itemOf(std::move(*row), queueName));
      endLocked(false);
      return;
    }
    // A failing database is logged and then treated like an empty queue: the next attempt follows
    // after the usual wait.
    if (!errors::Is(row.error(), store::ErrQueueNoEntries)) {
      logger->Errorf("Failed to retrieve queue item: %s\n", row.error());
    }
    if (stopped || interrupt->Closed()) {
      dlog->Debugf("interrupt signal received");
      endLocked(true);
      return;
    }
    armLocked();
  }

  // Under mu.
  void endLocked(bool closeItems) {
    // Closed only when no item was sent, so a receiver can tell "ended with nothing" from "not
    // yet".
    if (closeItems) items->Close();
    done = true;
    next.reset();
    ended.notify_all();
  }

  // Between attempts it cancels the countdown and ends the polling itself; during an attempt it
  // waits for that attempt to end it; after the end it returns at once.
  void stop() {
    std::unique_lock lock(mu);
    stopped = true;
    if (!done && !attempting) {
      if (next) next->Cancel();
      dlog->Debugf("interrupt signal received");
      endLocked(true);
    }
    ended.wait(lock, [this] { return done; });
  }
};
}  // namespace

// When an item is ready at once, join is left unset, so callers must test it before calling it.
Poll StoreQueue::Get(const std::string& queueName, int64_t maxPriority) {
  Poll p;
  // Room for one item lets the send below succeed before the caller has the channel.
  p.items = util::MakeChannel<Item>(1);
  p.interrupt = util::MakeChannel<bool>(0);
  auto dlog = dlog_->WithFields({{"queue", queueName}, {"max-priority", maxPriority}});
  dlog->Debugf("attempting to retrieve item...");
  // A backlog is drained without a polling task per item; only an empty
  // queue (or a failing pop, which the task reports) starts one.
  if (Result<store::QueueItem> row = store::QueuePop(*store_, queueName, maxPriority); row) {
    dlog->Debugf("item received");
    (void)p.items->Send(itemOf(std::move(*row), queueName));
    return p;
  }
  auto polls = std::make_shared<polling>();
  polls->store = store_;
  polls->logger = logger_;
  polls->dlog = dlog;
  polls->queueName = queueName;
  polls->maxPriority = maxPriority;
  polls->wait = wait_;
  polls->items = p.items;
  polls->interrupt = p.interrupt;
  {
    std::lock_guard lock(polls->mu);
    // Starts with a wait, not an attempt, because the pop above has just come back without an
    // item.
    polls->armLocked();
  }
  p.join = [polls] { polls->stop(); };
  return p;
}

Status StoreQueue::Heartbeat(int64_t id, const std::string& permit, Duration d) {
  return store::QueueHeartbeat(*store_, id, permit, d);
}

Status StoreQueue::Complete(int64_t id, const std::string& permit) { return store::QueueComplete(*store_, id, permit); }

// The pass comes before the first receive, so even a closed channel gets one.
void StoreQueue::Sweep(Duration age, util::Channel<std::chrono::system_clock::time_point>& ticks) {
  do {
    SweepOnce(age);
  } while (ticks.Receive());
}

void StoreQueue::SweepOnce(Duration age) {
  dlog_->Debugf("sweeping for dropped items...");
  // The error goes no further than the log, so one failed pass does not end the sweeping.
  if (Status st = store::QueueSweep(*store_, age); !st) {
    logger_->Errorf("Failed to sweep queue items: %s\n", st.error());
  }
}

}  // namespace halyard::queue
