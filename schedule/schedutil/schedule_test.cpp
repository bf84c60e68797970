/*
 * Checks the schedule kinds from properties text to run times, along with the functions that pick
 * the next run, list the runs in a window and report late ones. Most tests walk a table of cases:
 * Make or PropertiesToSchedule builds a Schedule from a kind and a JSON text, one call is made on
 * it, and the result is compared as text. Times are built from a wall-clock reading and a zone by
 * At or FromCivil, and Show turns them back into a reading with its offset, so an error of one
 * hour is visible in a failure. Reading and validating are separate steps, which lets the tests
 * build schedules with properties outside their limits and check that the searches still end.
 */
#include "schedule/schedutil/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "schedule/schedutil/next_run.h"
#include "util/fmt.h"
#include "zqlog/test_support.h"

namespace halyard::schedule::schedutil {
namespace {

using namespace std::chrono_literals;

// An unknown name is recorded as a test failure, but the test runs on with a null zone, which
// FromCivil reads as UTC (Show relies on the same reading). Later mismatches in such a test may
// only follow from the zone that did not load.
Zone Z(const std::string& name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : nullptr;
}

// The default clock is 09:00, which is why most expected texts carry that reading; a case gives
// its own hour only when the clock matters.
Time At(const std::string& zone, int y, int mo, int d, int h = 9, int mi = 0) {
  return FromCivil(y, mo, d, h, mi, 0, 0, Z(zone));
}

// "2024-03-10T09:00-04:00": the reading in the time's zone with its offset.
std::string Show(const Time& t) {
  // A zero time is how Next and Prev say that there is no run, so tables can expect "none" like
  // any other text.
  if (t.IsZero()) return "none";
  Civil c = t.Local();
  // The offset is found without asking the zone: the local reading is taken as if it were UTC and
  // the real instant is subtracted. 09:00 in New York on 2024-03-10 is 13:00 UTC, so the
  // difference is -240 minutes, shown as "-04:00".
  auto asUtc = FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos, nullptr).Instant();
  auto off = std::chrono::duration_cast<std::chrono::minutes>(asUtc - t.Instant()).count();
  char sign = off < 0 ? '-' : '+';
  // The sign is kept before the value is made positive, because / and % on a negative number would
  // put a minus into both printed parts. 630 minutes give 10 and 30, for "+10:30".
  if (off < 0) off = -off;
  std::string s = Sprintf("%04d-%02d-%02dT%02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
  // Seconds appear only when they are not zero, so the tables stay short while a run at 12:00:30
  // still differs from one at 12:00. Fractions of a second are not shown, and two times that
  // differ only there compare equal as text.
  if (c.second != 0) s += Sprintf(":%02d", c.second);
  return s + Sprintf("%c%02d:%02d", sign, off / 60, off % 60);
}

// Gives null after recording a failure, so loops assert on the result before they use it. It does
// not call Validate, and the limit tests and the searches on bad properties depend on that. Use it
// only where the properties must read; texts that must fail go to PropertiesToSchedule directly.
std::shared_ptr<const Schedule> Make(const std::string& kind, const std::string& props,
                                     std::shared_ptr<zqlog::Logger> logger = nullptr) {
  auto s = PropertiesToSchedule(std::move(logger), kind, props);
  EXPECT_TRUE(s) << kind << " " << props << ": " << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// Lists the first count runs, first itself included because the window starts at its instant. The
// window's end is the largest time point, so it is count that ends the list.
std::vector<std::string> Runs(const Schedule& s, const Time& first, int count, bool anchored) {
  std::vector<std::string> out;
  std::optional<TimePoint> anchor;
  // The anchor is the start's own instant, which still holds the clock as it was before any
  // change. Without it, each run can only follow the reading of the run before.
  if (anchored) anchor = first.Instant();
  for (const Time& t : Occurrences(s, first, first.Instant(), TimePoint::max(), anchor)) {
    if (static_cast<int>(out.size()) == count) break;
    out.push_back(Show(t));
  }
  return out;
}

// Runs across daylight-saving changes over the real time-zone database. A
// gap takes the offset before it (02:30 becomes 03:30), a fold the first
// reading; anchored calendar kinds return to their start's clock the day
// after, and elapsed-time kinds keep their spacing.
TEST(ScheduleCalendar, RunsAcrossClockChangesKeepTheirRule) {
  // The length of want also sets how many runs are taken, so a longer list checks further ahead
  // without another field.
  struct Case {
    std::string name, zone, kind, props;
    Time first;
    bool anchored;
    std::vector<std::string> want;
  };
  // The elapsed-time cases can be checked by hand: 2024-03-09 09:00-05:00 is 14:00 UTC, and 24
  // hours later 14:00 UTC reads 10:00-04:00. On Lord Howe the gap is half an hour, so 02:15
  // becomes 02:45 and not 03:15. The weekday case starts on a Friday and steps over the Sunday of
  // the change to Monday, with the clock still at 09:00.
  std::vector<Case> cases = {
      {"day keeps 09:00 over the spring change", "America/New_York", "day", R"({"N":1})",
       At("America/New_York", 2024, 3, 9), true, {"2024-03-09T09:00-05:00", "2024-03-10T09:00-04:00",
                                                  "2024-03-11T09:00-04:00"}},
      {"24 hours move the clock in spring", "America/New_York", "hour", R"({"N":24})",
       At("America/New_York", 2024, 3, 9), true, {"2024-03-09T09:00-05:00", "2024-03-10T10:00-04:00"}},
      {"and back in autumn", "America/New_York", "hour", R"({"N":24})", At("America/New_York", 2024, 11, 2, 10),
       true, {"2024-11-02T10:00-04:00", "2024-11-03T09:00-05:00"}},
      {"gap in Los Angeles, anchored", "America/Los_Angeles", "day", R"({"N":1})",
       At("America/Los_Angeles", 2024, 3, 9, 2, 30), true,
       {"2024-03-09T02:30-08:00", "2024-03-10T03:30-07:00", "2024-03-11T02:30-07:00", "2024-03-12T02:30-07:00"}},
      {"gap without an anchor keeps the moved clock", "America/Los_Angeles", "day", R"({"N":1})",
       At("America/Los_Angeles", 2024, 3, 9, 2, 30), false,
       {"2024-03-09T02:30-08:00", "2024-03-10T03:30-07:00", "2024-03-11T03:30-07:00"}},
      {"gap in Berlin", "Europe/Berlin", "day", R"({"N":1})", At("Europe/Berlin", 2024, 3, 30, 2, 30), true,
       {"2024-03-30T02:30+01:00", "2024-03-31T03:30+02:00", "2024-04-01T02:30+02:00"}},
      {"fold in Los Angeles takes the first 01:30", "America/Los_Angeles", "day", R"({"N":1})",
       At("America/Los_Angeles", 2024, 11, 2, 1, 30), true,
       {"2024-11-02T01:30-07:00", "2024-11-03T01:30-07:00", "2024-11-04T01:30-08:00"}},
      {"fold in Berlin takes the first 02:30", "Europe/Berlin", "day", R"({"N":1})",
       At("Europe/Berlin", 2024, 10, 26, 2, 30), true, {"2024-10-26T02:30+02:00", "2024-10-27T02:30+02:00",
                                                        "2024-10-28T02:30+01:00"}},
      {"half-hour gap on Lord Howe", "Australia/Lord_Howe", "day", R"({"N":1})",
       At("Australia/Lord_Howe", 2024, 10, 5, 2, 15), true,
       {"2024-10-05T02:15+10:30", "2024-10-06T02:45+11:00", "2024-10-07T02:15+11:00"}},
      {"weekly in Tokyo", "Asia/Tokyo", "week", R"({"N":2})", At("Asia/Tokyo", 2024, 1, 5, 17, 45), true,
       {"2024-01-05T17:45+09:00", "2024-01-19T17:45+09:00", "2024-02-02T17:45+09:00"}},
      {"weekdays over the spring change", "America/New_York", "weekday", "{}", At("America/New_York", 2024, 3, 8),
       true, {"2024-03-08T09:00-05:00", "2024-03-11T09:00-04:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.kind, c.props);
    // Stops the whole test, not just this case, because the next line dereferences s.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Runs(*s, c.first, static_cast<int>(c.want.size()), c.anchored), c.want);
  }
}

// Next and Prev of each calendar kind at its edges.
TEST(ScheduleCalendar, NextAndPrevFollowEachKindsPattern) {
  // Whether from is itself a run day matters for the kinds with months: from a run day, Next
  // counts N months ahead; from another day, it takes the next day that fits and N plays no part.
  // With Day 20 and N 5, February 10 leads to February 20 of the same month.
  struct Case {
    std::string name, kind, props;
    Time from;
    bool prev;
    std::string want;
  };
  // UTC has no clock changes, so these cases show each kind's day pattern alone.
  const std::string U = "UTC";
  // A month without the wanted day is passed over by another full N months, not by one. The 31st
  // every 46 months from January 2024 meets November 2027 and September 2031, both of 30 days, and
  // lands on July 2035. In the same way the 30th every 2 months goes from December past February
  // to April. Years behave differently: February 29 plus one year becomes March 1, and the runs
  // then stay there. Weekday 9 matches no day, and the search must end with no time.
  std::vector<Case> cases = {
      {"year from February 29", "year", R"({"N":1})", At(U, 2024, 2, 29), false, "2025-03-01T09:00+00:00"},
      {"year stays on March 1", "year", R"({"N":1})", At(U, 2025, 3, 1), false, "2026-03-01T09:00+00:00"},
      {"year before February 29", "year", R"({"N":1})", At(U, 2024, 2, 29), true, "2023-03-01T09:00+00:00"},
      {"weekday after Friday", "weekday", "{}", At(U, 2025, 1, 3), false, "2025-01-06T09:00+00:00"},
      {"weekday before Saturday", "weekday", "{}", At(U, 2025, 1, 4), true, "2025-01-03T09:00+00:00"},
      {"day of week after Wednesday", "dayofweek", R"({"Days":[1,3]})", At(U, 2025, 1, 8), false,
       "2025-01-13T09:00+00:00"},
      {"day of week after Monday", "dayofweek", R"({"Days":[1,3]})", At(U, 2025, 1, 6), false,
       "2025-01-08T09:00+00:00"},
      {"day of week before Monday", "dayofweek", R"({"Days":[1,3]})", At(U, 2025, 1, 6), true,
       "2025-01-01T09:00+00:00"},
      {"semimonth 14th to last", "semimonth", R"({"First":false})", At(U, 2025, 2, 14), false,
       "2025-02-28T09:00+00:00"},
      {"semimonth last to 14th", "semimonth", R"({"First":false})", At(U, 2025, 2, 28), false,
       "2025-03-14T09:00+00:00"},
      {"semimonth leap February", "semimonth", R"({"First":false})", At(U, 2024, 2, 14), false,
       "2024-02-29T09:00+00:00"},
      {"semimonth 15th to 1st", "semimonth", R"({"First":true})", At(U, 2025, 1, 15), false,
       "2025-02-01T09:00+00:00"},
      {"semimonth before the 1st", "semimonth", R"({"First":true})", At(U, 2025, 2, 1), true,
       "2025-01-15T09:00+00:00"},
      {"31st passes February", "dayofmonth", R"({"Day":31,"N":1})", At(U, 2025, 1, 31), false,
       "2025-03-31T09:00+00:00"},
      {"30th every 2 months restarts at February", "dayofmonth", R"({"Day":30,"N":2})", At(U, 2024, 12, 30), false,
       "2025-04-30T09:00+00:00"},
      {"15th every 3 months", "dayofmonth", R"({"Day":15,"N":3})", At(U, 2025, 1, 15), false,
       "2025-04-15T09:00+00:00"},
      {"a first run takes the next 31st", "dayofmonth", R"({"Day":31,"N":5})", At(U, 2025, 2, 10), false,
       "2025-03-31T09:00+00:00"},
      {"a first run in the same month", "dayofmonth", R"({"Day":20,"N":5})", At(U, 2025, 2, 10), false,
       "2025-02-20T09:00+00:00"},
      {"48 months", "dayofmonth", R"({"Day":15,"N":48})", At(U, 2024, 1, 15), false, "2028-01-15T09:00+00:00"},
      {"49 months, past the old four-year search", "dayofmonth", R"({"Day":15,"N":49})", At(U, 2024, 1, 15), false,
       "2028-02-15T09:00+00:00"},
      {"31st every 46 months: two short months", "dayofmonth", R"({"Day":31,"N":46})", At(U, 2024, 1, 31), false,
       "2035-07-31T09:00+00:00"},
      {"1199 months", "dayofmonth", R"({"Day":15,"N":1199})", At(U, 2024, 1, 15), false,
       "2123-12-15T09:00+00:00"},
      {"31st every 2 months, back", "dayofmonth", R"({"Day":31,"N":2})", At(U, 2025, 7, 31), true,
       "2025-05-31T09:00+00:00"},
      {"49 months back", "dayofmonth", R"({"Day":15,"N":49})", At(U, 2028, 2, 15), true, "2024-01-15T09:00+00:00"},
      {"fifth Friday skips April", "dayweekofmonth", R"({"Week":5,"Day":5,"N":1})", At(U, 2024, 3, 29), false,
       "2024-05-31T09:00+00:00"},
      {"second Tuesday every 3 months", "dayweekofmonth", R"({"Week":2,"Day":2,"N":3})", At(U, 2024, 1, 9), false,
       "2024-04-09T09:00+00:00"},
      {"second Tuesday back", "dayweekofmonth", R"({"Week":2,"Day":2,"N":3})", At(U, 2024, 4, 9), true,
       "2024-01-09T09:00+00:00"},
      {"a first run later in its month", "dayweekofmonth", R"({"Week":2,"Day":2,"N":3})", At(U, 2024, 1, 3), false,
       "2024-01-09T09:00+00:00"},
      {"week of an impossible weekday", "dayweekofmonth", R"({"Week":2,"Day":9,"N":1})", At(U, 2024, 1, 3), false,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.kind, c.props);
    ASSERT_NE(s, nullptr);
    // Next and Prev are called directly, with no anchor, so the clock in the result comes from
    // from alone.
    EXPECT_EQ(Show(c.prev ? s->Prev(c.from) : s->Next(c.from)), c.want);
  }
}

// Includes judges the calendar day of the reading it is given and, for a numbered week, the shape
// of that month. No properties are validated first.
TEST(ScheduleCalendar, IncludesOnlyRunDays) {
  EXPECT_FALSE(Make("weekday", "{}")->Includes(At("UTC", 2025, 1, 5)));  // a Sunday
  EXPECT_TRUE(Make("weekday", "{}")->Includes(At("UTC", 2025, 1, 6)));
  // April 2024 has four Wednesdays.
  EXPECT_FALSE(Make("dayweekofmonth", R"({"Week":5,"Day":3,"N":1})")->Includes(At("UTC", 2024, 4, 1)));
  // May 2024 has Wednesdays on 1, 8, 15, 22 and 29, so the 29th is the fifth.
  EXPECT_TRUE(Make("dayweekofmonth", R"({"Week":5,"Day":3,"N":1})")->Includes(At("UTC", 2024, 5, 29)));
  // The weekday is read in the time's own zone: Sunday 23:30 UTC is Monday in Tokyo.
  Time sundayUtc = At("UTC", 2025, 1, 5, 23, 30);
  // In changes the zone and not the instant: 23:30 UTC plus nine hours reads 08:30 on Monday,
  // January 6. Together with the next check this shows that callers must convert a time to the
  // schedule's zone before they ask.
  EXPECT_TRUE(Make("dayofweek", R"({"Days":[1]})")->Includes(sundayUtc.In(Z("Asia/Tokyo"))));
  EXPECT_FALSE(Make("dayofweek", R"({"Days":[1]})")->Includes(sundayUtc));
}

// An empty list of days reads without error and fails only in Validate. A caller that goes
// straight to Next gets no time, and the log line is then the only trace of the reason, so its
// text and the printed properties are part of what is checked.
TEST(ScheduleCalendar, DayOfWeekWithoutDaysLogsAndFindsNothing) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto s = Make("dayofweek", R"({"Days":[]})", zqlog::testing::NewTestLogger(out));
  EXPECT_EQ(s->Validate().error().Message(), "No days selected.");
  EXPECT_TRUE(s->Next(At("UTC", 2025, 1, 6)).IsZero());
  EXPECT_NE(out->Text().find("Error: could not find next occurrence of dayOfWeek schedule: {Days:[]}"),
            std::string::npos)
      << out->Text();
  // Validate looks at the number of days and their range, not at repeats, so a day given twice
  // passes and is named twice in the description.
  auto twice = Make("dayofweek", R"({"Days":[1,1]})");
  EXPECT_TRUE(twice->Validate());
  EXPECT_EQ(twice->Description(At("UTC", 2025, 1, 6)), "Every week on Monday, Monday at 9:00am");
}

// The clock comes from the time passed in, as do the weekday of the week kind and the month and
// day of the year kind; the other days come from the properties. The minute and hour kinds name no
// clock. An N of 1 drops the number and uses the singular. On the twelve-hour clock, 00:30 reads
// 12:30am and 12:00 reads 12:00pm.
TEST(ScheduleCalendar, DescriptionsReadAsEnglish) {
  struct Case {
    std::string kind, props;
    Time at;
    std::string want;
  };
  const std::string U = "UTC";
  std::vector<Case> cases = {
      {"minute", R"({"N":1})", At(U, 2025, 1, 6), "Every minute"},
      {"minute", R"({"N":5})", At(U, 2025, 1, 6), "Every 5 minutes"},
      {"hour", R"({"N":1})", At(U, 2025, 1, 6), "Every hour"},
      {"hour", R"({"N":3})", At(U, 2025, 1, 6), "Every 3 hours"},
      {"day", R"({"N":1})", At(U, 2025, 1, 6, 12, 0), "Every day at 12:00pm"},
      {"day", R"({"N":2})", At(U, 2025, 1, 6, 0, 30), "Every 2 days at 12:30am"},
      {"weekday", "{}", At(U, 2025, 1, 6, 9, 5), "Every weekday at 9:05am"},
      {"week", R"({"N":2})", At(U, 2025, 1, 10, 17, 45), "Every 2 weeks on Friday at 5:45pm"},
      {"week", R"({"N":1})", At(U, 2025, 1, 10, 17, 45), "Every week on Friday at 5:45pm"},
      {"dayofweek", R"({"Days":[1,3]})", At(U, 2025, 1, 6), "Every week on Monday, Wednesday at 9:00am"},
      {"semimonth", R"({"First":true})", At(U, 2025, 1, 1), "The 1st and 15th of every month at 9:00am"},
      {"semimonth", R"({"First":false})", At(U, 2025, 1, 14), "The 14th and last day of every month at 9:00am"},
      {"dayofmonth", R"({"Day":11,"N":1})", At(U, 2025, 1, 11), "Every month on the 11th at 9:00am"},
      {"dayofmonth", R"({"Day":12,"N":1})", At(U, 2025, 1, 12), "Every month on the 12th at 9:00am"},
      {"dayofmonth", R"({"Day":13,"N":1})", At(U, 2025, 1, 13), "Every month on the 13th at 9:00am"},
      {"dayofmonth", R"({"Day":21,"N":1})", At(U, 2025, 1, 21), "Every month on the 21st at 9:00am"},
      {"dayofmonth", R"({"Day":22,"N":1})", At(U, 2025, 1, 22), "Every month on the 22nd at 9:00am"},
      {"dayofmonth", R"({"Day":23,"N":2})", At(U, 2025, 1, 23), "Every 2 months on the 23rd at 9:00am"},
      {"dayweekofmonth", R"({"Week":2,"Day":2,"N":3})", At(U, 2025, 1, 14),
       "The 2nd Tuesday of every 3 months at 9:00am"},
      {"dayweekofmonth", R"({"Week":1,"Day":0,"N":1})", At(U, 2025, 1, 5), "The 1st Sunday of every month at 9:00am"},
      {"year", R"({"N":1})", At(U, 2025, 3, 7, 9, 5), "Every year on Mar 7 at 9:05am"},
      {"year", R"({"N":2})", At(U, 2025, 12, 25, 23, 59), "Every 2 years on Dec 25 at 11:59pm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.props);
    EXPECT_EQ(Make(c.kind, c.props)->Description(c.at), c.want);
  }
  // The last two digits decide before the last one: 111 ends in 11 and takes "th", though it also
  // ends in 1, while 101 takes "st".
  EXPECT_EQ(ordinal(111), "111th");
  EXPECT_EQ(ordinal(101), "101st");
  EXPECT_EQ(ordinal(3), "3rd");
}

// Upper limits are exclusive, so the largest value that passes is one below the number in the
// text: 52594919 minutes pass and 52594920 fail. The limits of related kinds fit together, as
// 876582 hours are 52594920 minutes and 100 years are 1200 months. A change to one calls for a
// look at the other.
TEST(ScheduleValidate, LimitsGiveTheirTexts) {
  struct Case {
    std::string kind, props, want;  // "" passes
  };
  // A property that is left out stays zero, so "{}" fails for the day kind with the same text as
  // an N of 0. The semimonth and weekday kinds have nothing that can be out of range and pass with
  // "{}" and "null".
  std::vector<Case> cases = {
      {"minute", R"({"N":0})", "Number of minutes must be positive."},
      {"minute", R"({"N":52594919})", ""},
      {"minute", R"({"N":52594920})", "Number of minutes must be less than 52594920."},
      {"hour", R"({"N":-1})", "Number of hours must be positive."},
      {"hour", R"({"N":876581})", ""},
      {"hour", R"({"N":876582})", "Number of hours must be less than 876582."},
      {"day", R"({})", "Number of days must be positive."},
      {"day", R"({"N":36525})", "Number of days must be less than 36525."},
      {"week", R"({"N":0})", "Number of weeks must be positive."},
      {"week", R"({"N":5218})", "Number of weeks must be less than 5218."},
      {"weekday", "null", ""},
      {"dayofweek", R"({"Days":[0,1,2,3,4,5,6,0]})", "Can't select more than 7 days."},
      {"dayofweek", R"({"Days":[7]})", "Invalid day -- all days must be between 0 and 6."},
      {"semimonth", "{}", ""},
      {"dayofmonth", R"({"Day":0,"N":1})", "Invalid day number"},
      {"dayofmonth", R"({"Day":32,"N":1})", "Invalid day number"},
      {"dayofmonth", R"({"Day":31,"N":0})", "Invalid number of months"},
      {"dayofmonth", R"({"Day":31,"N":1199})", ""},
      {"dayofmonth", R"({"Day":31,"N":1200})", "Number of months must be less than 1200."},
      {"dayweekofmonth", R"({"Week":1,"Day":-1,"N":1})", "Invalid day selected."},
      {"dayweekofmonth", R"({"Week":0,"Day":1,"N":1})", "Invalid week number selected."},
      {"dayweekofmonth", R"({"Week":6,"Day":1,"N":1})", "Invalid week number selected."},
      {"dayweekofmonth", R"({"Week":5,"Day":1,"N":0})", "Invalid number of months"},
      {"dayweekofmonth", R"({"Week":5,"Day":1,"N":1200})", "Number of months must be less than 1200."},
      {"year", R"({"N":99})", ""},
      {"year", R"({"N":100})", "Number of years must be less than 100."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.props);
    // Make has to succeed even for the bad rows: a number outside the limits is no reading error,
    // and only Validate reports it.
    Status v = Make(c.kind, c.props)->Validate();
    // The error may be read only when the status is a failure, so a pass is turned into the empty
    // text first.
    EXPECT_EQ(v ? std::string() : v.error().Message(), c.want);
  }
}

// Properties come from stored rows and from clients: every malformed
// text is an error (never a hang), and the reading rules stored rows rely
// on hold.
TEST(ScheduleProperties, ReadingRulesAndHostileTexts) {
  struct Case {
    std::string kind, props;
    std::string wantErr;   // a part of the error text; "" reads
    std::string wantDesc;  // Description at 09:00 when it reads
  };
  // The nesting sits under a key that no kind knows, so it is the skipping of ignored values that
  // has to cope with 100000 open brackets. It must come back with an error and not run out of
  // stack.
  std::string deep(100000, '[');
  // When a property appears more than once, the last value in the text wins, whatever the case of
  // its key: "N":5 followed by "n":3 gives 3. A null leaves the earlier 4 in place, but a null
  // inside Days counts as an element of 0 and reads as Sunday. 1e3 is refused although it is a
  // whole number. The weekday kind has no properties, so it takes any object, yet still refuses an
  // array.
  std::vector<Case> cases = {
      {"Day", R"({"N":1})", "Invalid schedule type.", ""},
      {"", "{}", "Invalid schedule type.", ""},
      {"day", R"({"n":3})", "", "Every 3 days at 9:00am"},
      {"day", R"({"n":3,"N":5})", "", "Every 5 days at 9:00am"},
      {"day", R"({"N":5,"n":3})", "", "Every 3 days at 9:00am"},
      {"day", R"({"N":4,"N":null})", "", "Every 4 days at 9:00am"},
      {"day", R"({"N":2,"other":{"a":[1,{"b":null}]},"x":"y"})", "", "Every 2 days at 9:00am"},
      {"day", R"({"N":1.5})", "cannot unmarshal number 1.5 into schedule property N of type int64", ""},
      {"day", R"({"N":1e3})", "cannot unmarshal number 1e3", ""},
      {"day", R"({"N":9223372036854775807})", "", "Every 9223372036854775807 days at 9:00am"},
      {"day", R"({"N":9223372036854775808})", "cannot unmarshal number 9223372036854775808", ""},
      {"day", R"({"N":-9223372036854775809})", "cannot unmarshal number", ""},
      {"day", R"({"N":"3"})", "cannot unmarshal string into schedule property N", ""},
      {"day", R"({"N":true})", "cannot unmarshal bool", ""},
      {"day", R"({"N":[3]})", "cannot unmarshal array", ""},
      {"day", R"([1])", "cannot unmarshal array into schedule properties", ""},
      {"day", R"("x")", "cannot unmarshal string into schedule properties", ""},
      {"day", "", "invalid schedule properties", ""},
      {"day", "not json", "invalid schedule properties", ""},
      {"day", R"({"N":1} x)", "invalid schedule properties", ""},
      {"day", R"({"N":1)", "invalid schedule properties", ""},
      {"day", "{\"x\":" + deep, "invalid schedule properties", ""},
      {"day", "null", "", "Every 0 days at 9:00am"},
      {"weekday", R"({"N":"anything","Days":{"x":1}})", "", "Every weekday at 9:00am"},
      {"weekday", "null", "", "Every weekday at 9:00am"},
      {"weekday", "[1]", "cannot unmarshal array", ""},
      {"dayofweek", R"({"days":[1,null,3]})", "", "Every week on Monday, Sunday, Wednesday at 9:00am"},
      {"dayofweek", R"({"Days":[1.5]})", "cannot unmarshal number 1.5 into schedule property Days", ""},
      {"dayofweek", R"({"Days":[[1]]})", "cannot unmarshal array", ""},
      {"dayofweek", R"({"Days":"1"})", "cannot unmarshal string", ""},
      {"semimonth", R"({"first":true})", "", "The 1st and 15th of every month at 9:00am"},
      {"semimonth", R"({"First":1})", "cannot unmarshal number 1 into schedule property First of type bool", ""},
      {"dayweekofmonth", R"({"WEEK":2,"day":3,"n":1})", "", "The 2nd Wednesday of every month at 9:00am"},
  };
  for (const auto& c : cases) {
    // The text is cut to 80 characters so that a failure does not print the 100000 brackets.
    SCOPED_TRACE(c.kind + " " + c.props.substr(0, 80));
    // Make would record a failure for each text that is meant to be refused, so the reader is
    // called directly here.
    auto s = PropertiesToSchedule(nullptr, c.kind, c.props);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Message().find(c.wantErr), std::string::npos) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // Schedule gives no access to its properties, so the description serves to show which values
    // were read.
    EXPECT_EQ((*s)->Description(At("UTC", 2025, 1, 6)), c.wantDesc);
  }
}

// The next run is the first one at or after now that keeps the rule counted from the last run.
// Both now and the last run are fixed values here, so the results do not depend on the day the
// test runs.
TEST(ComputeNextRun, SkipsMissedRunsAndKeepsAnOccurrenceAtNow) {
  Zone ny = Z("America/New_York");
  TimePoint now = FromCivil(2025, 1, 15, 12, 0, 0, 0, ny).Instant();
  // Days and hours of January 2025 in New York, a month without a clock change, so differences
  // between two of these instants match their readings.
  auto at = [&](int d, int h, int m = 0) { return FromCivil(2025, 1, d, h, m, 0, 0, ny).Instant(); };
  struct Case {
    std::string name, kind, props;
    TimePoint last;
    TimePoint want;
  };
  // For 7 minutes, now lies 20880 minutes after the last run. Adding 6 before dividing by 7 rounds
  // up to 2983 steps, or 20881 minutes, which is 12:01 on January 15. Five-hour steps from 13:00
  // on the 14th reach 14:00 on the 15th after five of them. A last run later than now still gives
  // the run after it, not the last run itself.
  std::vector<Case> cases = {
      {"clock still ahead today", "day", R"({"N":1})", at(13, 15), at(15, 15)},
      {"clock already past today", "day", R"({"N":1})", at(13, 9), at(16, 9)},
      {"a run exactly now is kept", "day", R"({"N":1})", at(13, 12), at(15, 12)},
      {"minutes skipped by arithmetic", "minute", R"({"N":7})", at(1, 0, 0),
       at(1, 0) + std::chrono::minutes(7 * ((14 * 24 * 60 + 12 * 60 + 6) / 7))},
      {"a whole year of minutes", "minute", R"({"N":1})", FromCivil(2024, 1, 15, 12, 0, 30, 0, ny).Instant(),
       now + std::chrono::seconds(30)},
      {"hours", "hour", R"({"N":5})", at(14, 13), at(15, 14)},
      {"a last run in the future", "day", R"({"N":1})", at(20, 9), at(21, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ComputeNextRunAt(nullptr, c.kind, c.props, c.last, "America/New_York", std::nullopt, now);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Show(Time(*r, ny)), Show(Time(c.want, ny)));
    // Equality is allowed, since a run exactly at now is due and must not be skipped.
    EXPECT_FALSE(*r < now);
  }
}

// Steps of zero or less would not bring a run from 400 days ago any nearer to now, and the largest
// 64-bit N would carry it beyond what a time can hold. Both must end in an error. Values outside a
// kind's limits give the general text and not the one from Validate, whereas a bad zone, kind or
// JSON value keeps its own message.
TEST(ComputeNextRun, FailsWithoutLoopingOnBadInput) {
  TimePoint now = std::chrono::system_clock::now();
  TimePoint last = now - std::chrono::hours(24 * 400);
  struct Case {
    std::string kind, props, zone, want;
  };
  std::vector<Case> cases = {
      {"minute", R"({"N":0})", "UTC", "unable to compute next run time"},
      {"hour", R"({"N":-5})", "UTC", "unable to compute next run time"},
      {"day", R"({"N":0})", "UTC", "unable to compute next run time"},
      {"week", R"({"N":-1})", "UTC", "unable to compute next run time"},
      {"year", R"({"N":0})", "UTC", "unable to compute next run time"},
      {"year", R"({"N":9223372036854775807})", "UTC", "unable to compute next run time"},
      {"minute", R"({"N":9223372036854775807})", "UTC", "unable to compute next run time"},
      {"dayofweek", R"({"Days":[]})", "UTC", "unable to compute next run time"},
      {"dayofmonth", R"({"Day":40,"N":1})", "UTC", "unable to compute next run time"},
      {"dayweekofmonth", R"({"Week":9,"Day":1,"N":1})", "UTC", "unable to compute next run time"},
      {"day", R"({"N":1})", "Mars/Olympus", "unknown time zone Mars/Olympus"},
      {"day", R"({"N":1})", "../../etc/passwd", "unknown time zone ../../etc/passwd"},
      {"day", R"({"N":"x"})", "UTC", "cannot unmarshal string"},
      {"daily", R"({"N":1})", "UTC", "Invalid schedule type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.props + " " + c.zone);
    auto r = ComputeNextRunAt(nullptr, c.kind, c.props, last, c.zone, std::nullopt, now);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // Callers can recognise this error by its identity, so the sentinel must stay reachable through
  // errors::Is and not just match in its text.
  auto r = ComputeNextRunAt(nullptr, "minute", R"({"N":0})", last, "UTC", std::nullopt, now);
  EXPECT_TRUE(errors::Is(r.error(), ErrUnableToComputeNextRun));
}

TEST(ComputeNextRun, AnchorRestoresTheClockAfterAGap) {
  Zone la = Z("America/Los_Angeles");
  // The run on the day of the gap was stored at 03:30.
  TimePoint last = FromCivil(2024, 3, 10, 2, 30, 0, 0, la).Instant();
  // The start lies before the change and still reads 02:30. The last run cannot supply that clock
  // any more: 02:30 does not exist on March 10 and was resolved to 03:30.
  TimePoint anchor = FromCivil(2024, 1, 1, 2, 30, 0, 0, la).Instant();
  TimePoint now = FromCivil(2024, 3, 10, 12, 0, 0, 0, la).Instant();
  auto r = ComputeNextRunAt(nullptr, "day", R"({"N":1})", last, "America/Los_Angeles", anchor, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show(Time(*r, la)), "2024-03-11T02:30-07:00");
  // The same input without the anchor leaves only the last run's reading, so the schedule goes on
  // at 03:30. This is why callers that know the start should pass it.
  r = ComputeNextRunAt(nullptr, "day", R"({"N":1})", last, "America/Los_Angeles", std::nullopt, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(Show(Time(*r, la)), "2024-03-11T03:30-07:00");
}

TEST(NotifyOfStaleness, ComparesWholeSecondsWithTheAllowance) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);
  // The function reads the clock itself, so the real delay is slightly longer than the one written
  // here. The fractions leave room for that: 5500ms still counts as 5 seconds if the call comes up
  // to half a second later.
  auto now = std::chrono::system_clock::now();
  auto [stale, delay] = NotifyOfStaleness(logger, now - 5500ms, 5s);
  EXPECT_FALSE(stale);
  EXPECT_EQ(delay, 5s);
  std::tie(stale, delay) = NotifyOfStaleness(logger, now - 2900ms, 2s);
  EXPECT_FALSE(stale);
  EXPECT_EQ(delay, 2s);
  std::tie(stale, delay) = NotifyOfStaleness(logger, now + 10min, 2s);
  EXPECT_FALSE(stale);
  EXPECT_LT(delay.count(), 0);
  // Nothing may be logged for the three runs that are not stale. This has to be checked before the
  // stale case below writes to the same buffer.
  EXPECT_EQ(out->Text(), "");
  std::tie(stale, delay) = NotifyOfStaleness(logger, now - 125500ms, 60s);
  EXPECT_TRUE(stale);
  EXPECT_EQ(delay, 125s);
  EXPECT_NE(out->Text().find("Running 2m5s later than expected."), std::string::npos) << out->Text();
}

// The start of the window is included and its end is not. The first run may lie before the window,
// and the runs are then followed into it: from January 1, the window from the 2nd to the 4th holds
// the 2nd and the 3rd.
TEST(Occurrences, WindowIsHalfOpenAndBadSchedulesStop) {
  auto day = Make("day", R"({"N":1})");
  Time first = At("UTC", 2025, 1, 1);
  auto runs = Occurrences(*day, first, At("UTC", 2025, 1, 2).Instant(), At("UTC", 2025, 1, 4).Instant(), {});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Show(runs[0]), "2025-01-02T09:00+00:00");
  EXPECT_EQ(Show(runs[1]), "2025-01-03T09:00+00:00");
  // Start and end are the same instant, so nothing fits, not even the first run that falls exactly
  // on it.
  EXPECT_TRUE(Occurrences(*day, first, first.Instant(), first.Instant(), {}).empty());
  EXPECT_TRUE(Occurrences(*day, At("UTC", 2025, 2, 1), first.Instant(), At("UTC", 2025, 1, 5).Instant(), {}).empty());
  // With N at 0 or -3 the next run is not later than the one before. The window has no practical
  // end here, so the list must stop by itself after the first run.
  for (const char* props : {R"({"N":0})", R"({"N":-3})"}) {
    auto bad = Make("day", props);
    EXPECT_EQ(Occurrences(*bad, first, first.Instant(), TimePoint::max(), {}).size(), 1u) << props;
  }
  // Here the list ends for another reason: Next finds no run and gives no time.
  auto none = Make("dayofweek", R"({"Days":[]})");
  EXPECT_EQ(Occurrences(*none, first, first.Instant(), TimePoint::max(), {}).size(), 1u);
  // Runs keep first's zone.
  Time tokyo = At("Asia/Tokyo", 2025, 1, 1);
  // The 48-hour window holds exactly two runs, at its start and 24 hours later, so index 1 exists.
  // The comparison also relies on two loads of the same zone name being equal.
  EXPECT_EQ(Occurrences(*day, tokyo, tokyo.Instant(), tokyo.Instant() + 48h, {})[1].Location(), Z("Asia/Tokyo"));
}

}  // namespace
}  // namespace halyard::schedule::schedutil
