// The permissions of the role-based access policy, the legacy privileges
// they stand for, and the reconciliation that keeps the three built-in
// roles and every user's built-in role grouping in step with the legacy
// role system.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/privileges.h"
#include "auth/rbac/enforcer.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::auth::rbac {

// How often the rules are reloaded from the store whatever the generation.
inline constexpr Duration kReloadInterval{std::chrono::seconds(30)};

struct Permission {
  std::string Resource;
  std::string Action;
  std::string Description;
  // "resource:action".
  std::string String() const { return Resource + ":" + Action; }
};

// Every permission, in registry order.
const std::array<Permission, 35>& Registry();
// The permission each of the 32 legacy privileges stands for (no
// description).
const std::map<AuthPrivilege, Permission>& LegacyPrivilegeToPermission();

// "unknown permission: %q" for a key the registry does not hold.
[[nodiscard]] Result<Permission> LookupPermission(std::string_view key);

struct UserRoleInfo {
  std::string GUID;
  std::string Role;
};

// The enforcer over the store's rules: autosaving, reloaded every 30 s and
// within about 100 ms of another process's change to them.
[[nodiscard]] Result<std::unique_ptr<Enforcer>> NewEnforcer(std::shared_ptr<store::Store> store);

// Gives each built-in role exactly the permissions of its legacy privileges
// (as the privilege table stands), leaving other roles' rules alone.
[[nodiscard]] Status SeedBuiltInPolicies(Enforcer& enforcer);
// Groups every listed user with its role and removes built-in role
// groupings of anyone not listed with that role; users must hold all users.
[[nodiscard]] Status SyncAllUsersBuiltInRoles(Enforcer& enforcer, const std::vector<UserRoleInfo>& users);
// Moves one user's built-in role grouping to newRole.
[[nodiscard]] Status SyncUserBuiltInRole(Enforcer& enforcer, std::string_view userGUID, std::string_view newRole);

}  // namespace halyard::auth::rbac
