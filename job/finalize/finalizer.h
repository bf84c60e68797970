// Puts to rest the jobs a stopped or dead server left "running": the
// heartbeat finalizer finds them (this node's at start, any node's with an
// old heartbeat on every tick), marks them orphaned and queues each one;
// the queue's job-finalizer worker stops and cleans up each queued job.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "job/finalize/cleaner.h"
#include "job/stopper.h"
#include "queue/queue.h"
#include "store/store.h"
#include "util/channel.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::job::finalize {

// The error text an orphaned row gets, with exit code 257.
inline constexpr std::string_view kOrphanedError = "job orphaned by server restart";

class HeartbeatFinalizer {
 public:
  HeartbeatFinalizer(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                     std::string nodeName, Duration maxAge, std::shared_ptr<store::Store> store,
                     std::shared_ptr<queue::Producer> workQueue);
  // This node's running jobs at once, then on every tick the jobs of any
  // node whose heartbeat is older than maxAge, until ticks is closed.
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // Run's first step: this node's running jobs.
  void FinalizeOwned();
  // Run's step on each tick: the jobs of nodes whose heartbeat is too old.
  void FinalizeOrphaned();

 private:
  void finalizeList(const std::vector<store::JobRecord>& jobs);

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::string nodeName_;
  Duration maxAge_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<queue::Producer> queue_;
};

// The worker factory of the job-finalizer item type. A job with a remote
// id is stopped through stopper first; a job on this host is not signalled
// (its process ended with the server that started it).
queue::WorkerFactory NewJobFinalizerWorkerFactory(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<Stopper> stopper,
                                                  std::shared_ptr<JobCleaner> cleaner);

}  // namespace halyard::job::finalize
