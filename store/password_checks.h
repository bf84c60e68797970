// The failed-password budget of the users, kept in password_checks so that
// every server sharing the database, and the server after a restart, count
// one budget: a row per password check of a user within the window, written
// before the check runs and removed when it passes, so that failures and
// checks under way both count. Names no user holds get no row.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

class Store;

// Where a user's budget stands.
struct PasswordCheckPlace {
  // A user holds the name; otherwise nothing was read or written further.
  bool Known = false;
  // The place taken for the check (TakePasswordCheck); 0 when none was.
  int64_t Id = 0;
  // Set while the budget is spent: when enough of its checks have left the
  // window for one more.
  TimePoint PausedUntil{};
  bool Paused() const { return PausedUntil != TimePoint{}; }
};

// A place for one password check of the user whose name is username
// (ignoring case, as sign-ins look names up), of at most limit within
// window: taken unless limit are counted already, then PausedUntil says
// until when. The user's checks older than the window go. Checks of one user
// are counted one at a time, on every server (a lock on PostgreSQL, the
// write transaction on SQLite), so that the limit holds for many at once.
[[nodiscard]] Result<PasswordCheckPlace> TakePasswordCheck(Store& db, std::string_view username, int limit,
                                                           Duration window);
// The same count, reading only: no place is taken, none removed.
[[nodiscard]] Result<PasswordCheckPlace> PeekPasswordChecks(StatementRunner& db, std::string_view username, int limit,
                                                            Duration window);
// Gives a place back (its check passed, or never ran); a place that is gone
// already is no error.
[[nodiscard]] Status ReturnPasswordCheck(StatementRunner& db, int64_t id);

}  // namespace halyard::store
