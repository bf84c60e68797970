// Shared fixture of the content record tests: the identity fixture with
// content items and bundles made through the content operations.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/apps.h"
#include "store/bundles.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store::testing {

class ContentTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    owner_ = MakeUser("owner");
  }

  // A stored item of the owner.
  AppRecord NewApp(const std::string& name) {
    AppRecord app;
    app.Name = name;
    app.PrincipalId = owner_.PrincipalId;
    app.AccessType = "acl";
    Status s = CreateAppRecord(*store_, app);
    EXPECT_TRUE(s) << s.error().Message();
    return app;
  }
  // A stored bundle of the item, made at created.
  BundleRecord NewBundle(int64_t appId, TimePoint created = IdentityNow()) {
    BundleRecord b;
    b.AppId = appId;
    b.CreatedTime = created;
    b.UpdatedTime = created;
    Status s = CreateBundleRecord(*store_, b);
    EXPECT_TRUE(s) << s.error().Message();
    return b;
  }
  // The item with bundle as its active one.
  AppRecord Activate(AppRecord app, const BundleRecord& bundle) {
    app.BundleId = NullInt64{bundle.Id.Int64(), true};
    Status s = UpdateAppRecord(*store_, app);
    EXPECT_TRUE(s) << s.error().Message();
    return app;
  }

  UserRecord owner_;
};

}  // namespace halyard::store::testing
