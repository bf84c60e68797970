/*
 * Tests the content authorizer with a table of access types, roles and locks, and the credentials
 * factories with an in-memory group list. FixedChecker replaces the permission lookup with a
 * preset result, so each table row controls everything the decision depends on. The credentials
 * test changes the groups and the current configuration between calls to one factory, so its steps
 * depend on their order.
 */
#include "services/common/authorizers.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "services/errors.h"
#include "zqlog/test_support.h"

namespace halyard::services::common {
namespace {

using auth::authroles::AppRole;

// Grants a fixed role, or fails the lookup.
class FixedChecker final : public api::permissions::PermissionChecker {
 public:
  // Holds a Result and not a bare role, so the same class can also play a failing lookup.
  explicit FixedChecker(Result<AppRole> role) : role_(std::move(role)) {}
  Result<AppRole> CheckAppPermissions(int64_t, store::storetypes::VariantId, const store::UserRecord&,
                                      const auth::authroles::AuthRole&, auth::AuthPrivilege, AppRole,
                                      api::ApiErrorCode) const override {
    return role_;
  }
  // The lookup the authorizer under test calls; it ignores its arguments, so passing the wrong
  // item or user would go unnoticed here.
  Result<AppRole> EffectiveUserAppRole(int64_t, store::storetypes::VariantId, const store::UserRecord&,
                                       store::PrincipalRecordId, std::string_view, AppRole) const override {
    return role_;
  }

 private:
  Result<AppRole> role_;
};

TEST(AppSpecAuthorizer, DecidesByAccessTypeRoleAndLock) {
  struct Case {
    const char* name;
    std::string access;
    bool skipAuth;
    bool locked;
    bool enforce;
    AppRole required;
    bool signedIn;
    Result<AppRole> granted;
    // Empty means access is allowed; otherwise the error that the refusal must match.
    std::optional<Error> want;
  };
  // A separate error, so the "failed lookup" row shows that the authorizer replaces it with
  // ErrUnauthorizedAccess and does not pass it on.
  const Error lookup = errors::New("lookup failed");
  // In the public and share-link rows the granted role is None, so an allowed result must come
  // from the access type alone. "acl without grant" and "acl owner of locked" differ only in the
  // grant: None gives ErrUnauthorizedAccess, Owner gives ErrLockedContent, which pins the order of
  // the role and lock checks.
  const std::vector<Case> cases = {
      {"public viewer anonymous", "all", false, false, true, AppRole::Viewer, false, AppRole::None, std::nullopt},
      {"public editor anonymous", "all", false, false, true, AppRole::Editor, false, AppRole::None, ErrUnauthorizedAccess},
      {"public locked enforced", "all", false, true, true, AppRole::Viewer, false, AppRole::None, ErrLockedContent},
      {"public locked not enforced", "all", false, true, false, AppRole::Viewer, false, AppRole::None, std::nullopt},
      {"share link on acl", "acl", true, false, true, AppRole::Viewer, false, AppRole::None, std::nullopt},
      {"logged in anonymous", "logged_in", false, false, true, AppRole::Viewer, false, AppRole::None, ErrUnauthorizedAccess},
      {"logged in user", "logged_in", false, false, true, AppRole::Viewer, true, AppRole::None, std::nullopt},
      {"acl without grant", "acl", false, true, true, AppRole::Viewer, true, AppRole::None, ErrUnauthorizedAccess},
      {"acl viewer", "acl", false, false, true, AppRole::Viewer, true, AppRole::Viewer, std::nullopt},
      {"acl owner of locked", "acl", false, true, true, AppRole::Viewer, true, AppRole::Owner, ErrLockedContent},
      {"acl viewer needs editor", "acl", false, false, true, AppRole::Editor, true, AppRole::Viewer, ErrUnauthorizedAccess},
      {"failed lookup", "acl", false, false, true, AppRole::Viewer, true, Unexpected(lookup), ErrUnauthorizedAccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authz = NewAppSpecAuthorizer(std::make_shared<FixedChecker>(c.granted), zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>()));
    worker::AppSpec spec;
    spec.Id = 7;
    spec.AccessType = c.access;
    spec.SkipAuth = c.skipAuth;
    spec.Locked = c.locked;
    spec.AuthRole = c.required;
    store::UserRecord user;
    user.Id = 3;
    user.Confirmed = true;
    // A null user stands for an anonymous caller; the record is filled in either way but passed
    // only for signed-in rows.
    Status got = authz->Authorize(c.signedIn ? &user : nullptr, spec, c.enforce);
    if (c.want) {
      // Has to stop the test on success, because the next line reads the error, which exists only
      // on a refusal.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    } else {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    }
  }
}

class Groups final : public SimpleCredentialsStore {
 public:
  // Public, so the test can swap the listing after the factory has taken its shared pointer.
  std::vector<store::GroupRecord> groups;
  Result<std::vector<store::GroupRecord>> ListUserGroups(int64_t) override { return groups; }
};

TEST(SimpleCredentials, NamesUserAndGroupsEachByItsOwnRecord) {
  auto groups = std::make_shared<Groups>();
  RequestEnv env;
  store::UserRecord alice;
  alice.Id = 1;
  alice.Username = "alice";
  alice.Confirmed = true;
  // The DN is present from the start but must not show in the first result, which expects the
  // plain username.
  alice.DN = {"cn=alice", true};
  env.SetUser(alice);

  auto factory = NewSimpleCredentialsFactory(groups);
  http::Request r;
  EXPECT_EQ(*factory->GetCredentials(r, env), R"({"user":"alice","groups":[]})");

  store::GroupRecord staff;
  staff.Name = "staff";
  store::GroupRecord lab;
  lab.Name = "lab";
  lab.DN = {"cn=lab", true};
  // The staff group has no DN and lab has one, so the two take different branches of the naming
  // rule under the same setting.
  groups->groups = {staff, lab};
  auto cfg = std::make_shared<config::Configuration>();
  cfg->Authorization.ContentCredentialsUseDN = true;
  // Replaces the process-wide configuration. The factory was built earlier and still follows the
  // new setting, since the switches are read on each call.
  config::SetConfig(cfg);
  EXPECT_EQ(*factory->GetCredentials(r, env), R"({"user":"cn=alice","groups":["staff","cn=lab"]})");

  RequestEnv anonymous;
  // No user gives an empty string and no error, even though the store still lists two groups.
  EXPECT_EQ(*factory->GetCredentials(r, anonymous), "");
  r.Header.Set("Brisca-Server-Credentials", "{not json");
  // Malformed JSON comes back unchanged, which shows that the header is forwarded without parsing.
  EXPECT_EQ(*NewStringCredentialsFactory()->GetCredentials(r, anonymous), "{not json");
}

}  // namespace
}  // namespace halyard::services::common
