// The copy of a database migration: both connections (the target opened
// last, so GUIDs come out in its form), emptying the target, the check
// that it holds no data, and the copy of every table with rows.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/migrate/migration/common.h"
#include "zqlog/logger.h"

namespace halyard::migration {

struct Connections {
  std::shared_ptr<MigrationStore> source;
  std::shared_ptr<MigrationStore> target;
};

// The core stores of providers from and to ("sqlite3", "postgres").
[[nodiscard]] Result<Connections> GetConnections(const std::string& from, const std::string& to);
[[nodiscard]] Result<Connections> GetInstrumentationConnections(const std::string& from, const std::string& to,
                                                                zqlog::Logger& logger);

// Deletes every row of every table of the set in the target but the
// reference tables, which the copy replaces.
[[nodiscard]] Status DropAll(MigrationStore& source, MigrationStore& target, bool toSQLite,
                             const std::vector<std::string>& tables);

// Refuses a target with rows in any table of the set but its reference
// tables. countTable ("users" or "user_logins") names the set.
[[nodiscard]] Status Prep(MigrationStore& target, const std::string& countTable,
                          const std::vector<std::string>& tables);

// Copies every table with rows, and replaces the reference tables; each
// table in one transaction of its own, so a table is either complete or
// untouched.
[[nodiscard]] Status InsertData(MigrationStore& source, MigrationStore& target, const std::vector<std::string>& tables,
                                bool toSQLite);

// Dependencies by table name: without reverse the tables each references,
// with reverse the tables that reference each.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::vector<std::string>>>> ForeignKeyMap(
    MigrationStore& source, MigrationStore& target, bool toSQLite, bool reverse);

// The rows of one INSERT: at most 500, and few enough that the statement
// keeps under both databases' parameter limits.
size_t rowsPerStatement(size_t columns);

}  // namespace halyard::migration
