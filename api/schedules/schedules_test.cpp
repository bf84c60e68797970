/*
 * Runs the create, read, update and delete endpoints over HTTP and then counts rows in the
 * schedule, history and audit tables to see what was left behind. send makes a request as a chosen
 * user, and body builds a day schedule whose start comes from ahead. Schedules are made through
 * the API itself, so a test calls Serve before its first request. Errors are checked by status, by
 * API code or by both.
 */
#include "api/schedules/schedules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/variants/testing/variants_fixture.h"
#include "store/schedules.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::api::schedules {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;
using variants::testing::json;

// A date a month ahead, as the client writes a time on it.
std::string ahead(const std::string& clock) {
  // With the start in the future the first run is the start itself, so tests can expect next_run
  // to equal start_time.
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::days(30));
  return util::FormatTime(day, "2006-01-02", true) + "T" + clock + "Z";
}

class SchedulesApiTest : public variants::testing::VariantRecordTest {
 protected:
  Reply send(const store::UserRecord& as, const std::string& method, const std::string& path,
             const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back("X-Test-Key-User: " + std::to_string(as.Id));
    headers.push_back("Content-Type: application/json");
    return server_->Do(method, "/__api__/schedules" + path, body, headers);
  }
  // A day schedule of v at 09:00 New York time a month ahead; extra members
  // are spliced in first.
  std::string body(const store::Variant& v, const std::string& extra = "", const std::string& type = "day",
                   const std::string& props = R"({\"N\":1})") {
    // props stands inside a JSON string, so its quotes must arrive already escaped; extra must end
    // in a comma when it is not empty.
    return Sprintf(R"({%s"app_id":%d,"variant_id":%d,"type":"%s","schedule":"%s","timezone":"America/New_York",)"
                   R"("start_time":"%s","email":false,"activate":true})",
                   extra, v.AppId, v.Id.Int64(), type, props, ahead("09:00:00"));
  }
  int64_t history(const std::string& change) {
    return count("SELECT COUNT(*) FROM schedule_history WHERE change_type = '" + change + "'");
  }
};

TEST_P(SchedulesApiTest, CreateKeepsTheClientsClockAndASecondCreateIsAConflict) {
  Serve();
  // An id and a next_run are sent along to show that neither is kept.
  Reply r = send(editor_, "POST", "", body(public_, R"("id":77,"next_run":"2030-01-01T00:00:00Z",)"));
  ASSERT_EQ(r.status, 200) << r.body;
  json got = bodyOf(r);
  EXPECT_NE(got["id"], 77);
  EXPECT_EQ(got["start_time"], ahead("09:00:00"));
  EXPECT_EQ(got["next_run"], ahead("09:00:00"));
  EXPECT_EQ(got["timezone"], "America/New_York");
  EXPECT_FALSE(got.contains("ScheduledRunTime"));
  // Stored as the instant: 09:00 in New York is 13:00 or 14:00 UTC.
  auto stored = store::GetSchedule(*store_, store::storetypes::ScheduleRecordId(got["id"].get<int64_t>()));
  ASSERT_TRUE(stored);
  const std::string utc = util::FormatTime(stored->NextRun.Time, util::kRFC3339, true);
  EXPECT_TRUE(utc.ends_with("T13:00:00Z") || utc.ends_with("T14:00:00Z")) << utc;
  EXPECT_EQ(history("created"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_schedule'"), 1);

  // A different user, since the limit is one schedule per variant, not per caller.
  Reply again = send(owner_, "POST", "", body(public_));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(APICodeOf(again), 102);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schedule"), 1);
  EXPECT_EQ(history("created"), 1);
}

TEST_P(SchedulesApiTest, TwoCreatesAtOnceLeaveOneSchedule) {
  Serve();
  for (int round = 0; round < 5; ++round) {
    // A new variant each round, as one that already has a schedule would refuse both requests.
    store::Variant v = stored(app_.Id, Sprintf("race %d", round), false, store::VisibilityPublic, owner_.Id);
    Reply a, b;
    std::thread first([&] { a = send(owner_, "POST", "", body(v)); });
    std::thread second([&] { b = send(editor_, "POST", "", body(v)); });
    first.join();
    second.join();
    SCOPED_TRACE(a.body + " / " + b.body);
    // Either thread may win, so the pair is compared by smaller and larger value: 200 with code 0,
    // 409 with code 102. The loser may be stopped by the count or by the unique constraint; both
    // answer alike.
    EXPECT_EQ(std::min(a.status, b.status), 200);
    EXPECT_EQ(std::max(a.status, b.status), 409);
    EXPECT_EQ(std::max(APICodeOf(a), APICodeOf(b)), 102);
    EXPECT_EQ(count(Sprintf("SELECT COUNT(*) FROM schedule WHERE variant_id = %d", v.Id.Int64())), 1);
  }
}

TEST_P(SchedulesApiTest, CreateRefusesInTheOrderOfItsChecks) {
  store::Variant adhoc = stored(app_.Id, "now", false, store::VisibilityAdhoc, editor_.Id);
  Serve();
  // The bodies fail at different stages. A missing variant, another item and an ad-hoc variant are
  // refused in Setup, before rights are asked, which is why bare ids are enough for the first two.
  // The viewer and the stranger send a good body and fail on rights. A refused property, an
  // unknown kind or a bad zone shows up last, when Handle prepares the record, so those cases need
  // an editor.
  struct Case {
    std::string name;
    const store::UserRecord* who;
    std::string body;
    std::vector<std::string> headers;
    int status, code;
  } cases[] = {
      {"no variant", &editor_, R"({"app_id":1,"variant_id":999999})", {}, 404, 4},
      {"another item", &editor_, Sprintf(R"({"app_id":%d,"variant_id":%d})", plain_.Id, public_.Id.Int64()), {}, 400,
       72},
      {"ad hoc", &editor_, body(adhoc), {}, 400, 73},
      {"another's private variant", &editor_, body(private_), {}, 404, 4},
      {"a viewer", &viewer_, body(public_), {}, 403, 22},
      {"a stranger", &stranger_, body(public_), {}, 403, 22},
      {"not JSON", &editor_, "{app_id", {}, 400, 121},
      {"schedule not a text", &editor_, R"({"schedule":{"N":1}})", {}, 400, 121},
      {"a wrong checksum", &editor_, body(public_), {"X-Content-Checksum: AAAAAAAAAAAAAAAAAAAAAA=="}, 400, 104},
      {"a refused property", &editor_, body(public_, "", "day", R"({\"N\":0})"), {}, 400, 245},
      {"properties no JSON", &editor_, body(public_, "", "day", "{N"), {}, 400, 25},
      {"an unknown kind", &editor_, body(public_, "", "fortnight"), {}, 400, 25},
      {"a zone that climbs out", &editor_,
       Sprintf(R"({"app_id":%d,"variant_id":%d,"type":"day","schedule":"{}","timezone":"America/../../etc/passwd",)"
               R"("start_time":"%s"})",
               app_.Id, public_.Id.Int64(), ahead("09:00:00")),
       {}, 400, 25},
      {"a huge kind", &editor_, body(public_, "", std::string(1 << 20, 'x')), {"Expect:"}, 400, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(*c.who, "POST", "", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  // The refusals above come before CreateSchedule, so neither table may have gained a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schedule"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_history"), 0);
  // Mailing needs the editor's role all the same.
  Reply mails = send(editor_, "POST", "", body(public_, R"("email":true,)"));
  EXPECT_EQ(mails.status, 200) << mails.body;
}

TEST_P(SchedulesApiTest, ReadChangeAndRemoveLeaveTheirHistory) {
  Serve();
  Reply created = send(owner_, "POST", "", body(public_));
  ASSERT_EQ(created.status, 200) << created.body;
  json s = bodyOf(created);
  const std::string at = "/" + std::to_string(s["id"].get<int64_t>());

  EXPECT_EQ(send(viewer_, "GET", at).status, 403);
  EXPECT_EQ(APICodeOf(send(viewer_, "GET", at)), 21);
  Reply read = send(editor_, "GET", at);
  ASSERT_EQ(read.status, 200);
  // Create and read both answer from the stored row through scheduleAnswer, so the two must match
  // exactly.
  EXPECT_EQ(bodyOf(read), s);
  // A well-formed id that is not stored is 4; one that is no number is 3.
  EXPECT_EQ(APICodeOf(send(editor_, "GET", "/999999")), 4);
  EXPECT_EQ(APICodeOf(send(editor_, "GET", "/x")), 3);

  struct Case {
    std::string name, member, value;
  } refused[] = {
      {"another id", "id", "999999"},
      {"another item", "app_id", std::to_string(plain_.Id)},
      {"another variant", "variant_id", std::to_string(default_.Id.Int64())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    json changed = s;
    changed[c.member] = std::stoll(c.value);
    // A real change rides along, so a request accepted by mistake would leave an updated row and
    // upset the count of 1 below.
    changed["type"] = "week";
    EXPECT_EQ(send(editor_, "POST", at, changed.dump()).status, 500);
  }
  // Starts from the answer to the create, whose times already have the form the endpoint reads.
  json changed = s;
  changed["type"] = "week";
  changed["start_time"] = ahead("10:30:00");
  Reply updated = send(editor_, "POST", at, changed.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(bodyOf(updated)["type"], "week");
  EXPECT_EQ(bodyOf(updated)["next_run"], ahead("10:30:00"));
  EXPECT_EQ(history("updated"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_schedule'"), 1);

  EXPECT_EQ(APICodeOf(send(viewer_, "DELETE", at)), 21);
  Reply removed = send(editor_, "DELETE", at);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(removed.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(APICodeOf(send(editor_, "GET", at)), 4);
  // A deletion records who and when but none of the settings, which historyOf leaves null.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schedule_history WHERE change_type = 'deleted' AND schedule_type IS NULL "
                  "AND time_zone IS NULL AND start_time IS NULL AND activate IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_schedule'"), 1);
}

// Gives the suite its backends; without this the TEST_P bodies would not run.
HALYARD_INSTANTIATE_BACKENDS(SchedulesApiTest);

}  // namespace
}  // namespace halyard::api::schedules
