/*
 * Checks the schedule listing over HTTP: which schedules and run counts a window yields, how
 * descriptions follow the offset of the start, and which code a bad query gets. Rows are written
 * straight to the store through scheduled, so a test picks the next run itself, and they go in
 * before Serve is called. The windows are reckoned from now_, taken once in SetUp.
 */
#include "api/schedules/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "store/schedules.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::api::schedules {
namespace {

using namespace std::chrono_literals;
using router::testing::APICodeOf;
using router::testing::Reply;
using variants::testing::json;

// Written in UTC the text ends in Z, so it can go into a query without escaping a plus sign.
std::string text(std::chrono::system_clock::time_point t) { return util::FormatTime(t, util::kRFC3339, true); }

class ScheduleListingTest : public variants::testing::VariantRecordTest {
 protected:
  void SetUp() override {
    VariantRecordTest::SetUp();
    // Whole seconds, because the text in a query or an answer carries no fraction; otherwise a
    // window's bound would differ slightly from the time the test reckons with.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  // A schedule of v stored as the runner leaves it, next due at next.
  store::ScheduleRecord scheduled(const store::Variant& v, const std::string& type, const std::string& props,
                                  std::chrono::system_clock::time_point next,
                                  std::optional<std::chrono::system_clock::time_point> end = std::nullopt) {
    store::ScheduleRecord s;
    s.AppId = v.AppId;
    s.VariantId = v.Id;
    s.Type = type;
    s.Schedule = props;
    s.Timezone = "Europe/Berlin";
    s.StartTime = store::NewNullTime(next, true);
    s.NextRun = store::NewNullTime(next, true);
    if (end) s.EndTime = store::NewNullTime(*end, true);
    store::ScheduleHistoryRecord h;
    h.AppGuid = app_.Guid;
    h.VariantKey = v.Key;
    h.UserGuid = owner_.Guid;
    h.ChangeType = "created";
    h.ChangeTime = now_;
    // CreateSchedule fills in s.Id, which the tests compare later. An ASSERT cannot stand here, as
    // it returns void and this method returns a record.
    EXPECT_TRUE(store::CreateSchedule(*store_, s, h));
    return s;
  }
  Reply list(const store::UserRecord& as, const std::string& query) {
    return server_->Do("GET", "/__api__/v1/experimental/schedules" + query, "",
                       {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  std::string window(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
    return "?start=" + text(start) + "&end=" + text(end);
  }

  std::chrono::system_clock::time_point now_;
};

// In the 24 h window the hourly schedule runs at 0 h 30, 1 h 30 and so on to 23 h 30, which makes
// 24; the daily one runs at 2 h and next at 26 h, outside, so it counts 1.
TEST_P(ScheduleListingTest, CountsTheRunsInTheWindowAndListsThemWhenDetailed) {
  store::ScheduleRecord hourly = scheduled(public_, "hour", R"({"N":1})", now_ + 30min);
  store::ScheduleRecord daily = scheduled(default_, "day", R"({"N":1})", now_ + 2h);
  scheduled(private_, "day", R"({"N":1})", now_ + 1h, now_ + 24h);  // ends with the window
  store::AppRecord locked = MakeApp(owner_.PrincipalId, "locked");
  scheduled(stored(locked.Id, "default", true, store::VisibilityPublic, owner_.Id), "day", R"({"N":1})", now_ + 1h);
  // The locked item's schedule is due an hour into the window, so its absence from the answer is
  // owed to the lock.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET locked = ? WHERE id = ?"), true, locked.Id));
  Serve();

  Reply plain = list(admin_, window(now_, now_ + 24h));
  ASSERT_EQ(plain.status, 200) << plain.body;
  json got = bodyOf(plain)["schedules"];
  ASSERT_EQ(got.size(), 2u) << plain.body;
  // The latest next run first.
  EXPECT_EQ(got[0]["id"], daily.Id.Int64());
  EXPECT_EQ(got[0]["extra"]["run_count"], 1);
  EXPECT_TRUE(got[0]["extra"]["runs"].is_null());
  EXPECT_EQ(got[0]["extra"]["content"]["guid"], app_.Guid.String());
  EXPECT_EQ(got[0]["extra"]["content"]["default_variant"], true);
  EXPECT_EQ(got[0]["extra"]["owner"]["username"], owner_.Username);
  EXPECT_EQ(got[0]["next_run"], text(now_ + 2h));
  EXPECT_EQ(got[1]["id"], hourly.Id.Int64());
  EXPECT_EQ(got[1]["extra"]["run_count"], 24);

  Reply detailed = list(admin_, window(now_, now_ + 24h) + "&detailed=true");
  ASSERT_EQ(detailed.status, 200) << detailed.body;
  got = bodyOf(detailed)["schedules"];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["extra"]["runs"], json::array({text(now_ + 2h)}));
  EXPECT_EQ(got[1]["extra"]["runs"], json::array());
  EXPECT_EQ(got[1]["extra"]["run_count"], 24);

  EXPECT_EQ(bodyOf(list(admin_, ""))["schedules"], json::array());
}

TEST_P(ScheduleListingTest, DescribesTheNextRunInTheOffsetOfTheStart) {
  // 10:00 UTC tomorrow lies between 10 and 34 hours after now_, so the 48 h window holds it at
  // whatever time the test runs.
  const auto tomorrow = std::chrono::floor<std::chrono::days>(now_) + std::chrono::days(1) + 10h;
  scheduled(default_, "day", R"({"N":1})", tomorrow);
  Serve();
  const std::string end = "&end=" + text(now_ + 48h);
  // The three starts name the same instant with the offsets 0, +2 and -5, and the clock read out
  // moves with them. The plus is sent as %2B because a bare one in a query decodes to a space.
  struct Case {
    std::string start, want;
  } cases[] = {
      {text(now_), "Every day at 10:00am"},
      {util::FormatTime(now_ + 2h, "2006-01-02T15:04:05", true) + "%2B02:00", "Every day at 12:00pm"},
      {util::FormatTime(now_ - 5h, "2006-01-02T15:04:05", true) + "-05:00", "Every day at 5:00am"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Reply r = list(admin_, "?start=" + c.start + end);
    ASSERT_EQ(r.status, 200) << r.body;
    json got = bodyOf(r)["schedules"];
    ASSERT_EQ(got.size(), 1u) << r.body;
    EXPECT_EQ(got[0]["extra"]["description"], c.want);
  }
}

TEST_P(ScheduleListingTest, WindowRulesApplyInOrderAndOnlyAdministratorsList) {
  Serve();
  // The publisher's window is valid, so the role alone refuses the request. Six times 366 days is
  // 2196, past five calendar years wherever the leap days fall; 367 and 366 days stand on either
  // side of the limit. Code 0 goes with a success.
  struct Case {
    std::string name, query;
    const store::UserRecord* who;
    int status, code;
  } cases[] = {
      {"a publisher", window(now_, now_ + 1h), &owner_, 403, 22},
      {"not a time", "?start=yesterday&end=" + text(now_), &admin_, 400, 136},
      {"detailed not a boolean", window(now_, now_ + 1h) + "&detailed=maybe", &admin_, 400, 25},
      {"only a start", "?start=" + text(now_), &admin_, 400, 140},
      {"only an end", "?end=" + text(now_), &admin_, 400, 140},
      {"no window but detailed", "?detailed=1", &admin_, 400, 12},
      {"a start ten minutes past", window(now_ - 10min, now_ + 1h), &admin_, 400, 137},
      {"a start six years ahead", window(now_ + 6 * 366 * 24h, now_ + 6 * 366 * 24h + 1h), &admin_, 400, 137},
      {"367 days", window(now_, now_ + 367 * 24h), &admin_, 400, 139},
      {"an end before the start", window(now_ + 1h, now_), &admin_, 400, 138},
      {"366 days", window(now_, now_ + 366 * 24h), &admin_, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = list(*c.who, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
}

// TEST_P bodies do not run until the suite is instantiated with its parameters.
HALYARD_INSTANTIATE_BACKENDS(ScheduleListingTest);

}  // namespace
}  // namespace halyard::api::schedules
