/*
 * Tests the settings update over HTTP against a real server and database. The fixture prepares an
 * item with an active, finished build and users of different roles; the tests post JSON bodies and
 * compare the reply, the stored row and the audit log. Serve starts the server with the usual
 * services, while serveWith puts in a permission checker that can change the database in the
 * middle of a request. Configuration is set through cfg_, and one test tightens it further while
 * the server is running.
 */
#include "api/apps/v0/update.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/router/testing/endpoint_fixture.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/oauth_integrations.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using nlohmann::json;
using router::testing::Reply;

// The real checker, with a hook that runs once inside the access check:
// between the request's read of the item and its write.
class racingChecker final : public permissions::PermissionChecker {
 public:
  racingChecker(std::shared_ptr<permissions::PermissionChecker> real, std::function<void()> hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}
  Result<auth::authroles::AppRole> CheckAppPermissions(int64_t appId, store::storetypes::VariantId variantId,
                                                       const store::UserRecord& user,
                                                       const permissions::AuthRole& userRole,
                                                       auth::AuthPrivilege override, auth::authroles::AppRole minRole,
                                                       ApiErrorCode code) const override {
    // std::exchange empties hook_ before the old function is called, so later checks skip it. The
    // endpoint's Setup has already read the item by now, and its write is still to come.
    if (hook_) std::exchange(hook_, nullptr)();
    return real_->CheckAppPermissions(appId, variantId, user, userRole, override, minRole, code);
  }
  Result<auth::authroles::AppRole> EffectiveUserAppRole(int64_t appId, store::storetypes::VariantId variantId,
                                                        const store::UserRecord& user,
                                                        store::PrincipalRecordId appOwnerId,
                                                        std::string_view appAccessType,
                                                        auth::authroles::AppRole targetRole) const override {
    // Passed straight on without the hook, which belongs to the access check alone.
    return real_->EffectiveUserAppRole(appId, variantId, user, appOwnerId, appAccessType, targetRole);
  }

 private:
  std::shared_ptr<permissions::PermissionChecker> real_;
  // Mutable because CheckAppPermissions is const but has to use up the hook.
  mutable std::function<void()> hook_;
};

class LegacyUpdateTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    owner_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("eddy", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    admin_ = Confirmed("ada", "administrator");
    app_ = MakeApp(owner_.PrincipalId, "report");
    // A second item of the same owner: its name serves the name conflict case, its guid and id the
    // cases that try to change identity.
    other_ = MakeApp(owner_.PrincipalId, "taken");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    // Needs app_, whose id goes into the bundle row.
    bundle_ = bundle();
    // The item gets a completed build of a mode that is not static, so a reset shows as an emptied
    // status and R version.
    exec("UPDATE apps SET app_mode = 1, bundle_id = ?, build_status = 2, r_version = '4.3.1', cluster_name = 'local' "
         "WHERE id = " + std::to_string(app_.Id),
         bundle_);
  }
  // Creates the row only; activating the bundle is a separate UPDATE of the item.
  int64_t bundle() {
    store::BundleRecord b;
    b.AppId = app_.Id;
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    return b.Id.Int64();
  }
  // Binds a single argument, so other values are put into the text by the caller. A failed ASSERT
  // leaves this helper but not the test that called it.
  void exec(const std::string& q, int64_t arg) {
    auto r = store_->Exec(store_->Rebind(q), arg);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The hook runs while a request is being served, so whatever it captures by reference must live
  // until that request is answered.
  void serveWith(std::function<void()> hook) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->permissions = std::make_shared<racingChecker>(services->permissions, std::move(hook));
    Serve(*services);
  }
  Reply post(const std::string& body, const store::UserRecord* as) const {
    std::vector<std::string> headers{"Content-Type: application/json", "Expect:"};
    // Without a user no key header is sent, which makes the request anonymous.
    if (as) headers.push_back("X-Test-Key-User: " + std::to_string(as->Id));
    return server_->Do("POST", "/__api__/applications/" + std::to_string(app_.Id), body, headers);
  }
  static int codeOf(const Reply& r) {
    json j = json::parse(r.body, nullptr, false);
    // 0 stands for a reply without an error code, including one that is not JSON.
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  store::AppRecord stored() {
    auto a = store::GetAppRecord(*store_, app_.Id);
    EXPECT_TRUE(a) << a.error().Message();
    // A failed read is reported above and then gives an empty record, so the caller's comparisons
    // fail without dereferencing an error.
    return a.value_or(store::AppRecord{});
  }

  store::UserRecord owner_, editor_, viewer_, admin_;
  store::AppRecord app_, other_;
  int64_t bundle_ = 0;
};

// Each case is meant to fail at one particular check, and the code tells which one. An
// administrator sends run_as, so its 22 cannot come from a missing role, and the editor sends
// "taken", which shows that the name is looked up among the owner's items.
TEST_P(LegacyUpdateTest, ChecksRefuseInTheirOrderAndWriteNothing) {
  // With both selections off, an administrator's service account ends in 195 and a publisher's
  // default image in 22.
  cfg_->Launcher.KubernetesContentServiceAccountSelection = false;
  cfg_->Applications.DefaultEnvironmentSelectionEnabled = false;
  Serve();
  const std::string otherGuid = other_.Guid.String();
  struct Case {
    std::string name;
    const store::UserRecord* as;
    std::string body;
    int status, code;
  } cases[] = {
      {"anonymous", nullptr, R"({"title":"x"})", 401, 24},
      {"a viewer", &viewer_, R"({"title":"x"})", 403, 21},
      {"not JSON", &owner_, "not json", 400, 121},
      {"unknown access type", &owner_, R"({"access_type":"friends"})", 400, 117},
      {"run_as", &admin_, R"({"run_as":"nobody"})", 403, 22},
      {"run_as_current_user", &owner_, R"({"run_as_current_user":true})", 403, 22},
      {"guid", &owner_, R"({"guid":")" + otherGuid + R"("})", 403, 22},
      {"id", &owner_, R"({"id":)" + std::to_string(other_.Id) + "}", 403, 22},
      {"service account by a publisher", &owner_, R"({"service_account_name":"sa"})", 403, 22},
      {"service account while off", &admin_, R"({"service_account_name":"sa"})", 400, 195},
      {"default image by a publisher", &owner_, R"({"default_image_name":"img"})", 403, 22},
      {"a name the owner uses", &editor_, R"({"name":"taken"})", 409, 26},
      {"bad name", &owner_, R"({"name":"a"})", 400, 5},
      {"a 1 MB title", &owner_, R"({"title":")" + std::string(1 << 20, 't') + R"("})", 400, 122},
      {"app_mode", &owner_, R"({"app_mode":9})", 400, 53},
      {"created_time", &owner_, R"({"created_time":"2001-01-01T00:00:00Z"})", 400, 53},
  };
  // The cases share one item, so an update that slipped through would also disturb the cases after
  // it. The trace names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(codeOf(r), c.code) << r.body.substr(0, 300);
  }
  // Several of the bodies carry a title, so a title in the row would mean that a refused request
  // had written.
  EXPECT_EQ(stored().Title.Valid, false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_application'"), 0);
}

TEST_P(LegacyUpdateTest, ABodyChangesOnlyWhatItNamesAndPutsBuildFieldsBack) {
  cfg_->Server.HideEmailAddresses = true;
  Serve();
  // bundle_id and r_version are build fields, which are put back without an error, and the empty
  // run_as counts as null. Only the title is left as a change, hence the 200.
  Reply r = post(R"({"title":"New","bundle_id":999,"r_version":"1.0","run_as":""})", &editor_);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["title"], "New");
  EXPECT_EQ(j["name"], "report");
  EXPECT_EQ(j["bundle_id"], bundle_);
  EXPECT_EQ(j["r_version"], "4.3.1");
  EXPECT_EQ(j["url"], server_->base() + "/content/" + app_.Guid.String() + "/");
  // The editor is no administrator, so HideEmailAddresses applies to the reply.
  EXPECT_TRUE(j["owner_email"].is_null());
  EXPECT_TRUE(j["users"].is_array());
  store::AppRecord now = stored();
  EXPECT_EQ(now.Title.String, "New");
  EXPECT_EQ(now.BundleId.Int64, bundle_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_application'"), 1);

  // "everyone" in capitals is "all"; the same type again needs no policy.
  cfg_->Applications.AdminMostPermissiveAccessType = config::AccessType("all");
  // The type is normalised before the policy is asked, so the capitals pass a limit of "all" and
  // the row holds the canonical word.
  EXPECT_EQ(post(R"({"access_type":"EVERYONE"})", &admin_).status, 200);
  EXPECT_EQ(stored().AccessType, "all");
}

TEST_P(LegacyUpdateTest, NewBuildTargetingResetsTheBuildOfTheBundleItRead) {
  cfg_->Applications.DefaultEnvironmentSelectionEnabled = true;
  Serve();
  // The image goes from none to "img:1" while the active bundle stays the same, so the cleared
  // build columns are written.
  ASSERT_EQ(post(R"({"default_image_name":"img:1"})", &owner_).status, 200);
  store::AppRecord reset = stored();
  EXPECT_EQ(reset.BuildStatus, store::BuildStatus::BuildStatusEmpty);
  EXPECT_FALSE(reset.RVersion.Valid);
  // A reset empties the results of the build but leaves the item on its bundle.
  EXPECT_EQ(reset.BundleId.Int64, bundle_);

  // Static content keeps its build.
  exec("UPDATE apps SET app_mode = 4, build_status = 2, r_version = '4.3.1' WHERE id = ?", app_.Id);
  // The image changes again, from "img:1" to "img:2", so the static mode is the only thing that
  // prevents a reset here.
  ASSERT_EQ(post(R"({"default_image_name":"img:2"})", &owner_).status, 200);
  EXPECT_EQ(stored().BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(stored().RVersion.String, "4.3.1");
}

TEST_P(LegacyUpdateTest, ADeploymentLandingDuringTheUpdateKeepsItsBundleAndBuild) {
  cfg_->Applications.DefaultEnvironmentSelectionEnabled = true;
  int64_t deployed = 0;
  // The request has read bundle_ when this activates a newer bundle. The new image asks for a
  // reset, but the transaction finds another bundle id than the one read and leaves the build
  // columns out.
  serveWith([&] {
    deployed = bundle();
    exec("UPDATE apps SET bundle_id = ?, build_status = 2, r_version = '4.4.0' WHERE id = " + std::to_string(app_.Id),
         deployed);
  });
  Reply r = post(R"({"title":"During","default_image_name":"img:1"})", &owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  store::AppRecord now = stored();
  // The settings are still written; only the build columns give way to the deployment.
  EXPECT_EQ(now.Title.String, "During");
  EXPECT_EQ(now.DefaultImageName.String, "img:1");
  EXPECT_EQ(now.BundleId.Int64, deployed);
  EXPECT_EQ(now.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(now.RVersion.String, "4.4.0");
  // The reply comes from a read after the commit, so it names the deployed bundle and not the one
  // the request started from.
  EXPECT_EQ(json::parse(r.body)["bundle_id"], deployed);
}

TEST_P(LegacyUpdateTest, OpeningToEveryoneDropsViewerIntegrationsAndKeepsServiceAccounts) {
  Serve();
  AssociateIntegration(app_, "sign-in", ValueMap{{"auth_type", "Viewer"}});
  // The GUID is kept to prove below that the association left over is this one, and not merely
  // that one is left.
  const store::GUID service = AssociateIntegration(app_, "warehouse", ValueMap{{"auth_type", "Service Account"}});
  Reply opened = post(R"({"access_type":"all"})", &owner_);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(stored().AccessType, "all");
  auto left = store::ListOAuthAssociationsForApp(*store_, app_.Guid);
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].OAuthIntegrationGuid, service);
  // Removing the viewer association leaves its own audit entry, and a single one, since the
  // service account stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_oauth_association'"), 1);
}

// TEST_P bodies run only once they are instantiated with parameters, here the storage backends.
HALYARD_INSTANTIATE_BACKENDS(LegacyUpdateTest);

}  // namespace
}  // namespace halyard::api::apps::v0
