// The schedule runner: the loop every server runs that turns due report
// schedules into "ScheduledRender" queue items, one schedule per pass, each
// taken and moved to its next run in one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "queue/queue.h"
#include "store/schedule_record.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::schedule {

// "no work available": no schedule is due.
extern const Error errNoWork;

class Runner {
 public:
  Runner(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
         std::shared_ptr<queue::Producer> workQueue);

  // Takes due schedules one after another, then waits for a tick; returns
  // once ticks is closed. A schedule whose pass fails before its next run
  // is stored is passed over until the next tick, so the ones due after it
  // are still taken.
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // One tick's work of Run: the due schedules until none is left but those
  // passed over.
  void Pass();

  // One due schedule, skipping those in passOver: no error once it was
  // enqueued or recorded as skipped, errNoWork when none is due. A failure
  // before the next run is stored appends the schedule's id to passOver.
  [[nodiscard]] Status getAndEnqueueSchedule(const Context& ctx, std::vector<int64_t>& passOver);
  // Records the run of schedule as skipped: an equal item is still queued.
  [[nodiscard]] Status createSkippedJobRecord(const Context& ctx, const store::ScheduleRecord& schedule);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<queue::Producer> workQueue_;
};

}  // namespace halyard::schedule
