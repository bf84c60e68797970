// Who holds which role on a content item: the access decision, effective
// roles, the item's users and groups, permission rows, transfer to a new
// owner and removal of an item with everything that names it. The
// permission checker and the content API build on these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/authroles/app_role.h"
#include "store/app_record.h"
#include "store/apps.h"
#include "store/group_record.h"
#include "store/permission_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "store/vanities.h"
#include "store/variants.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

using auth::authroles::AppRole;

// A user with the role its permissions row names.
struct UserAppPrincipal {
  UserRecord User;
  HasRole Role;
  static constexpr auto Fields() {
    return std::tuple{util::Embedded("UserRecord", &UserAppPrincipal::User),
                      util::Embedded("HasRole", &UserAppPrincipal::Role)};
  }
};

// A group (its members filled by FillGroupMembers) with its row's role.
struct GroupAppPrincipal {
  GroupRecord Group;
  HasRole Role;
  static constexpr auto Fields() {
    return std::tuple{util::Embedded("GroupRecord", &GroupAppPrincipal::Group),
                      util::Embedded("HasRole", &GroupAppPrincipal::Role)};
  }
};

// An item with its owner's columns, its users, groups, vanity paths and
// git source.
struct FullAppRecord {
  AuthAppRecord Auth;
  std::vector<UserAppPrincipal> Users;
  std::vector<GroupAppPrincipal> Groups;
  std::vector<VanityRecord> Vanities;
};

// An item and the provider key of a group holding a role on it.
struct AppGroupPair {
  int64_t AppId = 0;
  ProviderKey GroupKey;
  static constexpr auto Fields() {
    return std::tuple{util::Column("AppId", &AppGroupPair::AppId, "app_id", "app_id"),
                      util::Column("GroupKey", &AppGroupPair::GroupKey, "provider_key", "provider_key")};
  }
  friend bool operator==(const AppGroupPair&, const AppGroupPair&) = default;
};

// The members of the group with that provider key; the caller decides how
// (database membership or a directory).
using ListAppUsersCallback = std::function<Result<std::vector<UserRecord>>(const ProviderKey&)>;

// Stores the role's name ("" for a number without one).
void SetRole(HasRole& has, AppRole role);
// The access decision: the owner always; a role read for this user decides
// when it names one of the four roles; otherwise "acl" items refuse and
// open ones grant viewing (and none) only. Never fails.
bool UserHasRole(const AuthAppRecord& app, const UserRecord& user, AppRole role);
// Whether other differs in a field clients may not change (times in whole
// seconds, nullable fields by value and validity).
bool ImmutableFieldsChanged(const AppRecord& app, const AppRecord& other);

// The owner; API error 4 when the item or its owner has no row.
[[nodiscard]] Result<UserRecord> GetAppOwner(StatementRunner& db, int64_t appId);
[[nodiscard]] Result<std::vector<GUID>> GetOwnedAppGuids(StatementRunner& db, int64_t userId);
// The item with that owner principal and name; API error 4 when none.
[[nodiscard]] Result<AppRecord> GetAppByPrincipalAndName(StatementRunner& db, PrincipalRecordId principal,
                                                         std::string_view name);
// Users with a permissions row on the item, with its role; no order.
[[nodiscard]] Result<std::vector<UserAppPrincipal>> GetAppUsers(StatementRunner& db, int64_t appId);
// Users whose row names "owner".
[[nodiscard]] Result<std::vector<UserRecord>> GetAppCollaborators(StatementRunner& db, int64_t appId);
// Groups with a permissions row on the item, with its role; members unset.
[[nodiscard]] Result<std::vector<GroupAppPrincipal>> GetAppGroups(StatementRunner& db, int64_t appId);
// Fills each group's members in order; stops at the first failure.
[[nodiscard]] Status FillGroupMembers(StatementRunner& db, std::vector<GroupAppPrincipal>& groups);
// The item with users, groups (with members), vanities and git source; API
// error 4 when the item has no row. On failure the parts read so far.
[[nodiscard]] Status GetFullAppRecord(StatementRunner& db, int64_t appId, FullAppRecord& out);
[[nodiscard]] Result<FullAppRecord> GetFullAppRecord(StatementRunner& db, int64_t appId);
// The principal's role on the item: API error 4 without a row,
// "Unrecognized app role." for a name that is none of the four, none for
// an empty name.
[[nodiscard]] Result<AppRole> GetAppPrincipalRole(StatementRunner& db, int64_t appId, PrincipalRecordId principal);
// Sets or inserts the principal's row in one statement, in a transaction of
// its own, so that callers racing on a new row all succeed and one of them
// inserts it; WasCreated tells which. "nested transactions are not
// supported." inside one.
[[nodiscard]] Result<PermissionRecord> UpsertPermission(Store& db, int64_t appId, PrincipalRecordId principal,
                                                        std::string_view role);
// The same inside tx's open transaction, which decides its fate; refused
// outside one.
[[nodiscard]] Result<PermissionRecord> UpsertPermissionInTransaction(Store& tx, int64_t appId,
                                                                     PrincipalRecordId principal,
                                                                     std::string_view role);
// API error 18 when the principal has no row.
[[nodiscard]] Status UpdateAppPrincipal(StatementRunner& db, int64_t appId, PrincipalRecordId principal,
                                        std::string_view role);
// API error 17 when the principal has no row.
[[nodiscard]] Status RemovePermission(StatementRunner& db, int64_t appId, PrincipalRecordId principal);
[[nodiscard]] Result<bool> AppIsScheduled(StatementRunner& db, int64_t appId);

// Users whose own or a group's row names exactly "viewer"; each once.
[[nodiscard]] Result<std::vector<UserRecord>> ListAppACLViewers(StatementRunner& db, int64_t appId,
                                                                const ListAppUsersCallback& members);
// Users holding editor or owner through a row of their own or a group's;
// the owner only when it has such a row too.
[[nodiscard]] Result<std::vector<UserRecord>> ListAppCollaborators(StatementRunner& db, int64_t appId,
                                                                   const ListAppUsersCallback& members);
// Sets each record's Role to the user's effective role: the strongest of
// its own and its groups' rows, the item's default (owner for the owner,
// viewer on open items, else none) when that is stronger. "Unrecognized
// app role." for a stored name that is none of the four.
[[nodiscard]] Status FillAppRolesForUser(StatementRunner& db, std::vector<AuthAppRecord>& apps, const UserRecord& user);
// For "acl" items, the groups holding min or a stronger role, by group id
// then item id.
[[nodiscard]] Result<std::vector<AppGroupPair>> GetAppsGroupsKeys(StatementRunner& db, AppRole min);

// Removes the item and every row that names it (jobs excepted: they stay
// as history and for the runners still holding them) in one transaction
// of its own; API error 17 for an unknown id, with nothing changed.
[[nodiscard]] Status RemoveAppRecord(Store& db, int64_t appId);
// API error 4 for an unknown GUID.
[[nodiscard]] Status RemoveAppRecordByGuid(Store& db, const GUID& guid);
// Gives the item to owner: the new owner's own row goes, and the previous
// owner's variants become the new owner's. Joins db's transaction or opens
// one, so a failure leaves nothing changed; returns the changed variants.
[[nodiscard]] Result<std::vector<Variant>> TransferApp(Store& db, AppRecord& app, const UserRecord& owner);

}  // namespace halyard::store
