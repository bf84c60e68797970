// The two databases of the store as table sets: the core database with every
// record and the instrumentation database with usage data. A set knows its
// name, tables, metadata table, installed SQL files and connection string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/options.h"
#include "util/errors.h"

namespace halyard::store {

class TableSet {
 public:
  virtual ~TableSet() = default;
  // db/<name>/halyarddb.<suffix> under the installation root, suffix "lite"
  // or "pg".
  virtual std::string CanonSQLFile(const StoreOptions& options, std::string_view suffix) const = 0;
  // The connection text for provider "sqlite3" or "postgres"; another
  // provider fails with "unknown core database provider: %s" (or
  // instrumentation).
  [[nodiscard]] virtual Result<std::string> ConnectionString(const StoreOptions& options,
                                                             std::string_view provider) const = 0;
  // db/<name>/upgrade under the installation root.
  virtual std::string DBUpgradeDir(const StoreOptions& options) const = 0;
  virtual const std::string& MetaDataTableName() const = 0;
  virtual const std::string& Name() const = 0;
  const std::string& String() const { return Name(); }
  // The set's tables in their fixed order.
  virtual const std::vector<std::string>& TableNames() const = 0;
};

extern const TableSet& CoreDB;
extern const TableSet& InstrumentationDB;

// The PostgreSQL URL with timezone=UTC and the password: see connection.h.
[[nodiscard]] Result<std::string> getCoreConnectionString(const StoreOptions& options, std::string_view provider);
[[nodiscard]] Result<std::string> getInstrumentationConnectionString(const StoreOptions& options,
                                                                     std::string_view provider);

}  // namespace halyard::store
