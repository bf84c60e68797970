/*
 * Turns the legacy role system into rules of the policy engine and builds the engine itself over
 * the store. Two fixed tables name the permissions and tie each legacy privilege to one of them.
 * Seeding reads both tables together with the privilege table to settle what each built-in role
 * may do. Syncing then settles which built-in role each user is grouped with. Both compare the
 * wanted rules with those the enforcer holds and send it only additions and removals, so with
 * autosave on the storage adapter follows each change. A failure part way leaves the earlier
 * changes in place, and a repeated run carries on from there.
 */
#include "auth/rbac/policies.h"

#include <mutex>
#include <set>

#include "auth/rbac/adapter.h"
#include "caches/handle_caches.h"
#include "store/db.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::auth::rbac {

namespace {

// The same three roles in the two orders the reconcilers walk them. A role missing from a list is
// left untouched by the function using that list.
const std::array<std::string_view, 3> kSeedOrder = {"administrator", "publisher", "viewer"};
const std::array<std::string_view, 3> kSyncOrder = {"viewer", "publisher", "administrator"};

// The prefix keeps users apart from role names, which stand bare in the same rules: GUID "ab"
// becomes "user:ab".
std::string subjectOf(std::string_view guid) { return "user:" + std::string(guid); }

}  // namespace

const std::array<Permission, 35>& Registry() {
  // The array size must match the rows: an extra row does not compile, while a missing one would
  // leave an empty Permission at the end, with the key ":".
  static const std::array<Permission, 35> registry = {{
      {"users", "create", "Create new users"},
      {"users", "read", "View user list and profiles"},
      {"users", "update", "Modify user accounts"},
      {"users", "delete", "Remove users"},
      {"users", "lock", "Lock and unlock user accounts"},
      {"users", "update-username", "Change usernames"},
      {"content", "publish", "Create and publish new content"},
      {"content", "read", "View all content settings"},
      {"content", "read-settings", "View content settings"},
      {"content", "update", "Modify any content settings"},
      {"content", "update-permissions", "Manage content access lists"},
      {"content", "delete", "Remove content"},
      {"content", "update-runas", "Update RunAs settings for content"},
      {"content", "update-runtime", "Update runtime settings for content"},
      {"content", "manage-repository", "Manage content git repository settings"},
      {"content", "bundle-repository", "Create bundles from git repository"},
      {"content", "manage-thumbnail", "Manage content thumbnails"},
      {"content", "manage-share-link", "Manage content share links"},
      {"variants", "update", "Modify variant settings"},
      {"variants", "update-schedule", "Modify variant schedules"},
      {"variants", "render", "Render variants"},
      {"variants", "email-report", "Email variant reports"},
      {"groups", "create", "Create new groups"},
      {"groups", "update", "Modify groups"},
      {"groups", "delete", "Remove groups"},
      {"vanities", "create", "Create vanity URLs"},
      {"vanities", "delete", "Remove vanity URLs"},
      {"bundles", "list", "List bundles"},
      {"bundles", "manage", "Manage bundle metadata"},
      {"bundles", "upload", "Upload bundles"},
      {"bundles", "download", "Download bundles"},
      {"bundles", "deploy", "Deploy bundles to content"},
      {"bundles", "build", "Build bundle environments"},
      {"nameservice", "read", "Read nameservice data (NSS)"},
      {"roles", "manage", "Create, update, and delete roles"},
  }};
  return registry;
}

const std::map<AuthPrivilege, Permission>& LegacyPrivilegeToPermission() {
  using P = AuthPrivilege;
  // Each pair must also stand in the registry, because seeding looks the key up there and grants
  // nothing for one it cannot find. Descriptions stay empty here; LookupPermission gives the full
  // entry.
  static const std::map<AuthPrivilege, Permission> map = {
      {P::AddUsers, {"users", "create", ""}},
      {P::ChangeUsers, {"users", "update", ""}},
      {P::RemoveUsers, {"users", "delete", ""}},
      {P::LockUsers, {"users", "lock", ""}},
      {P::ChangeUsernames, {"users", "update-username", ""}},
      {P::PublishApps, {"content", "publish", ""}},
      {P::ViewApps, {"content", "read", ""}},
      {P::ViewAppSettings, {"content", "read-settings", ""}},
      {P::ChangeApps, {"content", "update", ""}},
      {P::ChangeAppPermissions, {"content", "update-permissions", ""}},
      {P::RemoveApps, {"content", "delete", ""}},
      {P::ChangeVariants, {"variants", "update", ""}},
      {P::ChangeVariantSchedule, {"variants", "update-schedule", ""}},
      {P::RenderVariants, {"variants", "render", ""}},
      {P::CreateGroups, {"groups", "create", ""}},
      {P::ChangeGroups, {"groups", "update", ""}},
      {P::RemoveGroups, {"groups", "delete", ""}},
      {P::AddVanities, {"vanities", "create", ""}},
      {P::RemoveVanities, {"vanities", "delete", ""}},
      {P::EditRunAs, {"content", "update-runas", ""}},
      {P::EditRuntime, {"content", "update-runtime", ""}},
      {P::EmailReport, {"variants", "email-report", ""}},
      {P::ListBundles, {"bundles", "list", ""}},
      {P::ManageBundles, {"bundles", "manage", ""}},
      {P::UploadBundles, {"bundles", "upload", ""}},
      {P::DownloadBundles, {"bundles", "download", ""}},
      {P::DeployBundles, {"bundles", "deploy", ""}},
      {P::BuildBundles, {"bundles", "build", ""}},
      {P::ManageRepository, {"content", "manage-repository", ""}},
      {P::BundleRepository, {"content", "bundle-repository", ""}},
      {P::ManageThumbnail, {"content", "manage-thumbnail", ""}},
      {P::ManageShareLink, {"content", "manage-share-link", ""}},
  };
  return map;
}

Result<Permission> LookupPermission(std::string_view key) {
  // Built once, on the first call, from the registry. std::less<> lets find take the string_view
  // without making a string of it.
  static const std::map<std::string, Permission, std::less<>> registryMap = [] {
    std::map<std::string, Permission, std::less<>> m;
    for (const Permission& p : Registry()) m.emplace(p.String(), p);
    return m;
  }();
  auto it = registryMap.find(key);
  if (it == registryMap.end()) return Unexpected(Errorf("unknown permission: %q", std::string(key)));
  return it->second;
}

// Without an SQL handle both stamp and loadedAt stay empty, and the rules are then refreshed by
// the interval alone.
Result<std::unique_ptr<Enforcer>> NewEnforcer(std::shared_ptr<store::Store> store) {
  std::optional<store::TableGenerations::Stamp> stamp;
  std::optional<uint64_t> loadedAt;
  if (std::shared_ptr<store::DB> handle = store->SqlDB()) {
    // The handle's caches run the watch that brings other processes'
    // writes to the generations.
    (void)caches::CachesFor(*store);
    stamp = handle->Generations()->Watch({"casbin_policies"});
    // Before the load: a write that lands while the rules are read still
    // moves the stamp past this and brings a reload.
    loadedAt = stamp->Now();
  }
  // The store is moved away here, so everything that needs it has to come earlier.
  HY_TRY_ASSIGN(std::unique_ptr<Enforcer> e, NewEnforcerForModel(kModelText, NewStoreAdapter(std::move(store))));
  // Started only once the first load has succeeded; a failed load returns its error and no loop
  // runs.
  e->StartAutoLoadPolicy(kReloadInterval, stamp, loadedAt);
  return e;
}

// For each built-in role, compares the permissions wanted with the rules held, adds what is
// missing, then removes what is left over. With viewer holding content:read but granted no
// privilege, the wanted set is empty and that rule goes. Rules of roles outside kSeedOrder are
// never fetched.
Status SeedBuiltInPolicies(Enforcer& enforcer) {
  for (std::string_view roleName : kSeedOrder) {
    const std::string role(roleName);
    std::set<std::string> desired;
    for (const auto& [privilege, permission] : LegacyPrivilegeToPermission()) {
      if (RoleHasPrivilege(authroles::AuthRole(role), privilege)) desired.insert(permission.String());
    }
    std::set<std::string> existing;
    // A copy taken before any change, so the adds and removals below do not disturb the loops over
    // it, and rules added in this pass are not weighed for removal.
    const std::vector<Rule> held = enforcer.GetFilteredPolicy(0, role);
    for (const Rule& r : held) {
      if (r.size() >= 3) existing.insert(r[1] + ":" + r[2]);
    }
    for (const std::string& key : desired) {
      if (existing.contains(key)) continue;
      // A mapped permission the registry lacks costs the role that one rule and a warning, not the
      // whole seeding.
      auto permission = LookupPermission(key);
      if (!permission) {
        zqlog::DefaultLogger()->Warnf("RBAC seed: skipping unknown permission %q for role %q", key, role);
        continue;
      }
      // Only an error counts as failure; a false result means the rule was already held, which is
      // fine here.
      if (auto added = enforcer.AddPolicy({role, permission->Resource, permission->Action}); !added) {
        return Unexpected(Errorf("rbac seed: add policy (%s, %s, %s): %w", role, permission->Resource,
                                 permission->Action, added.error()));
      }
    }
    for (const Rule& r : held) {
      if (r.size() < 3 || desired.contains(r[1] + ":" + r[2])) continue;
      if (auto removed = enforcer.RemovePolicy({role, r[1], r[2]}); !removed) {
        return Unexpected(Errorf("rbac seed: remove stale policy (%s, %s, %s): %w", role, r[1], r[2], removed.error()));
      }
    }
  }
  zqlog::DefaultLogger()->Infof("RBAC: built-in role policies seeded/reconciled");
  return Ok();
}

Status SyncAllUsersBuiltInRoles(Enforcer& enforcer, const std::vector<UserRoleInfo>& users) {
  // An empty list changes nothing. Without this return every built-in grouping would count as
  // stale below and be removed.
  if (users.empty()) {
    zqlog::DefaultLogger()->Infof("RBAC: synced %d user → role grouping policies", 0);
    return Ok();
  }
  std::map<std::string, std::string> desired;
  std::vector<Rule> groupings;
  for (const UserRoleInfo& u : users) {
    // If a GUID is listed twice, the last role wins: with viewer then publisher, both groupings
    // are added, but desired holds publisher, so the viewer one is removed as stale.
    desired[subjectOf(u.GUID)] = u.Role;
    groupings.push_back({subjectOf(u.GUID), u.Role});
  }
  // Adding comes before removing, so a user whose role changes holds both groupings for a moment
  // rather than none.
  if (auto added = enforcer.AddGroupingPolicies(groupings); !added) {
    return Unexpected(Errorf("rbac sync all: batch add grouping policies: %w", added.error()));
  }
  std::vector<Rule> stale;
  for (std::string_view role : kSyncOrder) {
    // Field 1 is the role. Asking by built-in role keeps groupings with other roles, such as a
    // user's own extra ones, out of the stale list.
    for (const Rule& g : enforcer.GetFilteredGroupingPolicy(1, role)) {
      if (g.size() < 2) continue;
      auto want = desired.find(g[0]);
      // Stale means the member is not listed at all, or is listed with a different role.
      if (want == desired.end() || want->second != role) stale.push_back(g);
    }
  }
  if (!stale.empty()) {
    if (auto removed = enforcer.RemoveGroupingPolicies(stale); !removed) {
      return Unexpected(Errorf("rbac sync all: remove stale grouping policies: %w", removed.error()));
    }
  }
  zqlog::DefaultLogger()->Infof("RBAC: synced %d user → role grouping policies", users.size());
  return Ok();
}

Status SyncUserBuiltInRole(Enforcer& enforcer, std::string_view userGUID, std::string_view newRole) {
  const std::string subject = subjectOf(userGUID);
  // Removes all three roles, newRole included, before adding, since the same loop run afterwards
  // would take the new grouping away again. Roles the user does not have are no error, so this
  // also serves a user with no grouping yet.
  for (std::string_view role : kSyncOrder) {
    if (auto removed = enforcer.RemoveGroupingPolicy({subject, std::string(role)}); !removed) {
      return Unexpected(Errorf("rbac sync: remove grouping (%s, %s): %w", subject, std::string(role), removed.error()));
    }
  }
  if (auto added = enforcer.AddGroupingPolicy({subject, std::string(newRole)}); !added) {
    return Unexpected(Errorf("rbac sync: add grouping (%s, %s): %w", subject, std::string(newRole), added.error()));
  }
  return Ok();
}

}  // namespace halyard::auth::rbac
