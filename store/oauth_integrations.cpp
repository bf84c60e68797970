/*
 * Stores OAuth integrations, the permission rows that say who may use them and the associations
 * that tie them to apps. One SQL rule decides access for both the per-user listing and the bulk
 * check: an integration without permission rows is open to every user, otherwise a row must name
 * the user or one of the user's groups. Changes that span several rows or tables run in a
 * transaction, and dependents of a deleted integration are removed here step by step. Delete
 * helpers report zero rows as an error, which callers turn into success where having nothing to
 * delete is normal.
 */
#include "store/oauth_integrations.h"

#include <set>

#include "store/bind.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/oauth_sessions.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

constexpr std::string_view kIntegrationColumns =
    "id, guid, created_time, updated_time, name, description, template, config";
constexpr std::string_view kPermissionColumns = "id, guid, oauth_integration_guid, user_guid, group_guid";

// The access rule of an integration i for the user bound as (guid, id):
// no permission rows, or one naming the user or one of its groups.
constexpr std::string_view kUserMayUse =
    "(NOT EXISTS (SELECT 1 FROM oauth_integration_permissions p WHERE p.oauth_integration_guid = i.guid) "
    "OR EXISTS (SELECT 1 FROM oauth_integration_permissions p WHERE p.oauth_integration_guid = i.guid "
    "AND (p.user_guid = ? OR p.group_guid IN (SELECT g.guid FROM groups g "
    "JOIN groups_users gu ON gu.group_id = g.id WHERE gu.user_id = ?))))";

// The outer join keeps an association whose integration row does not exist; its name, description
// and template then come back as NULL. Queries append their own WHERE, so the trailing space
// matters.
constexpr std::string_view kAssociationSelect =
    "SELECT a.id, a.oauth_integration_guid, i.name AS oauth_integration_name, "
    "i.description AS oauth_integration_description, i.template AS oauth_integration_template, a.app_guid, "
    "a.created_time FROM oauth_associations a LEFT OUTER JOIN oauth_integrations i "
    "ON i.guid = a.oauth_integration_guid ";

// One row of the bulk access check. The column names must match the aliases integration_guid and
// has_access in that query, whose CASE yields 1 or 0 for the flag.
struct accessResult {
  GUID IntegrationGuid;
  bool HasAccess = false;
  static constexpr auto Fields() {
    return std::tuple{util::Column("IntegrationGuid", &accessResult::IntegrationGuid, "integration_guid"),
                      util::Column("HasAccess", &accessResult::HasAccess, "has_access")};
  }
};

// Gathers the arguments into one list before SelectIn runs. They must come in the order of the
// question marks, where a whole vector stands for the single mark in IN (?).
template <class T, class... A>
Status selectIn(StatementRunner& db, std::vector<T>& out, std::string_view query, const A&... args) {
  HY_TRY_ASSIGN(auto values, StatementRunner::MakeArgs(args...));
  return db.SelectIn(out, query, std::move(values));
}

// Makes a delete that matched nothing an error, so a caller can tell it from a real removal.
// Callers for which that is normal use okIfNoRows or look for rows first.
template <class... A>
Status deleteReporting(StatementRunner& db, std::string_view query, const A&... args) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind(query), args...));
  if (res.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

// Forgives ErrorNoRowsAffected and nothing else; a database failure still passes through and ends
// the surrounding transaction.
Status okIfNoRows(Status s) {
  if (!s && errors::Is(s.error(), ErrorNoRowsAffected)) return Ok();
  return s;
}

Status deleteOAuthIntegrationWithoutCascade(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind("DELETE FROM oauth_integrations WHERE guid = ?"), guid));
  // Deliberately distinct from the ErrorNoRowsAffected of the other deletes: deleting an unknown
  // integration is reported as not found.
  if (res.RowsAffected == 0) return Unexpected(ErrorNotFound);
  return Ok();
}

// Uses the outer-joined listing, so associations whose integration no longer exists count too and
// are cleared along with the rest.
Result<bool> appHasOAuthAssociations(StatementRunner& db, const GUID& appGuid) {
  HY_TRY_ASSIGN(auto list, ListOAuthAssociationsForApp(db, appGuid));
  return !list.empty();
}

// A set drops repeated principals and sorts the keys, so the audit lists built from it come out in
// order, with group keys before user keys.
std::set<std::string> keysOf(const std::vector<OAuthIntegrationPermissionRecord>& perms) {
  std::set<std::string> keys;
  for (const auto& p : perms) keys.insert(PermissionKey(p));
  return keys;
}

}  // namespace

AuditActionObject OAuthIntegrationRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "oauth_integration";
  o.ObjectDesc = Guid.String();
  return o;
}

zqlog::Fields OAuthIntegrationRecord::AuditLogFields() const {
  return {{"oauth_integration_id", Id}, {"oauth_integration_guid", Guid.String()}};
}

std::string OAuthIntegrationPermissionRecord::PrincipalType() const {
  // The user wins when both are set. PrincipalGuid and PermissionKey test in the same order, so
  // type, guid and key describe the same principal.
  if (UserGuid.Valid) return "user";
  if (GroupGuid.Valid) return "group";
  return "";
}

std::pair<GUID, bool> OAuthIntegrationPermissionRecord::PrincipalGuid() const {
  if (UserGuid.Valid) return {UserGuid.GUID, true};
  if (GroupGuid.Valid) return {GroupGuid.GUID, true};
  // The false flag tells the caller that the nil guid stands for no principal.
  return {NilGUID, false};
}

AuditActionObject OAuthIntegrationPermissionRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "oauth_integration_permission";
  o.ObjectDesc = Guid.String();
  return o;
}

zqlog::Fields OAuthIntegrationPermissionRecord::AuditLogFields() const {
  return {{"oauth_integration_permission_id", Id}, {"oauth_integration_permission_guid", Guid.String()}};
}

// The prefix keeps a user and a group with equal guids apart when permission sets are compared. A
// record with neither is keyed as a group with the nil guid.
std::string PermissionKey(const OAuthIntegrationPermissionRecord& p) {
  if (p.UserGuid.Valid) return "user:" + p.UserGuid.GUID.String();
  return "group:" + (p.GroupGuid.Valid ? p.GroupGuid.GUID : NilGUID).String();
}

AuditActionObject OAuthAssociationRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "oauth_association";
  // Names both ends of the link, since the association's own columns offer only its numeric id to
  // identify it.
  o.ObjectDesc = Sprintf("OAuthIntegrationGuid: %s, AppGuid: %s", OAuthIntegrationGuid.String(), AppGuid.String());
  return o;
}

zqlog::Fields OAuthAssociationRecord::AuditLogFields() const { return {{"oauth_association_id", Id}}; }

Status CreateOAuthIntegration(Store& store, OAuthIntegrationRecord& integration,
                              const std::vector<OAuthIntegrationPermissionRecord>& permissions) {
  // One clock reading for both fields, so a new integration starts with equal created and updated
  // times.
  integration.CreatedTime = integration.UpdatedTime = IdentityNow();
  // The integration and its permissions are committed together: if one permission is refused, the
  // integration is not left behind without it, which could open it to more users than intended.
  return InNewTransaction(store, [&](Store& tx) -> Status {
    Status s = tx.Insert(
        "INSERT INTO oauth_integrations (name, description, template, config, created_time, updated_time) "
        "VALUES (:name, :description, :template, :config, :created_time, :updated_time)",
        integration);
    if (!s) {
      if (isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
      return s;
    }
    for (const auto& p : permissions) {
      auto copy = p;
      // Must follow the insert, whose statement binds no guid: the permissions take the guid the
      // integration holds once its row exists. Any guid the caller put in the permission is
      // overwritten in the copy.
      copy.OAuthIntegrationGuid = integration.Guid;
      HY_TRY(CreateOAuthIntegrationPermission(tx, copy));
    }
    return Ok();
  });
}

Status UpdateOAuthIntegration(StatementRunner& db, OAuthIntegrationRecord& integration) {
  // Set on the caller's record before the statement runs, so it stays changed even when the update
  // fails.
  integration.UpdatedTime = IdentityNow();
  // The row is found by id, not by guid, so the record should come from an earlier read or create.
  // All four editable columns are written, including the ones the caller left unchanged;
  // created_time is not touched.
  HY_TRY_ASSIGN(auto res, db.NamedExec("UPDATE oauth_integrations SET name = :name, description = :description, "
                                       "template = :template, config = :config, updated_time = :updated_time "
                                       "WHERE id = :id",
                                       integration));
  if (res.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

Result<OAuthIntegrationRecord> GetOAuthIntegration(StatementRunner& db, const GUID& guid) {
  OAuthIntegrationRecord rec;
  HY_TRY(NoRowsAs(
      db.Get(rec, db.Rebind("SELECT " + std::string(kIntegrationColumns) + " FROM oauth_integrations WHERE guid = ?"),
             guid),
      ErrorNotFound));
  return rec;
}

Result<std::vector<OAuthIntegrationRecord>> ListAllOAuthIntegrations(StatementRunner& db) {
  std::vector<OAuthIntegrationRecord> out;
  HY_TRY(db.Select(out, "SELECT " + std::string(kIntegrationColumns) + " FROM oauth_integrations ORDER BY id"));
  return out;
}

Result<std::vector<OAuthIntegrationRecord>> ListOAuthIntegrationsForUser(StatementRunner& db,
                                                                         const UserRecord& user) {
  std::vector<OAuthIntegrationRecord> out;
  // The access rule refers to the integration as i, so the table needs that alias. Its two marks
  // take the user's guid for direct permissions and then the numeric id for group membership;
  // swapping them would match neither. An integration with a single row for a group is listed for
  // that group's members only, one without rows for everybody.
  HY_TRY(db.Select(out,
                   db.Rebind("SELECT i.id, i.guid, i.created_time, i.updated_time, i.name, i.description, "
                             "i.template, i.config FROM oauth_integrations i WHERE " +
                             std::string(kUserMayUse) + " ORDER BY i.id"),
                   user.Guid, user.Id));
  return out;
}

Status DeleteOAuthIntegration(Store& store, const GUID& guid) {
  return InTransaction(store, [&](Store& tx) -> Status {
    // Goes first, so an unknown guid fails with ErrorNotFound before any dependent row is touched.
    HY_TRY(deleteOAuthIntegrationWithoutCascade(tx, guid));
    // An integration that no app uses, or that has no sessions, is normal, so finding nothing to
    // delete must not undo the transaction.
    HY_TRY(okIfNoRows(DeleteOAuthAssociationsForIntegration(tx, guid)));
    HY_TRY(okIfNoRows(DeleteOAuthSessionsForIntegration(tx, guid)));
    HY_TRY(okIfNoRows(DeleteAllOAuthIntegrationPermissions(tx, guid)));
    return Ok();
  });
}

Status CreateOAuthIntegrationPermission(StatementRunner& db, OAuthIntegrationPermissionRecord& permission) {
  // A row without a principal would still count as a permission row in kUserMayUse while matching
  // nobody, which would shut out every user not named by another row.
  if (!permission.UserGuid.Valid && !permission.GroupGuid.Valid) {
    return Unexpected(errors::New("user_guid and group_guid cannot both be null at the same time"));
  }
  Status s = InsertReturning(db,
                             "INSERT INTO oauth_integration_permissions (oauth_integration_guid, user_guid, "
                             "group_guid) VALUES (:oauth_integration_guid, :user_guid, :group_guid)",
                             permission);
  if (!s) {
    if (isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
    if (isForeignKeyConstraintError(s.error())) return Unexpected(ErrorForeignKeyConstraint);
  }
  return s;
}

Result<std::vector<OAuthIntegrationPermissionRecord>> GetOAuthIntegrationPermissions(StatementRunner& db,
                                                                                     const GUID& integrationGuid) {
  std::vector<OAuthIntegrationPermissionRecord> out;
  HY_TRY(db.Select(out,
                   db.Rebind("SELECT " + std::string(kPermissionColumns) +
                             " FROM oauth_integration_permissions WHERE oauth_integration_guid = ? ORDER BY id"),
                   integrationGuid));
  return out;
}

Result<std::map<GUID, std::vector<OAuthIntegrationPermissionRecord>>> GetOAuthIntegrationPermissionsByIntegrations(
    StatementRunner& db, const std::vector<GUID>& integrationGuids) {
  std::map<GUID, std::vector<OAuthIntegrationPermissionRecord>> out;
  // Nothing to look up, and it keeps an empty list out of the IN (?) below.
  if (integrationGuids.empty()) return out;
  std::vector<OAuthIntegrationPermissionRecord> rows;
  HY_TRY(selectIn(db, rows,
                  "SELECT " + std::string(kPermissionColumns) +
                      " FROM oauth_integration_permissions WHERE oauth_integration_guid IN (?) "
                      "ORDER BY oauth_integration_guid, id",
                  integrationGuids));
  // The rows arrive sorted by integration and then id, so each vector is in id order, the same as
  // from GetOAuthIntegrationPermissions.
  for (auto& r : rows) out[r.OAuthIntegrationGuid].push_back(std::move(r));
  // Gives each requested integration without rows an empty list, so callers find an entry for
  // every guid they asked for. Existing entries are left alone, which also makes repeated guids
  // harmless.
  for (const auto& g : integrationGuids) out.try_emplace(g);
  return out;
}

Status DeleteOAuthIntegrationPermissionByGuid(StatementRunner& db, const GUID& guid) {
  return deleteReporting(db, "DELETE FROM oauth_integration_permissions WHERE guid = ?", guid);
}

// Unlike the delete by guid, removing nothing is a success here, because
// ReplaceOAuthIntegrationPermissions runs it on integrations that may have no rows yet.
Status DeleteAllOAuthIntegrationPermissions(StatementRunner& db, const GUID& integrationGuid) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM oauth_integration_permissions WHERE oauth_integration_guid = ?"),
                 integrationGuid));
  return Ok();
}

Result<OAuthIntegrationPermissionsAudit> ReplaceOAuthIntegrationPermissions(
    Store& store, const GUID& integrationGuid, const std::vector<OAuthIntegrationPermissionRecord>& permissions) {
  // The old rows must be read before the transaction deletes them, as the audit is worked out from
  // this list and the one read afterwards.
  HY_TRY_ASSIGN(auto before, GetOAuthIntegrationPermissions(store, integrationGuid));
  HY_TRY(InTransaction(store, [&](Store& tx) -> Status {
    // With an empty permissions list this leaves the integration with no rows, which under the
    // access rule opens it to every user.
    HY_TRY(DeleteAllOAuthIntegrationPermissions(tx, integrationGuid));
    for (const auto& p : permissions) {
      auto copy = p;
      copy.OAuthIntegrationGuid = integrationGuid;
      HY_TRY(CreateOAuthIntegrationPermission(tx, copy));
    }
    return Ok();
  }));
  HY_TRY_ASSIGN(auto after, GetOAuthIntegrationPermissions(store, integrationGuid));
  // Compared by principal key because kept permissions are deleted and inserted again as new rows.
  // With user:A and group:B before and user:A and user:C after, Added holds user:C, Removed holds
  // group:B, and user:A appears in neither.
  const auto was = keysOf(before);
  const auto now = keysOf(after);
  OAuthIntegrationPermissionsAudit audit;
  for (const auto& k : now) {
    if (!was.contains(k)) audit.Added.push_back(k);
  }
  for (const auto& k : was) {
    if (!now.contains(k)) audit.Removed.push_back(k);
  }
  return audit;
}

Result<std::map<GUID, bool>> UserHasPermissionsForOAuthIntegrations(StatementRunner& db, const UserRecord& user,
                                                                    const std::vector<GUID>& integrationGuids) {
  std::map<GUID, bool> out;
  if (integrationGuids.empty()) return out;
  std::vector<GUID> known;
  HY_TRY(selectIn(db, known, "SELECT guid FROM oauth_integrations WHERE guid IN (?)", integrationGuids));
  // A count mismatch can mean an unknown guid or just a repeated one. Asking for A twice finds one
  // row against two requests, so the loop runs, finds A both times and carries on; only a guid
  // that is really absent ends the call, and the error names the first one in request order.
  if (known.size() != integrationGuids.size()) {
    const std::set<GUID> found(known.begin(), known.end());
    for (const auto& g : integrationGuids) {
      if (!found.contains(g)) return Unexpected(Errorf("oauth integration %s not found", g.String()));
    }
  }
  std::vector<accessResult> rows;
  // The CASE stands before the IN in the text, so the user's guid and id are bound ahead of the
  // list.
  HY_TRY(selectIn(db, rows,
                  "SELECT i.guid AS integration_guid, CASE WHEN " + std::string(kUserMayUse) +
                      " THEN 1 ELSE 0 END AS has_access FROM oauth_integrations i WHERE i.guid IN (?)",
                  user.Guid, user.Id, integrationGuids));
  // An integration the user may not use is present with false, not left out of the map.
  for (const auto& r : rows) out[r.IntegrationGuid] = r.HasAccess;
  return out;
}

Status CreateOAuthAssociation(StatementRunner& db, OAuthAssociationRecord& association) {
  association.CreatedTime = IdentityNow();
  Status s = InsertReturning(db,
                             "INSERT INTO oauth_associations (oauth_integration_guid, app_guid, created_time) "
                             "VALUES (:oauth_integration_guid, :app_guid, :created_time)",
                             association);
  // Only a duplicate gets a store error here; other failures, foreign key violations among them,
  // are returned as they came.
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Status UpdateOAuthAssociationsForApp(Store& store, const GUID& appGuid, const std::vector<GUID>& integrationGuids) {
  return InTransaction(store, [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(bool has, appHasOAuthAssociations(tx, appGuid));
    // Deleting for an app without associations returns ErrorNoRowsAffected, which would roll back
    // the first assignment an app ever gets; hence the check before it.
    if (has) HY_TRY(DeleteOAuthAssociationsForApp(tx, appGuid));
    // An empty list simply clears the app. If one insert fails, the delete above is rolled back
    // too and the app keeps its former associations.
    for (const auto& g : integrationGuids) {
      OAuthAssociationRecord a;
      a.OAuthIntegrationGuid = g;
      a.AppGuid = appGuid;
      HY_TRY(CreateOAuthAssociation(tx, a));
    }
    return Ok();
  });
}

Result<std::vector<OAuthAssociationRecord>> ListOAuthAssociationsForApp(StatementRunner& db, const GUID& appGuid) {
  std::vector<OAuthAssociationRecord> out;
  // The id breaks ties between associations with the same created_time, which can happen when one
  // update inserts several in a row.
  HY_TRY(db.Select(out,
                   db.Rebind(std::string(kAssociationSelect) + "WHERE a.app_guid = ? ORDER BY a.created_time, a.id"),
                   appGuid));
  return out;
}

Result<std::vector<OAuthAssociationRecord>> ListOAuthAssociationsForIntegration(StatementRunner& db,
                                                                                const GUID& integrationGuid) {
  std::vector<OAuthAssociationRecord> out;
  HY_TRY(db.Select(out,
                   db.Rebind(std::string(kAssociationSelect) +
                             "WHERE a.oauth_integration_guid = ? ORDER BY a.created_time, a.id"),
                   integrationGuid));
  return out;
}

Result<std::vector<OAuthAssociationCountByIntegration>> CountOAuthAssociationsByIntegration(StatementRunner& db) {
  std::vector<OAuthAssociationCountByIntegration> out;
  // Counts each app once per integration. Starting from the association table means an integration
  // that no app uses is absent and does not appear with 0, and the inner join drops counts whose
  // integration row does not exist. With X linked to two apps and Y to none, the result is a
  // single row for X with app_count 2.
  HY_TRY(db.Select(out,
                   "SELECT i.id, i.guid, i.created_time, i.updated_time, i.name, i.description, i.template, "
                   "i.config, c.app_count FROM (SELECT oauth_integration_guid, COUNT(DISTINCT app_guid) AS app_count "
                   "FROM oauth_associations GROUP BY oauth_integration_guid) c "
                   "JOIN oauth_integrations i ON i.guid = c.oauth_integration_guid"));
  return out;
}

// Gives ErrorNoRowsAffected when the app has none, so a direct caller has to decide whether that
// counts as a failure.
Status DeleteOAuthAssociationsForApp(StatementRunner& db, const GUID& appGuid) {
  return deleteReporting(db, "DELETE FROM oauth_associations WHERE app_guid = ?", appGuid);
}

// Reports an unused integration the same way; DeleteOAuthIntegration accepts that result as
// success.
Status DeleteOAuthAssociationsForIntegration(StatementRunner& db, const GUID& integrationGuid) {
  return deleteReporting(db, "DELETE FROM oauth_associations WHERE oauth_integration_guid = ?", integrationGuid);
}

}  // namespace halyard::store
