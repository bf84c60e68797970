// The checks that a schedule record passes before it is stored by the
// schedules API, and the next run they compute. Create and update call it
// after the record's times have been read in its zone.
#pragma once

#include <memory>
#include <string_view>

#include "schedule/schedutil/time.h"
#include "store/schedule_record.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::api::schedules {

// Sets schedule.NextRun: the start time, rolled forward with the kind's
// steps past now when it lies more than 300 s before now, then the kind's
// next time when the kind excludes it. An unknown kind, properties that do
// not decode and an unknown zone are API error 25 with their reader's
// text; no start, a start before 2010-01-01T00:00:00Z or not before the end
// is 37; properties the kind refuses are 245 ("Invalid schedule. " and the
// kind's text); no next run is 25 (logged on lgr).
[[nodiscard]] Status ValidateScheduleProperties(const std::shared_ptr<zqlog::Logger>& lgr,
                                                store::ScheduleRecord& schedule, schedule::schedutil::TimePoint now);

// The client's record (times read as wall clock in its zone, ScheduleJSON's
// form) made ready to store: its times as instants (an unknown zone is API
// error 25 with the lookup's text), then ValidateScheduleProperties.
[[nodiscard]] Status PrepareClientSchedule(const std::shared_ptr<zqlog::Logger>& lgr, store::ScheduleRecord& schedule,
                                           schedule::schedutil::TimePoint now);

// A client's time text by its date and clock alone, labelled UTC: an
// offset or zone written with it and fractions of a second are dropped.
// Text that is no RFC 3339 time fails with the parser's error.
[[nodiscard]] Result<schedule::schedutil::TimePoint> ClientReading(std::string_view text);

}  // namespace halyard::api::schedules
