#include "api/schedules/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/api_error.h"
#include "store/schedules.h"
#include "util/timefmt.h"
#include "zqlog/test_support.h"

namespace halyard::api::schedules {
namespace {

using schedule::schedutil::TimePoint;

TimePoint at(const std::string& text) { return *util::ParseTime(util::kRFC3339, text); }
std::string text(TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

// Monday 2026-06-15, 08:00 in New York and 14:00 in Berlin.
const TimePoint kNow = at("2026-06-15T12:00:00Z");

struct Outcome {
  int code = 0;  // API error, 0 for none
  std::string message;
  std::string next;  // as the client reads it
};

// A client's record through PrepareClientSchedule and back to the client's
// form.
Outcome prepare(const std::string& type, const std::string& props, const std::string& zone,
                std::optional<std::string> start, std::optional<std::string> end = std::nullopt) {
  store::ScheduleRecord s;
  s.Type = type;
  s.Schedule = props;
  s.Timezone = zone;
  if (start) s.StartTime = store::NewNullTime(*ClientReading(*start), true);
  if (end) s.EndTime = store::NewNullTime(*ClientReading(*end), true);
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  Status st = PrepareClientSchedule(zqlog::testing::NewTestLogger(out), s, kNow);
  if (!st) {
    const ApiError* e = AsApiError(st.error());
    return {e ? e->Code : -1, st.error().Message(), ""};
  }
  EXPECT_TRUE(store::TransformScheduleServerData(s));
  return {0, "", text(s.NextRun.Time)};
}

TEST(PrepareClientScheduleTest, NextRunsKeepTheWallClockOfTheirZone) {
  struct Case {
    std::string name, type, props, zone, start, want;
  } cases[] = {
      {"New York in summer", "day", R"({"N":1})", "America/New_York", "2026-07-01T09:00:00Z", "2026-07-01T09:00:00Z"},
      {"New York in winter", "day", R"({"N":1})", "America/New_York", "2026-12-01T09:00:00Z", "2026-12-01T09:00:00Z"},
      {"Berlin", "day", R"({"N":1})", "Europe/Berlin", "2026-07-01T09:00:00Z", "2026-07-01T09:00:00Z"},
      {"an offset written is dropped", "day", R"({"N":1})", "Europe/Berlin", "2026-07-01T09:00:00.75-05:00",
       "2026-07-01T09:00:00Z"},
      {"no zone is UTC", "day", R"({"N":1})", "", "2026-07-01T09:00:00Z", "2026-07-01T09:00:00Z"},
      {"a minute past stays", "day", R"({"N":1})", "UTC", "2026-06-15T11:59:00Z", "2026-06-15T11:59:00Z"},
      {"days past, still ahead today", "day", R"({"N":1})", "America/New_York", "2026-06-10T09:00:00Z",
       "2026-06-15T09:00:00Z"},
      {"days past, gone today", "day", R"({"N":1})", "Europe/Berlin", "2026-06-10T09:00:00Z", "2026-06-16T09:00:00Z"},
      {"west of UTC 2009's last second is a 2010 instant", "day", R"({"N":1})", "America/New_York",
       "2009-12-31T23:59:59Z", "2026-06-15T23:59:59Z"},
      {"a Saturday start of weekdays moves to Monday", "weekday", "{}", "UTC", "2026-06-20T10:00:00Z",
       "2026-06-22T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = prepare(c.type, c.props, c.zone, c.start);
    EXPECT_EQ(got.code, 0) << got.message;
    EXPECT_EQ(got.next, c.want);
  }
}

TEST(PrepareClientScheduleTest, RefusesWithTheCodeAndTextOfTheFault) {
  struct Case {
    std::string name, type, props, zone;
    std::optional<std::string> start, end;
    int code;
    std::string message;  // "" when the table's
  } cases[] = {
      {"no start", "day", R"({"N":1})", "UTC", std::nullopt, std::nullopt, 37, ""},
      {"2009's last second in UTC", "day", R"({"N":1})", "UTC", "2009-12-31T23:59:59Z", std::nullopt, 37, ""},
      {"an end equal to the start", "day", R"({"N":1})", "UTC", "2026-07-01T09:00:00Z", "2026-07-01T09:00:00Z", 37,
       ""},
      {"an unknown kind", "fortnight", "{}", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 25, "Invalid schedule type."},
      {"properties that are no JSON", "day", "{N:", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 25, "*"},
      {"an unknown zone", "day", R"({"N":1})", "Mars/Olympus", "2026-07-01T09:00:00Z", std::nullopt, 25,
       "unknown time zone Mars/Olympus"},
      {"a zone that climbs out", "day", R"({"N":1})", "America/../../etc/passwd", "2026-07-01T09:00:00Z",
       std::nullopt, 25, "*"},
      {"minute", "minute", R"({"N":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Number of minutes must be positive."},
      {"hour", "hour", R"({"N":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Number of hours must be positive."},
      {"day", "day", R"({"N":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Number of days must be positive."},
      {"week", "week", R"({"N":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Number of weeks must be positive."},
      {"dayofweek", "dayofweek", R"({"Days":[]})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. No days selected."},
      {"dayofmonth", "dayofmonth", R"({"N":1,"Day":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Invalid day number"},
      {"dayweekofmonth", "dayweekofmonth", R"({"N":1,"Day":1,"Week":9})", "UTC", "2026-07-01T09:00:00Z",
       std::nullopt, 245, "Invalid schedule. Invalid week number selected."},
      {"year", "year", R"({"N":0})", "UTC", "2026-07-01T09:00:00Z", std::nullopt, 245,
       "Invalid schedule. Number of years must be positive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = prepare(c.type, c.props, c.zone, c.start, c.end);
    EXPECT_EQ(got.code, c.code) << got.message;
    if (c.message == "*") {
      EXPECT_FALSE(got.message.empty());
    } else {
      EXPECT_EQ(got.message, c.message.empty() ? std::string(ErrorMessage(c.code).message) : c.message);
    }
  }
}

}  // namespace
}  // namespace halyard::api::schedules
