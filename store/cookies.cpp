/*
 * Stores login cookies and refresh tokens through single SQL statements on the caller's runner.
 * Creating a cookie under a unique key relies on the database to detect a collision, not on a
 * lookup beforehand, so concurrent creators cannot both take one key. Times of creation and use
 * come from IdentityNow, which tests can replace, while expiry times are supplied by the caller.
 */
#include "store/cookies.h"

#include "store/errors.h"
#include "store/identity_config.h"
#include "store/statement_log.h"
#include "store/store.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {
// Counts the tries after the first one: the loop below runs attempt from 0 through 10, which makes
// 11.
constexpr int kCookieKeyRetries = 10;
}  // namespace

Status CreateCookieRecord(StatementRunner& db, CookieRecord& cookie) {
  cookie.CreatedTime = IdentityNow();
  // Copied rather than read from the clock again, so a cookie that was never used has exactly
  // equal times.
  cookie.UsedTime = cookie.CreatedTime;
  return InsertReturning(db,
                         "INSERT INTO cookies (cookie_key, user_id, provider, xsrf_token, expires, created_time, "
                         "used_time) VALUES (:cookie_key, :user_id, :provider, :xsrf_token, :expires, "
                         ":created_time, :used_time)",
                         cookie);
}

Result<CookieRecord> CreateUniqueCookieRecord(StatementRunner& db, const CreateCookieKeyFn& makeKey,
                                              CookieUserId userId, const CookieProvider& provider,
                                              const CookieXsrfToken& xsrfToken, CookieExpiresTime expires) {
  // The record is filled once, and each attempt replaces only the key and the time stamps.
  CookieRecord cookie;
  cookie.UserId = userId;
  cookie.Provider = provider;
  cookie.XsrfToken = xsrfToken;
  cookie.ExpiresTime = expires;
  Status last = Ok();
  for (int attempt = 0; attempt <= kCookieKeyRetries; attempt++) {
    auto key = makeKey();
    if (!key) return Unexpected(key.error());
    cookie.CookieKey = std::move(*key);
    last = CreateCookieRecord(db, cookie);
    if (last) return cookie;
    // Only a collision is worth another key. Any other failure, such as a lost connection, would
    // just repeat, so it ends the loop.
    if (!isUniqueConstraintError(last.error())) return Unexpected(last.error());
  }
  return Unexpected(Errorf("Could not find an unused cookie key for userId %v", userId));
}

Result<CookieRecord> GetCookieRecord(StatementRunner& db, std::string_view cookieKey) {
  CookieRecord cookie;
  HY_TRY(NoRowsAs(db.Get(cookie, db.Rebind("SELECT * FROM cookies WHERE cookie_key = ?"), Secret{std::string(cookieKey)}), 4));
  return cookie;
}

Result<std::vector<CookieRecord>> ListCookieRecords(StatementRunner& db) {
  std::vector<CookieRecord> cookies;
  HY_TRY(db.Select(cookies, "SELECT * FROM cookies ORDER BY id ASC"));
  return cookies;
}

// The number of changed rows is not looked at, which is why an id without a cookie passes as
// success.
Status UpdateCookieLastUsedTime(StatementRunner& db, int64_t id) {
  HY_TRY(db.Exec(db.Rebind("UPDATE cookies SET used_time = ? WHERE id = ?"), SqlValue::Time(IdentityNow()), id));
  return Ok();
}

Status DeleteCookieRecordByKey(StatementRunner& db, std::string_view cookieKey) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM cookies WHERE cookie_key = ?"), Secret{std::string(cookieKey)}));
  return Ok();
}

Status DeleteExpiredCookies(StatementRunner& db, TimePoint t) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM cookies WHERE expires < ?"), SqlValue::Time(t)));
  return Ok();
}

Result<std::string> UseRefreshToken(StatementRunner& db, int64_t userId) {
  std::string token;
  // The read comes first and returns early when there is no row, so the use time is stamped only
  // for a token that was found. ErrNoRows is left as it is, unlike in GetCookieRecord.
  HY_TRY(db.Get(token, db.Rebind("SELECT token FROM refresh_tokens WHERE user_id = ?"), userId));
  HY_TRY(db.Exec(db.Rebind("UPDATE refresh_tokens SET used_time = ? WHERE user_id = ?"), SqlValue::Time(IdentityNow()),
                 userId));
  return token;
}

Result<bool> HasRefreshToken(StatementRunner& db, int64_t userId) {
  int64_t one = 0;
  // Selects a constant, so the token itself is not read and its use time stays unchanged.
  Status s = db.Get(one, db.Rebind("SELECT 1 FROM refresh_tokens WHERE user_id = ? LIMIT 1"), userId);
  if (s) return true;
  if (errors::Is(s.error(), ErrNoRows)) return false;
  return Unexpected(s.error());
}

Status SetRefreshToken(StatementRunner& db, int64_t userId, const std::string& token) {
  // The old row has to go before the insert to keep one token per user. Both statements run on db,
  // so a caller passing an open transaction gets them as one unit.
  HY_TRY(ClearRefreshToken(db, userId));
  HY_TRY(db.Exec(db.Rebind("INSERT INTO refresh_tokens (user_id, token) VALUES (?, ?)"), userId, Secret{token}));
  return Ok();
}

Status ClearRefreshToken(StatementRunner& db, int64_t userId) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM refresh_tokens WHERE user_id = ?"), userId));
  return Ok();
}

}  // namespace halyard::store
