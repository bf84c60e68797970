/*
 * Parses RFC 3339 timestamps into UTC seconds plus the offset they were written with, and formats
 * such a pair as a quoted JSON string. Date and time are read from fixed columns, then come an
 * optional fraction, which is dropped, and the zone; leftover text is refused. The offset is
 * subtracted when parsing and added back when formatting, so the original local time is printed
 * again.
 */
#include "parameters/internal/rfc3339.h"

#include <cctype>

#include <date/date.h>

#include "util/fmt.h"

namespace halyard::parameters::internal {

namespace {

// Exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<ZonedSeconds> ParseRFC3339(std::string_view s, bool literalZOnly) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the direct indexing that follows it. The shortest accepted
  // text has 20 bytes: 19 for date and time, and a Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (!literalZOnly && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // The digits were only counted so far; this refuses days such as 2024-02-30, and also a leap
  // second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  ZonedSeconds t;
  // With +02:00 the offset is 7200, so 13:45:00 local time becomes 11:45:00 UTC.
  t.unixSeconds = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.offsetSeconds = offset;
  return t;
}

std::optional<std::string> FormatRFC3339(const ZonedSeconds& t) {
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;
  std::string zone = "Z";
  if (t.offsetSeconds != 0) {
    const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    zone = Sprintf("%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return Sprintf("\"%04d-%02d-%02dT%02d:%02d:%02d%s\"", year, static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), rest / 3600, (rest % 3600) / 60, rest % 60, zone);
}

}  // namespace halyard::parameters::internal
