/*
 * Turns a nanosecond span into the offset bound to DbNowPlus's parameter.
 */
#include "store/internal/db_clock.h"

#include <cstdio>

namespace halyard::store::internal {

SqlValue DbOffset(std::string_view driver, Duration span) {
  double seconds = static_cast<double>(span.ns) / 1e9;
  if (driver != kSqliteDriverName) return SqlValue::Float(seconds);
  char text[64];
  // Signed either way and rounded to microseconds: -1500000000 ns gives "-1.500000 seconds".
  std::snprintf(text, sizeof text, "%+.6f seconds", seconds);
  return SqlValue::Text(text);
}

}  // namespace halyard::store::internal
