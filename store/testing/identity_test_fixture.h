// Shared fixture of the identity record tests: a store on each back end
// and small helpers, content rows among them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_error.h"
#include "store/app_record.h"
#include "store/groups.h"
#include "store/oauth_integrations.h"
#include "store/testing/backend.h"
#include "store/users.h"

namespace halyard::store::testing {

// The API error code of err itself, or 0.
inline int ApiCode(const Error& err) {
  const api::ApiError* e = api::AsApiError(err);
  return e == nullptr ? 0 : e->Code;
}
template <class T>
int ApiCode(const Result<T>& r) {
  return r ? 0 : ApiCode(r.error());
}

class IdentityTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }

  // A stored user; role and names are optional.
  UserRecord MakeUser(const std::string& key, const std::string& username = "", const std::string& role = "viewer") {
    UserRecord u;
    u.ProviderKey = ProviderKey(key);
    u.Username = username.empty() ? key : username;
    u.UserRole = role;
    Status s = CreateUserRecord(*store_, u);
    EXPECT_TRUE(s) << s.error().Message();
    return u;
  }

  // A stored group keyed by its name, with member in it.
  GroupRecord MakeGroup(const std::string& name, const UserRecord& member) {
    GroupRecord g;
    g.Name = name;
    g.ProviderKey = ProviderKey(name);
    EXPECT_TRUE(CreateGroupRecord(*store_, g));
    EXPECT_TRUE(AddGroupMember(*store_, g.Id, member.Id));
    return g;
  }

  // A content item owned by the principal, as the content statements store
  // it: only the columns without a default.
  AppRecord MakeApp(PrincipalRecordId owner, const std::string& name) {
    AppRecord app;
    Status s = store_->Get(app, store_->Rebind("INSERT INTO apps (name, principal_id) VALUES (?, ?) RETURNING *"), name,
                           owner);
    EXPECT_TRUE(s) << s.error().Message();
    return app;
  }
  void Permit(PrincipalRecordId principal, int64_t app, const std::string& role) {
    auto r = store_->Exec(store_->Rebind("INSERT INTO permissions (principal_id, app_id, app_role) VALUES (?, ?, ?)"),
                          principal, app, role);
    EXPECT_TRUE(r) << r.error().Message();
  }

  // A stored integration of the "custom" template with the configuration,
  // associated with app; its GUID.
  GUID AssociateIntegration(const AppRecord& app, const std::string& name, ValueMap config = {}) {
    OAuthIntegrationRecord integration;
    integration.Name = NullString{name, true};
    integration.Template = "custom";
    integration.Config.Map = std::move(config);
    Status s = CreateOAuthIntegration(*store_, integration, {});
    EXPECT_TRUE(s) << s.error().Message();
    OAuthAssociationRecord a;
    a.OAuthIntegrationGuid = integration.Guid;
    a.AppGuid = app.Guid;
    s = CreateOAuthAssociation(*store_, a);
    EXPECT_TRUE(s) << s.error().Message();
    return integration.Guid;
  }

  int64_t Count(const std::string& query) {
    int64_t n = -1;
    Status s = store_->Get(n, query);
    EXPECT_TRUE(s) << s.error().Message();
    return n;
  }

  std::shared_ptr<Store> store_;
};

}  // namespace halyard::store::testing
