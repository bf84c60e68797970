// The ten schedule kinds of report runs: a kind text and its properties
// JSON become a Schedule that validates itself, finds the run after or
// before a time, and describes itself. Used by the schedule runner, the
// schedule API and the recurrence-rule export.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "schedule/schedutil/time.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::schedule::schedutil {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // One line of English; kinds that state a clock time take it from t.
  virtual std::string Description(const Time& t) const = 0;
  // Whether t falls on a run day (always, for the fixed-step kinds).
  virtual bool Includes(const Time& t) const = 0;
  // The run after t, in t's zone; no time when there is none in reach.
  virtual Time Next(const Time& t) const = 0;
  // The run before t, in t's zone; no time when there is none in reach.
  virtual Time Prev(const Time& t) const = 0;
  // The first property outside the kind's limits, with its fixed text.
  [[nodiscard]] virtual Status Validate() const = 0;

  // The kind text ("minute", ..., "year").
  virtual std::string_view Kind() const = 0;
  // Whether runs keep a wall-clock reading (all kinds but minute and hour,
  // which keep the elapsed time between runs).
  virtual bool KeepsClock() const { return true; }
  // The elapsed time between runs of the minute and hour kinds; zero for
  // the others.
  virtual std::chrono::nanoseconds FixedStep() const { return std::chrono::nanoseconds(0); }
};

// The schedule of kind (compared exactly: "minute", "hour", "day",
// "weekday", "week", "dayofweek", "semimonth", "dayofmonth",
// "dayweekofmonth", "year") with properties read from a JSON object: keys
// match a property exactly or else without regard to case, other keys
// are ignored, null leaves a property as it is. Unknown kinds fail with
// "Invalid schedule type."; values of the wrong type, integers with a
// fraction or exponent or beyond 64 bits, and text that is not JSON fail
// with the reader's message. Not validated: callers call Validate.
// logger reports the day-of-week searches that find nothing.
[[nodiscard]] Result<std::shared_ptr<const Schedule>> PropertiesToSchedule(std::shared_ptr<zqlog::Logger> logger,
                                                                           std::string_view kind,
                                                                           std::string_view properties);

}  // namespace halyard::schedule::schedutil
