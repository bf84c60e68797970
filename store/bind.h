// Placeholder handling of the mapping layer: "?" rebound to "$n" for
// PostgreSQL, ":name" parameters compiled to positional ones, and list
// parameters expanded for IN. Quoted literals and identifiers are left
// alone, and "::" (a PostgreSQL cast) is not a parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store {

// The driver names the store branches on.
inline constexpr std::string_view kSqliteDriverName = "sqlite3_custom";
inline constexpr std::string_view kPostgresDriverName = "postgres";

// One statement in its SQLite and its PostgreSQL form.
struct QuerySelector {
  std::string_view sqlite;
  std::string_view postgres;
  // The form of driverName; "N/A" (which no database accepts) for any
  // other driver.
  std::string_view Select(std::string_view driverName) const {
    if (driverName == kSqliteDriverName) return sqlite;
    if (driverName == kPostgresDriverName) return postgres;
    return "N/A";
  }
};

// "?" placeholders as the driver wants them: unchanged for SQLite, "$1",
// "$2", ... in order for PostgreSQL.
std::string Rebind(std::string_view driverName, std::string_view query);
// The same without a copy where the driver takes query as it is: a view of
// query itself, or of buf, which then holds the rewritten text.
std::string_view RebindView(std::string_view driverName, std::string_view query, std::string& buf);

// A statement with ":name" parameters turned into "?" ones.
struct NamedQuery {
  std::string query;               // with "?" placeholders
  std::vector<std::string> names;  // one per placeholder, in order
};
// Fails on a ":" that starts no name ("unexpected `:` ...").
[[nodiscard]] Result<NamedQuery> CompileNamed(std::string_view query);

// Expands every "?" whose argument is a list into one "?" per element,
// separated by ", ", and splices the elements into the arguments. An empty
// list fails ("empty slice passed to 'in' query"), as does a count of
// placeholders that differs from the count of arguments.
struct Expanded {
  std::string query;
  std::vector<SqlValue> args;
};
[[nodiscard]] Result<Expanded> ExpandIn(std::string_view query, std::vector<SqlValue> args);

}  // namespace halyard::store
