/*
 * Reads and deletes bundles by numeric id through a running server and checks the replies, the
 * database rows and the files on disk. SetUp leaves one uploaded bundle with a finished build, and
 * the callers are the owner, a viewer of the item and a publisher with no access to it. The get
 * and remove helpers send the requests, and each test compares what the callers are told about the
 * same bundle.
 */
#include "api/bundles/v0/bundles.h"

#include <gtest/gtest.h>

#include "api/apps/v0/testing/legacy_bundle_fixture.h"
#include "store/apps.h"
#include "store/bundles.h"

namespace halyard::api::bundles::v0 {
namespace {

using apps::v0::testing::CurlReply;

class LegacyBundlesTest : public apps::v0::testing::LegacyBundleTest {
 protected:
  void SetUp() override {
    LegacyBundleTest::SetUp();
    Serve();
    stranger_ = Confirmed("str", "publisher");
    id_ = Uploaded(app_, BundleOf("site", apps::v0::testing::kStaticManifest));
    // Writes a finished build with a Python version straight to the store, so a hidden version can
    // be told from one that was never set.
    store::BuildResult built;
    built.BuildStatus = store::BuildStatus::BuildStatusComplete;
    built.PyVersion = {"3.11.2", true};
    ASSERT_TRUE(store::MarkBundleBuildComplete(*store_, store::storetypes::BundleId(id_), built));
  }
  // The id is text here so that malformed ids can be sent too.
  CurlReply get(const store::UserRecord& who, const std::string& id) const {
    return Call(who, "GET", "/__api__/bundles/" + id);
  }
  CurlReply remove(const store::UserRecord& who, int64_t id, const std::string& extra = "") const {
    return Call(who, "DELETE", "/__api__/bundles/" + std::to_string(id), extra);
  }

  store::UserRecord stranger_;
  int64_t id_ = 0;
};

TEST_P(LegacyBundlesTest, ABundleIsShownToWhoeverMaySeeItsItem) {
  CurlReply owner = get(pub_, std::to_string(id_));
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(owner.json["id"], id_);
  EXPECT_EQ(owner.json["py_version"], "3.11.2");
  EXPECT_EQ(owner.json["previewable"], true);
  EXPECT_EQ(owner.json["active"], false);
  EXPECT_EQ(owner.json["metadata"]["BundleArchiveMD5"].get<std::string>().size(), 32u);
  // Viewers see the bundle without its build details.
  CurlReply viewer = get(viewer_, std::to_string(id_));
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_TRUE(viewer.json["py_version"].is_null());
  // The build status is not withheld: the viewer still reads the completed build from SetUp.
  EXPECT_EQ(viewer.json["build_status"], 2);

  // The stranger gets the same answer as for an absent id, so a GET does not reveal that the
  // bundle exists.
  struct Case {
    const store::UserRecord* who;
    std::string id;
    int status, code;
    std::string error;
  } cases[] = {
      {&stranger_, std::to_string(id_), 404, 4, "The requested object does not exist."},
      {&pub_, "999999", 404, 4, "The requested object does not exist."},
      {&pub_, "abc", 400, 3, "invalid numeric path value: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    CurlReply r = get(*c.who, c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.json.value("error", ""), c.error);
  }
}

TEST_P(LegacyBundlesTest, OnlyABundleNotInUseIsRemovedWithItsFiles) {
  // Points the item at a second bundle, which leaves id_ as the one not in use.
  const int64_t active = Uploaded(app_, BundleOf("active", apps::v0::testing::kStaticManifest));
  store::AppRecord app = store::GetAppRecord(*store_, app_.Id).value();
  app.BundleId = {active, true};
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app));
  CurlReply inUse = remove(pub_, active);
  EXPECT_EQ(inUse.status, 400);
  EXPECT_EQ(inUse.code(), 75);
  EXPECT_EQ(remove(viewer_, id_).code(), 20);
  EXPECT_EQ(remove(stranger_, id_).code(), 20);
  EXPECT_EQ(BundleRows(app_), 2);

  // With -i curl prints the headers too, so output ending in a blank line means the body is empty.
  CurlReply gone = remove(pub_, id_, "-i");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_NE(gone.body.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << gone.body;
  EXPECT_TRUE(gone.body.ends_with("\r\n\r\n")) << gone.body;
  EXPECT_FALSE(std::filesystem::exists(Sprintf("%s/apps/%d/%d", data_, app_.Id, id_)));
  EXPECT_FALSE(std::filesystem::exists(Sprintf("%s/bundles/app-%d-%d.tar.gz", data_, app_.Id, id_)));
  CurlReply again = remove(pub_, id_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.code(), 4);
  // One entry after five delete requests: refused and repeated deletes are not audited.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_bundle'"), 1);
  EXPECT_EQ(BundleRows(app_), 1);
}

HALYARD_INSTANTIATE_BACKENDS(LegacyBundlesTest);

}  // namespace
}  // namespace halyard::api::bundles::v0
