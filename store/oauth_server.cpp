/*
 * Each operation runs SQL on the runner it is given, so a caller can group several in one
 * transaction. Codes and refresh tokens share a life cycle: a create function inserts the row, a
 * consume function marks it in a single UPDATE, and a later lookup still finds the marked row
 * until it is deleted. Access tokens differ, as they are rows of api_keys with a digest kept
 * beside them. Times are taken from IdentityNow(), so stamps and expiry checks follow one clock.
 */
#include "store/oauth_server.h"

#include <chrono>

#include "store/apikeys.h"
#include "store/get_one.h"
#include "store/identity_config.h"
#include "store/statement_log.h"
#include "store/store.h"

namespace halyard::store {

namespace {

// Shared by the UPDATE ... RETURNING and the SELECT, so both fill the same record. A column added
// to OAuthAuthorizationCodeRecord::Fields() has to be added here to be read back.
constexpr std::string_view kCodeColumns =
    "id, code, user_guid, client_id, redirect_uri, code_challenge, expires_at, created_at, consumed_at";
constexpr std::string_view kTokenColumns =
    "id, token_hash, user_id, client_id, expires_at, created_at, grant_id, access_key_id, spent_at";

// Drops the row count and keeps only the error, which is why a DELETE or UPDATE that matches no
// row counts as success.
Status exec(Result<ExecResult> res) {
  if (!res) return Unexpected(res.error());
  return Ok();
}

}  // namespace

AuditActionObject OAuthClientRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "oauth_client";
  // A name that is present but empty counts as no name. "Desktop" with id "client-1" gives
  // "Desktop (client-1)"; an empty or null name gives "client-1".
  o.ObjectDesc = ClientName.Valid && !ClientName.String.empty() ? ClientName.String + " (" + ClientID + ")" : ClientID;
  return o;
}

zqlog::Fields OAuthClientRecord::AuditLogFields() const {
  return {{"oauth_client_id", Id}, {"oauth_client_name", ClientName.String}, {"client_id", ClientID}};
}

Status CreateOAuthClient(StatementRunner& db, OAuthClientRecord& client) {
  client.CreatedAt = IdentityNow();
  // Skipping the conflicting row instead of failing on it keeps a caller's
  // PostgreSQL transaction usable after a repeated registration.
  Status s = InsertReturning(db,
                             "INSERT INTO oauth_clients (client_id, client_name, redirect_uris, created_at) "
                             "VALUES (:client_id, :client_name, :redirect_uris, :created_at) "
                             "ON CONFLICT (client_id) DO NOTHING",
                             client);
  // With DO NOTHING a conflict yields no row to return, so ErrNoRows here means the id was already
  // registered. The record then keeps its old Id, but its CreatedAt has been set to now and is not
  // the stored time.
  if (!s && (errors::Is(s.error(), ErrNoRows) || isUniqueConstraintError(s.error()))) return Ok();
  return s;
}

Result<OAuthClientRecord> GetOAuthClient(StatementRunner& db, std::string_view clientId) {
  return GetOne<OAuthClientRecord>(
      db,
      "SELECT id, client_id, client_name, redirect_uris, created_at, last_used_at FROM oauth_clients "
      "WHERE client_id = ?",
      clientId);
}

// The statement names only oauth_clients; that the client's codes and refresh tokens go too rests
// on the database schema.
Status DeleteOAuthClient(StatementRunner& db, std::string_view clientId) {
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_clients WHERE client_id = ?"), clientId));
}

// The first call also moves the client from the registration rule to the last-use rule in
// DeleteUnusedOAuthClients.
Status UpdateOAuthClientLastUsed(StatementRunner& db, std::string_view clientId) {
  return exec(
      db.Exec(db.Rebind("UPDATE oauth_clients SET last_used_at = ? WHERE client_id = ?"), IdentityNow(), clientId));
}

Status DeleteUnusedOAuthClients(StatementRunner& db, Duration age) {
  // The cast brings age to the clock's own tick, so that the difference is again a TimePoint. With
  // an age of 90 days, a client registered 100 days ago but used yesterday stays, while one
  // registered 100 days ago and never used goes.
  TimePoint cutoff = IdentityNow() - std::chrono::duration_cast<TimePoint::duration>(age.chrono());
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_clients WHERE (last_used_at IS NOT NULL AND last_used_at < ?) "
                                "OR (last_used_at IS NULL AND created_at < ?)"),
                      cutoff, cutoff));
}

Status CreateOAuthAuthorizationCode(StatementRunner& db, OAuthAuthorizationCodeRecord& code) {
  code.CreatedAt = IdentityNow();
  Status s = InsertReturning(db,
                             "INSERT INTO oauth_authorization_codes (code, user_guid, client_id, redirect_uri, "
                             "code_challenge, expires_at, created_at) VALUES (:code, :user_guid, :client_id, "
                             ":redirect_uri, :code_challenge, :expires_at, :created_at)",
                             code);
  // Translated so that callers can test for a repeated code without knowing the database's own
  // error.
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Result<OAuthAuthorizationCodeRecord> ConsumeOAuthAuthorizationCode(StatementRunner& db, std::string_view code) {
  // Marking and returning in one statement: a read followed by a write
  // would let two redemptions that read at the same moment both succeed
  // wherever the write's row count is not re-checked. Of two at once, the
  // second waits for the first's row and then finds it redeemed.
  const TimePoint now = IdentityNow();
  HY_TRY_ASSIGN(auto rec, GetOne<OAuthAuthorizationCodeRecord>(
                              db,
                              "UPDATE oauth_authorization_codes SET consumed_at = ? WHERE code = ? AND "
                              "consumed_at IS NULL RETURNING " +
                                  std::string(kCodeColumns),
                              now, Secret{std::string(code)}));
  // The row is already marked by now, but an expired code is refused all the same. The comparison
  // is strict: a code expiring at 12:05:00 is accepted at 12:05:00 and refused one second later.
  // The outcome of the DELETE is ignored because the answer is ErrorNotFound either way, and a row
  // left behind falls to DeleteExpiredOAuthAuthorizationCodes.
  if (now > rec.ExpiresAt) {
    (void)db.Exec(db.Rebind("DELETE FROM oauth_authorization_codes WHERE id = ?"), rec.Id);
    return Unexpected(ErrorNotFound);
  }
  return rec;
}

Result<OAuthAuthorizationCodeRecord> GetOAuthAuthorizationCode(StatementRunner& db, std::string_view code) {
  return GetOne<OAuthAuthorizationCodeRecord>(
      db, "SELECT " + std::string(kCodeColumns) + " FROM oauth_authorization_codes WHERE code = ?",
      Secret{std::string(code)});
}

// Redeemed codes are removed as well once expired; from then on a second use looks like an unknown
// code.
Status DeleteExpiredOAuthAuthorizationCodes(StatementRunner& db) {
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_authorization_codes WHERE expires_at < ?"), IdentityNow()));
}

// spent_at is not among the inserted columns, so a new token starts unspent whatever the record's
// SpentAt says.
Status CreateOAuthRefreshToken(StatementRunner& db, OAuthRefreshTokenRecord& token) {
  token.CreatedAt = IdentityNow();
  return InsertReturning(db,
                         "INSERT INTO oauth_refresh_tokens (token_hash, user_id, client_id, expires_at, created_at, "
                         "grant_id, access_key_id) VALUES (:token_hash, :user_id, :client_id, :expires_at, "
                         ":created_at, :grant_id, :access_key_id)",
                         token);
}

Result<OAuthRefreshTokenRecord> GetOAuthRefreshTokenByHash(StatementRunner& db, std::string_view tokenHash) {
  return GetOne<OAuthRefreshTokenRecord>(
      db, "SELECT " + std::string(kTokenColumns) + " FROM oauth_refresh_tokens WHERE token_hash = ?",
      Secret{std::string(tokenHash)});
}

Result<OAuthRefreshTokenRecord> ConsumeOAuthRefreshToken(StatementRunner& db, std::string_view tokenHash) {
  // The spent_at IS NULL condition makes a second exchange match no row. An expired token is
  // marked spent too, before the caller has looked at its expiry.
  return GetOne<OAuthRefreshTokenRecord>(db,
                                         "UPDATE oauth_refresh_tokens SET spent_at = ? WHERE token_hash = ? AND "
                                         "spent_at IS NULL RETURNING " +
                                             std::string(kTokenColumns),
                                         IdentityNow(), Secret{std::string(tokenHash)});
}

Status RevokeOAuthGrant(Store& db, std::string_view grantId) {
  // Both deletes take effect or neither does. The type condition keeps a token row that points at
  // a user's personal key from removing that key, and a NULL access_key_id matches nothing.
  return InTransaction(db, [&](Store& tx) -> Status {
    // The keys first: they are found through the tokens' rows.
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM api_keys WHERE type = 'ephemeral' AND id IN (SELECT access_key_id FROM "
                             "oauth_refresh_tokens WHERE grant_id = ?)"),
                   std::string(grantId)));
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM oauth_refresh_tokens WHERE grant_id = ?"), std::string(grantId)));
    return Ok();
  });
}

// Only the token's row goes; the access key issued with it is left, unlike in RevokeOAuthGrant.
Status DeleteOAuthRefreshToken(StatementRunner& db, int64_t id) {
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_refresh_tokens WHERE id = ?"), id));
}

Status DeleteOAuthRefreshTokensByUser(StatementRunner& db, int64_t userId) {
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_refresh_tokens WHERE user_id = ?"), userId));
}

Status DeleteExpiredOAuthRefreshTokens(StatementRunner& db) {
  return exec(db.Exec(db.Rebind("DELETE FROM oauth_refresh_tokens WHERE expires_at < ?"), IdentityNow()));
}

// The API key has to be created first, since the digest row refers to it by id.
Status CreateOAuthAccessToken(StatementRunner& db, int64_t apiKeyId, std::string_view tokenHash) {
  return exec(db.Exec(db.Rebind("INSERT INTO oauth_access_tokens (api_key_id, token_hash) VALUES (?, ?)"), apiKeyId,
                      Secret{std::string(tokenHash)}));
}

Result<APIKeyRecord> GetOAuthAccessKeyByHash(StatementRunner& db, std::string_view tokenHash) {
  HY_TRY_ASSIGN(auto key, GetOne<APIKeyRecord>(db,
                                               "SELECT api_keys.* FROM api_keys JOIN oauth_access_tokens ON "
                                               "oauth_access_tokens.api_key_id = api_keys.id WHERE "
                                               "oauth_access_tokens.token_hash = ?",
                                               Secret{std::string(tokenHash)}));
  // The table holds the key's identity in another form; it is turned back here so that callers see
  // the form it had before storing.
  HY_TRY_ASSIGN(key.HashedKey, reverseKeyIdentity(key.HashedKey));
  return key;
}

Result<bool> HasUndigestedOAuthAccessKey(StatementRunner& db, std::string_view token, std::string_view namePrefix) {
  int64_t n = 0;
  // The prefix is compared through SUBSTR, not LIKE, so that a % or _ in it would not act as a
  // wildcard. A positive count says only that some key shares the identity, not that token is
  // valid.
  HY_TRY(db.Get(n,
                db.Rebind("SELECT COUNT(*) FROM api_keys WHERE " + std::string(KeyIdentityOf(db)) +
                          " = ? AND type = 'ephemeral' AND job_key IS NULL AND SUBSTR(name, 1, ?) = ? AND NOT EXISTS "
                          "(SELECT 1 FROM oauth_access_tokens WHERE oauth_access_tokens.api_key_id = api_keys.id)"),
                getKeyIdentity(token), static_cast<int64_t>(namePrefix.size()), std::string(namePrefix)));
  return n > 0;
}

}  // namespace halyard::store
