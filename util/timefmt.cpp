/*
 * Formats and parses instants by layouts that spell out a sample moment, such as "2006-01-02
 * 15:04:05". nextChunk cuts a layout at its first element, and both FormatTime and ParseTime loop
 * over it until it reports stdNone, so an element is spelled the same in both directions.
 * Formatting breaks the instant into calendar fields first and then appends element by element.
 * Parsing eats the text from the front and collects fields; AM/PM, day of year, defaults and zone
 * are settled after the loop, because elements may come in any order.
 */
#include "util/timefmt.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::util {

namespace {

// The layout elements that nextChunk can recognise; stdNone means that plain text is left.
enum Std {
  stdNone,
  stdLongMonth,  // "January"
  stdMonth,      // "Jan"
  stdNumMonth,   // "1"
  stdZeroMonth,  // "01"
  stdLongWeekDay,
  stdWeekDay,
  stdDay,
  stdUnderDay,
  stdZeroDay,
  stdUnderYearDay,  // "__2"
  stdZeroYearDay,   // "002"
  stdHour,          // "15"
  stdHour12,        // "3"
  stdZeroHour12,    // "03"
  stdMinute,
  stdZeroMinute,
  stdSecond,
  stdZeroSecond,
  stdLongYear,  // "2006"
  stdYear,      // "06"
  stdPM,        // "PM"
  stdpm,        // "pm"
  stdTZ,        // "MST"
  // From here to stdISO8601ColonSecondsTZ the values must stay together with these two at the
  // ends: appendZone and ParseTime test that range to decide whether "Z" stands for a zero offset.
  // The stdNum forms below write "+00" digits instead.
  stdISO8601TZ,
  stdISO8601SecondsTZ,
  stdISO8601ShortTZ,
  stdISO8601ColonTZ,
  stdISO8601ColonSecondsTZ,
  stdNumTZ,
  stdNumSecondsTz,
  stdNumShortTZ,
  stdNumColonTZ,
  stdNumColonSecondsTZ,
  stdFracSecond0,  // ".000"
  stdFracSecond9,  // ".999"
};

// One step through a layout: the literal text before an element, the element and what follows it.
// Both views point into the caller's layout, which must outlive the chunk.
struct chunk {
  std::string_view prefix;
  Std std = stdNone;
  std::string_view suffix;
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Splits layout at its first layout element.
chunk nextChunk(std::string_view l) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  auto ret = [&](size_t i, Std s, size_t len) {
    return chunk{l.substr(0, i), s, l.substr(i + len)};
  };
  // The first position that starts an element wins. Within a case, longer spellings are tried
  // before the shorter ones they begin with, or "2006" would be read as the day "2" followed by
  // "006".
  for (size_t i = 0; i < l.size(); i++) {
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return ret(i, stdLongMonth, 7);
          // A lower-case letter after "Jan" means an ordinary word: "Janet" stays literal text.
          if (!startsWithLower(l.substr(i + 3))) return ret(i, stdMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return ret(i, stdLongWeekDay, 6);
          if (!startsWithLower(l.substr(i + 3))) return ret(i, stdWeekDay, 3);
        }
        if (at(i, "MST")) return ret(i, stdTZ, 3);
        break;
      case '0':
        // The digit after the 0 picks the element from the table, so its order is fixed: 01 month,
        // 02 day, 03 hour, 04 minute, 05 second, 06 year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {stdZeroMonth,  stdZeroDay,    stdZeroHour12,
                                        stdZeroMinute, stdZeroSecond, stdYear};
          return ret(i, k0x[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return ret(i, stdZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return ret(i, stdHour, 2);
        return ret(i, stdNumMonth, 1);
      case '2':
        if (at(i, "2006")) return ret(i, stdLongYear, 4);
        return ret(i, stdDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and a year.
          if (at(i + 1, "2006")) return chunk{l.substr(0, i + 1), stdLongYear, l.substr(i + 5)};
          return ret(i, stdUnderDay, 2);
        }
        // Reached for a double underscore because the "_2" test above fails on it.
        if (at(i, "__2")) return ret(i, stdUnderYearDay, 3);
        break;
      case '3':
        // A bare 3, 4 or 5 is an element wherever it stands, so a layout cannot carry these digits
        // as literal text.
        return ret(i, stdHour12, 1);
      case '4':
        return ret(i, stdMinute, 1);
      case '5':
        return ret(i, stdSecond, 1);
      case 'P':
        if (at(i, "PM")) return ret(i, stdPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return ret(i, stdpm, 2);
        break;
      case '-':
        // "-070000" has to come before "-0700", and "-07:00:00" before "-07:00", since each
        // shorter form is a prefix of the longer. The Z forms below follow the same order.
        if (at(i, "-070000")) return ret(i, stdNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return ret(i, stdNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return ret(i, stdNumTZ, 5);
        if (at(i, "-07:00")) return ret(i, stdNumColonTZ, 6);
        if (at(i, "-07")) return ret(i, stdNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return ret(i, stdISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return ret(i, stdISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return ret(i, stdISO8601TZ, 5);
        if (at(i, "Z07:00")) return ret(i, stdISO8601ColonTZ, 6);
        if (at(i, "Z07")) return ret(i, stdISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(l, j)) {
            chunk c{l.substr(0, i), ch == '0' ? stdFracSecond0 : stdFracSecond9, l.substr(j)};
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element left: the whole rest is prefix, which tells the callers to finish after it.
  return chunk{l, stdNone, {}};
}

constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Division rounding toward minus infinity, where C++ rounds toward zero. One second before 1970 is
// floorDiv(-1, 86400) = -1, the previous day, rather than day 0. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Days since 1 March. January is month 10 of such a year, so 1 January gives (153 * 10 + 2) / 5
  // = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves the origin to 1970. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, through the same March-based years. Day 0 becomes 719468, then era
// 4, year 369 of the era and day 306, which is 1 January; the last line adds the year back for
// January and February, giving 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days met so far before dividing by 365, so that the last day of a leap year
  // does not spill into the next.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table.
int daysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && isLeap(y)) return 29;
  return kDays[m - 1];
}

// An instant split into calendar fields. month, day and yday count from 1, and wday from 0 for
// Sunday, as the name tables expect.
struct civilTime {
  int64_t year;
  int month, day, hour, min, sec, nsec, wday, yday;
  int offset;  // seconds east of UTC
  std::string zone;
};

civilTime breakDown(TimePoint t, bool utc) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor, so an instant before 1970 keeps a fraction that counts forward: -1 ns is second -1 with
  // 999999999 ns.
  int64_t secs = floorDiv(ns, 1000000000);
  civilTime c{};
  // From the remainder: secs * 1e9 overflows at the clock's lowest end.
  int64_t rem = ns % 1000000000;
  c.nsec = static_cast<int>(rem < 0 ? rem + 1000000000 : rem);
  if (utc) {
    c.zone = "UTC";
  } else {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // Asked for the offset and the zone name; the fields themselves are computed below in the same
    // way for UTC and local time. On failure the offset stays 0 and the name empty.
    if (localtime_r(&tt, &tm)) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      if (tm.tm_zone) c.zone = tm.tm_zone;
    }
  }
  int64_t local = secs + c.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.min = static_cast<int>(sod / 60 % 60);
  c.sec = static_cast<int>(sod % 60);
  // Adding 11 keeps the sum positive and puts day 0 on 4, Thursday; day -1 gives 10 % 7 = 3,
  // Wednesday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

// Pads with zeros to width digits, not counting the sign: 42 at width 4 is "0042" and -5 is
// "-0005". Width 0 means no padding.
void appendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b.push_back('-');
    x = -x;
  }
  std::string digits = std::to_string(x);
  for (int i = static_cast<int>(digits.size()); i < width; i++) b.push_back('0');
  b += digits;
}

void appendNano(std::string& b, int nsec, const chunk& c) {
  bool trim = c.std == stdFracSecond9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  std::string d;
  // Written out to nine digits first, so leading zeros survive the cut: 5000000 ns becomes
  // "005000000" and then "005" for three digits. Digits are cut off, never rounded, so 999999999
  // cannot carry into the seconds.
  appendInt(d, nsec, 9);
  d.resize(std::min<size_t>(static_cast<size_t>(c.digits), 9));
  if (trim) {
    while (!d.empty() && d.back() == '0') d.pop_back();
    // All zeros after the cut, for example 500 ns under ".999": the separator is left out too.
    if (d.empty()) return;
  }
  b.push_back(c.sep);
  b += d;
}

void appendZone(std::string& b, Std s, int offset) {
  // Relies on the order of the enum values.
  bool iso = s >= stdISO8601TZ && s <= stdISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    b.push_back('Z');
    return;
  }
  // The offset in whole minutes: 19800 seconds is 330, written as 05 and 30.
  int zone = offset / 60;
  int abs = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    b.push_back('+');
  }
  appendInt(b, zone / 60, 2);
  bool colon = s == stdISO8601ColonTZ || s == stdNumColonTZ || s == stdISO8601ColonSecondsTZ ||
               s == stdNumColonSecondsTZ;
  if (colon) b.push_back(':');
  if (s != stdNumShortTZ && s != stdISO8601ShortTZ) appendInt(b, zone % 60, 2);
  if (s == stdISO8601SecondsTZ || s == stdNumSecondsTz || s == stdISO8601ColonSecondsTZ ||
      s == stdNumColonSecondsTZ) {
    if (colon) b.push_back(':');
    appendInt(b, abs % 60, 2);
  }
}

}  // namespace

// Renders t by layout, in UTC or in the process's local zone. Text that is not an element is
// copied through, and a layout without elements comes back unchanged.
std::string FormatTime(TimePoint t, std::string_view layout, bool utc) {
  civilTime c = breakDown(t, utc);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    chunk ch = nextChunk(layout);
    b += ch.prefix;
    // The prefix just written was the rest of the layout. The check must precede the switch, whose
    // default would take stdNone for a zone.
    if (ch.std == stdNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case stdYear:
        appendInt(b, c.year % 100, 2);
        break;
      case stdLongYear:
        appendInt(b, c.year, 4);
        break;
      case stdMonth:
        b += kShortMonths[c.month - 1];
        break;
      case stdLongMonth:
        b += kLongMonths[c.month - 1];
        break;
      case stdNumMonth:
        appendInt(b, c.month, 0);
        break;
      case stdZeroMonth:
        appendInt(b, c.month, 2);
        break;
      case stdWeekDay:
        b += kShortDays[c.wday];
        break;
      case stdLongWeekDay:
        b += kLongDays[c.wday];
        break;
      case stdDay:
        appendInt(b, c.day, 0);
        break;
      case stdUnderDay:
        // Pads with a blank to two characters, as "_2" asks.
        if (c.day < 10) b.push_back(' ');
        appendInt(b, c.day, 0);
        break;
      case stdZeroDay:
        appendInt(b, c.day, 2);
        break;
      case stdUnderYearDay:
        if (c.yday < 100) b.push_back(' ');
        if (c.yday < 10) b.push_back(' ');
        appendInt(b, c.yday, 0);
        break;
      case stdZeroYearDay:
        appendInt(b, c.yday, 3);
        break;
      case stdHour:
        appendInt(b, c.hour, 2);
        break;
      case stdHour12:
      case stdZeroHour12: {
        // Midnight and noon are both 12 on this clock, and 13 becomes 1.
        int hr = c.hour % 12;
        if (hr == 0) hr = 12;
        appendInt(b, hr, ch.std == stdZeroHour12 ? 2 : 0);
        break;
      }
      case stdMinute:
        appendInt(b, c.min, 0);
        break;
      case stdZeroMinute:
        appendInt(b, c.min, 2);
        break;
      case stdSecond:
        appendInt(b, c.sec, 0);
        break;
      case stdZeroSecond:
        appendInt(b, c.sec, 2);
        break;
      case stdPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case stdpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case stdTZ:
        if (!c.zone.empty()) {
          b += c.zone;
        } else {
          // Without an abbreviation the offset is printed instead, for example "+0530".
          appendZone(b, stdNumTZ, c.offset);
        }
        break;
      case stdFracSecond0:
      case stdFracSecond9:
        appendNano(b, c.nsec, ch);
        break;
      default:
        // The numeric zones and their Z forms are what remains here.
        appendZone(b, ch.std, c.offset);
        break;
    }
  }
  return b;
}

std::string FormatRFC3339Millis(TimePoint t) {
  // With utc set the offset is 0, so the zone prints as "Z"; the three fraction digits are always
  // written, even as ".000".
  return FormatTime(t, "2006-01-02T15:04:05.000Z07:00", true);
}

// le and ve are the layout element and the text that did not match it. A non-empty m replaces that
// part of the message and brings its own leading ": ".
TimeParseError::TimeParseError(std::string l, std::string v, std::string le, std::string ve,
                               std::string m)
    : layout(std::move(l)),
      value(std::move(v)),
      layoutElem(std::move(le)),
      valueElem(std::move(ve)),
      message(std::move(m)) {}

std::string TimeParseError::Message() const {
  if (message.empty()) {
    return "parsing time " + GoQuote(value) + " as " + GoQuote(layout) + ": cannot parse " +
           GoQuote(valueElem) + " as " + GoQuote(layoutElem);
  }
  return "parsing time " + GoQuote(value) + message;
}

namespace {

bool commaOrPeriod(char c) { return c == '.' || c == ','; }

// One or two digits (exactly two when fixed).
// Helpers set bad when the text does not fit and leave it set otherwise.
int getNum(std::string_view& s, bool fixed, bool& bad) {
  // The comma expression sets bad and returns 0 in one statement; the helpers below use the same
  // form.
  if (!isDigitAt(s, 0)) return bad = true, 0;
  if (!isDigitAt(s, 1)) {
    if (fixed) return bad = true, 0;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  // Takes two digits at most: "123" gives 12 and leaves "3" for the next element.
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// One to three digits (exactly three when fixed).
int getNum3(std::string_view& s, bool fixed, bool& bad) {
  int v = 0;
  size_t i = 0;
  for (; i < 3 && isDigitAt(s, i); i++) v = v * 10 + (s[i] - '0');
  // Without fixed, one or two digits will do, which serves the blank-padded "__2".
  if (i == 0 || (fixed && i != 3)) return bad = true, 0;
  s.remove_prefix(i);
  return v;
}

// Has no overflow check. The callers pass at most nine digits, and 999999999 still fits an int.
int atoiDigits(std::string_view s, bool& bad) {
  if (s.empty()) return bad = true, 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad = true, 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The separator and nbytes - 1 digits of a fraction, as nanoseconds.
int parseNanos(std::string_view value, size_t nbytes, bool& bad) {
  if (value.empty() || !commaOrPeriod(value[0])) return bad = true, 0;
  // Digits past the ninth are below a nanosecond and are ignored.
  if (nbytes > 10) nbytes = 10;
  int ns = atoiDigits(value.substr(1, nbytes - 1), bad);
  // Scales up to nine digits: ".5" has nbytes 2, so 5 is multiplied by ten eight times and gives
  // 500000000.
  for (size_t i = nbytes; i < 10; i++) ns *= 10;
  return ns;
}

template <size_t N>
int lookupName(const char* const (&tab)[N], std::string_view& value, bool& bad) {
  for (size_t i = 0; i < N; i++) {
    std::string_view v = tab[i];
    if (value.size() >= v.size() && EqualFoldASCII(value.substr(0, v.size()), v)) {
      value.remove_prefix(v.size());
      return static_cast<int>(i);
    }
  }
  bad = true;
  return -1;
}

// Length of a signed hour offset such as "+3" or "-11", or 0.
size_t signedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  size_t i = 1;
  int x = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && x <= 12) x = x * 10 + (v[i++] - '0');
  if (i == 1 || x > 12) return 0;
  return i;
}

// Length of a time-zone abbreviation at the start of v, or 0.
size_t timeZoneLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  // "GMT+3" counts as one abbreviation of length 5, while "GMT" alone gives 3.
  if (v.substr(0, 3) == "GMT") return 3 + signedOffsetLen(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return signedOffsetLen(v);
  // Counts up to six capitals, one more than the longest name accepted, so that a longer word
  // falls to the default and is refused.
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // A four-letter name has to end in T, apart from WITA; five-letter names below follow the T
      // rule too.
      return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal prefix from value; blanks match any run of blanks.
bool skipPrefix(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // An empty value passes, so a trailing blank in the layout need not be in the text.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      // Takes all the blanks at once, so after "Jan" both "Jan 5" and "Jan  5" leave the digit for
      // "_2".
      value = cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

}  // namespace

// Reads text by layout. Without a zone in the text the reading is taken as UTC, and weekday names
// must be valid but are not checked against the date.
Result<TimePoint> ParseTime(std::string_view layout, std::string_view text) {
  // Copies for the error, because layout is shortened as the loop goes on.
  const std::string alayout(layout), avalue(text);
  auto fail = [&](std::string_view le, std::string_view ve, std::string msg) {
    return Unexpected(errors::Make<TimeParseError>(alayout, avalue, std::string(le),
                                                   std::string(ve), std::move(msg)));
  };
  std::string_view value = text;
  bool amSet = false, pmSet = false;
  // A layout without a year leaves this 0, which is outside the clock's range and is refused at
  // the end.
  int64_t year = 0;
  // -1 marks a month, day or day of year that the text did not give; the times of day default to
  // midnight.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utcZone = false;
  int zoneOffset = -1;
  bool haveOffset = false;
  std::string zoneName;

  for (;;) {
    chunk ch = nextChunk(layout);
    // The element's own spelling, which is what lies between prefix and suffix, for the error
    // message.
    std::string_view stdstr =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!skipPrefix(value, ch.prefix)) return fail(ch.prefix, value, "");
    if (ch.std == stdNone) {
      if (!value.empty()) return fail("", value, ": extra text: " + GoQuote(value));
      break;
    }
    layout = ch.suffix;
    // Kept because the cases below consume value before they know whether it fits.
    std::string_view hold = value;
    std::string rangeErr;
    bool bad = false;
    switch (ch.std) {
      case stdYear: {
        if (value.size() < 2) {
          bad = true;
          break;
        }
        year = atoiDigits(value.substr(0, 2), bad);
        value.remove_prefix(2);
        // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      }
      case stdLongYear:
        if (value.size() < 4 || !isDigitAt(value, 0)) {
          bad = true;
          break;
        }
        year = atoiDigits(value.substr(0, 4), bad);
        value.remove_prefix(4);
        break;
      case stdMonth:
        // A failed lookup makes this 0, but bad then ends the parse before the month is used.
        month = lookupName(kShortMonths, value, bad) + 1;
        break;
      case stdLongMonth:
        month = lookupName(kLongMonths, value, bad) + 1;
        break;
      case stdNumMonth:
      case stdZeroMonth:
        month = getNum(value, ch.std == stdZeroMonth, bad);
        if (!bad && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case stdWeekDay:
        lookupName(kShortDays, value, bad);
        break;
      case stdLongWeekDay:
        lookupName(kLongDays, value, bad);
        break;
      case stdDay:
      case stdUnderDay:
      case stdZeroDay:
        if (ch.std == stdUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        day = getNum(value, ch.std == stdZeroDay, bad);
        break;
      case stdUnderYearDay:
      case stdZeroYearDay:
        for (int i = 0; i < 2; i++) {
          if (ch.std == stdUnderYearDay && !value.empty() && value[0] == ' ')
            value.remove_prefix(1);
        }
        yday = getNum3(value, ch.std == stdZeroYearDay, bad);
        break;
      case stdHour:
        // A single digit is accepted here although the layout spells two.
        hour = getNum(value, false, bad);
        if (hour >= 24) rangeErr = "hour";
        break;
      case stdHour12:
      case stdZeroHour12:
        hour = getNum(value, ch.std == stdZeroHour12, bad);
        if (hour > 12) rangeErr = "hour";
        break;
      case stdMinute:
      case stdZeroMinute:
        min = getNum(value, ch.std == stdZeroMinute, bad);
        if (min >= 60) rangeErr = "minute";
        break;
      case stdSecond:
      case stdZeroSecond: {
        sec = getNum(value, ch.std == stdZeroSecond, bad);
        if (sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the text that the layout does not mention.
        if (value.size() >= 2 && commaOrPeriod(value[0]) && isDigitAt(value, 1)) {
          // When the next element is a fraction it is left for that element to read. Otherwise
          // "05" also takes "05.25", and nsec becomes 250000000.
          Std next = nextChunk(layout).std;
          if (next == stdFracSecond0 || next == stdFracSecond9) break;
          size_t n = 2;
          while (isDigitAt(value, n)) n++;
          nsec = parseNanos(value, n, bad);
          value.remove_prefix(n);
        }
        break;
      }
      case stdPM:
      case stdpm: {
        if (value.size() < 2) {
          bad = true;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = ch.std == stdPM;
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          {
            bad = true;
            break;
          }
        }
        break;
      }
      case stdTZ: {
        // Tested before the abbreviations, as UTC fixes the offset whatever the local zone is.
        if (value.substr(0, 3) == "UTC") {
          utcZone = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = timeZoneLen(value);
        if (n == 0) {
          bad = true;
          break;
        }
        zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case stdFracSecond0: {
        // The separator and exactly as many digits as the layout has zeros.
        size_t ndigit = 1 + static_cast<size_t>(ch.digits);
        if (value.size() < ndigit) {
          bad = true;
          break;
        }
        nsec = parseNanos(value, ndigit, bad);
        value.remove_prefix(ndigit);
        break;
      }
      case stdFracSecond9: {
        // The fraction is optional here: without one nothing is consumed. When present it may have
        // any number of digits, whatever the count of nines.
        if (value.size() < 2 || !commaOrPeriod(value[0]) || !isDigitAt(value, 1)) break;
        size_t i = 0;
        while (isDigitAt(value, i + 1)) i++;
        nsec = parseNanos(value, 1 + i, bad);
        value.remove_prefix(1 + i);
        break;
      }
      default: {  // numeric zones and their Z forms
        Std s = ch.std;
        bool iso = s >= stdISO8601TZ && s <= stdISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          // An explicit UTC mark, so any abbreviation or offset also read is ignored later.
          utcZone = true;
          break;
        }
        std::string_view sign, hh, mm, ss = "00";
        if (s == stdISO8601ColonTZ || s == stdNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (s == stdNumShortTZ || s == stdISO8601ShortTZ) {
          if (value.size() < 3) {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (s == stdISO8601ColonSecondsTZ || s == stdNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (s == stdISO8601SecondsTZ || s == stdNumSecondsTz) {
          if (value.size() < 7) {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        std::string_view h2 = hh, m2 = mm, s2 = ss;
        // Each part must be two digits. "+05:30" gives (5 * 60 + 30) * 60 + 0 = 19800 seconds.
        int off = (getNum(h2, true, bad) * 60 + getNum(m2, true, bad)) * 60 + getNum(s2, true, bad);
        if (sign == "-") {
          off = -off;
        } else if (sign != "+") {
          {
            bad = true;
            break;
          }
        }
        zoneOffset = off;
        haveOffset = true;
        break;
      }
    }
    // Text that does not fit is shown from the start of the element, whereas a number out of range
    // is reported with what follows it.
    if (bad) return fail(stdstr, hold, "");
    if (!rangeErr.empty()) return fail(stdstr, value, ": " + rangeErr + " out of range");
  }
  // Done after the loop, since the marker may stand before the hour. 1 PM becomes 13, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int m = 0, d = 0;
    if (isLeap(year)) {
      // Day 60 of a leap year is 29 February, which the table below lacks. Later days move down by
      // one, so that the table for a common year serves both: day 366 becomes 365.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return fail("", value, ": day-of-year out of range");
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // The guess divides by the longest month, so it is right or one too low, and the next line
      // corrects it. Day 60 of a common year guesses 2; 59 days precede March, so m becomes 3 and
      // d is 1.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) m++;
      d = yday - kBefore[m - 1];
    }
    // A month or day also present in the text must agree with the day of year.
    if (month >= 0 && month != m) return fail("", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail("", value, ": day-of-year does not match day");
    day = d;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Has to wait for the year and month: 29 February passes in leap years only.
  if (day < 1 || day > daysIn(month, year)) return fail("", value, ": day out of range");

  // The reading as if it were UTC; the zone, if any, is taken off below.
  int64_t wall = daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  int64_t secs = wall;
  if (!utcZone && haveOffset) {
    secs = wall - zoneOffset;
  } else if (!utcZone && !zoneName.empty()) {
    // An abbreviation counts only when the local zone uses it at that time.
    time_t guess = static_cast<time_t>(wall);
    struct tm tm {};
    if (localtime_r(&guess, &tm)) {
      // The first lookup treats the reading as UTC just to get a likely offset. The second looks
      // at the instant which that offset gives, and its name and offset are the ones used. If the
      // names differ, the reading stays UTC.
      time_t at = static_cast<time_t>(wall - tm.tm_gmtoff);
      if (localtime_r(&at, &tm) && tm.tm_zone && zoneName == tm.tm_zone) secs = wall - tm.tm_gmtoff;
    }
  }
  // A nanosecond clock holds about 292 years either side of 1970: refuse rather than wrap.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return fail("", value, ": year out of range");
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

Result<TimePoint> ParseHTTPTime(std::string_view text) {
  // The three date forms of HTTP, the usual one first. Here GMT is literal text, so the reading is
  // UTC.
  auto t = ParseTime("Mon, 02 Jan 2006 15:04:05 GMT", text);
  if (t) return t;
  t = ParseTime("Monday, 02-Jan-06 15:04:05 MST", text);
  if (t) return t;
  // The asctime form has no zone and so is UTC too. If this fails as well, its error is the one
  // the caller sees.
  return ParseTime("Mon Jan _2 15:04:05 2006", text);
}

}  // namespace halyard::util
