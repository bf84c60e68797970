// The consumer side of the queue: a limiter bounds the items of one type in
// progress on this process, and a consumer leases them one at a time and
// runs each in a task of its own under a kept-alive lease.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.h"
#include "semaphore/semaphore.h"
#include "util/context.h"
#include "util/task_threads.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::queue {

struct NextItemType {
  // Released exactly once: by the processing task or by the stopping loop.
  std::unique_ptr<semaphore::Permit> Permit;
  ItemType Type;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Waits for a free permit; nullopt once stop is done. A limit of 0 never
  // grants one.
  virtual std::optional<NextItemType> Next(const Context& stop) = 0;
};

std::shared_ptr<Limiter> NewWorkLimiter(const zqlog::DebugLogger& debugLogger, int64_t limit, ItemType t);

// Timings of one consumer; tests shorten them.
struct ConsumerTimings {
  // Between two lease renewals of an item in progress.
  Duration heartbeatEvery = Duration(std::chrono::seconds(60));
  // How far each renewal moves the lease.
  Duration leaseLength = Duration(std::chrono::seconds(60));
  // A failed completion is tried again this many times, this far apart,
  // unless the lease is gone.
  int completeRetries = 3;
  Duration completeRetryWait = Duration(std::chrono::seconds(1));
};

struct HeartbeatStats {
  int successCount = 0;
  int failureCount = 0;
  std::optional<Error> lastError;
};

class QueueConsumer {
 public:
  QueueConsumer(std::shared_ptr<zqlog::Logger> logger, const zqlog::DebugLogger& debugLogger,
                std::shared_ptr<Queue> queue, std::shared_ptr<Limiter> limiter,
                std::shared_ptr<const WorkerFactoryFinder> finder, ItemType t, ConsumerTimings timings);
  ~QueueConsumer();
  QueueConsumer(const QueueConsumer&) = delete;
  QueueConsumer& operator=(const QueueConsumer&) = delete;

  // Takes and processes items until stop is done, then waits for the items
  // in progress (their workers see stop too) and returns.
  void Run(const Context& stop);

  // One item: runs its worker while a keep-alive task renews the lease, then
  // completes it whatever the worker returned. Losing the lease ends the
  // worker's context.
  void process(const Context& ctx, const Item& item);

 private:
  HeartbeatStats keepAlive(const std::shared_ptr<util::Channel<bool>>& stop, const Item& item,
                           const CancelFunc& loseLease);
  void complete(const Item& item);

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Limiter> limiter_;
  std::shared_ptr<const WorkerFactoryFinder> finder_;
  ItemType type_;
  ConsumerTimings timings_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<zqlog::DebugLogger> helperLog_;
  // The items' processing and keep-alive tasks.
  util::TaskThreads tasks_;
};

std::unique_ptr<QueueConsumer> NewQueueConsumer(std::shared_ptr<zqlog::Logger> logger,
                                                const zqlog::DebugLogger& debugLogger, std::shared_ptr<Queue> queue,
                                                std::shared_ptr<Limiter> limiter,
                                                std::shared_ptr<const WorkerFactoryFinder> finder, ItemType t,
                                                ConsumerTimings timings = {});

}  // namespace halyard::queue
