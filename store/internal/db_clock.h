// The database's clock in statements: times that hosts judge each other by
// (job heartbeats, queue leases and their expiry) are taken from the
// database inside the statement that writes or compares them, never from
// the calling host, whose clock may be off.
#pragma once

#include <string_view>

#include "store/bind.h"
#include "store/storetypes/sql_value.h"
#include "util/value.h"

namespace halyard::store::internal {

// The database's current UTC time as an expression; milliseconds on SQLite
// (stored as text in the store's time form), microseconds on PostgreSQL.
inline std::string_view DbNow(std::string_view driver) {
  return driver == kSqliteDriverName ? "strftime('%Y-%m-%d %H:%M:%f', 'now')" : "(now() AT TIME ZONE 'UTC')";
}

// The database's now plus a span given as one "?" parameter, bound to
// DbOffset(driver, span).
inline std::string_view DbNowPlus(std::string_view driver) {
  return driver == kSqliteDriverName ? "strftime('%Y-%m-%d %H:%M:%f', 'now', ?)"
                                     : "((now() AT TIME ZONE 'UTC') + CAST(? AS DOUBLE PRECISION) * INTERVAL '1 second')";
}

// The parameter of DbNowPlus: a date modifier on SQLite ("+60.000000
// seconds"), seconds on PostgreSQL.
SqlValue DbOffset(std::string_view driver, Duration span);

}  // namespace halyard::store::internal
