/*
 * Turns a stored schedule record into RFC 5545 text lines and joins them as plain text or JSON.
 * ToRFC5545 loads the zone, parses and validates the properties, then builds the start line, the
 * rules and the end line. The start is read in the schedule's zone before the rules are made,
 * because week and year rules take their day from it. The end appears twice: as a line of its own
 * in local time, and in UTC inside the rules.
 */
#include "schedule/schedutil/rrule.h"

#include <optional>

#include "schedule/schedutil/internal/kinds.h"
#include "schedule/schedutil/schedule.h"
#include "schedule/schedutil/time.h"
#include "store/schedule_record.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::schedule::schedutil {

const Error ErrNilSchedule = errors::New("schedule record is nil");
const Error ErrInvalidTimezone = errors::New("invalid timezone");
const Error ErrInvalidScheduleData = errors::New("invalid schedule data");

namespace {

// Indexed by weekday number with Sunday as 0, the numbering that both Civil's weekday and the
// stored day properties use here.
constexpr const char* kRfc5545Days[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Writes whole seconds, leaving out nanoseconds, and adds no zone mark; a caller that passes a UTC
// reading appends the "Z" itself.
std::string stamp(const Civil& c) {
  return Sprintf("%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// "<prefix>;TZID=<zone>:<reading of t in its zone>".
std::string formatRFC5545DateTime(std::string_view prefix, const Time& t, std::string_view timezone) {
  return Sprintf("%s;TZID=%s:%s", std::string(prefix), timezone.empty() ? std::string("UTC") : std::string(timezone),
                 stamp(t.Local()));
}

// The range check guards the array index below it.
Result<std::string> dayCode(int64_t day) {
  if (day < 0 || day > 6) return Unexpected(Errorf("%w: day value %d out of range 0-6", ErrInvalidScheduleData, day));
  return std::string(kRfc5545Days[day]);
}

// The rule lines of the schedule; start is its start read in its zone.
Result<std::vector<std::string>> generateRRules(const Schedule& s, const std::optional<Time>& start) {
  const internal::Properties& p = internal::PropertiesOf(s);
  std::string_view kind = s.Kind();
  auto interval = [&](const char* freq) { return Sprintf("RRULE:FREQ=%s;INTERVAL=%d", freq, p.N); };
  if (kind == "minute") return std::vector<std::string>{interval("MINUTELY")};
  if (kind == "hour") return std::vector<std::string>{interval("HOURLY")};
  if (kind == "day") return std::vector<std::string>{interval("DAILY")};
  if (kind == "week") {
    std::string byday;
    // A week schedule stores no weekday, so it comes from the start as read in its zone: 23:30 UTC
    // on Sunday 14 January 2024 is Monday in Tokyo and gives BYDAY=MO.
    if (start) byday = Sprintf(";BYDAY=%s", kRfc5545Days[start->Local().weekday]);
    return std::vector<std::string>{Sprintf("RRULE:FREQ=WEEKLY;INTERVAL=%d%s", p.N, byday)};
  }
  if (kind == "weekday") return std::vector<std::string>{"RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"};
  if (kind == "dayofweek") {
    std::string codes;
    // Codes keep the stored order, so Days [5,1] gives "FR,MO".
    for (size_t i = 0; i < p.Days.size(); i++) {
      HY_TRY_ASSIGN(std::string code, dayCode(p.Days[i]));
      if (i > 0) codes += ",";
      codes += code;
    }
    return std::vector<std::string>{"RRULE:FREQ=WEEKLY;BYDAY=" + codes};
  }
  if (kind == "semimonth") {
    if (p.First) return std::vector<std::string>{"RRULE:FREQ=MONTHLY;BYMONTHDAY=1", "RRULE:FREQ=MONTHLY;BYMONTHDAY=15"};
    // Minus one counts from the month's end, which gives the last day whatever the month's length.
    return std::vector<std::string>{"RRULE:FREQ=MONTHLY;BYMONTHDAY=14", "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1"};
  }
  if (kind == "dayofmonth") {
    return std::vector<std::string>{Sprintf("RRULE:FREQ=MONTHLY;INTERVAL=%d;BYMONTHDAY=%d", p.N, p.Day)};
  }
  if (kind == "dayweekofmonth") {
    HY_TRY_ASSIGN(std::string code, dayCode(p.Day));
    // Week and day code are written together: Week 2 with Day 2 becomes "2TU", the second Tuesday.
    return std::vector<std::string>{Sprintf("RRULE:FREQ=MONTHLY;INTERVAL=%d;BYDAY=%d%s", p.N, p.Week, code)};
  }
  if (kind == "year") {
    std::string month, day;
    if (start) {
      Civil c = start->Local();
      month = Sprintf(";BYMONTH=%d", c.month);
      day = Sprintf(";BYMONTHDAY=%d", c.day);
    }
    return std::vector<std::string>{Sprintf("RRULE:FREQ=YEARLY;INTERVAL=%d%s%s", p.N, month, day)};
  }
  return Unexpected(Errorf("%w: unsupported schedule type %q", ErrInvalidScheduleData, std::string(kind)));
}

}  // namespace

std::string RRuleSet::String() const {
  std::string out;
  auto add = [&](const std::string& line) {
    if (!out.empty()) out += "\n";
    out += line;
  };
  if (!DTSTART.empty()) add(DTSTART);
  for (const auto& r : RRULEs) add(r);
  if (!UNTIL.empty()) add(UNTIL);
  return out;
}

std::string RRuleSet::MarshalJSON() const {
  std::string out = "{";
  // The comma can follow dtstart at once because rrules is written in any case; until brings its
  // own leading comma.
  if (!DTSTART.empty()) out += "\"dtstart\":" + util::JSONQuote(DTSTART) + ",";
  out += "\"rrules\":";
  if (RRULEs.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < RRULEs.size(); i++) {
      if (i > 0) out += ",";
      out += util::JSONQuote(RRULEs[i]);
    }
    out += "]";
  }
  if (!UNTIL.empty()) out += ",\"until\":" + util::JSONQuote(UNTIL);
  out += "}";
  return out;
}

Result<RRuleSet> ToRFC5545(std::shared_ptr<zqlog::Logger> logger, const store::ScheduleRecord* schedule) {
  // Checks run in a fixed order, so a record with both a bad zone and bad properties reports the
  // zone.
  if (schedule == nullptr) return Unexpected(ErrNilSchedule);
  Result<Zone> zone = LoadZone(schedule->Timezone);
  if (!zone) return Unexpected(Errorf("%w %q: %v", ErrInvalidTimezone, schedule->Timezone, zone.error()));
  auto s = PropertiesToSchedule(std::move(logger), schedule->Type, schedule->Schedule);
  if (!s) return Unexpected(Errorf("%w: %v", ErrInvalidScheduleData, s.error()));
  // Parsing does not check ranges, so this must come before the rules are built from the values.
  if (Status v = (*s)->Validate(); !v) return Unexpected(Errorf("%w: %v", ErrInvalidScheduleData, v.error()));

  RRuleSet set;
  std::optional<Time> start;
  if (schedule->StartTime.Valid) {
    start = Time(schedule->StartTime.Time, *zone);
    set.DTSTART = formatRFC5545DateTime("DTSTART", *start, schedule->Timezone);
  }
  std::string until;
  if (schedule->EndTime.Valid) {
    set.UNTIL = formatRFC5545DateTime("UNTIL", Time(schedule->EndTime.Time, *zone), schedule->Timezone);
    // A schedule is no longer due at its end, while a rule's UNTIL is
    // inclusive: the last whole second before the end.
    auto last = std::chrono::floor<std::chrono::seconds>(schedule->EndTime.Time - std::chrono::nanoseconds(1));
    // An end at 13:00:00 gives 12:59:59, and one at 00:00:00.5 gives 00:00:00. The null zone makes
    // the reading UTC, which the "Z" states.
    until = ";UNTIL=" + stamp(Time(last, nullptr).Local()) + "Z";
  }
  HY_TRY_ASSIGN(set.RRULEs, generateRRules(**s, start));
  // Both semimonth rules need the limit, since a reader expands them separately.
  for (auto& r : set.RRULEs) r += until;
  return set;
}

}  // namespace halyard::schedule::schedutil
