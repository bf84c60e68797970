// The recurrence-rule form of a stored schedule (RFC 5545 lines: a start,
// one or two rules, an end) that the API shows clients. It describes the
// schedule; the server's own run times come from ComputeNextRun.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::store {
struct ScheduleRecord;
}

namespace halyard::schedule::schedutil {

// "schedule record is nil", "invalid timezone" and "invalid schedule
// data": the errors of ToRFC5545 wrap one of these.
extern const Error ErrNilSchedule;
extern const Error ErrInvalidTimezone;
extern const Error ErrInvalidScheduleData;

struct RRuleSet {
  // "DTSTART;TZID=<zone>:<local reading>", when the schedule has a start.
  std::string DTSTART;
  // One or two "RRULE:..." lines; each carries ";UNTIL=<end in UTC>Z" when
  // the schedule has an end, so a calendar reader sees where it stops.
  std::vector<std::string> RRULEs;
  // "UNTIL;TZID=<zone>:<local reading>", when the schedule has an end.
  std::string UNTIL;

  // The lines joined by "\n", without a final one.
  std::string String() const;
  // {"dtstart", "rrules", "until"}, the two lines left out when empty.
  std::string MarshalJSON() const;
};

// The rule set of schedule. A null record fails with ErrNilSchedule; an
// unknown zone with "invalid timezone %q: <lookup error>"; properties that
// cannot be read or fail Validate with "invalid schedule data: <error>".
// An empty zone is UTC and is written as "UTC".
[[nodiscard]] Result<RRuleSet> ToRFC5545(std::shared_ptr<zqlog::Logger> logger,
                                         const store::ScheduleRecord* schedule);

}  // namespace halyard::schedule::schedutil
