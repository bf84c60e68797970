#include "store/ldap_membership.h"

#include "store/bind.h"
#include "store/errors.h"

namespace halyard::store {

const Error ErrNotInTransaction = errors::New("not in a transaction");

namespace {

// Both listings order by the combined user id last, so that pages never
// overlap or skip rows among users without state.
constexpr std::string_view kListPostgres =
    "SELECT u.id IS NOT NULL AS has_owner, u.dn IS NOT NULL AS has_dn, COALESCE(u.id, m.user_id) AS user_id, "
    "m.next_update, m.expiration_time, m.last_hostname, m.last_timing, "
    "m.expiration_time IS NOT NULL AS has_entry "
    "FROM ldap_members m FULL OUTER JOIN users u ON m.user_id = u.id "
    "WHERE u.locked IS NOT TRUE "
    "ORDER BY m.expiration_time ASC NULLS FIRST, m.next_update DESC NULLS LAST, COALESCE(u.id, m.user_id) "
    "LIMIT $1 OFFSET $2";
constexpr std::string_view kListSqlite =
    "SELECT TRUE AS has_owner, u.dn IS NOT NULL AS has_dn, u.id AS user_id, m.next_update, m.expiration_time, "
    "m.last_hostname, m.last_timing, m.expiration_time IS NOT NULL AS has_entry "
    "FROM users u LEFT JOIN ldap_members m ON m.user_id = u.id WHERE u.locked IS NOT TRUE "
    "UNION ALL "
    "SELECT FALSE, FALSE, m.user_id, m.next_update, m.expiration_time, m.last_hostname, m.last_timing, "
    "m.expiration_time IS NOT NULL "
    "FROM ldap_members m LEFT JOIN users u ON u.id = m.user_id WHERE u.id IS NULL "
    "ORDER BY expiration_time NULLS FIRST, next_update DESC NULLS LAST, user_id LIMIT ? OFFSET ?";

Status requireTransaction(const StatementRunner& db) {
  if (!db.InTransaction()) return Unexpected(ErrNotInTransaction);
  return Ok();
}

}  // namespace

Result<std::vector<LDAPMemberRecordWithOwner>> ListLDAPMemberRecordWithOwner(StatementRunner& db, int64_t page,
                                                                            int64_t pageSize) {
  std::vector<LDAPMemberRecordWithOwner> rows;
  const std::string_view query = db.DriverName() == kSqliteDriverName ? kListSqlite : kListPostgres;
  HY_TRY(db.Select(rows, query, pageSize, page * pageSize));
  return rows;
}

Status CreateLDAPMemberRecord(StatementRunner& db, const LDAPMemberRecord& record) {
  HY_TRY(requireTransaction(db));
  HY_TRY(db.NamedExec("INSERT INTO ldap_members (user_id, expiration_time) VALUES (:user_id, :expiration_time)",
                      record));
  return Ok();
}

Result<LDAPMemberRecord> GetLDAPMemberRecord(StatementRunner& db, int64_t userId) {
  HY_TRY(requireTransaction(db));
  std::string query = db.Rebind(
      "SELECT user_id, next_update, expiration_time, last_hostname, last_timing FROM ldap_members "
      "WHERE user_id = ?");
  // SQLite's transaction already holds the write lock; PostgreSQL needs
  // the row lock to keep other nodes off this user.
  if (db.DriverName() != kSqliteDriverName) query += " FOR UPDATE";
  LDAPMemberRecord rec;
  HY_TRY(NoRowsAs(db.Get(rec, query, userId), 4));
  return rec;
}

Status UpdateLDAPMemberRecord(StatementRunner& db, const LDAPMemberRecord& record) {
  HY_TRY(requireTransaction(db));
  HY_TRY(db.NamedExec("UPDATE ldap_members SET next_update = :next_update, expiration_time = :expiration_time, "
                      "last_hostname = :last_hostname, last_timing = :last_timing WHERE user_id = :user_id",
                      record));
  return Ok();
}

Status DeleteOrphanLDAPMemberRecord(StatementRunner& db, LDAPMemberRecord& record) {
  HY_TRY(requireTransaction(db));
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind("DELETE FROM ldap_members WHERE user_id = ?"), record.UserId));
  if (res.RowsAffected == 1) record = LDAPMemberRecord{};
  return Ok();
}

}  // namespace halyard::store
