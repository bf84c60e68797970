// The 32 numbered legacy privileges and the table of which user roles hold
// each. The process-wide table may be widened only during start-up
// configuration resolution; SealRolePrivileges ends that window, after which
// every reader may use it without a lock.
#pragma once

#include <atomic>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "util/errors.h"

namespace halyard::auth {

enum class AuthPrivilege : int {
  AddUsers = 0,
  ChangeUsers = 1,
  RemoveUsers = 2,
  LockUsers = 3,
  ChangeUsernames = 4,
  PublishApps = 5,
  ViewApps = 6,
  ViewAppSettings = 7,
  ChangeApps = 8,
  ChangeAppPermissions = 9,
  RemoveApps = 10,
  ChangeVariants = 11,
  ChangeVariantSchedule = 12,
  RenderVariants = 13,
  CreateGroups = 14,
  ChangeGroups = 15,
  RemoveGroups = 16,
  AddVanities = 17,
  RemoveVanities = 18,
  EditRunAs = 19,
  EditRuntime = 20,
  EmailReport = 21,
  ListBundles = 22,
  ManageBundles = 23,
  UploadBundles = 24,
  DownloadBundles = 25,
  DeployBundles = 26,
  BuildBundles = 27,
  ManageRepository = 28,
  BundleRepository = 29,
  ManageThumbnail = 30,
  ManageShareLink = 31,
};

// The privilege texts in number order ("add_users" ... "manage_share_link").
std::span<const std::string_view> PrivilegeNames();
// The text of one privilege; empty for a number outside 0 to 31.
std::string_view PrivilegeName(AuthPrivilege privilege);

// A grant made after SealRolePrivileges (the server is already serving).
extern const Error ErrRolePrivilegesSealed;

// A privilege-to-roles table. The process-wide one is rolePrivileges(); tests
// and the access policy's seeding may work on their own copies.
class RolePrivilegeTable {
 public:
  using Rows = std::map<AuthPrivilege, std::vector<authroles::AuthRole>>;

  // The table as built: 26 rows; the six privileges 21, 24, 25, 26, 29 and 30
  // have none and are held by nobody.
  static RolePrivilegeTable BuiltIn();

  RolePrivilegeTable() = default;
  RolePrivilegeTable(const RolePrivilegeTable& other);
  RolePrivilegeTable& operator=(const RolePrivilegeTable&) = delete;

  // Whether the privilege has a row listing a role Equal to role.
  bool Has(const authroles::AuthRole& role, AuthPrivilege privilege) const;
  // Appends role to the privilege's row unless it is listed; creates a missing
  // row. ErrRolePrivilegesSealed once Seal was called.
  [[nodiscard]] Status Grant(const authroles::AuthRole& role, AuthPrivilege privilege);
  // The names of the privileges roleAsStr holds ("" is viewer), in ascending
  // byte order; empty for an unrecognised role.
  std::vector<std::string> PrivilegesOf(std::string_view roleAsStr) const;
  // Every row, for seeding other policies from it.
  const Rows& rows() const { return rows_; }

  // Makes the table read-only.
  void Seal() { sealed_.store(true, std::memory_order_release); }
  bool Sealed() const { return sealed_.load(std::memory_order_acquire); }

 private:
  Rows rows_;
  std::atomic<bool> sealed_{false};
};

// The process-wide table, built as BuiltIn on first use.
RolePrivilegeTable& rolePrivileges();

// The process-wide table's Has, Grant and PrivilegesOf.
bool RoleHasPrivilege(const authroles::AuthRole& role, AuthPrivilege privilege);
[[nodiscard]] Status RoleGrantPrivilege(const authroles::AuthRole& role, AuthPrivilege privilege);
std::vector<std::string> RolePrivileges(std::string_view roleAsStr);
// Ends the start-up window; call before the server serves its first request.
void SealRolePrivileges();

// The Authorization switches that widen what publishers hold at start-up
// (defaults as configured out of the box).
struct PublisherGrants {
  bool canOwnGroups = false;       // create_groups
  bool canAddUsers = false;        // add_users
  bool canManageVanities = true;   // add_vanities, remove_vanities
  bool canManageRunAs = false;     // edit_run_as
};

// Grants "publisher" the privileges of each switch that is on, switch by
// switch in the order above. Not for the engine edition: the caller skips it.
[[nodiscard]] Status GrantPublisherPrivileges(RolePrivilegeTable& table, const PublisherGrants& grants);

}  // namespace halyard::auth
