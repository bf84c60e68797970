#include "services/preview/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "services/errors.h"
#include "services/testing/response_recorder.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::services::preview {
namespace {

// Gives a spec that carries just the app's Id and records the user it was asked for. With fail
// set, it returns an error before lastUser is touched. lastUser starts at -1, which differs from
// the 0 that RequestEnv::AuthenticatedUserId gives without a user.
class specs final : public worker::appspec::Factory {
 public:
  std::vector<worker::AppSpec> AppRecordsToAppSpecs(const std::vector<store::AppRecord>&) override { return {}; }
  Result<worker::AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                            const config::SchedulerConfig&) override {
    if (fail) return Unexpected(Errorf("no run-as account"));
    worker::AppSpec spec;
    spec.Id = app.Id;
    lastUser = userId;
    return spec;
  }
  Result<worker::appspec::RoutingAppSpec> NewRoutingAppSpecForUser(const store::AppRecord&, int64_t) override {
    return worker::appspec::RoutingAppSpec{};
  }
  bool fail = false;
  int64_t lastUser = -1;
};

// Lets signed-in users in.
class signedInOnly final : public common::AppSpecAuthorizer {
 public:
  Status Authorize(const store::UserRecord* user, const worker::AppSpec&, bool) const override {
    if (user == nullptr) return Unexpected(ErrUnauthorizedAccess);
    return {};
  }
};

class PreviewTest : public store::testing::ContentTest {
 protected:
  // DashboardPath is set because the page test looks for it in the dashboard link.
  std::shared_ptr<Service> service() {
    auto cfg = std::make_shared<config::Configuration>();
    cfg->Server.DashboardPath = "/halyard";
    auto f = NewServiceFactory(cfg, store_, specs_, std::make_shared<signedInOnly>());
    EXPECT_TRUE(f) << f.error().Message();
    return (*f)();
  }
  static http::Request get(const std::string& path) {
    http::Request r;
    r.Method = "GET";
    r.Target = path;
    // The parse result is used unchecked, so path must be a valid request URI.
    r.URL = *util::ParseRequestURI(path);
    r.Host = "pub.example";
    return r;
  }
  std::shared_ptr<specs> specs_ = std::make_shared<specs>();
};

TEST_P(PreviewTest, OnlyABundleOfTheNamedItemIsPreviewed) {
  auto app = NewApp("sales");
  auto bundle = NewBundle(app.Id);
  auto other = NewApp("other");
  auto foreign = NewBundle(other.Id);
  std::string upper = app.Guid.String();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string id = std::to_string(bundle.Id.Int64());
  // Letter case in the GUID and one trailing slash are accepted. 99999999999999999999 is above the
  // int64 maximum of 9223372036854775807, so it cannot be a bundle id at all, while 999999 is a
  // well-formed id with no bundle.
  struct {
    std::string path;
    bool handled;
  } cases[] = {
      {"/preview/" + app.Guid.String() + "/" + id, true},
      {"/preview/" + upper + "/" + id + "/", true},
      {"/preview/" + app.Guid.String() + "/" + std::to_string(foreign.Id.Int64()), false},
      {"/preview/" + app.Guid.String() + "/999999", false},
      {"/preview/" + app.Guid.String() + "/99999999999999999999", false},
      {"/preview/00000000-0000-0000-0000-000000000000/" + id, false},
      {"/preview/" + store::GUIDFromStringOrNil("6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab").String() + "/" + id, false},
      {"/preview/" + app.Guid.String() + "/" + id + "/x", false},
      {"/x/preview/" + app.Guid.String() + "/" + id, false},
  };
  // It holds no user: CanHandle is expected to decide by the path alone.
  RequestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(service()->CanHandle(get(c.path), env), c.handled);
  }
}

TEST_P(PreviewTest, ThePageNamesTheItemAndSaysWhetherTheBundleIsActive) {
  // The empty name is what makes the page fall back to the title "Untitled Content" checked below.
  auto app = NewApp("");
  auto old = NewBundle(app.Id);
  auto current = NewBundle(app.Id);
  app = Activate(app, current);
  RequestEnv anonymous;
  RequestEnv viewer;
  store::UserRecord u = MakeUser("vic");
  // RequestEnv::User() returns null for an unconfirmed user.
  u.Confirmed = true;
  viewer.SetUser(u);
  struct {
    store::storetypes::BundleId bundle;
    bool active;
  } cases[] = {{current.Id, true}, {old.Id, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.Int64());
    auto svc = service();
    auto r = get("/preview/" + app.Guid.String() + "/" + std::to_string(c.bundle.Int64()));
    ASSERT_TRUE(svc->CanHandle(r, viewer));
    auto refused = svc->Authorize(r, anonymous);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrUnauthorizedAccess));
    ASSERT_TRUE(svc->Authorize(r, viewer));
    EXPECT_EQ(specs_->lastUser, u.Id);
    testing::ResponseRecorder w;
    ASSERT_TRUE(svc->HandleRequest(w, r, viewer));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("<title>Untitled Content</title>"), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("data-bundle-id=\"" + std::to_string(c.bundle.Int64()) + "\""), std::string::npos);
    EXPECT_NE(w.Body().find("http://pub.example/halyard/#/apps/" + app.Guid.String()), std::string::npos);
    // Both sides are booleans, so the sentence must be there for the active bundle and absent for
    // the old one.
    EXPECT_EQ(w.Body().find("This is the content's active bundle.") != std::string::npos, c.active);
  }
  // Set only after the loop, whose cases need a spec; the factory's error must then reach the
  // caller with its text unchanged.
  specs_->fail = true;
  auto svc = service();
  auto r = get("/preview/" + app.Guid.String() + "/" + std::to_string(current.Id.Int64()));
  ASSERT_TRUE(svc->CanHandle(r, viewer));
  auto st = svc->Authorize(r, viewer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no run-as account");
}

HALYARD_INSTANTIATE_BACKENDS(PreviewTest);

}  // namespace
}  // namespace halyard::services::preview
