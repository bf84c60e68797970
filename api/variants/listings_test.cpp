/*
 * Reads the three listing routes as a viewer, an owner and a stranger, on each store backend. Data
 * is written through the store, or by direct SQL where a test needs to change a single column.
 * Bodies are compared as exact text where key order or quoting matters and as parsed JSON
 * elsewhere.
 */
#include "api/variants/listings.h"

#include <gtest/gtest.h>

#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "store/renderings.h"
#include "store/schedules.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using nlohmann::json;
using router::testing::APICodeOf;
using router::testing::Reply;

class VariantListingTest : public testing::VariantRecordTest {
 protected:
  // Changes the stored mode directly, so one test can ask about the same variant as two kinds of
  // content.
  void setMode(int mode) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET app_mode = ? WHERE id = ?"), mode, app_.Id));
  }
  // Stores a row only, with no output directory and without making it active. The hour tells
  // renderings apart: 2 gives 2025-01-06T02:00:00Z.
  store::Rendering rendering(const store::Variant& v, int hour) {
    store::Rendering r;
    r.AppId = v.AppId;
    r.VariantId = v.Id;
    r.RenderTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 6} + std::chrono::hours(hour);
    r.RenderDuration = 7;
    EXPECT_TRUE(store::CreateRendering(*store_, r));
    return r;
  }
};

TEST_P(VariantListingTest, OverridesAreReadByTheVariantsIdForRenderedDocumentsOnly) {
  // Mode 7 counts as a static report for the endpoint; mode 1, set further down, does not and
  // gives error 39.
  setMode(7);
  Serve();
  Reply none = call(viewer_, "GET", at(public_) + "/overrides");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, Sprintf(R"({"id":"%d","version":0,"values":""})", public_.Id.Int64()));

  const reports::OverridesManager m = reports::VariantOverridesManager();
  auto made = m.Create(std::to_string(public_.Id.Int64()));
  ASSERT_TRUE(made);
  // Set although the answer leaves it out: the exact body expected below has only the JSON field,
  // as "values".
  made->RDS = "rds";
  made->JSON = R"({"year":2025})";
  ASSERT_TRUE(m.Set(*made));
  // The path uses the variant's key, yet the answer still has the numeric id. The first stored
  // overrides read as version 1.
  Reply byKey = call(viewer_, "GET", "/" + public_.Key.String() + "/overrides");
  EXPECT_EQ(byKey.body, Sprintf(R"({"id":"%d","version":1,"values":"{\"year\":2025}"})", public_.Id.Int64()));
  EXPECT_EQ(APICodeOf(call(stranger_, "GET", at(public_) + "/overrides")), 22);

  setMode(1);
  Reply app = call(viewer_, "GET", at(public_) + "/overrides");
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(APICodeOf(app), 39);
}

TEST_P(VariantListingTest, RenderingsMarkOnlyTheCurrentOneActive) {
  Serve();
  EXPECT_EQ(call(viewer_, "GET", at(public_) + "/renderings").body, "[]");
  rendering(public_, 1);
  const store::Rendering current = rendering(public_, 2);
  rendering(public_, 3);
  // Belongs to another variant, so the list must have three entries and not four.
  rendering(private_, 4);
  // The middle one is made active, so marking simply the first or the last entry would fail.
  ASSERT_TRUE(store::ActivateRendering(*store_, current));
  Reply r = call(viewer_, "GET", at(public_) + "/renderings");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = bodyOf(r);
  ASSERT_EQ(list.size(), 3u);
  for (const json& e : list) {
    EXPECT_EQ(e["active"], e["id"] == current.Id.Int64()) << e.dump();
    EXPECT_EQ(e["variant_id"], public_.Id.Int64());
  }
  // The rendering's own keys come first, "active" last.
  EXPECT_NE(r.body.find(R"("job_key":null,"render_time":"2025-01-06T01:00:00Z","render_duration":7,"active":false})"),
            std::string::npos)
      << r.body;
  // The stranger gets code 4 on this route, while the overrides route refuses the same user with
  // 22.
  EXPECT_EQ(APICodeOf(call(stranger_, "GET", at(public_) + "/renderings")), 4);
}

TEST_P(VariantListingTest, SchedulesShowWallClockTimesInTheirZoneLabelledUTC) {
  store::ScheduleRecord s;
  s.AppId = app_.Id;
  s.VariantId = public_.Id;
  s.Type = "day";
  s.Schedule = R"({"N":1})";
  s.Timezone = "America/New_York";
  // 14:00 UTC in January is 09:00 in New York, five hours behind. The answer shows that wall clock
  // time but still ends in "Z".
  s.StartTime = store::NewNullTime(std::chrono::sys_days{std::chrono::year{2025} / 1 / 15} + std::chrono::hours(14),
                                   true);
  // CreateSchedule takes a history record along with the schedule. It names the app, the variant
  // and the user by guid or key, not by row id.
  store::ScheduleHistoryRecord history;
  history.AppGuid = app_.Guid;
  history.VariantKey = public_.Key;
  history.UserGuid = owner_.Guid;
  history.ChangeType = "created";
  history.ChangeTime = std::chrono::system_clock::now();
  ASSERT_TRUE(store::CreateSchedule(*store_, s, history));
  Serve();
  Reply r = call(viewer_, "GET", at(public_) + "/schedules");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = bodyOf(r);
  ASSERT_TRUE(list.is_array() && list.size() == 1u) << r.body;
  EXPECT_EQ(list[0]["start_time"], "2025-01-15T09:00:00Z");
  EXPECT_EQ(list[0]["timezone"], "America/New_York");
  // For the viewer the private variant does not seem to exist, while its owner gets an empty list.
  EXPECT_EQ(call(viewer_, "GET", at(private_) + "/schedules").status, 404);
  EXPECT_EQ(call(owner_, "GET", at(private_) + "/schedules").body, "[]");

  // Written by SQL, so a zone that cannot be loaded is already in the table when the listing reads
  // it.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE schedule SET time_zone = ? WHERE id = ?"), "Nowhere/Atlantis",
                           s.Id.Int64()));
  Reply broken = call(viewer_, "GET", at(public_) + "/schedules");
  EXPECT_EQ(broken.status, 500);
  // The error leaves no partial list in the body.
  EXPECT_EQ(broken.body, "");
}

HALYARD_INSTANTIATE_BACKENDS(VariantListingTest);

}  // namespace
}  // namespace halyard::api::variants
