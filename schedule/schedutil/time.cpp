#include "schedule/schedutil/time.h"

#include <date/date.h>

#include <cstdlib>
#include <exception>

#include "util/fmt.h"

namespace halyard::schedule::schedutil {

namespace {

using namespace std::chrono;

// The dates whose readings fit the nanosecond clock in every zone.
const date::local_days kFirstDay = date::local_days(date::year(1678) / 1 / 1);
const date::local_days kLastDay = date::local_days(date::year(2261) / 12 / 31);

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

Civil Time::Local() const {
  date::local_time<nanoseconds> lt(util::LocalReading(instant_, zone_));
  auto day = floor<date::days>(lt);
  date::year_month_day ymd(day);
  auto tod = lt - day;
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int64_t ns = tod.count();
  c.hour = static_cast<int>(ns / 3600'000'000'000LL);
  c.minute = static_cast<int>(ns / 60'000'000'000LL % 60);
  c.second = static_cast<int>(ns / 1'000'000'000LL % 60);
  c.nanos = ns % 1'000'000'000LL;
  c.weekday = static_cast<int>(date::weekday(day).c_encoding());
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos, Zone zone) {
  // Months and days beyond their ranges roll over, as the calendar
  // arithmetic of the kinds expects (February 29 of a common year is
  // March 1).
  int64_t months = static_cast<int64_t>(year) * 12 + (month - 1);
  int64_t y = floorDiv(months, 12);
  int64_t m = months - y * 12 + 1;
  if (y < 1677 || y > 2262) return Time();
  auto first = date::local_days(date::year(static_cast<int>(y)) / static_cast<unsigned>(m) / 1);
  auto d = first + date::days(day - 1);
  if (d < kFirstDay || d > kLastDay) return Time();
  auto local = date::local_time<nanoseconds>(d) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return Time(util::InstantOfReading(local.time_since_epoch(), zone), zone);
}

Time addDays(const Time& t, int64_t days) {
  if (t.IsZero()) return Time();
  if (days > 1'000'000 || days < -1'000'000) return Time();
  Civil c = t.Local();
  return FromCivil(c.year, c.month, c.day + static_cast<int>(days), c.hour, c.minute, c.second, c.nanos,
                   t.Location());
}

Civil shiftDate(const Civil& c, int64_t days) {
  auto d = date::sys_days(date::year(c.year) / static_cast<unsigned>(c.month) / static_cast<unsigned>(c.day)) +
           date::days(days);
  date::year_month_day ymd(d);
  Civil out = c;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.weekday = static_cast<int>(date::weekday(d).c_encoding());
  return out;
}

int weekdayOf(int year, int month, int day) {
  auto d = date::sys_days(date::year(year) / static_cast<unsigned>(month) / static_cast<unsigned>(day));
  return static_cast<int>(date::weekday(d).c_encoding());
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

std::string ordinal(int64_t n) {
  int64_t a = n < 0 ? -n : n;
  const char* suffix = "th";
  if (a % 100 < 11 || a % 100 > 13) {
    switch (a % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return std::to_string(n) + suffix;
}

std::string clockText(const Time& t) {
  Civil c = t.Local();
  int h = c.hour % 12;
  if (h == 0) h = 12;
  return Sprintf("%d:%02d%s", h, c.minute, c.hour < 12 ? "am" : "pm");
}

std::string_view weekdayName(int64_t weekday) {
  static constexpr std::string_view kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
  if (weekday < 0 || weekday > 6) return {};
  return kNames[weekday];
}

std::string_view monthAbbrev(int month) {
  static constexpr std::string_view kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return {};
  return kNames[month - 1];
}

}  // namespace halyard::schedule::schedutil
