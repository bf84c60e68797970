// Fixture of the variant endpoint tests: a parameterised item with its
// default, a public and a private variant of its owner, the users of the
// rights table, and the overrides and reports directories in the test's
// own folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "api/router/testing/endpoint_fixture.h"
#include "reports/overrides.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/variants.h"
#include "util/nlohmann_json.h"

namespace halyard::api::variants::testing {

using nlohmann::json;
using router::testing::Reply;

class VariantRecordTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.DataDir = TempDir() + "/data";
    // Content directories lie under the test's own data directory, not
    // under an empty one at the root that parallel tests would share.
    store::SetContentSettingsSource([d = cfg_->Server.DataDir] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });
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
  // The item in mode with an active bundle.
  store::AppRecord withBundle(store::AppRecord app, int mode) {
    store::BundleRecord b;
    b.AppId = app.Id;
    b.CreatedTime = std::chrono::system_clock::now();
    b.UpdatedTime = b.CreatedTime;
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET app_mode = ?, bundle_id = ? WHERE id = ?"), mode,
                             b.Id.Int64(), app.Id));
    app.BundleId = store::NullInt64{b.Id.Int64(), true};
    return app;
  }
  void setApp(const store::AppRecord& app, const std::string& set) {
    EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET " + set + " WHERE id = ?"), app.Id));
  }
  Reply call(const store::UserRecord& as, const std::string& method, const std::string& path,
             const std::string& body = "") const {
    return server_->Do(method, "/__api__/variants" + path, body,
                       {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
  }
  void TearDown() override {
    reports::SetVariantOverridesManager(reports::OverridesManager("", nullptr));
    store::SetContentSettingsSource(nullptr);
    EndpointTest::TearDown();
  }
  // Follows the render's task to its end as who: this test server's renders
  // fail, which the task shows with the failure record.
  void expectFailedRender(const store::UserRecord& who, const std::string& task) {
    Reply followed =
        server_->Do("GET", "/__api__/v1/tasks/" + task + "?wait=5", "", {"X-Test-Key-User: " + std::to_string(who.Id)});
    ASSERT_EQ(followed.status, 200) << followed.body;
    auto end = bodyOf(followed);
    EXPECT_EQ(end["finished"], true);
    EXPECT_EQ(end["code"], 1);
    EXPECT_EQ(end["error"], "Unable to render: this test server renders no reports");
    EXPECT_EQ(end["result"]["type"], "report-running-error");
  }
  static std::string at(const store::Variant& v) { return "/" + std::to_string(v.Id.Int64()); }
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  int64_t count(const std::string& q) { return Count(q); }

  store::UserRecord owner_, editor_, viewer_, stranger_, admin_;
  store::AppRecord app_, plain_;
  store::Variant default_, public_, private_;
};

// The item as a deployed notebook with an ad-hoc variant of the viewer's,
// for the two routes that render a variant now.
class RenderRouteTest : public VariantRecordTest {
 protected:
  void SetUp() override {
    VariantRecordTest::SetUp();
    app_ = withBundle(app_, 7);  // jupyter-static
    adhoc_ = stored(app_.Id, "mine now", false, store::VisibilityAdhoc, viewer_.Id);
  }

  // Who may render which variant, with Applications.ViewerOnDemandReports
  // off and on: ok is the route's success status, private its answer to
  // another owner's private variant.
  void expectRenderRights(int ok, std::pair<int, int> privateAnswer,
                          const std::function<Reply(const store::UserRecord&, const store::Variant&)>& render) {
    for (bool onDemand : {false, true}) {
      cfg_->Applications.ViewerOnDemandReports = onDemand;
      Serve();
      const struct {
        const store::UserRecord* who;
        const store::Variant* variant;
        int status, code;
      } cases[] = {
          {&owner_, &default_, ok, 0},
          {&editor_, &public_, ok, 0},
          {&viewer_, &public_, 403, 22},
          {&stranger_, &public_, 403, 22},
          {&editor_, &private_, privateAnswer.first, privateAnswer.second},
          {&viewer_, &adhoc_, onDemand ? ok : 403, onDemand ? 0 : 22},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(onDemand ? "on-demand " : "") + c.who->Username + " " + c.variant->Name);
        Reply r = render(*c.who, *c.variant);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A success answers with the render's task, whose own code turns 1
        // once the stand-in render has failed: only a refusal carries the
        // API's code.
        if (c.status != ok) {
          EXPECT_EQ(router::testing::APICodeOf(r), c.code);
        }
      }
    }
  }

  store::Variant adhoc_;
};

}  // namespace halyard::api::variants::testing
