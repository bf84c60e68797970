/*
 * Stores client tokens as rows of the tokens table, each call running one statement on the runner
 * it is given, so a caller can group calls by passing the same runner. A row starts with user 0
 * and inactive, ClaimToken gives it a user and activates it in one step, and DeactivateToken
 * clears only the flag. Reads go through two local helpers that fill TokenRecord from its columns.
 * Writes by id or text mostly accept a missing row, while UpdateToken and the single reads report
 * it as an API error.
 */
#include "store/client_tokens.h"

#include "api/api_error.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/store.h"

namespace halyard::store {

namespace {

// The query takes exactly one "?" argument. Finding no row becomes API error 4 here, so both
// lookups report a missing token alike, and other database errors stay distinct from it.
Result<TokenRecord> getToken(StatementRunner& db, std::string_view query, SqlValue arg) {
  TokenRecord t;
  HY_TRY(NoRowsAs(db.Get(t, db.Rebind(query), arg), 4));
  return t;
}

Result<std::vector<TokenRecord>> listTokens(StatementRunner& db, std::string_view query) {
  std::vector<TokenRecord> tokens;
  HY_TRY(db.Select(tokens, db.Rebind(query)));
  return tokens;
}

}  // namespace

AuditActionObject TokenRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "token";
  o.ObjectDesc = Token;
  return o;
}

Status CreateToken(StatementRunner& db, TokenRecord& token) {
  // The caller's record is changed too, so after the call it agrees with the stored row.
  token.UserId = 0;
  token.Active = false;
  return InsertReturning(db,
                         "INSERT INTO tokens (user_id, token, public_key, active, created_time, used_time) VALUES "
                         "(:user_id, :token, :public_key, :active, :created_time, :used_time)",
                         token);
}

Result<std::vector<TokenRecord>> ListTokens(StatementRunner& db) {
  return listTokens(db, "SELECT * FROM tokens ORDER BY id ASC");
}

Result<std::vector<TokenRecord>> ListUnauditedTokens(StatementRunner& db) {
  // The link to the audit log is the text itself: token "T1" counts as audited only if an entry
  // reads exactly "Activated token T1". Changing that wording where entries are written would make
  // audited tokens show up here.
  return listTokens(db,
                    "SELECT t.* FROM tokens t WHERE t.active AND NOT EXISTS (SELECT 1 FROM audit_logs a WHERE "
                    "a.action = 'activate_token' AND a.event_desc = 'Activated token ' || t.token) ORDER BY t.id");
}

Result<std::vector<TokenRecord>> ListAssignedInactiveTokens(StatementRunner& db) {
  return listTokens(db, "SELECT * FROM tokens WHERE user_id != 0 AND NOT active ORDER BY id");
}

Status UpdateToken(StatementRunner& db, const TokenRecord& token) {
  // Token text, public key and creation time are left out, so changes to them in the record are
  // not stored.
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE tokens SET user_id = :user_id, active = :active, used_time = :used_time "
                                     "WHERE id = :id",
                                     token));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Result<TokenRecord> GetToken(StatementRunner& db, int64_t id) {
  return getToken(db, "SELECT * FROM tokens WHERE id = ?", SqlValue::Int(id));
}

Result<TokenRecord> GetTokenByName(StatementRunner& db, std::string_view token) {
  return getToken(db, "SELECT * FROM tokens WHERE token = ?", SqlValue::Text(std::string(token)));
}

Status MarkTokenUse(StatementRunner& db, int64_t id) {
  // UTC like every other stamp of these records, so that times compare.
  HY_TRY(db.Exec(db.Rebind("UPDATE tokens SET used_time = ? WHERE id = ?"), SqlValue::Time(IdentityNow()), id));
  return Ok();
}

Status RemoveToken(StatementRunner& db, int64_t id) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM tokens WHERE id = ?"), id));
  return Ok();
}

Result<bool> ClaimToken(StatementRunner& db, int64_t userId, std::string_view token) {
  // The test for user 0 sits in the same statement as the write. A separate read before it would
  // let two claimers both see the token as free.
  HY_TRY_ASSIGN(ExecResult done, db.Exec(db.Rebind("UPDATE tokens SET user_id = ?, active = ? WHERE token = ? AND "
                                                   "user_id = 0"),
                                         userId, true, std::string(token)));
  // No changed row means either an unknown text or a token already claimed; the caller gets false
  // for both.
  return done.RowsAffected > 0;
}

Status DeactivateToken(StatementRunner& db, std::string_view token) {
  HY_TRY(db.Exec(db.Rebind("UPDATE tokens SET active = ? WHERE token = ?"), false, std::string(token)));
  return Ok();
}

}  // namespace halyard::store
