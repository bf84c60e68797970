/*
 * Tests the exported rule lines in three ways. One test compares exact text for the schedule
 * kinds, with and without start and end; one checks which sentinel an error wraps and how its
 * message reads. The last hands the exported rules to python3-dateutil and compares the runs it
 * lists with those of the schedule code, so it depends on a Python script in the test data and is
 * skipped when dateutil cannot be imported. Local and Record build the inputs for all three.
 */
#include "schedule/schedutil/rrule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schedule/schedutil/next_run.h"
#include "schedule/schedutil/schedule.h"
#include "store/schedule_record.h"
#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::schedule::schedutil {
namespace {

// Builds an instant from a clock reading in a named zone, with seconds fixed at zero. An unknown
// zone marks the test as failed but goes on with a null zone, so the helper can still return a
// value.
TimePoint Local(const std::string& zone, int y, int mo, int d, int h, int mi, int64_t nanos = 0) {
  auto z = LoadZone(zone);
  EXPECT_TRUE(z);
  return FromCivil(y, mo, d, h, mi, 0, nanos, z ? *z : nullptr).Instant();
}

// A missing start or end leaves that field as the record creates it; the export then has no such
// line.
store::ScheduleRecord Record(const std::string& type, const std::string& props, const std::string& zone,
                             std::optional<TimePoint> start, std::optional<TimePoint> end = std::nullopt) {
  store::ScheduleRecord r;
  r.Type = type;
  r.Schedule = props;
  r.Timezone = zone;
  if (start) r.StartTime = store::NewNullTime(*start, true);
  if (end) r.EndTime = store::NewNullTime(*end, true);
  return r;
}

TEST(RRuleExport, LinesPerKind) {
  const std::string NY = "America/New_York";
  // 15 January 2024 is a Monday, which is where the BYDAY=MO of the week case comes from.
  auto start = Local(NY, 2024, 1, 15, 9, 0);
  struct Case {
    std::string name;
    store::ScheduleRecord rec;
    std::string want;
  };
  std::vector<Case> cases = {
      {"minute", Record("minute", R"({"N":15})", NY, start),
       "DTSTART;TZID=America/New_York:20240115T090000\nRRULE:FREQ=MINUTELY;INTERVAL=15"},
      {"hour", Record("hour", R"({"N":2})", NY, std::nullopt), "RRULE:FREQ=HOURLY;INTERVAL=2"},
      {"day", Record("day", R"({"N":3})", NY, start),
       "DTSTART;TZID=America/New_York:20240115T090000\nRRULE:FREQ=DAILY;INTERVAL=3"},
      {"week with start", Record("week", R"({"N":2})", NY, start),
       "DTSTART;TZID=America/New_York:20240115T090000\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO"},
      {"week without start", Record("week", R"({"N":1})", NY, std::nullopt), "RRULE:FREQ=WEEKLY;INTERVAL=1"},
      {"week read in Tokyo", Record("week", R"({"N":1})", "Asia/Tokyo", Local("UTC", 2024, 1, 14, 23, 30)),
       "DTSTART;TZID=Asia/Tokyo:20240115T083000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO"},
      {"weekday", Record("weekday", "{}", NY, std::nullopt), "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
      {"dayofweek", Record("dayofweek", R"({"Days":[5,1]})", NY, std::nullopt), "RRULE:FREQ=WEEKLY;BYDAY=FR,MO"},
      {"semimonth first", Record("semimonth", R"({"First":true})", NY, std::nullopt),
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=1\nRRULE:FREQ=MONTHLY;BYMONTHDAY=15"},
      {"semimonth last", Record("semimonth", R"({"First":false})", NY, std::nullopt),
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=14\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1"},
      {"dayofmonth", Record("dayofmonth", R"({"Day":31,"N":2})", NY, std::nullopt),
       "RRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31"},
      {"dayweekofmonth", Record("dayweekofmonth", R"({"Week":2,"Day":2,"N":1})", NY, std::nullopt),
       "RRULE:FREQ=MONTHLY;INTERVAL=1;BYDAY=2TU"},
      {"year with start", Record("year", R"({"N":1})", NY, Local(NY, 2024, 3, 7, 9, 5)),
       "DTSTART;TZID=America/New_York:20240307T090500\nRRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYMONTHDAY=7"},
      {"year without start", Record("year", R"({"N":4})", NY, std::nullopt), "RRULE:FREQ=YEARLY;INTERVAL=4"},
      {"empty zone is UTC, fractions dropped",
       Record("day", R"({"N":1})", "", Local("UTC", 2024, 1, 15, 9, 0, 999'000'000),
              Local("UTC", 2024, 2, 1, 0, 0, 500'000'000)),
       "DTSTART;TZID=UTC:20240115T090000\nRRULE:FREQ=DAILY;INTERVAL=1;UNTIL=20240201T000000Z\n"
       "UNTIL;TZID=UTC:20240201T000000"},
      // The end is exclusive for the server, UNTIL inclusive for a reader.
      {"semimonth with start and end has four lines",
       Record("semimonth", R"({"First":true})", NY, start, Local(NY, 2024, 6, 1, 9, 0)),
       "DTSTART;TZID=America/New_York:20240115T090000\n"
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=1;UNTIL=20240601T125959Z\n"
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20240601T125959Z\n"
       "UNTIL;TZID=America/New_York:20240601T090000"},
  };
  for (const auto& c : cases) {
    // Puts the case name into a failure message, since the assertions are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto set = ToRFC5545(nullptr, &c.rec);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->String(), c.want);
  }
  // Picks the hour case by position: it has neither start nor end, so the JSON must hold rrules
  // alone. Keep it second when adding cases.
  auto bare = ToRFC5545(nullptr, &cases[1].rec);
  EXPECT_EQ(bare->MarshalJSON(), R"({"rrules":["RRULE:FREQ=HOURLY;INTERVAL=2"]})");
  // The last case has both a start and an end, which the two checks below rely on; a new case
  // belongs before it.
  auto full = ToRFC5545(nullptr, &cases.back().rec);
  EXPECT_TRUE(full->MarshalJSON().starts_with(R"({"dtstart":"DTSTART;TZID=America/New_York:20240115T090000",)"))
      << full->MarshalJSON();
  // The searched text ends with the closing brace, so this also shows that until is the last
  // member.
  EXPECT_NE(full->MarshalJSON().find(R"(,"until":"UNTIL;TZID=America/New_York:20240601T090000"})"), std::string::npos);
}

// Checks the wrapped sentinel as well as the text, so callers can tell the causes apart with
// errors::Is without reading messages.
TEST(RRuleExport, ErrorsWrapTheirSentinels) {
  auto r = ToRFC5545(nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNilSchedule));
  EXPECT_EQ(r.error().Message(), "schedule record is nil");

  auto zone = Record("day", R"({"N":1})", "Mars/Olympus", std::nullopt);
  r = ToRFC5545(nullptr, &zone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidTimezone));
  EXPECT_EQ(r.error().Message(), "invalid timezone \"Mars/Olympus\": unknown time zone Mars/Olympus");

  struct Case {
    std::string type, props, want;
  };
  // The three rows fail at different stages: "Day" is no kind, because kind names are matched with
  // case; N of 0 parses but fails Validate; and "{" is broken JSON.
  for (const Case& c : std::vector<Case>{{"Day", R"({"N":1})", "invalid schedule data: Invalid schedule type."},
                                         {"day", R"({"N":0})", "invalid schedule data: Number of days must be positive."},
                                         {"day", "{", "invalid schedule data: invalid schedule properties"}}) {
    auto rec = Record(c.type, c.props, "UTC", std::nullopt);
    r = ToRFC5545(nullptr, &rec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidScheduleData));
    // Compares the beginning alone, because the parse error goes on with text from the JSON
    // library.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
}

// The null zone gives a UTC reading, so stamps from different zones can be compared as plain
// strings.
std::string Stamp(TimePoint t) {
  Civil c = Time(t, nullptr).Local();
  return Sprintf("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// What a calendar client reads from the exported set (its start and rule
// lines), expanded by python3-dateutil: one line of runs per set.
std::vector<std::string> ExpandWithDateutil(const std::vector<RRuleSet>& sets, int count) {
  util::testing::TempDir dir;
  std::string input = dir.path() + "/sets.txt";
  {
    // The inner block closes the stream, and so flushes the file, before the command below reads
    // it.
    std::ofstream f(input);
    for (const auto& s : sets) {
      // The separate UNTIL line is left out; the end still reaches the script inside the rules. A
      // blank line closes each set.
      if (!s.DTSTART.empty()) f << s.DTSTART << "\n";
      for (const auto& r : s.RRULEs) f << r << "\n";
      f << "\n";
    }
  }
  std::string cmd = "/usr/bin/python3 " + std::string(HALYARD_TESTDATA) + "/expand_rules.py " +
                    std::to_string(count) + " < " + input;
  // popen runs the command through a shell, which is what makes the input redirection work.
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) {
    // A script that fails shows up here with whatever it printed to standard output, before the
    // missing lines cause a less clear failure.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lists the first runs from the schedule code as UTC stamps with spaces between, the form the
// script's lines are compared in. The record must have a start and readable properties, as both
// are used without a check. With no end the window reaches the clock's maximum.
std::string OurRuns(const store::ScheduleRecord& rec, int count) {
  auto s = PropertiesToSchedule(nullptr, rec.Type, rec.Schedule);
  auto zone = LoadZone(rec.Timezone);
  std::string out;
  TimePoint end = rec.EndTime.Valid ? rec.EndTime.Time : TimePoint::max();
  auto runs = Occurrences(**s, Time(rec.StartTime.Time, *zone), rec.StartTime.Time, end, rec.StartTime.Time);
  // A schedule with an end can have fewer runs than count, so both bounds are needed.
  for (int i = 0; i < count && i < static_cast<int>(runs.size()); i++) {
    if (!out.empty()) out += " ";
    out += Stamp(runs[i].Instant());
  }
  return out;
}

// Every kind's export read back by an independent calendar library gives
// the runs the server computes, on windows without a clock change at the
// runs' own clock reading.
TEST(RRuleExport, DateutilReadsTheSameRuns) {
  if (std::system("/usr/bin/python3 -c 'import dateutil' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-dateutil is not installed (scripts/install-deps installs it)";
  }
  const std::string NY = "America/New_York", LA = "America/Los_Angeles", UTC = "UTC";
  // Each start is itself a run of its schedule, such as 29 March 2024 for the fifth Friday, so
  // both sides begin from the same occurrence. The daily record that ends on 6 April at 09:00 has
  // its end exactly on a run, and that run must be absent from both lists: 1 to 5 April remain.
  std::vector<store::ScheduleRecord> recs = {
      Record("minute", R"({"N":15})", UTC, Local(UTC, 2024, 5, 1, 10, 0)),
      Record("hour", R"({"N":5})", "Asia/Tokyo", Local("Asia/Tokyo", 2024, 5, 1, 10, 0)),
      Record("day", R"({"N":3})", NY, Local(NY, 2024, 4, 1, 9, 0)),
      Record("day", R"({"N":1})", NY, Local(NY, 2024, 4, 1, 9, 0), Local(NY, 2024, 4, 6, 9, 0)),
      Record("weekday", "{}", LA, Local(LA, 2024, 4, 1, 8, 30)),
      Record("weekday", "{}", "Asia/Tokyo", Local("Asia/Tokyo", 2024, 4, 1, 8, 30),
             Local("Asia/Tokyo", 2024, 4, 10, 12, 0)),
      Record("week", R"({"N":2})", "Europe/Berlin", Local("Europe/Berlin", 2024, 4, 5, 17, 45)),
      Record("dayofweek", R"({"Days":[1,3,5]})", "Asia/Tokyo", Local("Asia/Tokyo", 2024, 1, 1, 7, 0)),
      Record("dayofweek", R"({"Days":[5,1]})", UTC, Local(UTC, 2024, 1, 1, 7, 0)),
      Record("semimonth", R"({"First":true})", NY, Local(NY, 2024, 1, 1, 9, 0)),
      Record("semimonth", R"({"First":false})", UTC, Local(UTC, 2024, 1, 14, 9, 0)),
      Record("dayofmonth", R"({"Day":31,"N":1})", UTC, Local(UTC, 2024, 1, 31, 6, 0)),
      Record("dayofmonth", R"({"Day":31,"N":2})", NY, Local(NY, 2024, 1, 31, 12, 0)),
      Record("dayofmonth", R"({"Day":30,"N":2})", UTC, Local(UTC, 2024, 12, 30, 12, 0)),
      Record("dayofmonth", R"({"Day":29,"N":12})", UTC, Local(UTC, 2024, 2, 29, 12, 0)),
      Record("dayweekofmonth", R"({"Week":5,"Day":5,"N":1})", UTC, Local(UTC, 2024, 3, 29, 9, 0)),
      Record("dayweekofmonth", R"({"Week":2,"Day":2,"N":3})", "Australia/Lord_Howe",
             Local("Australia/Lord_Howe", 2024, 1, 9, 9, 0)),
      Record("year", R"({"N":1})", UTC, Local(UTC, 2024, 3, 7, 9, 5)),
      Record("year", R"({"N":3})", NY, Local(NY, 2024, 7, 4, 9, 0)),
  };
  std::vector<RRuleSet> sets;
  for (const auto& r : recs) {
    auto set = ToRFC5545(nullptr, &r);
    ASSERT_TRUE(set) << r.Type << ": " << set.error().Message();
    sets.push_back(*set);
  }
  // A year schedule from February 29: the server moves it to March 1 and
  // keeps it there, a reader of BYMONTHDAY=29 waits for leap years.
  auto leap = Record("year", R"({"N":1})", UTC, Local(UTC, 2024, 2, 29, 9, 0));
  // Added to sets but not to recs, so the comparison loop passes it by and its output is the last
  // line.
  sets.push_back(*ToRFC5545(nullptr, &leap));

  auto lines = ExpandWithDateutil(sets, 20);
  // Stops here on a mismatch, because the loop indexes lines by the position of the record.
  ASSERT_EQ(lines.size(), sets.size());
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(sets[i].String());
    EXPECT_EQ(lines[i], OurRuns(recs[i], 20));
  }
  EXPECT_EQ(OurRuns(leap, 3), "20240229T090000Z 20250301T090000Z 20260301T090000Z");
  // Three stamps of 16 characters and two spaces make 50, which cuts the line after its third run.
  EXPECT_EQ(lines.back().substr(0, 50), "20240229T090000Z 20280229T090000Z 20320229T090000Z");
}

}  // namespace
}  // namespace halyard::schedule::schedutil
