// Opening one database of a table set on SQLite or PostgreSQL: connection
// strings, the SQLite URI, the PostgreSQL URL rewrite, the per-connection
// token password, the search-path and server-version checks, and the pool
// limits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/options.h"
#include "store/table_set.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::store {

// Opens the set's database for provider "sqlite3" or "postgres", pings it
// and applies the pool limits. Fails with the connection string's error,
// the driver's open or ping error, "schema '%s' does not exist" for a
// missing search-path schema, or "Unsupported database provider: '%s'".
[[nodiscard]] Result<std::shared_ptr<DB>> createDbConn(const StoreOptions& options, std::string_view provider,
                                                       const TableSet& tableSet);

// "file:<path>?_txlock=immediate[&cache=..][&_journal=WAL][&_busy_timeout=N][&_foreign_keys=on]".
std::string sqliteDBURI(const SQLiteSettings& settings, std::string_view path);

// Registers the "sqlite3_custom" driver; true only for the call that did.
bool RegisterSqliteCustom();

// Sets timezone=UTC (query re-encoded, sorted by name) and, when password
// is not empty, the URL's password. A password written in the URL while
// the setting is empty draws a warning naming both settings. Fails with
// "The URL cannot be parsed".
[[nodiscard]] Result<std::string> ModifyConnectionURL(zqlog::Logger& logger, std::string_view urlSettingName,
                                                      std::string_view passwordSettingName,
                                                      std::string_view connectionURL, std::string_view password);

// "SHOW server_version_num" as a number.
[[nodiscard]] Result<int64_t> getPgDbVersion(DB& db);
// ErrUnsupportedPostgresVersion, naming the version found and the minimum,
// when the server is older than version 13.
[[nodiscard]] Status verifyPgDbVersion(DB& db, const std::function<Result<int64_t>(DB&)>& getVersion);
// 90605 is "9.6", 100000 "10.0", 140005 "14.5".
std::string formatPgDbVersion(int64_t n);
// "public" passes without a query; another schema must exist.
[[nodiscard]] Status verifyDbSchema(DB& db, std::string_view schema);

}  // namespace halyard::store
