#include "api/schedules/validate.h"

#include <chrono>
#include <string>

#include "api/api_error.h"
#include "schedule/schedutil/schedule.h"
#include "store/schedules.h"
#include "util/timefmt.h"

namespace halyard::api::schedules {
namespace {

using schedule::schedutil::Time;
using schedule::schedutil::TimePoint;
using namespace std::chrono_literals;

// The earliest start the server accepts.
constexpr TimePoint kEarliestStart = std::chrono::sys_days{std::chrono::year{2010} / 1 / 1};
// A start this close behind the present stays the first run.
constexpr auto kRollForwardAfter = 300s;

}  // namespace

Status ValidateScheduleProperties(const std::shared_ptr<zqlog::Logger>& lgr, store::ScheduleRecord& s,
                                  TimePoint now) {
  auto kind = schedule::schedutil::PropertiesToSchedule(lgr, s.Type, s.Schedule);
  if (!kind) return Unexpected(NewApiUserErrorWithCustomMessage(25, kind.error().Message()));
  if (!s.StartTime.Valid || s.StartTime.Time < kEarliestStart) return Unexpected(NewApiUserError(37));
  if (s.EndTime.Valid && !(s.StartTime.Time < s.EndTime.Time)) return Unexpected(NewApiUserError(37));
  if (Status valid = (*kind)->Validate(); !valid) {
    return Unexpected(NewApiUserErrorWithAppendedMessage(245, valid.error().Message()));
  }
  auto zone = schedule::schedutil::LoadZone(s.Timezone);
  if (!zone) return Unexpected(NewApiUserErrorWithCustomMessage(25, zone.error().Message()));

  Time t(s.StartTime.Time, *zone);
  if (t.Instant() < now - kRollForwardAfter) {
    while (!t.IsZero() && t.Instant() < now) t = (*kind)->Next(t);
  }
  if (!t.IsZero() && !(*kind)->Includes(t)) t = (*kind)->Next(t);
  if (t.IsZero()) {
    lgr->Errorf("Unable to find the next occurrence of a schedule: %+v", s.String());
    return Unexpected(NewApiUserError(25));
  }
  s.NextRun = store::NewNullTime(t.Instant(), true);
  return Ok();
}

Status PrepareClientSchedule(const std::shared_ptr<zqlog::Logger>& lgr, store::ScheduleRecord& s, TimePoint now) {
  if (Status read = store::TransformScheduleClientData(s); !read) {
    return Unexpected(NewApiUserErrorWithCustomMessage(25, read.error().Message()));
  }
  return ValidateScheduleProperties(lgr, s, now);
}

Result<TimePoint> ClientReading(std::string_view text) {
  HY_TRY(util::ParseTime(util::kRFC3339, text));
  // "2006-01-02T15:04:05": the date and clock as written.
  constexpr size_t kClock = 19;
  return util::ParseTime(util::kRFC3339, std::string(text.substr(0, kClock)) + "Z");
}

}  // namespace halyard::api::schedules
