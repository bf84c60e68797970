#include "api/oauth/associations/helpers/helpers.h"

#include <gtest/gtest.h>

#include <map>

#include "api/api_error.h"
#include "store/app_record.h"
#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::api::oauth::associations::helpers {
namespace {

using auth::oauth2::AuthType;
using worker::apptypes::AppMode;

// Integrations by GUID with a fixed auth type each.
class fixedTypes final : public auth::oauth2::AuthTypeRenderer {
 public:
  explicit fixedTypes(std::map<store::GUID, AuthType> types) : types_(std::move(types)) {}
  Result<AuthType> Render(const store::GUID& integration) const override {
    auto it = types_.find(integration);
    if (it == types_.end()) return Unexpected(errors::New("no such integration"));
    return it->second;
  }

 private:
  std::map<store::GUID, AuthType> types_;
};

TEST(AuthTypeRuleTest, ViewerNeedsProcessBackedContentThatIsNotPublic) {
  const store::GUID viewer = store::NewGUID(), federation = store::NewGUID(), service = store::NewGUID(),
                    app = store::NewGUID(), workload = store::NewGUID();
  auto enforcer = NewAuthTypeEnforcer(std::make_shared<fixedTypes>(std::map<store::GUID, AuthType>{
      {viewer, AuthType::Viewer},
      {federation, AuthType::OpenIDConnectFederation},
      {service, AuthType::ServiceAccount},
      {app, AuthType::GitHubApp},
      {workload, AuthType::WorkloadIdentity}}));
  struct Case {
    AppMode mode;
    const char* access;
    store::GUID integration;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {AppMode::Brisca, "acl", viewer, std::nullopt},
      {AppMode::PythonPanel, "logged_in", viewer, std::nullopt},
      {AppMode::Brisca, "all", viewer, ErrBadAuthType},
      {AppMode::XdmStatic, "acl", viewer, ErrBadAuthType},
      {AppMode::JupyterStatic, "acl", viewer, ErrBadAuthType},
      {AppMode::ScrivelStatic, "acl", viewer, ErrBadAuthType},
      {AppMode::Proxied, "acl", viewer, ErrBadAuthType},
      {AppMode::Brisca, "acl", federation, ErrBadAuthType},
      {AppMode::XdmStatic, "all", service, std::nullopt},
      {AppMode::Proxied, "all", app, std::nullopt},
      {AppMode::PythonAPI, "all", workload, std::nullopt},
      {AppMode::Static, "acl", service, ErrStaticContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.String() + " " + c.access + " " + std::to_string(static_cast<int>(c.integration == viewer)));
    store::AppRecord a;
    a.AppMode = c.mode;
    a.AccessType = c.access;
    Status st = enforcer->Enforce(a, {c.integration});
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << st.error().Message();
    }
  }
  store::AppRecord brisca;
  brisca.AppMode = AppMode::Brisca;
  brisca.AccessType = "acl";
  EXPECT_EQ(enforcer->Enforce(brisca, {service, store::NewGUID()}).error().Message(), "no such integration");
  EXPECT_TRUE(enforcer->Enforce(brisca, {}).has_value());
}

class IntegrationGuidsTest : public store::testing::IdentityTest {};

TEST_P(IntegrationGuidsTest, EachGuidMustNameOneIntegrationOnce) {
  store::OAuthIntegrationRecord r;
  r.Name = store::NewNullString("one", true);
  r.Template = "custom";
  ASSERT_TRUE(store::CreateOAuthIntegration(*store_, r, {}));
  std::array<uint8_t, 16> reserved = r.Guid.Bytes();
  reserved[8] = 0xe0;  // a reserved variant
  struct Case {
    const char* name;
    std::vector<store::GUID> guids;
    ApiErrorCode want;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one", {r.Guid}, 0},
      {"nil", {store::NilGUID}, 207},
      {"reserved variant", {store::GUID(reserved)}, 207},
      {"unknown", {store::NewGUID()}, 207},
      {"twice", {r.Guid, r.Guid}, 258},
      {"unknown before twice", {r.Guid, store::NewGUID(), r.Guid}, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = EnforceValidOAuthIntegrationGuids(*store_, c.guids);
    if (c.want == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      ASSERT_NE(AsApiError(st.error()), nullptr) << st.error().Message();
      EXPECT_EQ(AsApiError(st.error())->Code, c.want);
    }
  }
}

HALYARD_INSTANTIATE_BACKENDS(IntegrationGuidsTest);

}  // namespace
}  // namespace halyard::api::oauth::associations::helpers
