/*
 * Checks that time stamps are written and read correctly, mostly through tables of cases that
 * compare exact text or instants. Inputs are built from Unix seconds plus nanoseconds, so expected
 * values don't depend on the parser under test. Local-zone cases change the process-wide TZ
 * variable through a scope guard, which has to outlive the formatting call it affects. Parsing is
 * checked against known instants, by one round trip through the formatter, and by the full text
 * and type of its errors.
 */
#include "util/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/testing/env.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TimePoint at(int64_t unixSeconds, int64_t nanos = 0) {
  // The sum is held in nanoseconds and then cut to the clock's own tick. The sample's 42001500 ns
  // fraction survives whole only with ticks of 100 ns or finer. Nanos count forward even before
  // 1970: at(-1, 500000000) is half a second before the epoch.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

// 2024-03-05T14:07:09.0420015Z, a Tuesday, day 65 of a leap year.
const TimePoint kSample = at(1709647629, 42001500);
// 2024-07-01T00:05:00Z.
const TimePoint kMidnight = at(1719792300);

// Sets TZ for one scope and puts the previous value back.
class scopedTZ {
 public:
  explicit scopedTZ(const char* tz) {
    env_.emplace("TZ", tz);
    // The C library keeps the zone rules it last read, so this must follow the change to TZ.
    tzset();
  }
  // The variable goes back before tzset reads it again.
  ~scopedTZ() {
    env_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end it before calling tzset; a plain member would be
  // destroyed only after the destructor body.
  std::optional<testing::ScopedEnv> env_;
};

TEST(FormatTimeTest, WritesEveryLayoutElementInUTC) {
  struct Case {
    TimePoint t;
    std::string_view layout;
    std::string want;
  };
  // With a fraction of 42001500 ns, ".9" prints nothing, not even the point, because its one digit
  // is 0, while ".0" keeps it. "Jane" and "Month" stay literal although they begin like "Jan" and
  // "Mon", and "_2006" is an underscore before a year, not "_2". Half a second before the epoch
  // must fall on day 365 of 1969, so seconds round down, not toward zero.
  const std::vector<Case> cases = {
      {kSample, kRFC3339, "2024-03-05T14:07:09Z"},
      {kSample, kRFC3339Nano, "2024-03-05T14:07:09.0420015Z"},
      {kSample, kRFC1123, "Tue, 05 Mar 2024 14:07:09 UTC"},
      {kSample, "2006-01-02 15:04:05.000", "2024-03-05 14:07:09.042"},
      {kSample, ".000000|,999|.999999999|.9|.0", ".042001|,042|.0420015||.0"},
      {kSample, "Mon Monday Jan January 1 01 2 02 _2 06 002 __2",
       "Tue Tuesday Mar March 3 03 5 05  5 24 065  65"},
      {kSample, "3:04:05 PM 03 pm 15h 4m 5s", "2:07:09 PM 02 pm 14h 7m 9s"},
      {kSample, "-0700 -07:00 -07 -070000 Z0700 Z07:00 Z07 MST",
       "+0000 +00:00 +00 +000000 Z Z Z UTC"},
      {kSample, "Jane Month _2006 T", "Jane Month _2024 T"},
      {kMidnight, "3:04 PM Monday", "12:05 AM Monday"},
      {at(-1, 500000000), kRFC3339Nano, "1969-12-31T23:59:59.5Z"},
      {at(-1, 500000000), "Mon 002", "Wed 365"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FormatTime(c.t, c.layout, true), c.want);
  }
}

TEST(FormatTimeTest, UsesTheLocalZoneFromTZ) {
  struct Case {
    const char* tz;
    TimePoint t;
    std::string_view layout;
    std::string want;
  };
  // POSIX zone offsets count west of UTC, so "IST-5:30" is +05:30. Daylight time here starts on
  // the second Sunday of March, 10 March in 2024, so 5 March is still EST and July is EDT.
  const std::vector<Case> cases = {
      {"EST5EDT,M3.2.0,M11.1.0", kSample, "2006-01-02 15:04 -0700 MST",
       "2024-03-05 09:07 -0500 EST"},
      {"EST5EDT,M3.2.0,M11.1.0", kMidnight, "2006-01-02 15:04 -0700 MST",
       "2024-06-30 20:05 -0400 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", kSample, kRFC3339, "2024-03-05T09:07:09-05:00"},
      {"IST-5:30", kSample, "15:04 Z07:00 -07", "19:37 +05:30 +05"},
      {"UTC0", kSample, kRFC3339, "2024-03-05T14:07:09Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    scopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(c.t, c.layout, false), c.want);
  }
}

TEST(FormatTimeTest, RFC3339MillisTruncatesToThreeDigits) {
  // Rounding 42999999 ns would give .043.
  EXPECT_EQ(FormatRFC3339Millis(at(1709647629, 42999999)), "2024-03-05T14:07:09.042Z");
  EXPECT_EQ(FormatRFC3339Millis(at(1709647629)), "2024-03-05T14:07:09.000Z");
  scopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(FormatRFC3339Millis(kSample), "2024-03-05T14:07:09.042Z");  // always UTC
}

TEST(ParseTimeTest, ReadsLayoutsIntoInstants) {
  struct Case {
    std::string_view layout;
    std::string text;
    TimePoint want;
  };
  // A fraction after the seconds is accepted even when the layout has none, and month names match
  // in any case. Day 65 of 2024 is 5 March, since January and February take 60 days. Layouts
  // without seconds give 1709647620, nine less than the sample.
  const std::vector<Case> cases = {
      {kRFC3339, "2024-03-05T09:07:09-05:00", at(1709647629)},
      {kRFC3339, "2024-03-05T14:07:09Z", at(1709647629)},
      {kRFC3339, "2024-03-05T14:07:09.5Z", at(1709647629, 500000000)},
      {kRFC3339Nano, "2024-03-05T14:07:09.0420015Z", kSample},
      {kRFC3339Nano, "2024-03-05T19:37:09.042+05:30", at(1709647629, 42000000)},
      {"2006-01-02 15:04:05", "2024-03-05 14:07:09", at(1709647629)},
      {"Jan _2 3:04PM 2006", "mar  5 2:07PM 2024", at(1709647620)},
      {"02 Jan 06 15:04 MST", "05 Mar 24 14:07 UTC", at(1709647620)},
      {"__2 2006", " 65 2024", at(1709596800)},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Tue, 05 Mar 2024 09:07:09 -0500", at(1709647629)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TimePoint> got = ParseTime(c.layout, c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  Result<TimePoint> back = ParseTime(kRFC3339Nano, FormatTime(kSample, kRFC3339Nano, true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kSample);
}

TEST(ParseTimeTest, ReportsGoParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A mismatch quotes the unread rest of the text and the layout element it failed on; range
  // errors and extra text name only the value. 29 February fails because 2023 is not a leap year.
  const std::vector<Case> cases = {
      {"yesterday",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2024-03-05 14:07:09Z",
       R"(parsing time "2024-03-05 14:07:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 14:07:09Z" as "T")"},
      {"2024-03-05T14:07:09+5",
       R"(parsing time "2024-03-05T14:07:09+5" as "2006-01-02T15:04:05Z07:00": cannot parse "+5" as "Z07:00")"},
      {"2024-13-05T00:00:00Z", R"(parsing time "2024-13-05T00:00:00Z": month out of range)"},
      {"2024-03-05T25:00:00Z", R"(parsing time "2024-03-05T25:00:00Z": hour out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-03-05T14:07:09Z trailing",
       R"(parsing time "2024-03-05T14:07:09Z trailing": extra text: " trailing")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TimePoint> got = ParseTime(kRFC3339, c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // The detail type must be reachable too, since callers may need its fields and not just the
    // text.
    EXPECT_NE(errors::As<TimeParseError>(got.error()), nullptr);
  }
}

TEST(HTTPDates, ThreeFormsAreRead) {
  // 1994-11-06T08:49:37Z. The asctime form has no zone and is read as UTC, and the two-digit year
  // 94 means 1994, whereas 24 above means 2024.
  const auto want = std::chrono::system_clock::from_time_t(784111777);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto t = ParseHTTPTime(text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, want);
  }
  // A valid RFC 3339 stamp is still not an HTTP date.
  EXPECT_FALSE(ParseHTTPTime("1994-11-06T08:49:37Z"));
  EXPECT_FALSE(ParseHTTPTime(""));
}

}  // namespace
}  // namespace halyard::util
