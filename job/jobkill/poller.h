// Carrying out kill orders: each server pops the orders addressed to its
// own node name, stops those jobs through its back end and cleans them up;
// a sweeper expires orders nobody took.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "job/finalize/cleaner.h"
#include "job/stopper.h"
#include "store/job_metrics.h"
#include "store/store.h"
#include "util/channel.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::job::jobkill {

inline constexpr int kDefaultMaxBatchPop = 10;

class KillSignalHelper {
 public:
  virtual ~KillSignalHelper() = default;
  [[nodiscard]] virtual Status Kill(const zqlog::DebugLogger& jobLogger, const store::JobRecord& job) = 0;
};

// Stops the job through the back end that runs it.
std::shared_ptr<KillSignalHelper> NewKillSignalHelper(std::shared_ptr<Stopper> runnerCtx);

class KillOrdersPoller {
 public:
  KillOrdersPoller(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                   std::shared_ptr<store::Store> store, std::shared_ptr<KillSignalHelper> killHelper,
                   std::shared_ptr<finalize::JobCleaner> cleaner, std::string hostname, int maxBatchSize);
  // Cancels the orders still requested for this node: they name jobs of its
  // previous run. Until that has succeeded no order is popped.
  [[nodiscard]] Status CancelNodePendingOrders();
  // One poll per tick until ticks is closed; a cancellation that failed
  // before is tried again first.
  void Poll(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // One tick's work of Poll.
  void PollOnce();
  // Pops up to the batch size, lowest ids first, and carries each out.
  void OnePoll();
  // Kills one running job; true when the kill succeeded.
  bool Execute(const zqlog::DebugLogger& jobLogger, const store::JobRecord& job,
               const store::JobKillOrderRecord& order);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<KillSignalHelper> killHelper_;
  std::shared_ptr<finalize::JobCleaner> cleaner_;
  std::string hostname_;
  int maxBatchSize_;
  std::atomic<bool> cancelled_{false};
};

// Expires requested orders older than lifeLimit, once per tick.
class KillOrdersSweeper {
 public:
  KillOrdersSweeper(std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<store::Store> store,
                    Duration lifeLimit);
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // One tick's work of Run.
  void Pass();

 private:
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<store::Store> store_;
  Duration lifeLimit_;
};

}  // namespace halyard::job::jobkill
