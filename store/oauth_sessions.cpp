/*
 * Reads and writes two tables: oauth_sessions, which holds a user's link to an integration, and
 * oidc_login_states, which holds short-lived sign-in states found by key. The session getters and
 * lists build their SELECT from one shared column list, and the deletes go through one helper that
 * turns "nothing removed" into an error chosen by the caller. GetOrCreateOAuthSessionForUser ties
 * the session part together: it looks the row up, lets initializeState decide whether the pending
 * sign-in can stay, and then inserts, updates or leaves the row alone. Times come from
 * IdentityNow, so expiry follows that clock and not the database's.
 */
#include "store/oauth_sessions.h"

#include <chrono>

#include "store/identity_config.h"
#include "store/store.h"
#include "util/encoding.h"
#include "util/random.h"

namespace halyard::store {

namespace {

constexpr std::string_view kSessionColumns =
    "id, guid, user_guid, oauth_integration_guid, id_token, access_token, refresh_token, token_type, "
    "access_token_expiry, state, state_expiry, redirect_url, verifier, created_time, updated_time";
constexpr auto kPendingSignInLife = std::chrono::hours(1);
constexpr auto kLoginStateLife = std::chrono::hours(1);

// The clause is appended as it stands, so it must begin with a space, or be empty to read the
// whole table.
std::string selectSessions(std::string_view where) {
  return "SELECT " + std::string(kSessionColumns) + " FROM oauth_sessions" + std::string(where);
}

// Makes a new pending sign-in unless an unexpired one exists (a state
// without an expiry counts as expired); true when it made one.
Result<bool> initializeState(OAuthSessionRecord& s, const NullString& redirectUrl) {
  // One reading of the clock serves both the expiry check and the new expiry.
  TimePoint now = IdentityNow();
  // A state is still kept at its exact expiry instant: one expiring at 13:00:00 is reused at
  // 13:00:00 and replaced at 13:00:01.
  if (s.State.Valid && s.StateExpiry.Valid && !(s.StateExpiry.Time < now)) return false;
  // Both random values are drawn before any field changes, so a failure here leaves the record as
  // it was.
  HY_TRY_ASSIGN(auto state, util::CryptoRandomBytes(32));
  HY_TRY_ASSIGN(auto verifier, util::CryptoRandomBytes(32));
  s.State = NewNullString(util::HexEncode(state), true);
  s.StateExpiry = NewNullTime(now + kPendingSignInLife, true);
  // Replaced even when the new value is null, so the redirect of an earlier sign-in never carries
  // over to this one.
  s.RedirectUrl = redirectUrl;
  // 32 bytes are 256 bits, which at 6 bits a character give 43 characters without padding. That is
  // the shortest verifier PKCE allows, and the URL alphabet keeps it within the permitted
  // characters.
  s.Verifier = NewNullString(util::Base64Encode(verifier, util::Base64Alphabet::kURL, false), true);
  return true;
}

template <class... A>
Result<OAuthSessionRecord> getSession(StatementRunner& db, std::string_view where, const A&... args) {
  OAuthSessionRecord rec;
  // Turning "no row" into ErrorNotFound lets GetOrCreateOAuthSessionForUser tell a missing session
  // from a failed query.
  HY_TRY(NoRowsAs(db.Get(rec, db.Rebind(selectSessions(where)), args...), ErrorNotFound));
  return rec;
}

template <class... A>
Result<std::vector<OAuthSessionRecord>> listSessions(StatementRunner& db, std::string_view where, const A&... args) {
  std::vector<OAuthSessionRecord> out;
  // No match is not an error here: the caller gets an empty vector.
  HY_TRY(db.Select(out, db.Rebind(selectSessions(where)), args...));
  return out;
}

// Runs a delete; `none` when it removed no row.
template <class... A>
Status deleteReporting(StatementRunner& db, const Error& none, std::string_view query, const A&... args) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind(query), args...));
  if (res.RowsAffected == 0) return Unexpected(none);
  return Ok();
}

}  // namespace

// Changes only the record in memory; UpdateOAuthSession must follow for the row to lose its
// tokens. The pending sign-in is left alone.
void OAuthSessionRecord::ClearTokens() {
  IdToken = {};
  AccessToken = {};
  RefreshToken = {};
  TokenType = {};
  AccessTokenExpiry = {};
}

// With State null, initializeState makes a new sign-in whatever the old expiry was, but
// GetOrCreateOAuthSessionForUser reads the row afresh, so the cleared record has to be written
// first.
void OAuthSessionRecord::ClearState() {
  State = {};
  StateExpiry = {};
  RedirectUrl = {};
  Verifier = {};
}

AuditActionObject OAuthSessionRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "oauth_session";
  o.ObjectDesc = Guid.String();
  return o;
}

zqlog::Fields OAuthSessionRecord::AuditLogFields() const {
  return {{"oauth_session_id", Id}, {"oauth_session_guid", Guid.String()}};
}

Status CreateOAuthSession(StatementRunner& db, OAuthSessionRecord& session) {
  // One reading for both, so a new session has equal created and updated times.
  session.CreatedTime = session.UpdatedTime = IdentityNow();
  // The id and guid are not in the column list; they come back from the insert into the record.
  Status s = InsertReturning(
      db,
      "INSERT INTO oauth_sessions (user_guid, oauth_integration_guid, id_token, access_token, refresh_token, "
      "token_type, access_token_expiry, state, state_expiry, redirect_url, verifier, created_time, updated_time) "
      "VALUES (:user_guid, :oauth_integration_guid, :id_token, :access_token, :refresh_token, :token_type, "
      ":access_token_expiry, :state, :state_expiry, :redirect_url, :verifier, :created_time, :updated_time)",
      session);
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
  return s;
}

Status UpdateOAuthSession(StatementRunner& db, OAuthSessionRecord& session) {
  // Stored as an instant like every other time here, so that it reads back
  // the same whatever the server's zone.
  session.UpdatedTime = IdentityNow();
  // The user, integration and created time are not in the SET list, so changes to them in the
  // record are not stored. All token and sign-in columns are written together, so a record read
  // earlier overwrites what was stored since.
  HY_TRY_ASSIGN(auto res, db.NamedExec("UPDATE oauth_sessions SET id_token = :id_token, access_token = :access_token, "
                                       "refresh_token = :refresh_token, token_type = :token_type, "
                                       "access_token_expiry = :access_token_expiry, state = :state, "
                                       "state_expiry = :state_expiry, redirect_url = :redirect_url, "
                                       "verifier = :verifier, updated_time = :updated_time WHERE guid = :guid",
                                       session));
  if (res.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

Result<OAuthSessionRecord> GetOAuthSession(StatementRunner& db, const GUID& guid) {
  return getSession(db, " WHERE guid = ?", guid);
}

Result<OAuthSessionRecord> GetOAuthSessionForUserByIntegration(StatementRunner& db, const GUID& userGuid,
                                                               const GUID& integrationGuid) {
  return getSession(db, " WHERE user_guid = ? AND oauth_integration_guid = ?", userGuid, integrationGuid);
}

// The state must belong to the given user: another user's state gives ErrorNotFound, just like an
// unknown one.
Result<OAuthSessionRecord> GetOAuthSessionForUserByState(StatementRunner& db, const GUID& userGuid,
                                                         std::string_view state) {
  return getSession(db, " WHERE user_guid = ? AND state = ?", userGuid, state);
}

Result<OAuthSessionRecord> GetOrCreateOAuthSessionForUser(StatementRunner& db, const GUID& userGuid,
                                                          const GUID& integrationGuid,
                                                          const NullString& redirectUrl) {
  auto found = GetOAuthSessionForUserByIntegration(db, userGuid, integrationGuid);
  if (!found) {
    // Only a missing session leads to an insert; any other failure is returned, so a broken query
    // does not create a row.
    if (!errors::Is(found.error(), ErrorNotFound)) return Unexpected(found.error());
    OAuthSessionRecord session;
    // NilGUID becomes a null user here, not a stored all-zero value.
    session.UserGuid = NullGUIDFromGUID(userGuid);
    session.OAuthIntegrationGuid = integrationGuid;
    HY_TRY(initializeState(session, redirectUrl));
    HY_TRY(CreateOAuthSession(db, session));
    return session;
  }
  HY_TRY_ASSIGN(bool made, initializeState(*found, redirectUrl));
  // A reused sign-in writes nothing, so updated_time stays as it was. A new one must be stored
  // before it is returned, or a later lookup by state would not find it.
  if (made) HY_TRY(UpdateOAuthSession(db, *found));
  return found;
}

Status DeleteOAuthSession(StatementRunner& db, const GUID& guid) {
  return deleteReporting(db, ErrorNotFound, "DELETE FROM oauth_sessions WHERE guid = ?", guid);
}

Status DeleteOAuthSessionForUserByIntegration(StatementRunner& db, const GUID& userGuid,
                                              const GUID& integrationGuid) {
  return deleteReporting(db, ErrorNotFound,
                         "DELETE FROM oauth_sessions WHERE user_guid = ? AND oauth_integration_guid = ?", userGuid,
                         integrationGuid);
}

// Removes the sessions of all users at once. An integration nobody connected to gives an error,
// which a caller must expect when removing such an integration.
Status DeleteOAuthSessionsForIntegration(StatementRunner& db, const GUID& integrationGuid) {
  return deleteReporting(db, ErrorNoRowsAffected, "DELETE FROM oauth_sessions WHERE oauth_integration_guid = ?",
                         integrationGuid);
}

Result<std::vector<OAuthSessionRecord>> ListAllOAuthSessions(StatementRunner& db) {
  return listSessions(db, "");
}

Result<std::vector<OAuthSessionRecord>> ListOAuthSessionsForUser(StatementRunner& db, const GUID& userGuid) {
  return listSessions(db, " WHERE user_guid = ?", userGuid);
}

// The expiry is fixed at insert and nothing here extends it. A key whose expired row is still in
// the table counts as a duplicate until that row is deleted.
Status CreateOAuthLoginState(StatementRunner& db, std::string_view stateKey, std::string_view targetUrl,
                             std::string_view verifier) {
  auto res = db.Exec(db.Rebind("INSERT INTO oidc_login_states (state_key, target_url, verifier, expires_at) "
                               "VALUES (?, ?, ?, ?)"),
                     stateKey, targetUrl, verifier, IdentityNow() + kLoginStateLife);
  if (!res) {
    if (isUniqueConstraintError(res.error())) return Unexpected(ErrorUniqueConstraint);
    return Unexpected(res.error());
  }
  return Ok();
}

// The strict comparison is the exact opposite of the one in DeleteExpiredOAuthLoginStates, so at a
// given instant a row is either readable or removable. Reading leaves the row in place;
// DeleteOAuthLoginState removes it.
Result<OAuthLoginStateRecord> GetOAuthLoginState(StatementRunner& db, std::string_view stateKey) {
  OAuthLoginStateRecord rec;
  HY_TRY(NoRowsAs(db.Get(rec,
                         db.Rebind("SELECT id, state_key, target_url, verifier, expires_at FROM oidc_login_states "
                                   "WHERE state_key = ? AND expires_at > ?"),
                         stateKey, IdentityNow()),
                  ErrorNotFound));
  return rec;
}

// Does not look at the expiry: an expired row still in the table is removed and counts as success.
Status DeleteOAuthLoginState(StatementRunner& db, std::string_view stateKey) {
  return deleteReporting(db, ErrorNotFound, "DELETE FROM oidc_login_states WHERE state_key = ?", stateKey);
}

// Unlike the other deletes, removing nothing is a normal result and gives 0.
Result<int64_t> DeleteExpiredOAuthLoginStates(StatementRunner& db) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind("DELETE FROM oidc_login_states WHERE expires_at <= ?"), IdentityNow()));
  return res.RowsAffected;
}

}  // namespace halyard::store
