/*
 * Stores grants that tie an environment to a user or a group, and decides from them whether a user
 * may use an environment. Each function runs a single statement on the StatementRunner it is given
 * and keeps no state. Grants to a user are matched by GUID, while group membership is looked up by
 * the user's numeric id, so the per-user queries need a UserRecord with both Guid and Id filled
 * in.
 */
#include "store/environment_permissions.h"

#include "store/errors.h"
#include "store/store.h"

namespace halyard::store {

namespace {
// Embedded as a subquery behind an outer user_guid placeholder, so its own placeholder comes last:
// callers bind user.Guid first and user.Id after it.
constexpr std::string_view kUserGroupGuids =
    "SELECT groups.guid FROM groups JOIN groups_users ON groups.id = groups_users.group_id WHERE "
    "groups_users.user_id = ?";
}  // namespace

// The user wins when both GUIDs are set, in the same order as PrincipalGuid, so type and GUID
// describe the same grantee.
std::string EnvironmentPermissionRecord::PrincipalType() const {
  if (UserGuid.Valid) return "user";
  if (GroupGuid.Valid) return "group";
  return "";
}

NullGUID EnvironmentPermissionRecord::PrincipalGuid() const {
  if (UserGuid.Valid) return UserGuid;
  if (GroupGuid.Valid) return GroupGuid;
  return NullGUID{};
}

AuditActionObject EnvironmentPermissionRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "environment_permission";
  o.ObjectDesc = Guid.String();
  return o;
}

zqlog::Fields EnvironmentPermissionRecord::AuditLogFields() const {
  return {{"environment_permission_id", Id}, {"environment_permission_guid", Guid.String()}};
}

Status CreateEnvironmentPermission(StatementRunner& db, EnvironmentPermissionRecord& grant) {
  if (!grant.UserGuid.Valid && !grant.GroupGuid.Valid) {
    return Unexpected(errors::New("user_guid and group_guid cannot both be null at the same time"));
  }
  // The statement leaves out guid; the generated one comes back in grant.
  Status s = InsertReturning(db,
                             "INSERT INTO environment_permissions (environment_guid, user_guid, group_guid) VALUES "
                             "(:environment_guid, :user_guid, :group_guid)",
                             grant);
  // Callers can test for a repeated grant with errors::Is, without knowing the backend's own
  // error.
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Status DeleteEnvironmentPermissionByGuid(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("DELETE FROM environment_permissions WHERE guid = ?"), guid));
  if (r.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

Result<EnvironmentPermissionRecord> GetEnvironmentPermissionByGuid(StatementRunner& db, const GUID& guid) {
  EnvironmentPermissionRecord grant;
  HY_TRY(NoRowsAs(db.Get(grant, db.Rebind("SELECT * FROM environment_permissions WHERE guid = ?"), guid),
                  ErrorNotFound));
  return grant;
}

Result<std::vector<EnvironmentPermissionRecord>> GetEnvironmentPermissions(StatementRunner& db,
                                                                           const GUID& environment) {
  std::vector<EnvironmentPermissionRecord> grants;
  HY_TRY(db.Select(grants,
                   db.Rebind("SELECT * FROM environment_permissions WHERE environment_guid = ? ORDER BY id ASC"),
                   environment));
  return grants;
}

Result<std::vector<EnvironmentPermissionRecord>> GetEnvironmentPermissionsForUser(StatementRunner& db,
                                                                                  const UserRecord& user) {
  std::vector<EnvironmentPermissionRecord> grants;
  HY_TRY(db.Select(grants,
                   db.Rebind("SELECT * FROM environment_permissions WHERE user_guid = ? OR group_guid IN (" +
                             std::string(kUserGroupGuids) + ") ORDER BY id ASC"),
                   user.Guid, user.Id));
  return grants;
}

Result<std::vector<GUID>> GetEnvironmentsWithPermissions(StatementRunner& db) {
  std::vector<GUID> guids;
  HY_TRY(db.Select(guids, "SELECT DISTINCT environment_guid FROM environment_permissions"));
  return guids;
}

// The LEFT JOIN yields one row with a null p.id when the environment has no grants, which opens
// it. A grant whose grantee is gone still has a p.id, but its null user_guid and group_guid match
// nobody, so it keeps the environment closed. The environment GUID is bound twice, once for each
// EXISTS.
Result<bool> UserHasPermissionForEnvironment(StatementRunner& db, const UserRecord& user, const GUID& environment) {
  bool allowed = false;
  HY_TRY(db.Get(allowed,
                db.Rebind("SELECT NOT EXISTS (SELECT 1 FROM environments WHERE guid = ?) OR EXISTS (SELECT 1 FROM "
                          "environments e LEFT JOIN environment_permissions p ON p.environment_guid = e.guid WHERE "
                          "e.guid = ? AND (p.id IS NULL OR p.user_guid = ? OR p.group_guid IN (" +
                          std::string(kUserGroupGuids) + "))) AS has_permission"),
                environment, environment, user.Guid, user.Id));
  return allowed;
}

}  // namespace halyard::store
