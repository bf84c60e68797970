/*
 * Carries out the group operations as SQL over groups, their members, principals and permissions.
 * Single lookups go through getGroup, which can add members and owner, and listings go through
 * selectGroups, which loads neither. Writes judge their outcome by the number of affected rows and
 * turn zero into an error for the caller. Creating and removing a group touch several tables, so
 * their steps run inside InTransaction. An owner id of 0 marks a remote group throughout, and a
 * group reaches content only through the permissions of its principal. The sorter at the end works
 * in memory on records already loaded.
 */
#include "store/groups.h"

#include <algorithm>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/filter/sql_clause.h"
#include "store/user_search.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// The LEFT JOIN keeps remote groups, whose owner 0 matches no user; their owner_guid is then NULL.
// Callers append conditions that rely on the alias g.
constexpr std::string_view kGroupWithOwner =
    "SELECT g.*, u.guid AS owner_guid FROM groups g LEFT JOIN users u ON u.id = g.owner_id";

// Completes a record that already has its Id and OwnerId. Users is set even when no member is
// found, which tells a loaded empty group from one whose members were not read.
Status loadMembers(StatementRunner& db, GroupRecord& group) {
  std::vector<UserRecord> members;
  HY_TRY(db.Select(members,
                   db.Rebind("SELECT u.* FROM users u JOIN groups_users gu ON gu.user_id = u.id WHERE gu.group_id = ?"),
                   group.Id));
  group.Users = std::move(members);
  auto owner = GetUserRecord(db, group.OwnerId);
  // An owner that is not found leaves Owner null and the lookup still succeeds; any other error
  // fails it.
  if (owner) {
    group.Owner = std::make_shared<UserRecord>(std::move(*owner));
  } else if (!api::IsApiErrorCode(owner.error(), 4)) {
    return Unexpected(owner.error());
  }
  return Ok();
}

// One group by a column fixed by the caller.
Result<GroupRecord> getGroup(StatementRunner& db, std::string_view column, SqlValue value, bool withMembers) {
  GroupRecord group;
  // The column becomes part of the SQL text, so it must be a literal from this code and never
  // input; the value is bound. A missing row turns into API error 4, which createGroupIn and
  // loadMembers test for.
  HY_TRY(NoRowsAs(db.Get(group, db.Rebind(Sprintf("%s WHERE g.%s = ?", kGroupWithOwner, column)), value), 4));
  if (withMembers) HY_TRY(loadMembers(db, group));
  return group;
}

// Takes the query with plain question marks, so callers do not Rebind it, and binds the values in
// the order of those marks.
Result<std::vector<GroupRecord>> selectGroups(StatementRunner& db, std::string_view query,
                                              std::vector<SqlValue> values) {
  std::vector<GroupRecord> groups;
  HY_TRY(db.SelectIn(groups, query, std::move(values)));
  return groups;
}

// The query must return one number, a count; anything above zero is a yes.
Result<bool> exists(StatementRunner& db, std::string_view query, std::vector<SqlValue> values) {
  int64_t n = 0;
  HY_TRY(db.GetIn(n, query, std::move(values)));
  return n > 0;
}

Status createGroupIn(Store& db, GroupRecord& group) {
  // The principal comes first because the group row stores its id. The checks below can still fail
  // after it was added, so this must run in a transaction whose rollback removes it again.
  HY_TRY_ASSIGN(PrincipalRecord principal, AddPrincipal(db));
  group.PrincipalId = principal.Id;
  if (group.ProviderKey.empty()) return Unexpected(api::NewApiUserError(130));
  // Here error 4 is the good outcome: the key is free. A found group means a duplicate, and any
  // other error is passed on rather than taken for a free key.
  auto existing = GetGroupRecordByProviderKey(db, group.ProviderKey, false);
  if (existing) return Unexpected(DuplicateGroupKey);
  if (!api::IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());
  // Without a GUID the column is left out of the INSERT so that its default applies;
  // InsertReturning then reads the stored value back into the record.
  bool withGuid = !IsEmptyGuid(group.Guid);
  if (withGuid && !group.Guid.IsRFC4122v4()) {
    return Unexpected(Errorf("not a RFC4122v4 GUID: %s", group.Guid.String()));
  }
  std::string statement =
      withGuid ? "INSERT INTO groups (principal_id, owner_id, provider_key, name, dn, guid, gid) VALUES "
                 "(:principal_id, :owner_id, :provider_key, :name, :dn, :guid, :gid)"
               : "INSERT INTO groups (principal_id, owner_id, provider_key, name, dn, gid) VALUES "
                 "(:principal_id, :owner_id, :provider_key, :name, :dn, :gid)";
  Status inserted = InsertReturning(db, statement, group);
  // Catches what the lookup above does not cover, such as a gid already in use.
  if (!inserted && isUniqueConstraintError(inserted.error())) return Unexpected(ErrorUniqueConstraint);
  return inserted;
}

Status removeGroupIn(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  // Read first because the deletes need three different handles: the id for memberships, the
  // principal id for permissions and the GUID for integration grants.
  HY_TRY_ASSIGN(GroupRecord group, getGroup(db, "guid", g, false));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM groups_users WHERE group_id = ?"), group.Id));
  HY_TRY(RemovePrincipal(db, group.PrincipalId));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM oauth_integration_permissions WHERE group_guid = ?"), group.Guid));
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("DELETE FROM groups WHERE id = ?"), group.Id));
  // The group was there at the start, so zero rows means another caller removed it in between. The
  // error keeps the other deletes from being committed as a success.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

// Membership changes need only the group's id, so members are not loaded. A GUID that cannot be
// converted fails before any query.
Result<GroupRecord> groupByGuid(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getGroup(db, "guid", g, false);
}

}  // namespace

// Looks only at the loaded list and asks no database, so a record from a listing answers false
// whoever belongs to the group.
bool GroupRecord::ContainsUserId(int64_t userId) const {
  if (!Users) return false;
  return std::any_of(Users->begin(), Users->end(), [&](const UserRecord& u) { return u.Id == userId; });
}

AuditActionObject GroupRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "group";
  o.ObjectDesc = Name;
  return o;
}

zqlog::Fields GroupRecord::AuditLogFields() const {
  return zqlog::Fields{{"group_id", Value(Id.Int64())}, {"group_guid", Value(Guid.String())}, {"group_name", Value(Name)}};
}

Status AddGroupMember(StatementRunner& db, GroupRecordId groupId, int64_t userId) {
  // One statement: a membership that exists, also one inserted by a
  // concurrent caller a moment ago, is refused by the key without failing
  // the caller's transaction.
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("INSERT INTO groups_users (group_id, user_id) VALUES (?, ?) "
                                          "ON CONFLICT DO NOTHING"),
                                groupId, userId));
  // With DO NOTHING a conflict shows only in the count: 1 for a new membership, 0 for one that
  // exists.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(16));
  return Ok();
}

// Two errors stay apart: 4 when the GUID names no group, 16 when the user is already a member.
Status AddGroupMemberByGuid(StatementRunner& db, const GUID& groupGuid, int64_t userId) {
  HY_TRY_ASSIGN(GroupRecord group, groupByGuid(db, groupGuid));
  return AddGroupMember(db, group.Id, userId);
}

Status RemoveGroupMember(StatementRunner& db, GroupRecordId groupId, int64_t userId) {
  HY_TRY_ASSIGN(auto r,
                db.Exec(db.Rebind("DELETE FROM groups_users WHERE group_id = ? AND user_id = ?"), groupId, userId));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

// An unknown group gives 4 from the lookup, a user who is not a member gives 17 from the delete.
Status RemoveGroupMemberByGuid(StatementRunner& db, const GUID& groupGuid, int64_t userId) {
  HY_TRY_ASSIGN(GroupRecord group, groupByGuid(db, groupGuid));
  return RemoveGroupMember(db, group.Id, userId);
}

// With owners 0, 0 and 7 the modes give 3 for all, 1 for local and 2 for remote.
Result<int64_t> CountGroups(StatementRunner& db, GroupCountMode mode) {
  std::string query = "SELECT COUNT(*) FROM groups";
  std::vector<SqlValue> values;
  if (mode == GroupCountMode::GroupCountLocal) {
    query += " WHERE owner_id != ?";
    values.push_back(SqlValue::Int(0));
  } else if (mode == GroupCountMode::GroupCountRemote) {
    query += " WHERE owner_id = ?";
    values.push_back(SqlValue::Int(0));
  }
  int64_t n = 0;
  HY_TRY(db.GetArgs(n, db.Rebind(query), std::move(values)));
  return n;
}

Status CreateGroupRecord(Store& db, GroupRecord& group) {
  return InTransaction(db, [&](Store& tx) { return createGroupIn(tx, group); });
}

Status LockGroupIdentity(StatementRunner& db, std::string_view identity) {
  constexpr int32_t kGroupLockClass = 0x67727073;
  // Other databases have no such function, so this must return before the statement below. That
  // statement is written with $1 and $2 and needs no Rebind.
  if (db.DriverName() != kPostgresDriverName) return Ok();
  // The first key keeps group locks apart from other two-key advisory locks, the second is a hash
  // of the identity. Two identities with the same hash merely wait for each other. PostgreSQL
  // frees the lock at commit or rollback; there is no unlock call.
  HY_TRY(db.Exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", kGroupLockClass, std::string(identity)));
  return Ok();
}

Result<GroupRecord> GetGroupRecord(StatementRunner& db, GroupRecordId id) {
  return getGroup(db, "id", SqlValue::Int(id.Int64()), true);
}

Result<GroupRecord> GetGroupRecordByGuid(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getGroup(db, "guid", g, true);
}

// Pass false for withMembers when only existence or the row matters, as createGroupIn does; it
// saves the queries for members and owner.
Result<GroupRecord> GetGroupRecordByProviderKey(StatementRunner& db, const ProviderKey& key, bool withMembers) {
  return getGroup(db, "provider_key", SqlValue::Text(key.String()), withMembers);
}

Result<GroupRecord> GetGroupByName(StatementRunner& db, std::string_view name) {
  return getGroup(db, "name", SqlValue::Text(std::string(name)), true);
}

// Does not use getGroup, so OwnerGuid stays unset here; use another lookup where it is needed.
Result<GroupRecord> GetGroupRecordByPrincipalId(StatementRunner& db, PrincipalRecordId id) {
  GroupRecord group;
  HY_TRY(NoRowsAs(db.Get(group, db.Rebind("SELECT * FROM groups WHERE principal_id = ?"), id), 4));
  return group;
}

// Follows the group's principal to its permissions and on to the apps. No rows becomes nullopt, so
// an unknown group and one without permissions look the same to the caller.
Result<std::optional<std::vector<AppGroupPrincipal>>> GetGroupApps(StatementRunner& db, GroupRecordId id) {
  std::vector<AppGroupPrincipal> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT a.*, p.app_role FROM apps a JOIN permissions p ON p.app_id = a.id "
                                   "JOIN groups g ON g.principal_id = p.principal_id WHERE g.id = ?"),
                   id));
  if (rows.empty()) return std::optional<std::vector<AppGroupPrincipal>>();
  return std::optional<std::vector<AppGroupPrincipal>>(std::move(rows));
}

// The subquery picks the apps this group has a permission on; the outer query then returns all
// permission rows of those apps, including those of other groups and users. The LEFT JOINs fill
// the user or the group fields, depending on whose principal holds the row.
Result<std::optional<std::vector<GroupOwnershipRecord>>> GetGroupOwnershipByGuid(StatementRunner& db,
                                                                                const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  // IS NULL sorts as false before true, so rows held by user 5, group 3 and user 2 come out as
  // group 3, user 2, user 5.
  std::vector<GroupOwnershipRecord> rows;
  // NULL ids sort last on both databases, which order them differently by
  // themselves.
  HY_TRY(db.Select(rows, db.Rebind(R"(SELECT a.id AS app_id, a.guid AS app_guid, a.name AS app_name,
       a.title AS app_title, p.app_role AS app_role, a.access_type AS app_acl, o.guid AS owner_guid,
       o.username AS owner_username, pu.id AS user_id, pu.guid AS user_guid, pu.username AS username,
       pg.id AS group_id, pg.guid AS group_guid, pg.name AS group_name
  FROM apps a
  JOIN users o ON o.principal_id = a.principal_id
  JOIN permissions p ON p.app_id = a.id
  LEFT JOIN users pu ON pu.principal_id = p.principal_id
  LEFT JOIN groups pg ON pg.principal_id = p.principal_id
 WHERE a.id IN (SELECT gp.app_id FROM permissions gp JOIN groups g ON g.principal_id = gp.principal_id
                 WHERE g.guid = ?)
 ORDER BY pg.id IS NULL, pg.id, pu.id IS NULL, pu.id, a.id)"),
                   g));
  if (rows.empty()) return std::optional<std::vector<GroupOwnershipRecord>>();
  return std::optional<std::vector<GroupOwnershipRecord>>(std::move(rows));
}

// Unlike CountGroups, this refuses GroupCountAll and unknown modes instead of treating them as no
// filter. The condition put into the SQL is one of two literals.
Result<std::optional<std::vector<GroupRecord>>> GetNoAccessGroups(StatementRunner& db, GroupCountMode mode) {
  std::string_view owner;
  if (mode == GroupCountMode::GroupCountLocal) {
    owner = "g.owner_id != 0";
  } else if (mode == GroupCountMode::GroupCountRemote) {
    owner = "g.owner_id = 0";
  } else {
    return Unexpected(errors::New("Unsupported!"));
  }
  HY_TRY_ASSIGN(auto groups,
                selectGroups(db,
                             Sprintf("SELECT g.* FROM groups g WHERE %s AND NOT EXISTS (SELECT 1 FROM permissions p "
                                     "WHERE p.principal_id = g.principal_id) ORDER BY g.id",
                                     owner),
                             {}));
  if (groups.empty()) return std::optional<std::vector<GroupRecord>>();
  return std::optional<std::vector<GroupRecord>>(std::move(groups));
}

// The answer holds for the moment of the query. To create a group on the strength of it, take
// LockGroupIdentity first in the same transaction.
Result<bool> IsGroupNameAvailable(StatementRunner& db, std::string_view name) {
  HY_TRY_ASSIGN(bool taken, exists(db, "SELECT COUNT(*) FROM groups WHERE name = ?", {SqlValue::Text(std::string(name))}));
  return !taken;
}

Result<bool> IsMemberInGroups(StatementRunner& db, const ProviderKey& userKey, const std::vector<ProviderKey>& groupKeys) {
  // An IN list needs at least one value, and no groups can only mean no.
  if (groupKeys.empty()) return false;
  std::vector<SqlValue> keys;
  for (const auto& k : groupKeys) keys.push_back(SqlValue::Text(k.String()));
  // A user in several of the groups counts more than once, which does not matter as only zero or
  // more is asked. The key list fills the single mark inside IN.
  return exists(db,
                "SELECT COUNT(*) FROM users u JOIN groups_users gu ON gu.user_id = u.id JOIN groups g ON g.id = "
                "gu.group_id WHERE u.provider_key = ? AND g.provider_key IN (?)",
                {SqlValue::Text(userKey.String()), SqlValue::List(std::move(keys))});
}

// The count and the page query share one list of values, which grows in the order the question
// marks appear in the text. For member 7 and prefix dev the count gets 7, dev, dev, dev; the page
// query adds dev, dev, the page size and the offset. A new condition must add its value at the
// matching place.
Result<PagedGroupRecords> ListGroups(StatementRunner& db, const NullString& prefix, int64_t memberUserId,
                                     const paging::OffsetParams& params) {
  std::string source = "groups g";
  std::vector<SqlValue> values;
  // This mark stands in the FROM part, ahead of all others, so its value is pushed first.
  if (memberUserId != 0) {
    source += " JOIN groups_users gu ON gu.group_id = g.id AND gu.user_id = ?";
    values.push_back(SqlValue::Int(memberUserId));
  }
  // PostgreSQL's LIKE respects letter case, hence ILIKE; SQLite's LIKE ignores it for ASCII
  // letters.
  std::string_view op = db.DriverName() == kPostgresDriverName ? "ILIKE" : "LIKE";
  // The cast gives PostgreSQL a type for the bound value. Sprintf turns the doubled percent sign
  // into the single one that LIKE needs.
  std::string nameMatches = Sprintf("g.name %s CAST(? AS TEXT) || '%%'", op);
  std::string where;
  if (prefix.Valid) {
    where = "(" + nameMatches + " OR g.provider_key = ? OR g.dn = ?)";
    for (int i = 0; i < 3; i++) values.push_back(SqlValue::Text(prefix.String));
  }
  PagedGroupRecords out;
  // Must run before the ORDER BY values are added, because the count query has no marks for them.
  HY_TRY_ASSIGN(out.PagingInfo, paging::NewOffsetInfo(db, params, source, where, values));

  auto order = filter::NewClause();
  if (prefix.Valid) {
    // For prefix dev, groups named dev and devops rank 1, one whose provider key is dev ranks 2
    // and one matched by DN ranks 3. Length then puts dev before devops. params.AscOrder plays no
    // part in this branch.
    order.OrderBy(Sprintf("CASE WHEN %s THEN 1 WHEN g.provider_key = ? THEN 2 ELSE 3 END", nameMatches), true);
    order.OrderBy("LENGTH(g.name)", true);
    order.OrderBy("g.name", true);
    // Two values for the two marks inside the CASE: the name pattern and the provider key.
    for (int i = 0; i < 2; i++) values.push_back(SqlValue::Text(prefix.String));
  } else {
    order.OrderBy("g.name", params.AscOrder);
  }
  // The owner join is left out of the count, since it adds a column and filters nothing.
  std::string query = "SELECT g.*, u.guid AS owner_guid FROM " + source + " LEFT JOIN users u ON u.id = g.owner_id";
  if (!where.empty()) query += " WHERE " + where;
  query += order.String() + " LIMIT ? OFFSET ?";
  values.push_back(SqlValue::Int(params.PageSize));
  values.push_back(SqlValue::Int(params.Offset()));
  HY_TRY_ASSIGN(out.Groups, selectGroups(db, query, std::move(values)));
  return out;
}

Result<std::vector<GroupRecord>> ListAllGroups(StatementRunner& db) {
  return selectGroups(db, std::string(kGroupWithOwner) + " ORDER BY g.name", {});
}

// Neither this nor ListRemoteGroups has an ORDER BY, so callers must not rely on an order.
Result<std::vector<GroupRecord>> ListLocalGroups(StatementRunner& db) {
  return selectGroups(db, std::string(kGroupWithOwner) + " WHERE g.owner_id > 0", {});
}

Result<std::vector<GroupRecord>> ListRemoteGroups(StatementRunner& db) {
  return selectGroups(db, std::string(kGroupWithOwner) + " WHERE g.owner_id = 0", {});
}

// Selects only the group's columns, so OwnerGuid is not filled, unlike in the other listings.
Result<std::vector<GroupRecord>> ListUserGroups(StatementRunner& db, int64_t userId) {
  return selectGroups(db, "SELECT g.* FROM groups g JOIN groups_users gu ON gu.group_id = g.id WHERE gu.user_id = ? "
                          "ORDER BY g.id",
                      {SqlValue::Int(userId)});
}

// Each present field adds one assignment and one value, and the two lists must stay in step. A
// patch with name ops and a gid without a value gives "name = ?, gid = ?" with ops, NULL and
// finally the id.
Status PatchGroup(StatementRunner& db, GroupRecordId id, const GroupPatch& patch) {
  std::vector<std::string> assignments;
  std::vector<SqlValue> values;
  if (patch.Name) {
    assignments.emplace_back("name = ?");
    values.push_back(SqlValue::Text(*patch.Name));
  }
  if (patch.OwnerId) {
    assignments.emplace_back("owner_id = ?");
    values.push_back(SqlValue::Int(*patch.OwnerId));
  }
  // The outer optional says whether to touch the gid, the inner value whether to set or clear it.
  if (patch.Gid) {
    assignments.emplace_back("gid = ?");
    HY_TRY_ASSIGN(SqlValue gid, patch.Gid->Value());
    values.push_back(std::move(gid));
  }
  // An UPDATE with an empty SET is not valid SQL. An empty patch therefore succeeds without
  // checking that the group exists.
  if (assignments.empty()) return Ok();
  std::string set;
  for (const auto& a : assignments) set += (set.empty() ? "" : ", ") + a;
  values.push_back(SqlValue::Int(id.Int64()));
  // The result is kept instead of using HY_TRY so that a violated key can be mapped to its own
  // error.
  auto r = db.ExecArgs(db.Rebind(Sprintf("UPDATE groups SET %s WHERE id = ?", set)), std::move(values));
  if (!r) {
    if (isUniqueConstraintError(r.error())) return Unexpected(ErrorUniqueConstraint);
    return Unexpected(r.error());
  }
  if (r->RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

Status RemoveGroupByGuid(Store& db, const GUID& guid) {
  return InTransaction(db, [&](Store& tx) { return removeGroupIn(tx, guid); });
}

// A key already in use is not mapped here as PatchGroup does; the database's error reaches the
// caller as it is.
Status UpdateGroupProviderKeyById(StatementRunner& db, GroupRecordId id, const ProviderKey& key) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("UPDATE groups SET provider_key = ? WHERE id = ?"), key, id));
  // Both databases count matched rows, so storing the same key again still counts 1 and zero means
  // the group is missing.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

// Writes three columns only; a changed Gid, Guid or ProviderKey in the record is ignored and needs
// PatchGroup or UpdateGroupProviderKeyById where they cover it.
Status UpdateGroupRecord(StatementRunner& db, const GroupRecord& group) {
  HY_TRY_ASSIGN(auto r,
                db.NamedExec("UPDATE groups SET name = :name, owner_id = :owner_id, dn = :dn WHERE id = :id", group));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

void groupMultiSorter::Sort(std::vector<GroupRecord>& groups) {
  // The sorter keeps a pointer to the caller's vector for Len, Swap and Less. Sort must come
  // before Swap and Less, and the vector must outlive their use.
  groups_ = &groups;
  std::sort(groups.begin(), groups.end(), [this](const GroupRecord& a, const GroupRecord& b) { return less(a, b); });
}

void groupMultiSorter::Swap(size_t i, size_t j) { std::swap((*groups_)[i], (*groups_)[j]); }

bool groupMultiSorter::Less(size_t i, size_t j) const { return less((*groups_)[i], (*groups_)[j]); }

// Each comparison is asked both ways: a yes to either settles the order, and two noes are a tie
// that passes to the next one. If all tie the answer is false, as std::sort requires for equal
// elements; each comparison must itself be a strict ordering.
bool groupMultiSorter::less(const GroupRecord& a, const GroupRecord& b) const {
  for (const auto& f : less_) {
    if (f(a, b)) return true;
    if (f(b, a)) return false;
  }
  return false;
}

groupMultiSorter GroupOrderedBy(std::vector<groupLessFunc> less) { return groupMultiSorter(std::move(less)); }

// The prefix is moved into the returned comparison, which therefore stays valid after the caller's
// string is gone.
const std::function<groupLessFunc(std::string prefix)> GroupSortByGroupNamePrefix = [](std::string prefix) {
  return groupLessFunc([prefix = std::move(prefix)](const GroupRecord& a, const GroupRecord& b) {
    return scoredPrefix(a.Name, b.Name, prefix);
  });
};

}  // namespace halyard::store
