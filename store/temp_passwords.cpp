/*
 * Keeps password hashes in two tables with the same user_id, password and expires columns, and
 * reaches both through shared helpers that take the table name. The name goes in by Sprintf
 * because a placeholder cannot stand for an identifier; user ids, hashes and times are bound as
 * arguments. Writing, listing and purging all read IdentityNow(), so replacing that clock moves
 * validity and expiry together.
 */
#include "store/temp_passwords.h"

#include "store/bind.h"
#include "store/identity_config.h"
#include "store/statement_log.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// Expiry times are written and compared in UTC, so a change of the host's
// zone cannot shift them.
SqlValue Expiry(Duration lifetime) { return SqlValue::Time(IdentityNow() + lifetime.chrono()); }

// The comparison is strict, so a row that expires at this very instant is left out. There is no
// ORDER BY: callers must not rely on the order of the hashes.
Result<std::vector<std::string>> listValid(StatementRunner& db, std::string_view table, int64_t userId) {
  std::vector<std::string> hashes;
  HY_TRY(db.Select(hashes, db.Rebind(Sprintf("SELECT password FROM %s WHERE user_id = ? AND expires > ?", table)),
                   userId, SqlValue::Time(IdentityNow())));
  return hashes;
}

// Also strict: a row with expires equal to now is neither listed as valid nor deleted until the
// clock moves on.
Status deleteExpired(StatementRunner& db, std::string_view table) {
  HY_TRY(db.Exec(db.Rebind(Sprintf("DELETE FROM %s WHERE expires < ?", table)), SqlValue::Time(IdentityNow())));
  return Ok();
}

// No matching row gives false, not an error. Should the user hold the same hash twice, both rows
// go and the result is still true.
Result<bool> deleteOne(StatementRunner& db, std::string_view table, int64_t userId, const std::string& hash) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind(Sprintf("DELETE FROM %s WHERE user_id = ? AND password = ?", table)),
                                userId, Secret{hash}));
  return r.RowsAffected > 0;
}

}  // namespace

Status AddTempPassword(StatementRunner& db, int64_t userId, const std::string& hash, Duration lifetime) {
  // SQLite accepts OFFSET only after a LIMIT; -1 is no limit.
  std::string_view skip = db.DriverName() == kPostgresDriverName ? "OFFSET 9" : "LIMIT -1 OFFSET 9";
  // Pruning comes before the insert, so the new password is never its own victim, however short
  // its lifetime. With rows expiring in 1 to 10 hours, the 1-hour row goes, nine stay and the
  // insert makes ten.
  HY_TRY(db.Exec(db.Rebind(Sprintf("DELETE FROM temp_passwords WHERE id IN (SELECT id FROM temp_passwords "
                                   "WHERE user_id = ? ORDER BY expires DESC %s)",
                                   skip)),
                 userId));
  HY_TRY(db.Exec(db.Rebind("INSERT INTO temp_passwords (user_id, password, expires) VALUES (?, ?, ?)"), userId, Secret{hash},
                 Expiry(lifetime)));
  return Ok();
}

Result<std::vector<std::string>> ListValidTempPasswords(StatementRunner& db, int64_t userId) {
  return listValid(db, "temp_passwords", userId);
}

Result<std::vector<TempPasswordRow>> ListValidTempPasswordRows(StatementRunner& db, int64_t userId) {
  std::vector<TempPasswordRow> rows;
  // The selected names id and password are the column names given in TempPasswordRow::Fields();
  // rename them together.
  HY_TRY(db.Select(rows,
                   db.Rebind("SELECT id, password FROM temp_passwords WHERE user_id = ? AND expires > ? ORDER BY id"),
                   userId, SqlValue::Time(IdentityNow())));
  return rows;
}

Status DeleteExpiredTempPasswords(StatementRunner& db) { return deleteExpired(db, "temp_passwords"); }

Result<bool> DeleteTempPassword(StatementRunner& db, int64_t userId, const std::string& hash) {
  return deleteOne(db, "temp_passwords", userId, hash);
}

Status AddResetPasswordToken(StatementRunner& db, int64_t userId, const std::string& hash, Duration lifetime) {
  // A zero or negative lifetime is stored like any other, but the row is never listed: with zero,
  // expires equals now and fails the strict test.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO reset_password_tokens (user_id, password, expires) VALUES (?, ?, ?)"), userId,
                 Secret{hash}, Expiry(lifetime)));
  return Ok();
}

Result<std::vector<std::string>> ListValidResetPasswordTokens(StatementRunner& db, int64_t userId) {
  return listValid(db, "reset_password_tokens", userId);
}

Status DeleteExpiredResetPasswordTokens(StatementRunner& db) { return deleteExpired(db, "reset_password_tokens"); }

Result<bool> DeleteResetPasswordToken(StatementRunner& db, int64_t userId, const std::string& hash) {
  return deleteOne(db, "reset_password_tokens", userId, hash);
}

}  // namespace halyard::store
