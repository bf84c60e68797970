// Times of the schedule calendar: an instant with the zone it is read in,
// the zone lookup over the system's time-zone database (loaded once), and
// the calendar helpers the schedule kinds share. The zero Time stands for
// "no time"; every caller tests for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/time_zone.h"

namespace halyard::schedule::schedutil {

using TimePoint = std::chrono::system_clock::time_point;

// A zone of the time-zone database; the null zone is UTC.
using Zone = util::TimeZone;

// The zone named name; "" and "UTC" are UTC. An unknown name fails with
// "unknown time zone <name>".
[[nodiscard]] inline Result<Zone> LoadZone(std::string_view name) { return util::LoadTimeZone(name); }

// A calendar reading in some zone.
struct Civil {
  int year = 1;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
};

class Time {
 public:
  // No time.
  Time() = default;
  Time(TimePoint instant, Zone zone) : instant_(instant), zone_(zone), valid_(true) {}

  bool IsZero() const { return !valid_; }
  TimePoint Instant() const { return instant_; }
  Zone Location() const { return zone_; }
  // The same instant read in another zone.
  Time In(Zone zone) const { return valid_ ? Time(instant_, zone) : Time(); }
  // The reading in this time's zone.
  Civil Local() const;

  // Instants compared; no time is before every time.
  bool Before(const Time& o) const { return key() < o.key(); }
  bool After(const Time& o) const { return key() > o.key(); }
  bool Equal(const Time& o) const { return key() == o.key(); }

 private:
  // No time sorts first.
  std::pair<int, TimePoint> key() const { return {valid_ ? 1 : 0, instant_}; }
  TimePoint instant_{};
  Zone zone_ = nullptr;
  bool valid_ = false;
};

// The instant of a calendar reading in zone, by the rule of RFC 5545: a
// reading that a daylight-saving gap skips takes the offset in force
// before the gap (02:30 in a 02:00-03:00 gap is 03:30 after it); a reading
// that a fold repeats is the first of the two. Day-of-month values beyond
// the month roll into the next ones. No time when the reading lies
// outside the years 1678 to 2261, which the nanosecond clock holds.
Time FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos, Zone zone);
// The calendar date of c moved by days (normalised through months and
// years), with its weekday; the clock fields are kept.
Civil shiftDate(const Civil& c, int64_t days);
// The calendar reading c (its date and clock) as a time of zone.
inline Time atCivil(const Civil& c, Zone zone) {
  return FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos, zone);
}
// The weekday (0 Sunday .. 6 Saturday) of a date.
int weekdayOf(int year, int month, int day);
// The date of t moved by days (the date normalised through months and
// years), at t's clock reading in t's zone.
Time addDays(const Time& t, int64_t days);
// The number of days of month in year (Gregorian).
int daysIn(int month, int year);
// "1st", "2nd", "3rd", "4th", ..., with 11th, 12th and 13th (and 111th).
std::string ordinal(int64_t n);
// The 12-hour clock text of t: 9:05am, 12:30am, 12:00pm, 5:45pm.
std::string clockText(const Time& t);
// "Sunday" .. "Saturday" for 0-6; "" otherwise.
std::string_view weekdayName(int64_t weekday);
// "Jan" .. "Dec" for 1-12.
std::string_view monthAbbrev(int month);

}  // namespace halyard::schedule::schedutil
