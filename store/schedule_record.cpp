/*
 * Renders a schedule as one line of text, as an audit object and as log fields; the text and the
 * log fields share timeText, so an unset time reads as year 1 in both.
 */
#include "store/schedule_record.h"

#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::store {

namespace {

// A time in its default text form; the zero time for an unset one.
std::string timeText(const NullTime& t) {
  if (!t.Valid) return "0001-01-01 00:00:00 +0000 UTC";
  return util::FormatTime(t.Time, "2006-01-02 15:04:05.999999999 -0700 MST", true);
}

// The flag follows the time, so an unset one gives "{0001-01-01 00:00:00 +0000 UTC false}".
std::string nullTimeText(const NullTime& t) { return Sprintf("{%s %v}", timeText(t), t.Valid); }

}  // namespace

std::string ScheduleRecord::String() const {
  // The eleven verbs take their values by position; ScheduledRunTime is left out.
  return Sprintf("{%v %v %v %v %v %v %v %v %v %v %v}", Id.Int64(), AppId, VariantId.Int64(), Activate, Email, Type,
                 Schedule, Timezone, nullTimeText(StartTime), nullTimeText(NextRun), nullTimeText(EndTime));
}

AuditActionObject ScheduleRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "schedule";
  o.ObjectDesc = Schedule;
  return o;
}

zqlog::Fields ScheduleRecord::AuditLogFields() const {
  return {{"schedule_id", Id.Int64()},
          {"schedule_type", Type},
          {"schedule_next_run", timeText(NextRun)},
          {"schedule_timezone", Timezone}};
}

}  // namespace halyard::store
