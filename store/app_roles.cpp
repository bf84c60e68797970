/*
 * Answers who may do what on a content item, and keeps the permission rows behind those answers. A
 * principal's standing comes from two places, the item's own principal_id, which marks its owner,
 * and the permissions rows of users and groups; the functions here read, combine or change one or
 * both. Role names are text in the rows and become AppRole values before they are compared, where
 * a smaller number is the stronger role. The listings read the rows first, then filter and merge
 * in memory. Removal and transfer touch several tables, so each runs its steps in one transaction.
 */
#include "store/app_roles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/permissions.h"
#include "store/storetypes/sql_value.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

namespace authroles = auth::authroles;

// Built on the first call and then shared, so the reference stays valid for callers to copy from.
const Error& unrecognizedRole() {
  static const Error e = errors::New("Unrecognized app role.");
  return e;
}

// "" is none; any other unknown name fails.
Result<AppRole> parseRole(std::string_view name) {
  // An empty name is accepted because HasRole uses "" for a role that is not known.
  if (name.empty()) return AppRole::None;
  auto role = authroles::AppRoleFromString(name);
  if (!role) return Unexpected(unrecognizedRole());
  return *role;
}

template <class Row>
Result<std::vector<Row>> selectRows(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<Row> rows;
  HY_TRY(db.SelectIn(rows, query, std::move(args)));
  return rows;
}

// The git columns shown with an item.
struct GitRow {
  // A plain landing place for the select in GetFullAppRecord, which moves the values on into the
  // shared AppGitRecord.
  int64_t Id = 0;
  std::string RepositoryURL, Branch, ContentPath, LastKnownCommit, LastError;
  bool Enabled = false;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &GitRow::Id, "id"),
                      util::Column("RepositoryURL", &GitRow::RepositoryURL, "repository_url"),
                      util::Column("Branch", &GitRow::Branch, "branch"),
                      util::Column("ContentPath", &GitRow::ContentPath, "content_path"),
                      util::Column("LastKnownCommit", &GitRow::LastKnownCommit, "last_known_commit"),
                      util::Column("Enabled", &GitRow::Enabled, "enabled"),
                      util::Column("LastError", &GitRow::LastError, "last_error")};
  }
};

// The row UpsertPermission stored, and whether its statement inserted it.
struct upsertedPermission {
  // The columns below must match the RETURNING list of upsertPermissionIn by name.
  int64_t Id = 0;
  int64_t AppId = 0;
  PrincipalRecordId PrincipalId;
  std::string AppRole;
  // Not a column of permissions: the statement computes it under the alias "inserted".
  bool Inserted = false;
  static constexpr auto Fields() {
    using R = upsertedPermission;
    return std::tuple{util::Column("Id", &R::Id, "id"), util::Column("AppId", &R::AppId, "app_id"),
                      util::Column("PrincipalId", &R::PrincipalId, "principal_id"),
                      util::Column("AppRole", &R::AppRole, "app_role"),
                      util::Column("Inserted", &R::Inserted, "inserted")};
  }
};

// Drops the fraction of a second, so 10.1 s and 10.9 s count as equal while 10.9 s and 11.0 s do
// not.
int64_t seconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Every statement of a removal, in order, each taking the item's id once.
// The rows keyed by the item's GUID are found through apps, so they go
// before the item itself.
constexpr const char* kRemovalStatements[] = {
    "DELETE FROM vanities WHERE app_id = ?",
    "DELETE FROM subscription WHERE app_id = ?",
    "DELETE FROM schedule WHERE app_id = ?",
    "DELETE FROM schedule_history WHERE app_guid IN (SELECT guid FROM apps WHERE id = ?)",
    "DELETE FROM renderings WHERE app_id = ?",
    "DELETE FROM variants WHERE app_id = ?",
    "DELETE FROM app_environment_variables WHERE app_id = ?",
    "DELETE FROM app_environment WHERE app_id = ?",
    "DELETE FROM packages WHERE bundle_id IN (SELECT id FROM bundles WHERE app_id = ?)",
    "DELETE FROM bundle_metadata WHERE bundle_id IN (SELECT id FROM bundles WHERE app_id = ?)",
    "DELETE FROM bundles WHERE app_id = ?",
    "DELETE FROM git WHERE app_id = ?",
    "DELETE FROM permissions WHERE app_id = ?",
    "DELETE FROM permission_requests WHERE app_id = ?",
    "DELETE FROM job_secrets WHERE app_id = ?",
    "DELETE FROM tagmap WHERE app_id = ?",
    "DELETE FROM oauth_associations WHERE app_guid IN (SELECT guid FROM apps WHERE id = ?)",
    "DELETE FROM bookmarks WHERE content_guid IN (SELECT guid FROM apps WHERE id = ?)",
    // A share left behind would keep serving, and an item made later with
    // this GUID would inherit its links.
    "DELETE FROM shares WHERE content_guid IN (SELECT guid FROM apps WHERE id = ?)",
};

// A user to sort by provider key. The key's first eight bytes, as a
// big-endian number, decide most comparisons without reaching into the
// record; equal ones fall back to the whole keys.
struct keyedUser {
  uint64_t prefix = 0;
  // Borrowed: it points into a list that must outlive the sort and must not move its elements
  // meanwhile.
  UserRecord* user = nullptr;

  static keyedUser Of(UserRecord& u) {
    const std::string& key = u.ProviderKey.String();
    uint64_t p = 0;
    // Short keys are padded with zero bytes: "ab" gives 0x6162000000000000 and "abc"
    // 0x6162630000000000, so "ab" sorts first, as it does as a string. The cast to uint8_t matters
    // where char is signed; a byte of 0x80 or more would otherwise be sign-extended and overwrite
    // the bytes already shifted in.
    for (size_t i = 0; i < 8; i++) p = p << 8 | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
    return {p, &u};
  }
  // Equal prefixes are not enough: keys that differ only after the eighth byte share one.
  bool SameKey(const keyedUser& o) const { return prefix == o.prefix && user->ProviderKey == o.user->ProviderKey; }
  // Agrees with the order of the whole strings, since std::string also compares its bytes as
  // unsigned. That keeps equal keys next to each other, which the removal of duplicates in
  // listAppUsersByRole depends on.
  friend bool operator<(const keyedUser& a, const keyedUser& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.user->ProviderKey.String() < b.user->ProviderKey.String();
  }
};

// The users of the item's rows whose role is in roles, then the members of
// its groups whose role is; one entry per provider key, the last winning,
// in key order. The records stay in the lists read until the one move into
// the answer: a user reached through several groups is not copied for each.
Result<std::vector<UserRecord>> listAppUsersByRole(StatementRunner& db, int64_t appId,
                                                   const ListAppUsersCallback& members,
                                                   std::initializer_list<AppRole> roles) {
  // Only the rows with roles: the whole item's record would also read every
  // group's members, which the callback answers for instead. The item's
  // own row is still read, so that a missing item fails as before.
  HY_TRY_ASSIGN(const AuthAppRecord item, GetAuthAppRecord(db, appId));
  (void)item;
  // Used only as a holder for Users and Groups; its other parts stay at their defaults.
  FullAppRecord full;
  HY_TRY_ASSIGN(full.Users, GetAppUsers(db, appId));
  HY_TRY_ASSIGN(full.Groups, GetAppGroups(db, appId));
  // One unrecognized name in a row fails the whole listing instead of dropping that row. An empty
  // name becomes None, which is kept only if the caller asks for None.
  auto wanted = [&](std::string_view name) -> Result<bool> {
    HY_TRY_ASSIGN(AppRole r, parseRole(name));
    return std::find(roles.begin(), roles.end(), r) != roles.end();
  };
  std::vector<keyedUser> reached;
  for (auto& u : full.Users) {
    HY_TRY_ASSIGN(bool keep, wanted(u.Role.Role));
    if (keep) reached.push_back(keyedUser::Of(u.User));
  }
  // A list moved in here keeps its elements where they are.
  std::vector<std::vector<UserRecord>> lists;
  // At most one list is added per group, so this capacity is enough.
  lists.reserve(full.Groups.size());
  for (const auto& g : full.Groups) {
    HY_TRY_ASSIGN(bool keep, wanted(g.Role.Role));
    if (!keep) continue;
    // Called only for groups whose role is wanted, and with the provider key, not the row id. An
    // error from the callback ends the listing.
    HY_TRY_ASSIGN(auto list, members(g.Group.ProviderKey));
    for (auto& m : lists.emplace_back(std::move(list))) reached.push_back(keyedUser::Of(m));
  }
  // Stable, so the last of a run of one key is the one met last.
  std::stable_sort(reached.begin(), reached.end());
  std::vector<UserRecord> out;
  out.reserve(reached.size());
  for (size_t i = 0; i < reached.size(); i++) {
    // Skips an entry while the next one has the same key. With direct user A, then group entries B
    // and A', the sorted run is A, A', B: A is skipped, A' and B go out. The test looks ahead and
    // never back, because the records behind have already been moved from.
    if (i + 1 < reached.size() && reached[i + 1].SameKey(reached[i])) continue;
    out.push_back(std::move(*reached[i].user));
  }
  return out;
}

}  // namespace

// Stores the role as its name, the form parseRole and UserHasRole read back.
void SetRole(HasRole& has, AppRole role) { has.Role = authroles::AppRoleAsString(role); }

// The checks go from strongest to weakest. Ownership by principal settles it at once, whatever
// role the record carries. The role in the record counts only if it was loaded for this same user,
// and once recognized it gives the final answer, even on an item open to everybody. An empty or
// unrecognized role, or one loaded for another user, falls through to the access type.
bool UserHasRole(const AuthAppRecord& app, const UserRecord& user, AppRole role) {
  if (user.PrincipalId == app.App.PrincipalId) return true;
  if (!app.Role.Role.empty() && app.AuthUserId == user.Id) {
    if (auto held = authroles::AppRoleFromString(app.Role.Role)) {
      // The smaller number is the stronger role, so a holder passes for the held role and for
      // those numbered above it: an editor asked for viewer passes, a viewer asked for editor does
      // not.
      return static_cast<int>(role) >= static_cast<int>(*held);
    }
  }
  if (app.App.AccessType == "acl") return false;
  // Any access type but "acl" gives viewing and nothing more, without asking whether the user is
  // logged in.
  return role == AppRole::Viewer || role == AppRole::None;
}

// Compares ownership, the active bundle and what deployments and builds record. Fields outside the
// list, such as the name, title, process limits or access type, may differ without being reported,
// so a new field that settings must not alter has to be added here. The two times are compared in
// whole seconds, so a difference in the fraction alone is no change.
bool ImmutableFieldsChanged(const AppRecord& a, const AppRecord& b) {
  return a.PrincipalId != b.PrincipalId || a.BundleId != b.BundleId || a.AppMode != b.AppMode ||
         a.ContentCategory != b.ContentCategory || a.HasParameters != b.HasParameters ||
         seconds(a.Created) != seconds(b.Created) || seconds(a.LastDeployed) != seconds(b.LastDeployed) ||
         a.EnvironmentGuid != b.EnvironmentGuid || a.ClusterName != b.ClusterName || a.ImageName != b.ImageName ||
         a.IsContainer != b.IsContainer || a.RVersion != b.RVersion || a.PyVersion != b.PyVersion ||
         a.ScrivelVersion != b.ScrivelVersion || a.BuildStatus != b.BuildStatus ||
         a.REnvironmentManagement != b.REnvironmentManagement || a.PyEnvironmentManagement != b.PyEnvironmentManagement;
}

// The owner is found through the principal id that apps and users share, not through permissions.
// If the item is missing, or its principal belongs to no user, the lookup has no row and NoRowsAs
// reports it with code 4.
Result<UserRecord> GetAppOwner(StatementRunner& db, int64_t appId) {
  UserRecord u;
  HY_TRY(NoRowsAs(db.Get(u,
                         db.Rebind("SELECT users.* FROM users JOIN apps ON apps.principal_id = users.principal_id "
                                   "WHERE apps.id = ?"),
                         appId),
                  4));
  return u;
}

// Takes the user's row id, not the principal id; the join translates one into the other. Items the
// user merely has a permission on are left out.
Result<std::vector<GUID>> GetOwnedAppGuids(StatementRunner& db, int64_t userId) {
  return selectRows<GUID>(
      db, "SELECT apps.guid FROM apps JOIN users ON apps.principal_id = users.principal_id WHERE users.id = ?",
      {SqlValue::Int(userId)});
}

// Matches the stored name exactly and does not look at the title.
Result<AppRecord> GetAppByPrincipalAndName(StatementRunner& db, PrincipalRecordId principal, std::string_view name) {
  AppRecord app;
  HY_TRY(NoRowsAs(db.Get(app, db.Rebind("SELECT * FROM apps WHERE principal_id = ? AND name = ? LIMIT 1"), principal,
                         std::string(name)),
                  4));
  return app;
}

// Lists direct permission rows only. The owner is recorded in apps.principal_id, so they appear
// here only if they also have a row, and members of groups do not appear.
Result<std::vector<UserAppPrincipal>> GetAppUsers(StatementRunner& db, int64_t appId) {
  return selectRows<UserAppPrincipal>(db,
                                      "SELECT users.*, permissions.app_role FROM users JOIN permissions ON "
                                      "permissions.principal_id = users.principal_id WHERE permissions.app_id = ?",
                                      {SqlValue::Int(appId)});
}

// Narrower than ListAppCollaborators: only users with a direct 'owner' row, without editors and
// without group members.
Result<std::vector<UserRecord>> GetAppCollaborators(StatementRunner& db, int64_t appId) {
  return selectRows<UserRecord>(db,
                                "SELECT users.* FROM users JOIN permissions ON permissions.principal_id = "
                                "users.principal_id WHERE permissions.app_id = ? AND permissions.app_role = 'owner'",
                                {SqlValue::Int(appId)});
}

// Reads the groups and their roles but not their members; FillGroupMembers adds those where they
// are needed.
Result<std::vector<GroupAppPrincipal>> GetAppGroups(StatementRunner& db, int64_t appId) {
  return selectRows<GroupAppPrincipal>(db,
                                       "SELECT groups.*, permissions.app_role FROM groups JOIN permissions ON "
                                       "permissions.principal_id = groups.principal_id WHERE permissions.app_id = ?",
                                       {SqlValue::Int(appId)});
}

// Runs one query per group, so the cost grows with the number of groups. If one fails, the groups
// before it already have their new member lists.
Status FillGroupMembers(StatementRunner& db, std::vector<GroupAppPrincipal>& groups) {
  for (auto& g : groups) {
    HY_TRY_ASSIGN(auto users, selectRows<UserRecord>(db,
                                                     "SELECT users.* FROM users JOIN groups_users ON "
                                                     "groups_users.user_id = users.id WHERE groups_users.group_id = ?",
                                                     {SqlValue::Int(g.Group.Id.Int64())}));
    g.Group.Users = std::move(users);
  }
  return Ok();
}

// The item itself is read first, so a failure there stops the rest, and its GUID is needed for the
// vanities further down. On an error out may be partly filled and should not be used.
Status GetFullAppRecord(StatementRunner& db, int64_t appId, FullAppRecord& out) {
  HY_TRY_ASSIGN(out.Auth, GetAuthAppRecord(db, appId));
  HY_TRY_ASSIGN(out.Users, GetAppUsers(db, appId));
  HY_TRY_ASSIGN(out.Groups, GetAppGroups(db, appId));
  HY_TRY(FillGroupMembers(db, out.Groups));
  HY_TRY_ASSIGN(out.Vanities, selectRows<VanityRecord>(db, "SELECT * FROM vanities WHERE app_id = ? ORDER BY id",
                                                       {SqlValue::Int(appId)}));
  // The vanities are selected by the item's numeric id, so the GUID is copied in from the item
  // just read.
  for (auto& v : out.Vanities) v.AppGuid = out.Auth.App.Guid;
  GitRow git;
  // The status is kept instead of returned by HY_TRY because an item without a git row is normal:
  // ErrNoRows leaves GitRecord as it was, and any other error is passed on.
  Status s = db.Get(git,
                    db.Rebind("SELECT id, repository_url, branch, content_path, last_known_commit, enabled, "
                              "last_error FROM git WHERE app_id = ? ORDER BY id LIMIT 1"),
                    appId);
  if (s) {
    auto rec = std::make_shared<AppGitRecord>();
    rec->Id = git.Id;
    rec->RepositoryURL = std::move(git.RepositoryURL);
    rec->Branch = std::move(git.Branch);
    rec->ContentPath = std::move(git.ContentPath);
    rec->LastKnownCommit = std::move(git.LastKnownCommit);
    rec->Enabled = git.Enabled;
    rec->LastError = std::move(git.LastError);
    out.Auth.GitRecord = std::move(rec);
  } else if (!errors::Is(s.error(), ErrNoRows)) {
    return s;
  }
  return Ok();
}

Result<FullAppRecord> GetFullAppRecord(StatementRunner& db, int64_t appId) {
  FullAppRecord full;
  HY_TRY(GetFullAppRecord(db, appId, full));
  return full;
}

// Reads only the principal's own row. An owner without a row, or a user who has access through a
// group alone, gets code 4 here, not a role. Use FillAppRolesForUser for the role that is in
// effect.
Result<AppRole> GetAppPrincipalRole(StatementRunner& db, int64_t appId, PrincipalRecordId principal) {
  std::string name;
  HY_TRY(NoRowsAs(db.Get(name, db.Rebind("SELECT app_role FROM permissions WHERE app_id = ? AND principal_id = ?"),
                         appId, principal),
                  4));
  return parseRole(name);
}

namespace {

// Expects an open transaction: on SQLite the count and the insert must see the same state, or
// WasCreated could be wrong. Both callers see to that.
Result<PermissionRecord> upsertPermissionIn(Store& tx, int64_t appId, PrincipalRecordId principal,
                                            std::string_view role) {
  upsertedPermission row;
  // PostgreSQL: a row the statement inserted has no other transaction in
  // its xmax. SQLite tells neither way, but its transaction holds the
  // write lock from its start, so a look-up just before is exact.
  std::string inserted = "(xmax = 0)";
  // A first call for a pair counts 0 rows and returns TRUE, a second counts 1 and returns FALSE.
  // Only one of three fixed expressions is put into the statement text; the ids and the role are
  // bound.
  if (tx.DriverName() != kPostgresDriverName) {
    int64_t n = 0;
    HY_TRY(tx.Get(n, tx.Rebind("SELECT COUNT(*) FROM permissions WHERE app_id = ? AND principal_id = ?"), appId,
                  principal));
    inserted = n == 0 ? "TRUE" : "FALSE";
  }
  // One statement: of two callers racing on a new row, the second updates
  // the row the first inserted instead of failing on the unique key.
  HY_TRY(tx.Get(row,
                tx.Rebind(Sprintf("INSERT INTO permissions (app_id, principal_id, app_role) VALUES (?, ?, ?) "
                                  "ON CONFLICT (app_id, principal_id) DO UPDATE SET app_role = excluded.app_role "
                                  "RETURNING id, app_id, principal_id, app_role, %s AS inserted",
                                  inserted)),
                appId, principal, std::string(role)));
  // Filled from the returned row, so on an update Id is that of the existing permission.
  PermissionRecord rec;
  rec.Id = row.Id;
  rec.AppId = row.AppId;
  rec.PrincipalId = row.PrincipalId;
  rec.AppRole = std::move(row.AppRole);
  rec.WasCreated = row.Inserted;
  return rec;
}

}  // namespace

Result<PermissionRecord> UpsertPermission(Store& db, int64_t appId, PrincipalRecordId principal,
                                          std::string_view role) {
  // A Result needs some content before the transaction body has run; this error is replaced as
  // soon as the body does.
  Result<PermissionRecord> rec = Unexpected(errors::New("permission not written"));
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    rec = upsertPermissionIn(tx, appId, principal, role);
    // The failure must also be the body's own result, so that the transaction does not end as a
    // success. rec is returned only after InNewTransaction has succeeded.
    if (!rec) return Unexpected(rec.error());
    return Ok();
  }));
  return rec;
}

// For callers that combine the write with others in a transaction of their own. Without an open
// one it refuses before touching the database.
Result<PermissionRecord> UpsertPermissionInTransaction(Store& tx, int64_t appId, PrincipalRecordId principal,
                                                       std::string_view role) {
  if (!tx.InTransaction()) return Unexpected(errors::New("UpsertPermissionInTransaction needs an open transaction"));
  return upsertPermissionIn(tx, appId, principal, role);
}

// Changes an existing row and never creates one; UpsertPermission does that.
Status UpdateAppPrincipal(StatementRunner& db, int64_t appId, PrincipalRecordId principal, std::string_view role) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("UPDATE permissions SET app_role = ? WHERE app_id = ? AND principal_id = ?"),
                                std::string(role), appId, principal));
  // Zero means there is no row for the pair. Setting the role a row already has still counts as
  // one, because PostgreSQL and SQLite count matched rows.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status RemovePermission(StatementRunner& db, int64_t appId, PrincipalRecordId principal) {
  HY_TRY_ASSIGN(auto r,
                db.Exec(db.Rebind("DELETE FROM permissions WHERE app_id = ? AND principal_id = ?"), appId, principal));
  // Code 17 is how a caller recognizes that there was nothing to remove; TransferApp relies on it.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

Result<bool> AppIsScheduled(StatementRunner& db, int64_t appId) {
  int64_t one = 0;
  // One row is enough to answer, so the query stops at the first and fetches no schedule data.
  // Only ErrNoRows means false; other errors are returned, not taken for an unscheduled item.
  Status s = db.Get(one, db.Rebind("SELECT 1 FROM schedule WHERE app_id = ? LIMIT 1"), appId);
  if (s) return true;
  if (errors::Is(s.error(), ErrNoRows)) return false;
  return Unexpected(s.error());
}

// Takes exactly the viewer role: a user whose rows say editor or owner is not listed, though they
// can view the item too.
Result<std::vector<UserRecord>> ListAppACLViewers(StatementRunner& db, int64_t appId,
                                                  const ListAppUsersCallback& members) {
  return listAppUsersByRole(db, appId, members, {AppRole::Viewer});
}

// Covers direct rows and groups alike. An owner known only from the item's principal_id has no row
// and is therefore not included.
Result<std::vector<UserRecord>> ListAppCollaborators(StatementRunner& db, int64_t appId,
                                                     const ListAppUsersCallback& members) {
  return listAppUsersByRole(db, appId, members, {AppRole::Editor, AppRole::Owner});
}

// Sets the role in effect for one user on each item: the stronger of what ownership or the access
// type gives and what the permission rows give. All lookups and parsing come before the first
// SetRole, so on an error the roles in apps are unchanged.
Status FillAppRolesForUser(StatementRunner& db, std::vector<AuthAppRecord>& apps, const UserRecord& user) {
  if (apps.empty()) return Ok();
  // No row can give an owner more than ownership, so only the items of
  // others are looked up: a listing of one's own items costs the database
  // one statement instead of two.
  std::vector<int64_t> ids;
  ids.reserve(apps.size());
  for (const auto& a : apps) {
    if (a.App.PrincipalId != user.PrincipalId) ids.push_back(a.App.Id);
  }
  // One item can have several rows for the user, and the smallest number, the strongest role, is
  // kept. Rows for viewer and editor leave editor, in whichever order they arrive.
  std::map<int64_t, AppRole> strongest;
  if (!ids.empty()) {
    HY_TRY_ASSIGN(auto rows, GetPermissionsForAppsAndUser(db, ids, user));
    for (const auto& row : rows) {
      HY_TRY_ASSIGN(AppRole r, parseRole(row.AppRole));
      auto [it, inserted] = strongest.emplace(row.AppId, r);
      if (!inserted && static_cast<int>(r) < static_cast<int>(it->second)) it->second = r;
    }
  }
  for (auto& a : apps) {
    // Stays None for "acl" items of others, where a permission row alone can give access.
    AppRole def = AppRole::None;
    if (a.App.PrincipalId == user.PrincipalId) {
      def = AppRole::Owner;
    } else if (a.App.AccessType == "logged_in" || a.App.AccessType == "all") {
      def = AppRole::Viewer;
    }
    auto it = strongest.find(a.App.Id);
    // On a tie or better the row wins. An item open to "all" starts at viewer: an editor row
    // raises it to editor, and no row leaves viewer. The user's own items were never looked up, so
    // they have no entry and keep owner.
    AppRole role = (it != strongest.end() && static_cast<int>(def) >= static_cast<int>(it->second)) ? it->second : def;
    SetRole(a.Role, role);
  }
  return Ok();
}

// Gives one pair per matching permission row, limited to items with access type "acl". Sorting by
// group first puts all items of a group next to each other.
Result<std::vector<AppGroupPair>> GetAppsGroupsKeys(StatementRunner& db, AppRole min) {
  std::vector<SqlValue> names;
  for (const auto& n : authroles::MinRoleInclusionList(min)) names.push_back(SqlValue::Text(n));
  // With no role to match there is nothing to find, and an empty list would leave nothing to put
  // inside IN.
  if (names.empty()) return std::vector<AppGroupPair>{};
  return selectRows<AppGroupPair>(db,
                                  "SELECT apps.id AS app_id, groups.provider_key FROM apps JOIN permissions ON "
                                  "permissions.app_id = apps.id JOIN groups ON groups.principal_id = "
                                  "permissions.principal_id WHERE apps.access_type = 'acl' AND permissions.app_role "
                                  "IN (?) ORDER BY groups.id, apps.id",
                                  {SqlValue::List(std::move(names))});
}

// Either everything goes or nothing does: a failing statement ends the body with an error inside
// the transaction.
Status RemoveAppRecord(Store& db, int64_t appId) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    // The order of the array matters here: packages and bundle_metadata find their rows through
    // bundles, so they must run before the bundles are deleted. Their row counts are ignored,
    // since an item may have no rows in a given table.
    for (const char* statement : kRemovalStatements) HY_TRY(tx.Exec(tx.Rebind(statement), appId));
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM apps WHERE id = ?"), appId));
    // Only this count tells whether the item existed; a missing one gives code 17.
    if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
    return Ok();
  });
}

Status RemoveAppRecordByGuid(Store& db, const GUID& guid) {
  // Read outside the removal's transaction. If the item disappears in between, RemoveAppRecord
  // reports it with code 17.
  HY_TRY_ASSIGN(AppRecord app, GetAppByGuid(db, guid));
  return RemoveAppRecord(db, app.Id);
}

// Gives the item to a new owner and returns the variants that moved with it. The work is done on a
// copy, so the caller's app changes only once the transaction has succeeded.
Result<std::vector<Variant>> TransferApp(Store& db, AppRecord& app, const UserRecord& owner) {
  std::vector<Variant> changed;
  AppRecord updated = app;
  Status s = InTransaction(db, [&](Store& tx) -> Status {
    // Makes the body repeatable: if it were run again, variants collected by an earlier run would
    // not be reported twice.
    changed.clear();
    // Variants name their owner by user id while the item holds a principal id, so the old owner's
    // record is needed to match them.
    HY_TRY_ASSIGN(UserRecord previous, GetUserRecordByPrincipalId(tx, app.PrincipalId));
    updated.PrincipalId = owner.PrincipalId;
    // Only the owner: a deployment meanwhile keeps its bundle.
    constexpr std::string_view kOwner[] = {"principal_id"};
    HY_TRY(UpdateAppSettings(tx, updated, kOwner));
    // The new owner now holds the item through principal_id, so their own permission row is
    // dropped. Having had none is fine, which is why code 17 is let through.
    Status removed = RemovePermission(tx, app.Id, owner.PrincipalId);
    if (!removed && !api::IsApiErrorCode(removed.error(), 17)) return removed;
    HY_TRY_ASSIGN(auto variants, ListAppVariants(tx, app.Id));
    for (auto& v : variants) {
      // Variants that belong to other users keep their owner.
      if (v.OwnerId != previous.Id) continue;
      v.OwnerId = owner.Id;
      HY_TRY(UpdateVariant(tx, v));
      changed.push_back(std::move(v));
    }
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  app = std::move(updated);
  return changed;
}

}  // namespace halyard::store
