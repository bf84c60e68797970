// Server-side records of signed-in users: the login cookies that a
// browser's cookie key names, and the one OAuth2 refresh token a user may
// hold (stored as the caller passes it, encrypted by the caller).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct CookieRecord {
  int64_t Id = 0;
  std::string CookieKey;
  int64_t UserId = 0;
  std::string Provider;
  std::string XsrfToken;
  TimePoint CreatedTime{};
  TimePoint UsedTime{};
  TimePoint ExpiresTime{};

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &CookieRecord::Id, "id", "id"),
                      util::Column("CookieKey", &CookieRecord::CookieKey, "cookie_key", "cookie_key").Secret(),
                      util::Column("UserId", &CookieRecord::UserId, "user_id", "user_id"),
                      util::Column("Provider", &CookieRecord::Provider, "provider", "provider"),
                      util::Column("XsrfToken", &CookieRecord::XsrfToken, "xsrf_token", "xsrf_token").Secret(),
                      util::Column("CreatedTime", &CookieRecord::CreatedTime, "created_time", "created_time"),
                      util::Column("UsedTime", &CookieRecord::UsedTime, "used_time", "used_time"),
                      util::Column("ExpiresTime", &CookieRecord::ExpiresTime, "expires", "expires")};
  }
};

using CreateCookieKeyFn = std::function<Result<std::string>()>;
using CookieUserId = int64_t;
using CookieProvider = std::string;
using CookieXsrfToken = std::string;
using CookieExpiresTime = TimePoint;

// Stamps creation and use with now and stores the cookie; the record gets
// its id. A key in use fails with the schema's unique violation.
[[nodiscard]] Status CreateCookieRecord(StatementRunner& db, CookieRecord& cookie);
// Stores a cookie under a fresh key from makeKey, trying again with a new
// key while the key collides: 11 attempts in all, then "Could not find an
// unused cookie key for userId %v". A failure of makeKey ends it at once.
[[nodiscard]] Result<CookieRecord> CreateUniqueCookieRecord(StatementRunner& db, const CreateCookieKeyFn& makeKey,
                                                            CookieUserId userId, const CookieProvider& provider,
                                                            const CookieXsrfToken& xsrfToken,
                                                            CookieExpiresTime expires);
// API error 4 for a key never stored.
[[nodiscard]] Result<CookieRecord> GetCookieRecord(StatementRunner& db, std::string_view cookieKey);
// By ascending id.
[[nodiscard]] Result<std::vector<CookieRecord>> ListCookieRecords(StatementRunner& db);
// Stamps the use time with now; a missing cookie is no error.
[[nodiscard]] Status UpdateCookieLastUsedTime(StatementRunner& db, int64_t id);
[[nodiscard]] Status DeleteCookieRecordByKey(StatementRunner& db, std::string_view cookieKey);
// Deletes the cookies that expired before t (those expiring at t stay).
[[nodiscard]] Status DeleteExpiredCookies(StatementRunner& db, TimePoint t);

// The user's refresh token, stamping its use; ErrNoRows when the user has
// none.
[[nodiscard]] Result<std::string> UseRefreshToken(StatementRunner& db, int64_t userId);
[[nodiscard]] Result<bool> HasRefreshToken(StatementRunner& db, int64_t userId);
// Replaces the user's token (delete, then insert: not one transaction).
[[nodiscard]] Status SetRefreshToken(StatementRunner& db, int64_t userId, const std::string& token);
[[nodiscard]] Status ClearRefreshToken(StatementRunner& db, int64_t userId);

}  // namespace halyard::store
