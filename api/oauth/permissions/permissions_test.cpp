#include "api/oauth/permissions/permissions.h"

#include <gtest/gtest.h>

#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::api::oauth::permissions {
namespace {

using auth::authroles::AuthRoleAdministrator;
using auth::authroles::AuthRolePublisher;
using auth::authroles::AuthRoleViewer;

class IntegrationPermissionTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    publisher_ = MakeUser("pub", "pub", "publisher");
    other_ = MakeUser("other", "other", "publisher");
    group_ = MakeGroup("team", publisher_);
    open_ = integration("open", {});
    viaGroup_ = integration("group", {permission(std::nullopt, group_.Guid)});
    viaUser_ = integration("user", {permission(publisher_.Guid, std::nullopt)});
    closed_ = integration("closed", {permission(other_.Guid, std::nullopt)});
    closed2_ = integration("closed2", {permission(other_.Guid, std::nullopt)});
  }

  static store::OAuthIntegrationPermissionRecord permission(std::optional<store::GUID> user,
                                                            std::optional<store::GUID> group) {
    store::OAuthIntegrationPermissionRecord p;
    if (user) p.UserGuid = store::NullGUID{*user, true};
    if (group) p.GroupGuid = store::NullGUID{*group, true};
    return p;
  }

  store::GUID integration(const std::string& name, std::vector<store::OAuthIntegrationPermissionRecord> perms) {
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString(name, true);
    r.Template = "custom";
    auto st = store::CreateOAuthIntegration(*store_, r, perms);
    EXPECT_TRUE(st) << st.error().Message();
    return r.Guid;
  }

  store::UserRecord publisher_, other_;
  store::GroupRecord group_;
  store::GUID open_, viaGroup_, viaUser_, closed_, closed2_;
};

TEST_P(IntegrationPermissionTest, PermissionListsDecideForEveryoneButAdministrators) {
  const store::GUID unknown = store::NewGUID();
  struct Case {
    const char* name;
    const auth::authroles::AuthRole& role;
    std::vector<store::GUID> guids;
    std::optional<store::GUID> refused;  // the GUID the refusal names
  };
  const Case cases[] = {
      {"administrator passes closed and unknown", AuthRoleAdministrator, {closed_, unknown}, std::nullopt},
      {"open, group and user permissions pass", AuthRolePublisher, {open_, viaGroup_, viaUser_}, std::nullopt},
      {"empty list passes", AuthRoleViewer, {}, std::nullopt},
      {"open then closed names the closed one", AuthRolePublisher, {open_, closed_}, closed_},
      {"two closed name the first", AuthRolePublisher, {closed2_, closed_}, closed2_},
      {"viewers are checked like publishers", AuthRoleViewer, {viaUser_, closed_}, closed_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CheckUserHasPermissionForOAuthIntegrations(*store_, c.role, c.guids, publisher_);
    if (!c.refused) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrOAuthIntegrationPermissionDenied));
    EXPECT_EQ(st.error().Message(), "You do not have access to the selected OAuth integration: " + c.refused->String());
  }
}

TEST_P(IntegrationPermissionTest, UnknownIntegrationIsTheStoresErrorNotARefusal) {
  const store::GUID unknown = store::NewGUID();
  Status st = CheckUserHasPermissionForOAuthIntegrations(*store_, AuthRolePublisher, {open_, unknown}, publisher_);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(errors::Is(st.error(), ErrOAuthIntegrationPermissionDenied));
  EXPECT_EQ(st.error().Message(), "oauth integration " + unknown.String() + " not found");
}

HALYARD_INSTANTIATE_BACKENDS(IntegrationPermissionTest);

}  // namespace
}  // namespace halyard::api::oauth::permissions
