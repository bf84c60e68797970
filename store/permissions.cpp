/*
 * Runs the SQL for the roles principals hold on content items and for users' requests for access,
 * and turns missing rows into numbered API errors. Reads of a single row and writes by id each go
 * through a small helper for this, so an absent row is an error and not a silent success. Group
 * roles reach a user through one shared query text, used both to list principals and to filter
 * permissions. Nothing here opens a transaction: a caller that needs several calls to hold
 * together passes a runner already inside one.
 */
#include "store/permissions.h"

#include "api/api_error.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/id_list.h"
#include "store/identity_config.h"
#include "store/store.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::store {

namespace {

// Takes one argument, the user's id and not the user's principal id. It selects a single column so
// that it can stand alone or inside IN (...).
constexpr std::string_view kGroupPrincipals =
    "SELECT groups.principal_id FROM groups JOIN groups_users ON groups_users.group_id = groups.id WHERE "
    "groups_users.user_id = ?";

// For queries with exactly one placeholder. No row becomes API error 4.
template <class T>
Result<T> getOne(StatementRunner& db, std::string_view query, SqlValue arg) {
  T rec;
  HY_TRY(NoRowsAs(db.GetArgs(rec, db.Rebind(query), {std::move(arg)}), 4));
  return rec;
}

// Passes a database error on as it is and reports zero affected rows as the API error missing.
// Removing the same permission twice thus gives Ok, then 17. An update that writes the values
// already there still counts its row and succeeds.
Status changed(const Result<ExecResult>& r, int missing) {
  if (!r) return Unexpected(r.error());
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(missing));
  return Ok();
}

}  // namespace

// The match is case-sensitive: "Group" gives "user" together with the error, so callers must look
// at the Status before using the type.
std::pair<PrincipalType, Status> PrincipalTypeFromString(std::string_view text) {
  if (text == PrincipalTypeUser || text == PrincipalTypeGroup) return {std::string(text), Ok()};
  return {std::string(PrincipalTypeUser),
          Unexpected(Errorf("Unrecognized principal type: '%s'", std::string(text)))};
}

Result<auth::authroles::AppRole> GetRole(const PermissionRecord& permission) {
  // A record whose role was never filled in counts as None and does not reach the name lookup.
  if (permission.AppRole.empty()) return auth::authroles::AppRole::None;
  auto role = auth::authroles::AppRoleFromString(permission.AppRole);
  if (!role) return Unexpected(errors::New("Unrecognized app role."));
  return *role;
}

AuditActionObject PermissionRequest::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "permission_request";
  o.ObjectDesc = Sprintf("AppId: %d, RequesterId: %d", AppId, RequesterId);
  return o;
}

// The status is not a stored field; it follows from whether ApprovedTime is set.
zqlog::Fields PermissionRequest::AuditLogFields() const {
  return {{"content_access_request_id", Id},
          {"content_access_request_role", Role},
          {"content_access_request_status", ApprovedTime.Valid ? "approved" : "pending"}};
}

Result<PermissionRecord> GetPermissionRecord(StatementRunner& db, int64_t id) {
  return getOne<PermissionRecord>(db, "SELECT * FROM permissions WHERE id = ?", SqlValue::Int(id));
}

Result<ExtendedPermissionRecord> GetExtendedPermissionRecord(StatementRunner& db, int64_t id) {
  ExtendedPermissionRecord out;
  HY_TRY_ASSIGN(out.Permission, GetPermissionRecord(db, id));
  // A principal belongs to a group or a user, and the record does not say which. A failed group
  // lookup is not returned but leads on to the user lookup, whose error is the one the caller
  // gets.
  if (auto group = GetGroupRecordByPrincipalId(db, out.Permission.PrincipalId)) {
    out.PrincipalGUID = group->Guid;
    out.Type = std::string(PrincipalTypeGroup);
    return out;
  }
  HY_TRY_ASSIGN(UserRecord user, GetUserRecordByPrincipalId(db, out.Permission.PrincipalId));
  out.PrincipalGUID = user.Guid;
  out.Type = std::string(PrincipalTypeUser);
  return out;
}

Result<std::vector<PermissionRecord>> GetPermissions(StatementRunner& db) {
  std::vector<PermissionRecord> rows;
  HY_TRY(db.Select(rows, "SELECT * FROM permissions"));
  return rows;
}

Result<std::vector<ExtendedPermissionRecord>> GetAppPermissions(StatementRunner& db, int64_t appId) {
  std::vector<ExtendedPermissionRecord> out;
  for (std::string_view table : {"users", "groups"}) {
    std::vector<ExtendedPermissionRecord> rows;
    // Only the two literal table names are formatted into the text; the app id is bound. The join
    // drops permissions whose principal is not in the table at hand. Ordering holds within each
    // table only: user rows 2 and 9 and group row 5 come back as 2, 9, 5.
    HY_TRY(db.Select(rows,
                     db.Rebind(Sprintf("SELECT permissions.id, permissions.app_id, %s.principal_id, "
                                       "permissions.app_role, %s.guid FROM %s, permissions WHERE permissions.app_id = "
                                       "? AND permissions.principal_id = %s.principal_id ORDER BY permissions.id",
                                       table, table, table, table)),
                     appId));
    for (auto& r : rows) {
      // Type has no database column (its name in Fields is "-"), so it is set from the table being
      // read.
      r.Type = std::string(table == "users" ? PrincipalTypeUser : PrincipalTypeGroup);
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::vector<PrincipalRecordId>> GetPrincipalIdsForUser(StatementRunner& db, const UserRecord& user) {
  std::vector<PrincipalRecordId> ids;
  // Groups are found by the user's id, while the entry added after them is the user's principal
  // id. A user without groups still gets one entry.
  HY_TRY(db.Select(ids, db.Rebind(std::string(kGroupPrincipals)), user.Id));
  ids.push_back(user.PrincipalId);
  return ids;
}

Result<std::vector<PermissionRecord>> GetPermissionsForAppsAndUser(StatementRunner& db,
                                                                   const std::vector<int64_t>& appIds,
                                                                   const UserRecord& user) {
  std::vector<PermissionRecord> rows;
  if (appIds.empty()) return rows;
  // The user's groups are read in the same statement: one read instead of
  // two, and one text whatever the number of groups.
  const std::string driver = db.DriverName();
  // The inner parentheses matter: AND binds tighter than OR, so without them the group half would
  // match rows of any item. Arguments follow the placeholders: items, own principal, then user id
  // for the group query. Condition and list argument are both built for the same driver and must
  // stay paired. An item can appear several times, once for the user and once per group.
  HY_TRY(db.SelectArgs(rows,
                       db.Rebind("SELECT * FROM permissions WHERE " + IdListCondition(driver, "app_id") +
                                 " AND (principal_id = ? OR principal_id IN (" + std::string(kGroupPrincipals) + "))"),
                       {IdListArg(driver, appIds), SqlValue::Int(user.PrincipalId.Int64()), SqlValue::Int(user.Id)}));
  return rows;
}

// The record's AppId is not written, so this cannot move a permission to another item.
Status UpdatePermissionRecord(StatementRunner& db, const PermissionRecord& permission) {
  return changed(
      db.NamedExec("UPDATE permissions SET principal_id = :principal_id, app_role = :app_role WHERE id = :id",
                   permission),
      18);
}

Status RemovePermissionRecord(StatementRunner& db, int64_t id) {
  return changed(db.Exec(db.Rebind("DELETE FROM permissions WHERE id = ?"), id), 17);
}

Status CreatePermissionRequest(StatementRunner& db, PermissionRequest& request) {
  HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(5));
  // Five bytes give ten hex digits. The caller's request is changed here, before the insert, and
  // keeps the new token even if the insert fails.
  request.Token = util::HexEncode(bytes);
  // approved_time is stored as the request holds it, so a caller wanting a pending request leaves
  // ApprovedTime null. The created and last requested times are not in the insert.
  Status s = InsertReturning(db,
                             "INSERT INTO permission_requests (app_id, requester_id, app_role, token, approved_time) "
                             "VALUES (:app_id, :requester_id, :app_role, :token, :approved_time)",
                             request);
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Result<PermissionRequest> GetPermissionRequest(StatementRunner& db, int64_t id) {
  return getOne<PermissionRequest>(db, "SELECT * FROM permission_requests WHERE id = ?", SqlValue::Int(id));
}

Result<PermissionRequest> GetPermissionRequestByToken(StatementRunner& db, std::string_view token) {
  return getOne<PermissionRequest>(db, "SELECT * FROM permission_requests WHERE token = ?",
                                   SqlValue::Text(std::string(token)));
}

Result<PermissionRequest> GetPendingPermissionRequest(StatementRunner& db, int64_t appId, int64_t requesterId) {
  PermissionRequest rec;
  HY_TRY(NoRowsAs(db.Get(rec,
                         db.Rebind("SELECT * FROM permission_requests WHERE app_id = ? AND requester_id = ? AND "
                                   "approved_time IS NULL ORDER BY last_requested_time DESC LIMIT 1"),
                         appId, requesterId),
                  4));
  return rec;
}

Status UpdatePermissionRequest(StatementRunner& db, const PermissionRequest& request) {
  // The time is an SQL expression, which cannot be bound as a value, so it is formatted into the
  // text from these fixed literals. Any other driver is refused before a statement runs.
  std::string_view now = db.DriverName() == kPostgresDriverName ? "NOW()"
                         : db.DriverName() == kSqliteDriverName ? "datetime('now')"
                                                                : "";
  if (now.empty()) return Unexpected(Errorf("unsupported db driver: '%s'", db.DriverName()));
  // Matches by id alone, so an approved request is renewed as well and stays approved.
  return changed(db.NamedExec(Sprintf("UPDATE permission_requests SET last_requested_time = %s, app_role = :app_role "
                                      "WHERE id = :id",
                                      now),
                              request),
                 18);
}

Status SetPermissionRequestApproved(StatementRunner& db, const std::vector<int64_t>& ids) {
  HY_TRY_ASSIGN(SqlValue list, ToSql(ids));
  // The list's single placeholder grows to one per id: three ids make four arguments with the
  // time. Rebind has to run on the expanded text, so that placeholders and arguments agree.
  HY_TRY_ASSIGN(Expanded e, ExpandIn("UPDATE permission_requests SET approved_time = ? WHERE id IN (?)",
                                     {SqlValue::Time(IdentityNow()), list}));
  // One changed row is enough for success; ids that match nothing go unreported. Requests approved
  // earlier get the new time too.
  return changed(db.ExecArgs(db.Rebind(e.query), std::move(e.args)), 18);
}

Result<std::vector<ExtendedPermissionRequest>> FindAndApprovePermissionRequestsForApp(
    StatementRunner& db, int64_t appId, const std::vector<int64_t>& userIds) {
  std::vector<ExtendedPermissionRequest> rows;
  HY_TRY_ASSIGN(SqlValue users, ToSql(userIds));
  // users.* brings its own id column, so the request's id is selected as request_id to keep the
  // two apart.
  HY_TRY(db.SelectIn(rows,
                     "SELECT permission_requests.id AS request_id, permission_requests.app_id AS app_id, "
                     "permission_requests.app_role AS app_role, users.* FROM permission_requests JOIN users ON "
                     "permission_requests.requester_id = users.id WHERE permission_requests.app_id = ? AND "
                     "permission_requests.requester_id IN (?) AND permission_requests.approved_time IS NULL",
                     {SqlValue::Int(appId), users}));
  // Nothing pending is a normal outcome; returning here also keeps an empty id list from reaching
  // the update, which would report a missing row.
  if (rows.empty()) return rows;
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.RequestId);
  // Approves exactly the ids read above, so a request added in between stays pending. If this
  // fails, the caller gets the error in place of the rows.
  HY_TRY(SetPermissionRequestApproved(db, ids));
  return rows;
}

}  // namespace halyard::store
