// The run times of a stored schedule: its next run after the last one
// (skipping missed runs), how late a run starts, and the runs that fall in
// a window. The schedule runner and the schedule API call these.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "schedule/schedutil/schedule.h"
#include "schedule/schedutil/time.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::schedule::schedutil {

// "unable to compute next run time": a step found no run, or did not move
// forward (properties that fail Validate), before the present was reached.
extern const Error ErrUnableToComputeNextRun;

// The first run after lastScheduleTime that is not before now (a run at
// exactly now counts), in UTC. anchor is the schedule's start time: the
// calendar kinds keep its wall-clock reading in the zone, so one
// daylight-saving gap does not move every later run; without it each run
// keeps the reading of the run before. Minute and hour schedules skip
// missed runs by arithmetic. Fails with the kind's reading error, the zone
// lookup's error, or ErrUnableToComputeNextRun.
[[nodiscard]] Result<TimePoint> ComputeNextRun(std::shared_ptr<zqlog::Logger> logger, std::string_view kind,
                                               std::string_view properties, TimePoint lastScheduleTime,
                                               std::string_view timezone, std::optional<TimePoint> anchor);
// The same with the present given.
[[nodiscard]] Result<TimePoint> ComputeNextRunAt(std::shared_ptr<zqlog::Logger> logger, std::string_view kind,
                                                 std::string_view properties, TimePoint lastScheduleTime,
                                                 std::string_view timezone, std::optional<TimePoint> anchor,
                                                 TimePoint now);

// Whether a run planned for nextRun starts later than staleAllowance
// permits, and the delay in whole seconds (negative for a run in the
// future). A stale run is logged at info level: "Running %s later than
// expected.".
std::pair<bool, std::chrono::nanoseconds> NotifyOfStaleness(const std::shared_ptr<zqlog::Logger>& logger,
                                                            TimePoint nextRun,
                                                            std::chrono::nanoseconds staleAllowance);

// The runs from first onwards, stepping with Next (kept on anchor's clock
// reading as ComputeNextRun does), that fall in [start, end), ascending,
// in first's zone. Stops early when a step finds no run or does not move
// forward. The caller bounds the work through the window.
std::vector<Time> Occurrences(const Schedule& schedule, const Time& first, TimePoint start, TimePoint end,
                              std::optional<TimePoint> anchor);

}  // namespace halyard::schedule::schedutil
