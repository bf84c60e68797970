// Fixture of the variant endpoint tests: a parameterised item with its
// default, a public and a private variant of its owner, the users of the
// rights table, and the overrides and reports directories in the test's
// own folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "reports/overrides.h"
#include "store/variants.h"

namespace halyard::api::variants::testing {

using nlohmann::json;
using router::testing::Reply;

class VariantRecordTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.DataDir = TempDir() + "/data";
    cfg_->Applications.outputDir = TempDir() + "/data/reports";
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    std::filesystem::create_directories(TempDir() + "/data/overrides");
    reports::SetVariantOverridesManager(reports::OverridesManager(TempDir() + "/data/overrides", nullptr));
    owner_ = Confirmed("olga", "publisher");
    editor_ = Confirmed("eddy", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    stranger_ = Confirmed("sam", "publisher");
    admin_ = Confirmed("ada", "administrator");
    app_ = MakeApp(owner_.PrincipalId, "report");
    plain_ = MakeApp(owner_.PrincipalId, "plain");
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET has_parameters = ? WHERE id = ?"), true, app_.Id));
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    Permit(editor_.PrincipalId, plain_.Id, "editor");
    default_ = stored(app_.Id, "default", true, store::VisibilityPublic, owner_.Id);
    public_ = stored(app_.Id, "Q4", false, store::VisibilityPublic, owner_.Id);
    private_ = stored(app_.Id, "mine", false, store::VisibilityPrivate, owner_.Id);
  }

  store::Variant stored(int64_t app, const std::string& name, bool isDefault, store::Visibility visibility,
                        int64_t owner) {
    store::Variant v;
    v.AppId = app;
    v.Name = name;
    v.IsDefault = isDefault;
    v.Visibility = visibility;
    v.OwnerId = owner;
    v.CreatedTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_TRUE(store::CreateVariant(*store_, v));
    return v;
  }
  Reply call(const store::UserRecord& as, const std::string& method, const std::string& path,
             const std::string& body = "") const {
    return server_->Do(method, "/__api__/variants" + path, body,
                       {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
  }
  void TearDown() override {
    reports::SetVariantOverridesManager(reports::OverridesManager("", nullptr));
    EndpointTest::TearDown();
  }
  static std::string at(const store::Variant& v) { return "/" + std::to_string(v.Id.Int64()); }
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  int64_t count(const std::string& q) { return Count(q); }

  store::UserRecord owner_, editor_, viewer_, stranger_, admin_;
  store::AppRecord app_, plain_;
  store::Variant default_, public_, private_;
};

}  // namespace halyard::api::variants::testing
