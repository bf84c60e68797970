/*
 * Tests the schedule history endpoint over HTTP, with the store on each back end. History rows
 * come about in two ways: through the schedules API, to see what real changes leave behind, and by
 * direct inserts with recorded(), where the number of rows and their exact times matter. The
 * replies are then checked for order, content, the cap on the list, the refusals and a stored row
 * that cannot be converted.
 */
#include "api/schedule_history/v1/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "store/schedules.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::api::schedule_history::v1 {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;
using variants::testing::json;

class ScheduleHistoryTest : public variants::testing::VariantRecordTest {
 protected:
  // The base fixture goes first, because Serve builds the server over the store and configuration
  // it leaves.
  void SetUp() override {
    VariantRecordTest::SetUp();
    Serve();
  }
  // The caller signs in by API key as the given user. The query is appended as it is, so it must
  // bring its own "?".
  Reply history(const store::UserRecord& as, const std::string& query = "") {
    return server_->Do("GET", "/__api__/v1/content/" + app_.Guid.String() + "/schedule/history" + query, "",
                       {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  // Always acts as owner_, which is why the first test expects that username on every change.
  Reply schedules(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->Do(method, "/__api__/schedules" + path, body,
                       {"X-Test-Key-User: " + std::to_string(owner_.Id), "Content-Type: application/json"});
  }
  // A history row of v by user, changed at the given second.
  void recorded(const store::Variant& v, const store::GUID& user, int64_t second) {
    store::ScheduleHistoryRecord h;
    h.AppGuid = app_.Guid;
    h.VariantKey = v.Key;
    h.UserGuid = user;
    h.ChangeType = "updated";
    // The base is 2026-01-01T00:00:00Z, so second 50 reads "2026-01-01T00:00:50Z" in a reply.
    h.ChangeTime = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + second));
    h.ScheduleType = store::NewNullString("day", true);
    h.ScheduleParams = store::NewNullString(R"({"N":1})", true);
    h.TimeZone = store::NewNullString("UTC", true);
    h.StartTime = store::NewNullTime(h.ChangeTime, true);
    ASSERT_TRUE(store::CreateScheduleHistory(*store_, h));
  }
  // The endpoint wraps its answer in a one-element "results" array; this checks the size and
  // unwraps it.
  json resultOf(const Reply& r) {
    json body = bodyOf(r);
    EXPECT_EQ(body["results"].size(), 1u) << r.body;
    return body["results"][0];
  }
};

TEST_P(ScheduleHistoryTest, ListsTheChangesNewestFirstAsRecurrenceSets) {
  // Without a query the default variant is read. It has no schedule yet, and the reply is still a
  // full result with null, an empty list and 0.
  json never = resultOf(history(editor_));
  EXPECT_EQ(never["variant_key"], default_.Key.String());
  EXPECT_TRUE(never["current_schedule"].is_null());
  EXPECT_EQ(never["history"], json::array());
  EXPECT_EQ(never["total_count"], 0);

  // Thirty days ahead of the clock, so the start lies in the future whenever the test runs.
  const std::string day =
      util::FormatTime(std::chrono::system_clock::now() + std::chrono::days(30), "2006-01-02", true);
  // The "schedule" value is itself JSON inside a string, hence the escaped quotes around N.
  Reply created = schedules("POST", "",
                            Sprintf(R"({"app_id":%d,"variant_id":%d,"type":"day","schedule":"{\"N\":1}",)"
                                    R"("timezone":"America/New_York","start_time":"%sT09:00:00Z"})",
                                    app_.Id, public_.Id.Int64(), day));
  ASSERT_EQ(created.status, 200) << created.body;
  json s = bodyOf(created);
  const std::string query = "?variant=" + public_.Key.String();
  json current = resultOf(history(owner_, query))["current_schedule"];
  // Recurrence texts write dates without dashes: "2026-03-05" becomes "20260305". The hour sent as
  // 09:00:00Z is expected back as 090000 under the New York zone, so its digits are kept and not
  // shifted.
  std::string compact = day;
  compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
  EXPECT_EQ(current["schedule"]["dtstart"], "DTSTART;TZID=America/New_York:" + compact + "T090000");
  EXPECT_FALSE(current["schedule"].contains("until"));
  EXPECT_TRUE(current["next_run"].is_string());

  // The reply to the creation serves as the body of the update, with an end time added. Together
  // with the deletion this leaves three history rows.
  s["end_time"] = day + "T12:00:00Z";
  s["start_time"] = day + "T09:00:00Z";
  const std::string at = "/" + std::to_string(s["id"].get<int64_t>());
  ASSERT_EQ(schedules("POST", at, s.dump()).status, 200);
  ASSERT_EQ(schedules("DELETE", at).status, 200);

  json listed = resultOf(history(editor_, query));
  EXPECT_TRUE(listed["current_schedule"].is_null());
  EXPECT_EQ(listed["total_count"], 3);
  ASSERT_EQ(listed["history"].size(), 3u);
  const char* order[] = {"deleted", "updated", "created"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(order[i]);
    const json& e = listed["history"][i];
    EXPECT_EQ(e["change_type"], order[i]);
    EXPECT_EQ(e["user"]["username"], owner_.Username);
    EXPECT_TRUE(e["change_time"].is_string());
  }
  // A deletion leaves no settings, hence null. The end time shows on the update alone: the row of
  // the creation keeps the settings of its own moment and does not follow later changes.
  EXPECT_TRUE(listed["history"][0]["new_schedule"].is_null());
  EXPECT_EQ(listed["history"][1]["new_schedule"]["schedule"]["until"],
            "UNTIL;TZID=America/New_York:" + compact + "T120000");
  EXPECT_FALSE(listed["history"][2]["new_schedule"]["schedule"].contains("until"));
}

TEST_P(ScheduleHistoryTest, KeepsTheNewestHundredAndCountsThemAll) {
  store::UserRecord gone = Confirmed("gone", "publisher");
  // The rows are one second apart, from 0 to 149, and the last one belongs to the user who is
  // removed next. Newest first, entry i is second 149 - i: entry 1 is second 148 by the editor,
  // and entry 99 is second 50, the oldest one kept.
  for (int i = 0; i < 150; ++i) recorded(default_, i == 149 ? gone.Guid : editor_.Guid, i);
  // Deletes the user by plain SQL; the history row stays and still carries the guid, which now
  // finds nobody.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE id = ?"), gone.Id));
  json listed = resultOf(history(owner_));
  EXPECT_EQ(listed["total_count"], 150);
  ASSERT_EQ(listed["history"].size(), 100u);
  EXPECT_TRUE(listed["history"][0]["user"].is_null());  // the newest, by a removed user
  EXPECT_EQ(listed["history"][1]["user"]["username"], editor_.Username);
  EXPECT_EQ(listed["history"][99]["change_time"], "2026-01-01T00:00:50Z");
}

TEST_P(ScheduleHistoryTest, RefusesCallersAndVariantsInOrder) {
  // This key does exist in the store, but under plain_, so the case reaches the comparison of
  // items and not just a failed lookup.
  store::Variant elsewhere = stored(plain_.Id, "elsewhere", false, store::VisibilityPublic, owner_.Id);
  struct Case {
    std::string name;
    const store::UserRecord* who;
    std::string query;
    // The code 0 of the administrator's case is what APICodeOf gives for a body without an error
    // code.
    int status, code;
  } cases[] = {
      {"a viewer", &viewer_, "", 403, 19},
      {"a stranger", &stranger_, "", 403, 19},
      {"an administrator", &admin_, "", 200, 0},
      {"another item's variant", &editor_, "?variant=" + elsewhere.Key.String(), 404, 4},
      {"no such variant", &editor_, "?variant=nosuchkey", 404, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = history(*c.who, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  // No user header is sent, so the service token is the request's sole credential.
  Reply token = server_->Do("GET", "/__api__/v1/content/" + app_.Guid.String() + "/schedule/history", "",
                            {"X-Test-Service-Token-Scopes: content:read"});
  EXPECT_EQ(APICodeOf(token), 22);
  Reply notGuid = server_->Do("GET", "/__api__/v1/content/nope/schedule/history", "",
                              {"X-Test-Key-User: " + std::to_string(editor_.Id)});
  EXPECT_EQ(APICodeOf(notGuid), 3);
}

TEST_P(ScheduleHistoryTest, ARecordTheConversionRefusesFailsTheWholeRequest) {
  recorded(default_, editor_.Guid, 1);
  // Plain SQL puts in a zone name that does not exist. The statement has no WHERE, but the one row
  // recorded above is all it needs to reach.
  ASSERT_TRUE(store_->Exec("UPDATE schedule_history SET time_zone = 'Mars/Olympus'"));
  Reply r = history(editor_);
  EXPECT_EQ(r.status, 500) << r.body;
  // Shows that the failure replaces the whole answer and no partial list is sent.
  EXPECT_EQ(r.body.find("results"), std::string::npos);
}

// TEST_P cases run once they are instantiated; this line does it for the store back ends.
HALYARD_INSTANTIATE_BACKENDS(ScheduleHistoryTest);

}  // namespace
}  // namespace halyard::api::schedule_history::v1
