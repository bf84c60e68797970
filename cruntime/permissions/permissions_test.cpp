/*
 * Checks both entry points of the permission rules against a real store. One test builds an open
 * and a group-restricted environment and looks at them as member, outsider, user without a role
 * and administrator. The other shows that an unknown stored role fails the listing.
 */
#include "cruntime/permissions/permissions.h"

#include <gtest/gtest.h>

#include "store/environment_permissions.h"
#include "store/environments.h"
#include "store/groups.h"
#include "store/testing/backend.h"
#include "store/users.h"

namespace halyard::cruntime::permissions {
namespace {

using auth::authroles::AuthRole;

class EnvironmentPermissions : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  // Returns the record as it stands after creation, because the Id set there is needed for the
  // group membership.
  store::UserRecord user(const std::string& name, const std::string& role) {
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey(name);
    u.Username = name;
    u.UserRole = role;
    EXPECT_TRUE(store::CreateUserRecord(*store_, u));
    return u;
  }
  // A new environment has no permission rows, so it is open until a test adds a grant.
  store::EnvironmentRecord environment(const std::string& name) {
    store::EnvironmentRecord env;
    env.ClusterName = "Kubernetes";
    env.Name = name;
    env.EnvironmentType = "Kubernetes";
    env.Matching = "any";
    EXPECT_TRUE(store::CreateEnvironment(*store_, env));
    return env;
  }
  // Gives the names in the order the filter kept them. If the filter fails, the test is marked as
  // failed and the list is empty.
  std::vector<std::string> visible(const std::vector<store::EnvironmentRecord>& all, const store::UserRecord& u) {
    auto kept = FilterEnvironmentsByUserPermission(*store_, all, u);
    EXPECT_TRUE(kept.has_value());
    std::vector<std::string> names;
    for (const auto& e : kept.value_or(std::vector<store::EnvironmentRecord>{})) names.push_back(e.Name);
    return names;
  }

  std::shared_ptr<store::Store> store_;
};

TEST_P(EnvironmentPermissions, RowsRestrictAnEnvironmentToTheirUsersAndGroups) {
  store::UserRecord member = user("member", "publisher");
  store::UserRecord outsider = user("outsider", "publisher");
  // An empty stored role is accepted and brings no special rights: this user sees what the
  // outsider sees.
  store::UserRecord blank = user("blank", "");
  store::UserRecord admin = user("admin", "administrator");
  store::GroupRecord team;
  team.Name = "team";
  team.ProviderKey = store::ProviderKey("team");
  ASSERT_TRUE(store::CreateGroupRecord(*store_, team));
  ASSERT_TRUE(store::AddGroupMember(*store_, team.Id, member.Id));

  store::EnvironmentRecord open = environment("open");
  store::EnvironmentRecord guarded = environment("guarded");
  store::EnvironmentPermissionRecord grant;
  grant.EnvironmentGuid = guarded.Guid;
  // Only the group is named, so the member can get in through membership alone.
  grant.GroupGuid = store::NullGUID{team.Guid, true};
  ASSERT_TRUE(store::CreateEnvironmentPermission(*store_, grant));

  // The restricted environment comes first, so the results also show that the input order is kept.
  const std::vector<store::EnvironmentRecord> all = {guarded, open};
  EXPECT_EQ(visible(all, member), (std::vector<std::string>{"guarded", "open"}));
  EXPECT_EQ(visible(all, outsider), (std::vector<std::string>{"open"}));
  EXPECT_EQ(visible(all, blank), (std::vector<std::string>{"open"}));
  EXPECT_EQ(visible(all, admin), (std::vector<std::string>{"guarded", "open"}));

  // The role is passed apart from the user, so the outsider is let in once it is given the
  // administrator role. A GUID that no environment has counts as open, since no rows restrict it.
  struct Case {
    const store::UserRecord* user;
    AuthRole role;
    std::optional<store::GUID> environment;
    bool allowed;
  } cases[] = {
      {&member, auth::authroles::AuthRolePublisher, guarded.Guid, true},
      {&outsider, auth::authroles::AuthRolePublisher, guarded.Guid, false},
      {&outsider, auth::authroles::AuthRolePublisher, open.Guid, true},
      {&outsider, auth::authroles::AuthRoleAdministrator, guarded.Guid, true},
      {&outsider, auth::authroles::AuthRolePublisher, store::NewGUID(), true},
      {&outsider, auth::authroles::AuthRolePublisher, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user->Username + " " + c.role.String());
    Status st = CheckUserHasPermissionForEnvironment(*store_, c.role, *c.user, c.environment);
    EXPECT_EQ(st.has_value(), c.allowed);
    // The one refused case concerns the guarded environment, so the message can be compared with
    // its GUID.
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrPermissionDenied));
      EXPECT_EQ(st.error().Message(),
                "You do not have access to the selected execution environment: " + guarded.Guid.String());
    }
  }
}

TEST_P(EnvironmentPermissions, AnUnknownStoredRoleFailsTheListing) {
  // The store takes "owner" as a role without complaint; the filter is what rejects it.
  store::UserRecord odd = user("odd", "owner");
  auto kept = FilterEnvironmentsByUserPermission(*store_, {environment("open")}, odd);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().Message(), "Unrecognized auth role.");
}

HALYARD_INSTANTIATE_BACKENDS(EnvironmentPermissions);

}  // namespace
}  // namespace halyard::cruntime::permissions
