/*
 * Computes the next run of a schedule that may have missed many, tells how late a run is and lists
 * the runs in a window. ComputeNextRunAt jumps over missed runs by division for fixed-step kinds
 * and walks them one at a time for the rest. That walk and Occurrences share nextRun, so both
 * apply the anchor's clock reading in the same way, and both stop when a step fails to move
 * forward.
 */
#include "schedule/schedutil/next_run.h"

#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::schedule::schedutil {

const Error ErrUnableToComputeNextRun = errors::New("unable to compute next run time");

namespace {

// Next of t, put back on the anchor's clock reading for the calendar kinds.
Time nextRun(const Schedule& s, const Time& t, const std::optional<Civil>& clock) {
  Time u = s.Next(t);
  if (u.IsZero() || !clock || !s.KeepsClock()) return u;
  // If a daylight-saving gap pushed one run from 02:30 to 03:30, an anchor at 02:30 brings the
  // following run back to 02:30.
  Civil c = u.Local();
  c.hour = clock->hour;
  c.minute = clock->minute;
  c.second = clock->second;
  c.nanos = clock->nanos;
  return atCivil(c, u.Location());
}

std::optional<Civil> clockOf(std::optional<TimePoint> anchor, Zone zone) {
  if (!anchor) return std::nullopt;
  return Time(*anchor, zone).Local();
}

}  // namespace

Result<TimePoint> ComputeNextRun(std::shared_ptr<zqlog::Logger> logger, std::string_view kind,
                                 std::string_view properties, TimePoint lastScheduleTime, std::string_view timezone,
                                 std::optional<TimePoint> anchor) {
  return ComputeNextRunAt(std::move(logger), kind, properties, lastScheduleTime, timezone, anchor,
                          std::chrono::system_clock::now());
}

Result<TimePoint> ComputeNextRunAt(std::shared_ptr<zqlog::Logger> logger, std::string_view kind,
                                   std::string_view properties, TimePoint lastScheduleTime,
                                   std::string_view timezone, std::optional<TimePoint> anchor, TimePoint now) {
  HY_TRY_ASSIGN(auto schedule, PropertiesToSchedule(std::move(logger), kind, properties));
  HY_TRY_ASSIGN(Zone zone, LoadZone(timezone));
  Time last(lastScheduleTime, zone);
  Time present(now, zone);

  // Elapsed-time kinds: the missed runs are skipped in one step, so a
  // one-minute schedule that missed a year costs no more than one that
  // missed a minute.
  if (auto step = schedule->FixedStep(); step.count() > 0 && lastScheduleTime < now) {
    int64_t behind = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), lastScheduleTime.time_since_epoch().count(), &behind)) {
      return Unexpected(ErrUnableToComputeNextRun);
    }
    // Rounds up. With a 60 s step and 150 s behind, k is 3, before is last + 120 s, and Next gives
    // last + 180 s. At exactly 120 s behind, k is 2 and the result is now itself.
    int64_t k = behind / step.count() + (behind % step.count() != 0 ? 1 : 0);
    // The last run before the present: it lies between the two, so it fits.
    auto before = lastScheduleTime + std::chrono::nanoseconds((k - 1) * step.count());
    Time next = schedule->Next(Time(before, zone));
    if (next.IsZero()) return Unexpected(ErrUnableToComputeNextRun);
    return next.Instant();
  }

  // Also reached by a fixed-step schedule whose last run is not in the past; it then takes a
  // single step.
  std::optional<Civil> clock = clockOf(anchor, zone);
  Time prev = last;
  Time next = nextRun(*schedule, last, clock);
  while (true) {
    // Strict progress is what bounds the loop; a step that stands still would otherwise repeat
    // forever.
    if (next.IsZero() || !next.After(prev)) return Unexpected(ErrUnableToComputeNextRun);
    if (!next.Before(present)) return next.Instant();
    prev = next;
    next = nextRun(*schedule, next, clock);
  }
}

std::pair<bool, std::chrono::nanoseconds> NotifyOfStaleness(const std::shared_ptr<zqlog::Logger>& logger,
                                                            TimePoint nextRun,
                                                            std::chrono::nanoseconds staleAllowance) {
  // Truncated before the comparison: 600.9 s late counts as 600 s, which an allowance of 600 s
  // still covers.
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - nextRun);
  std::chrono::nanoseconds d(delay);
  if (staleAllowance >= d) return {false, d};
  if (logger != nullptr) logger->Infof("Running %s later than expected.", DurationString(Duration(d)));
  return {true, d};
}

std::vector<Time> Occurrences(const Schedule& schedule, const Time& first, TimePoint start, TimePoint end,
                              std::optional<TimePoint> anchor) {
  std::vector<Time> out;
  if (first.IsZero()) return out;
  std::optional<Civil> clock = clockOf(anchor, first.Location());
  Time u = first;
  // Walks from first even when start is far later, so the cost depends on the distance from first
  // to end.
  while (u.Instant() < end) {
    if (u.Instant() >= start) out.push_back(u);
    Time v = nextRun(schedule, u, clock);
    if (v.IsZero() || !v.After(u)) break;
    u = v;
  }
  return out;
}

}  // namespace halyard::schedule::schedutil
