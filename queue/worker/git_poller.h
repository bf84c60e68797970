// The git poller: every server lists the git sources not fetched for one
// polling interval and queues one git fetch item per repository and branch.
#pragma once

#include <chrono>
#include <memory>

#include "queue/queue.h"
#include "util/channel.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog
namespace halyard::store {
class Store;
}

namespace halyard::queue::worker {

class GitPoller {
 public:
  // debugLogger is of the region "queue"; the poller narrows it to
  // "GitWorker".
  GitPoller(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
            std::shared_ptr<store::Store> store, std::shared_ptr<Producer> workQueue);

  // Git.PollingFrequency read once; off when not positive. A pass at once,
  // then one per tick until ticks is closed.
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // Git.PollingFrequency (15m without a configuration), read and logged
  // once by Run; the poller is off when it is not positive.
  Duration Interval();
  // One pass: one item for the first enabled source of each repository
  // and branch fetched at least interval ago.
  void RunOnce(Duration interval);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Producer> workQueue_;
};

}  // namespace halyard::queue::worker
