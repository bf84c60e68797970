/*
 * Runs a loop that takes a permit, polls the queue for one item, hands both to a task and goes
 * round again. The permit travels with the item and is released when its task ends, which bounds
 * the items in progress. Each processing task starts a second one that renews the lease, and waits
 * for it before the row is deleted. Run returns only after its tasks have ended.
 */
#include "queue/consumer.h"

#include "store/queue.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/sync.h"

namespace halyard::queue {

namespace {

// Shared by the consumers of this process, so each gets its own consumer_id in the debug log; the
// first gets 1.
std::atomic<int64_t> consumerCount{0};

class limiter final : public Limiter {
 public:
  // A limit of 0 or less leaves limits_ null, which Next takes to mean that nothing is granted.
  // The limit is narrowed to int, so it has to fit one.
  limiter(const zqlog::DebugLogger& debugLogger, int64_t limit, ItemType t)
      : limits_(limit > 0 ? semaphore::NewSemaphore(static_cast<int>(limit)) : nullptr),
        type_(t),
        dlog_(debugLogger.WithSubRegion("Limiter")) {
    dlog_->Debugf("created limiter for type %s with limit %d", String(t), limit);
  }

  // With a semaphore this can return a permit although stop is already done, because Acquire is
  // not given stop. The caller has to check stop itself and give the permit back.
  std::optional<NextItemType> Next(const Context& stop) override {
    dlog_->Debugf("requested permit for type %s", String(type_));
    if (!limits_) {
      stop.Wait();
      return std::nullopt;
    }
    // Permits come back when items end, and items end when the server
    // stops, so this wait ends too.
    std::unique_ptr<semaphore::Permit> permit = limits_->Acquire();
    dlog_->Debugf("allowed permit for type %s", String(type_));
    return NextItemType{std::move(permit), type_};
  }

 private:
  std::shared_ptr<semaphore::Semaphore> limits_;
  ItemType type_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
};

// The item's metadata as a map of texts, written back as JSON; what is not
// an object of texts gives an empty object. With tracing off there is no
// trace context to put in.
std::string workerMetadata(const store::Bytes& metadata) {
  nlohmann::json out = nlohmann::json::object();
  if (!metadata.data.empty()) {
    // With exceptions off, malformed text parses to a discarded value that fails is_object(), so
    // bad metadata does not fail the item. For example {"a":"x","b":1} comes out as {"a":"x"}.
    nlohmann::json in = nlohmann::json::parse(metadata.data, nullptr, false);
    if (in.is_object()) {
      for (const auto& [k, v] : in.items()) {
        if (v.is_string()) out[k] = v;
      }
    }
  }
  return util::MarshalJSON(out);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::shared_ptr<Limiter> NewWorkLimiter(const zqlog::DebugLogger& debugLogger, int64_t limit, ItemType t) {
  return std::make_shared<limiter>(debugLogger, limit, t);
}

QueueConsumer::QueueConsumer(std::shared_ptr<zqlog::Logger> logger, const zqlog::DebugLogger& debugLogger,
                             std::shared_ptr<Queue> queue, std::shared_ptr<Limiter> limiter,
                             std::shared_ptr<const WorkerFactoryFinder> finder, ItemType t, ConsumerTimings timings)
    : logger_(std::move(logger)),
      queue_(std::move(queue)),
      limiter_(std::move(limiter)),
      finder_(std::move(finder)),
      type_(t),
      timings_(timings) {
  const int64_t id = ++consumerCount;
  dlog_ = debugLogger.WithFields({{"consumer_item_type", String(t)}, {"consumer_id", id}});
  helperLog_ = dlog_->WithSubRegion("consumer_helper");
}

QueueConsumer::~QueueConsumer() = default;

std::unique_ptr<QueueConsumer> NewQueueConsumer(std::shared_ptr<zqlog::Logger> logger,
                                                const zqlog::DebugLogger& debugLogger, std::shared_ptr<Queue> queue,
                                                std::shared_ptr<Limiter> limiter,
                                                std::shared_ptr<const WorkerFactoryFinder> finder, ItemType t,
                                                ConsumerTimings timings) {
  return std::make_unique<QueueConsumer>(std::move(logger), debugLogger, std::move(queue), std::move(limiter),
                                         std::move(finder), t, timings);
}

void QueueConsumer::Run(const Context& stop) {
  dlog_->Debugf("started");
  while (true) {
    dlog_->Debugf("asking for workOrder");
    std::optional<NextItemType> next = limiter_->Next(stop);
    if (!next) {
      dlog_->Debugf("stop signal received");
      break;
    }
    dlog_->Debugf("workOrder received: %s", String(next->Type));
    // Stop may have ended during the wait for the permit. No task will own this permit, so it is
    // released here.
    if (stop.Done()) {
      dlog_->Debugf("stop signal received");
      next->Permit->Release();
      break;
    }
    // Polling starts only once a permit is held, so a leased item does not have to wait for a free
    // slot.
    Poll poll = queue_->Get(QueueName(next->Type), Priority(next->Type));
    dlog_->Debugf("waiting for item or stop signal");
    util::ReceiveResult<Item> got = poll.items->Receive(stop);
    // interrupt is closed before join, so that join does not wait for the polling to run its
    // course.
    if (got.status == util::RecvStatus::kCanceled) {
      dlog_->Debugf("stop signal received");
      next->Permit->Release();
      poll.interrupt->Close();
      if (poll.join) poll.join();
      break;
    }
    if (poll.join) poll.join();
    // Receive ended with neither an item nor a cancel. This ends the whole loop, not just this
    // poll.
    if (!got.ok()) {
      dlog_->Debugf("work producer was stopped. Will also stop");
      next->Permit->Release();
      break;
    }
    dlog_->Debugf("work received, id=%d", got.value->Id);
    // A lambda holding a unique_ptr could not be copied; a shared_ptr keeps the task's lambda
    // copyable.
    std::shared_ptr<semaphore::Permit> permit = std::move(next->Permit);
    tasks_.Run([this, stop, item = std::move(*got.value), permit] {
      process(stop, item);
      permit->Release();
    });
  }
  // The tasks use this object through a plain this pointer, so Run must not return before they
  // end.
  tasks_.Wait();
  dlog_->Debugf("stopped");
}

HeartbeatStats QueueConsumer::keepAlive(const std::shared_ptr<util::Channel<bool>>& stop, const Item& item,
                                        const CancelFunc& loseLease) {
  auto dlog = helperLog_->WithFields({{"operation", "keep-alive"}, {"item_id", item.Id}});
  HeartbeatStats stats;
  // The wait on stop is also the timer: a timeout means a renewal is due, and closing the channel
  // ends the loop at once. With a 60 s interval, an item that runs for 150 s is renewed at about
  // 60 s and 120 s.
  while (stop->ReceiveFor(timings_.heartbeatEvery).status == util::RecvStatus::kTimeout) {
    dlog->Debugf("updating heartbeat...");
    Status st = queue_->Heartbeat(item.Id, item.Permit, timings_.leaseLength);
    if (st) {
      stats.successCount++;
      continue;
    }
    logger_->Errorf("Failed to heartbeat queue item %d: %s", item.Id, st.error());
    // Failures other than a lost lease are only counted, and the next try comes one interval
    // later.
    stats.failureCount++;
    stats.lastError = st.error();
    if (errors::As<store::QueueNoEntry>(st.error())) {
      // The row was swept and may run elsewhere already: stop this run
      // rather than do the work twice.
      loseLease();
      break;
    }
  }
  dlog->Debugf("stop signal received");
  return stats;
}

// Takes no context, so a stop does not keep a finished item from being deleted. With
// completeRetries at 3, Complete is called at most four times, with three waits between.
void QueueConsumer::complete(const Item& item) {
  for (int attempt = 0;; attempt++) {
    Status st = queue_->Complete(item.Id, item.Permit);
    if (st) return;
    // A lost lease stays lost; other failures may pass.
    if (errors::As<store::QueueNoEntry>(st.error()) || attempt >= timings_.completeRetries) {
      logger_->Errorf("Failed to mark queue item %d complete: %s", item.Id, st.error());
      return;
    }
    helperLog_->Debugf("completing queue item %d failed, trying again: %s", item.Id, st.error());
    std::this_thread::sleep_for(timings_.completeRetryWait.chrono());
  }
}

void QueueConsumer::process(const Context& ctx, const Item& item) {
  auto dlog = helperLog_->WithFields({{"operation", "process"}, {"item_id", item.Id}});
  const std::string typeName = String(item.Type);
  const zqlog::Fields fields = {{"queue_name", item.Queue}, {"item_id", item.Id}, {"item_type", typeName}};
  auto withEvent = [&](const char* event) {
    zqlog::Fields f = fields;
    f["event"] = event;
    return logger_->WithFields(f);
  };
  withEvent("queue.item.started")->Infof("Queue item started");

  auto [workCtx, cancelWork] = WithCancel(ctx);
  auto stopKeepAlive = util::MakeChannel<bool>(0);
  HeartbeatStats stats;
  util::WaitGroup keeping;
  keeping.Add();
  // The task uses stats, item and the channel through references into this frame, so process must
  // not return before keeping.Wait(). Add() comes first, or Wait could pass before the task had
  // started.
  tasks_.Run([&, cancel = cancelWork] {
    stats = keepAlive(stopKeepAlive, item, cancel);
    keeping.Done();
  });

  dlog->Debugf("running worker...");
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Worker> worker = finder_->Get(item.Type);
  std::vector<jobopt::Option> options = {jobopt::QueuedTime(item.CreatedTime), jobopt::QueueName(QueueName(item.Type)),
                                         jobopt::Metadata(workerMetadata(item.Metadata))};
  Status ran = worker->Run(workCtx, item.Payload, options);
  // A failure is only logged; control goes on to complete(), which deletes the item as after a
  // success.
  if (!ran) {
    logger_->Errorf("Worker for queue item %d generated error: %s", item.Id, ran.error());
    zqlog::Fields f = fields;
    f["event"] = "queue.item.failed";
    f["error_type"] = "Error";
    f["error_message"] = ran.error().Message();
    logger_->WithFields(f)->Errorf("Queue item failed");
  }
  const auto took = std::chrono::steady_clock::now() - start;

  // The order matters: closing the channel ends the renewals, and Wait makes stats final before it
  // is read. A renewal after the delete would find no row and log an error.
  stopKeepAlive->Close();
  keeping.Wait();
  cancelWork();
  if (stats.lastError) dlog->Debugf("heartbeat had failures: %s", *stats.lastError);

  dlog->Debugf("marking item complete...");
  complete(item);
  // Also logged after a failed run, so such an item shows both queue.item.failed and
  // queue.item.completed.
  zqlog::Fields f = fields;
  f["event"] = "queue.item.completed";
  f["duration_seconds"] = seconds(took);
  logger_->WithFields(f)->Infof("Queue item completed");
  dlog->Debugf("exit");
}

}  // namespace halyard::queue
