#include "store/password_checks.h"

#include <optional>

#include "store/bind.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/store.h"
#include "store/user_search.h"

namespace halyard::store {

namespace {

// The advisory-lock class of a user's budget on PostgreSQL.
constexpr int32_t kCheckLockClass = 0x70617373;

// The id of the user a sign-in with username finds, as the providers look
// it up: the first of the names equal ignoring case.
Result<std::optional<int64_t>> userOf(StatementRunner& db, std::string_view username) {
  int64_t id = 0;
  Status s = db.Get(id, db.Rebind("SELECT id FROM users WHERE LOWER(username) = ? ORDER BY id ASC LIMIT 1"),
                    LowerUnicode(username));
  if (!s) {
    if (s.error().SameAs(ErrNoRows)) return std::optional<int64_t>();
    return Unexpected(s.error());
  }
  return std::optional<int64_t>(id);
}

// The user's budget as its checks after cutoff leave it: paused while limit
// or more are counted, until the check whose leaving frees a place leaves.
Result<PasswordCheckPlace> countChecks(StatementRunner& db, int64_t user, int limit, TimePoint cutoff,
                                       Duration window) {
  PasswordCheckPlace place;
  place.Known = true;
  int64_t counted = 0;
  HY_TRY(db.Get(counted, db.Rebind("SELECT COUNT(*) FROM password_checks WHERE user_id = ? AND checked_at > ?"),
                user, SqlValue::Time(cutoff)));
  if (counted < limit) return place;
  TimePoint freeing{};
  HY_TRY(db.Get(freeing,
                db.Rebind("SELECT checked_at FROM password_checks WHERE user_id = ? AND checked_at > ? "
                          "ORDER BY checked_at ASC, id ASC LIMIT 1 OFFSET ?"),
                user, SqlValue::Time(cutoff), counted - limit));
  place.PausedUntil = freeing + std::chrono::duration_cast<TimePoint::duration>(window.chrono());
  return place;
}

}  // namespace

Result<PasswordCheckPlace> TakePasswordCheck(Store& db, std::string_view username, int limit, Duration window) {
  // Read first, outside a transaction: names no user holds (a flood of
  // made-up ones) take no write lock.
  HY_TRY_ASSIGN(std::optional<int64_t> user, userOf(db, username));
  if (!user) return PasswordCheckPlace{};
  PasswordCheckPlace place;
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    if (tx.DriverName() == kPostgresDriverName) {
      HY_TRY(tx.Exec("SELECT pg_advisory_xact_lock($1, $2)", kCheckLockClass, static_cast<int32_t>(*user)));
    }
    const TimePoint now = IdentityNow();
    const TimePoint cutoff = now - std::chrono::duration_cast<TimePoint::duration>(window.chrono());
    // Only this user's rows, which the lock covers: rows at most the
    // budget's number per user.
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM password_checks WHERE user_id = ? AND checked_at <= ?"), *user,
                   SqlValue::Time(cutoff)));
    HY_TRY_ASSIGN(place, countChecks(tx, *user, limit, cutoff, window));
    if (place.Paused()) return Ok();
    return tx.Get(place.Id,
                  tx.Rebind("INSERT INTO password_checks (user_id, checked_at) VALUES (?, ?) RETURNING id"), *user,
                  SqlValue::Time(now));
  }));
  return place;
}

Result<PasswordCheckPlace> PeekPasswordChecks(StatementRunner& db, std::string_view username, int limit,
                                              Duration window) {
  HY_TRY_ASSIGN(std::optional<int64_t> user, userOf(db, username));
  if (!user) return PasswordCheckPlace{};
  return countChecks(db, *user, limit, IdentityNow() - std::chrono::duration_cast<TimePoint::duration>(window.chrono()),
                     window);
}

Status ReturnPasswordCheck(StatementRunner& db, int64_t id) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM password_checks WHERE id = ?"), id));
  return Ok();
}

}  // namespace halyard::store
