// Shared fixture of the report variant, rendering, schedule and
// subscription tests: a user owning a content item with a default variant.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/renderings.h"
#include "store/schedules.h"
#include "store/testing/identity_test_fixture.h"
#include "store/variants.h"

namespace halyard::store::testing {

// Builds report rows in dependency order on the store opened by IdentityTest. Helpers take ids
// from records already stored, so a Variant passed to MakeRendering or MakeSchedule must come from
// MakeVariant first. MakeVariant and History also read owner_ or app_, which SetUp fills.
class ReportTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // The order matters: the item needs the owner's PrincipalId, and MakeVariant needs app_.Id and
    // falls back on owner_.Id.
    owner_ = MakeUser("owner");
    app_ = MakeApp(owner_.PrincipalId, "report");
    default_ = MakeVariant(app_.Id, "default", true);
  }

  Variant MakeVariant(int64_t appId, const std::string& name, bool isDefault = false,
                      Visibility visibility = VisibilityPublic, int64_t owner = 0) {
    Variant v;
    v.AppId = appId;
    v.Name = name;
    v.IsDefault = isDefault;
    v.Visibility = visibility;
    // An owner of 0 means the fixture's own user; any other value is stored as given.
    v.OwnerId = owner == 0 ? owner_.Id : owner;
    v.CreatedTime = std::chrono::system_clock::now();
    Status s = CreateVariant(*store_, v);
    // EXPECT, since gtest's ASSERT cannot be used in a function that returns a value; after a
    // failure the caller still gets v.
    EXPECT_TRUE(s) << s.error().Message();
    return v;
  }

  // A stored user whose address is "<key>@example.com".
  UserRecord MakeMailUser(const std::string& key) {
    UserRecord u = MakeUser(key);
    SetUserEmail(u, key + "@example.com");
    return u;
  }
  // Changes the caller's record and the stored row together, so that u still matches the database.
  void SetUserEmail(UserRecord& u, const std::string& email) {
    u.Email = email;
    auto r = store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), email, u.Id);
    EXPECT_TRUE(r) << r.error().Message();
  }

  Rendering MakeRendering(const Variant& v, TimePoint at, int64_t bundle = 0) {
    Rendering r;
    r.AppId = v.AppId;
    r.VariantId = v.Id;
    r.RenderTime = at;
    r.RenderDuration = 1500;
    // With bundle 0, BundleId is left at its default rather than set to a valid 0.
    if (bundle != 0) r.BundleId = NullInt64{bundle, true};
    Status s = CreateRendering(*store_, r);
    EXPECT_TRUE(s) << s.error().Message();
    return r;
  }

  // Only builds the record; MakeSchedule hands it to CreateSchedule. The variant key comes from v,
  // but the app and user GUIDs come from app_ and owner_.
  ScheduleHistoryRecord History(const std::string& change, const Variant& v) {
    ScheduleHistoryRecord h;
    h.AppGuid = app_.Guid;
    h.VariantKey = v.Key;
    h.UserGuid = owner_.Guid;
    h.ChangeType = change;
    h.ChangeTime = std::chrono::system_clock::now();
    h.ScheduleType = NewNullString("day", true);
    return h;
  }

  // A day schedule of v due at nextRun (ending at end when given).
  ScheduleRecord MakeSchedule(const Variant& v, TimePoint nextRun, std::optional<TimePoint> end = std::nullopt) {
    ScheduleRecord s;
    s.AppId = v.AppId;
    s.VariantId = v.Id;
    s.Type = "day";
    s.Schedule = R"({"N":1})";
    s.Timezone = "America/New_York";
    // Start and next run are the same instant, so a nextRun in the past gives a schedule that has
    // started and is due.
    s.StartTime = NewNullTime(nextRun, true);
    s.NextRun = NewNullTime(nextRun, true);
    if (end) s.EndTime = NewNullTime(*end, true);
    auto h = History("created", v);
    Status st = CreateSchedule(*store_, s, h);
    EXPECT_TRUE(st) << st.error().Message();
    return s;
  }

  UserRecord owner_;
  AppRecord app_;
  Variant default_;
};

}  // namespace halyard::store::testing
