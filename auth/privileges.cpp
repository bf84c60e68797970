/*
 * Answers which roles hold which legacy privileges, from a map of privilege to role list. BuiltIn
 * fills the starting rows, Grant may add roles until the table is sealed, and Has and PrivilegesOf
 * read it. The free functions pass their calls to the single table behind rolePrivileges(). No
 * lock is taken anywhere, so grants must be finished, and the table sealed, before other threads
 * read it.
 */
#include "auth/privileges.h"

#include <algorithm>
#include <array>

namespace halyard::auth {

using authroles::AuthRole;
using authroles::AuthRoleAdministrator;
using authroles::AuthRolePublisher;

const Error ErrRolePrivilegesSealed =
    errors::New("role privileges cannot change once the server is serving");

namespace {

// The position is the AuthPrivilege number, so an entry must not be moved or inserted without
// changing the enum to match.
constexpr std::array<std::string_view, 32> kPrivilegeNames = {
    "add_users",              // 0
    "change_users",           // 1
    "remove_users",           // 2
    "lock_users",             // 3
    "change_usernames",       // 4
    "publish_apps",           // 5
    "view_apps",              // 6
    "view_app_settings",      // 7
    "change_apps",            // 8
    "change_app_permissions", // 9
    "remove_apps",            // 10
    "change_variants",        // 11
    "change_variant_schedule",// 12
    "render_variants",        // 13
    "create_groups",          // 14
    "change_groups",          // 15
    "remove_groups",          // 16
    "add_vanities",           // 17
    "remove_vanities",        // 18
    "edit_run_as",            // 19
    "edit_runtime",           // 20
    "email_report",           // 21
    "list_bundles",           // 22
    "manage_bundles",         // 23
    "upload_bundles",         // 24
    "download_bundles",       // 25
    "deploy_bundles",         // 26
    "build_bundles",          // 27
    "manage_repository",      // 28
    "bundle_repository",      // 29
    "manage_thumbnail",       // 30
    "manage_share_link",      // 31
};

}  // namespace

std::span<const std::string_view> PrivilegeNames() { return kPrivilegeNames; }

std::string_view PrivilegeName(AuthPrivilege privilege) {
  const int n = static_cast<int>(privilege);
  // An enum class can carry any int through a cast, so the range is checked before indexing.
  if (n < 0 || n >= static_cast<int>(kPrivilegeNames.size())) return {};
  return kPrivilegeNames[n];
}

// Written out because std::atomic cannot be copied. The copy takes over the sealed state too, so a
// copy of a sealed table refuses grants.
RolePrivilegeTable::RolePrivilegeTable(const RolePrivilegeTable& other)
    : rows_(other.rows_), sealed_(other.Sealed()) {}

// Fills 5 + 1 + 20 = 26 rows. Only PublishApps lists publishers at this point.
RolePrivilegeTable RolePrivilegeTable::BuiltIn() {
  using P = AuthPrivilege;
  RolePrivilegeTable t;
  for (P p : {P::AddUsers, P::ChangeUsers, P::RemoveUsers, P::LockUsers, P::ChangeUsernames}) {
    t.rows_[p] = {AuthRoleAdministrator};
  }
  t.rows_[P::PublishApps] = {AuthRolePublisher, AuthRoleAdministrator};
  for (P p : {P::ViewApps, P::ViewAppSettings, P::ChangeApps, P::ChangeAppPermissions,
              P::RemoveApps, P::ChangeVariants, P::ChangeVariantSchedule, P::RenderVariants,
              P::CreateGroups, P::ChangeGroups, P::RemoveGroups, P::AddVanities,
              P::RemoveVanities, P::EditRunAs, P::EditRuntime, P::ListBundles,
              P::ManageBundles, P::BuildBundles, P::ManageRepository, P::ManageShareLink}) {
    t.rows_[p] = {AuthRoleAdministrator};
  }
  return t;
}

// Roles do not imply one another: an administrator holds a privilege only if the row lists that
// role. Using find and not operator[] keeps a lookup from adding an empty row.
bool RolePrivilegeTable::Has(const AuthRole& role, AuthPrivilege privilege) const {
  auto it = rows_.find(privilege);
  if (it == rows_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AuthRole& r) { return r.Equal(role); });
}

Status RolePrivilegeTable::Grant(const AuthRole& role, AuthPrivilege privilege) {
  // Checked before rows_[privilege] below, which creates a missing row, so a refused grant leaves
  // the table as it was.
  if (Sealed()) return Unexpected(ErrRolePrivilegesSealed);
  std::vector<AuthRole>& row = rows_[privilege];
  // Granting a role twice succeeds and leaves one entry.
  if (std::none_of(row.begin(), row.end(), [&](const AuthRole& r) { return r.Equal(role); })) {
    row.push_back(role);
  }
  return Ok();
}

std::vector<std::string> RolePrivilegeTable::PrivilegesOf(std::string_view roleAsStr) const {
  std::vector<std::string> names;
  auto role = authroles::AuthRoleFromString(roleAsStr);
  if (!role) return names;
  for (const auto& [privilege, roles] : rows_) {
    // Roles are matched here by their text, while Has uses Equal.
    if (std::any_of(roles.begin(), roles.end(),
                    [&](const AuthRole& r) { return r.String() == role->String(); })) {
      names.emplace_back(PrivilegeName(privilege));
    }
  }
  // The rows come in number order, which is not name order: remove_users (2) precedes lock_users
  // (3) in the map but follows it in the result.
  std::sort(names.begin(), names.end());
  return names;
}

// The local static is initialised once even when several threads make the first call, and callers
// share the one table by reference.
RolePrivilegeTable& rolePrivileges() {
  // Never destroyed: background threads may still read it during exit.
  static RolePrivilegeTable* table = new RolePrivilegeTable(RolePrivilegeTable::BuiltIn());
  return *table;
}

bool RoleHasPrivilege(const AuthRole& role, AuthPrivilege privilege) {
  return rolePrivileges().Has(role, privilege);
}

Status RoleGrantPrivilege(const AuthRole& role, AuthPrivilege privilege) {
  return rolePrivileges().Grant(role, privilege);
}

std::vector<std::string> RolePrivileges(std::string_view roleAsStr) {
  return rolePrivileges().PrivilegesOf(roleAsStr);
}

// Nothing sets the flag back, so sealing lasts for the life of the process.
void SealRolePrivileges() { rolePrivileges().Seal(); }

// With the default switches only the vanity pair is granted, so a publisher on a BuiltIn table
// ends up with add_vanities, publish_apps and remove_vanities. The first refused grant ends the
// function and earlier ones stay in place. With every switch off nothing is tried, so even a
// sealed table gives Ok.
Status GrantPublisherPrivileges(RolePrivilegeTable& table, const PublisherGrants& grants) {
  using P = AuthPrivilege;
  if (grants.canOwnGroups) HY_TRY(table.Grant(AuthRolePublisher, P::CreateGroups));
  if (grants.canAddUsers) HY_TRY(table.Grant(AuthRolePublisher, P::AddUsers));
  if (grants.canManageVanities) {
    HY_TRY(table.Grant(AuthRolePublisher, P::AddVanities));
    HY_TRY(table.Grant(AuthRolePublisher, P::RemoveVanities));
  }
  if (grants.canManageRunAs) HY_TRY(table.Grant(AuthRolePublisher, P::EditRunAs));
  return Ok();
}

}  // namespace halyard::auth
