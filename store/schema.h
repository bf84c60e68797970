// Schema creation and upgrade from the installed SQL files: the canonical
// schema for an empty database, numbered upgrade steps (each in its own
// transaction) for an older one, data exports with their processors,
// pre-migration hooks, the SQLite foreign-key check, and on PostgreSQL the
// cluster-wide upgrade lock that makes servers take turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/errors.h"
#include "store/executor.h"
#include "store/options.h"
#include "store/table_set.h"
#include "util/errors.h"

namespace halyard::store {

// Creates or upgrades the set's schema, checks foreign keys (core set on
// SQLite) and returns the executor over db. On PostgreSQL all of it runs
// under the upgrade lock.
[[nodiscard]] Result<std::shared_ptr<QueryExecutor>> configureStore(const StoreOptions& options,
                                                                    std::shared_ptr<DB> db,
                                                                    const TableSet& tableSet);

// Drops every table of the set in its fixed order; the first failure (a
// missing table too) ends it.
[[nodiscard]] Status dropSchema(StatementRunner& db, const TableSet& tableSet);

// Ok when the metadata table exists, ErrSchemaNotPresent when it definitely
// does not, the query's error otherwise.
[[nodiscard]] Status schemaPresent(StatementRunner& execer, std::string_view metadataTable);
[[nodiscard]] Result<int64_t> schemaVersion(StatementRunner& execer, std::string_view metadataTable);
// "lite.sql" or "pg.sql".
[[nodiscard]] Result<std::string> getSuffix(std::string_view driverName);
// The ascending versions named by the set's upgrade files.
[[nodiscard]] Result<std::vector<int64_t>> getSchemaVersions(const StoreOptions& options, const TableSet& tableSet,
                                                             std::string_view suffix);
// Whether the database is at the newest version; a newer database fails
// with the downgrade error unless ignoreDowngrade (then a warning).
[[nodiscard]] Result<bool> isSchemaUpToDate(StatementRunner& db, std::string_view metadataTable,
                                            const std::vector<int64_t>& versions, bool ignoreDowngrade);

// The cluster-wide upgrade lock (PostgreSQL advisory lock) held on one
// pinned connection; released by Release or the destructor.
class UpgradeLock {
 public:
  ~UpgradeLock();
  void Release();

 private:
  friend Result<std::unique_ptr<UpgradeLock>> AcquireUpgradeLock(const StoreOptions&, DB&, std::string_view);
  UpgradeLock(std::shared_ptr<Conn> conn, int64_t id, std::string set);
  std::shared_ptr<Conn> conn_;
  int64_t id_;
  std::string set_;
};

// Takes the lock within Postgres.UpgradeLockTimeout; fails with the
// time-out message or "failed to acquire db upgrade lock for %s database".
[[nodiscard]] Result<std::unique_ptr<UpgradeLock>> AcquireUpgradeLock(const StoreOptions& options, DB& db,
                                                                      std::string_view setName);

// Turns the output of a data export into the text written to its file.
using DumpProcessor = std::function<Result<std::string>(const std::string&)>;
// Adds the processor of a set's version (the API key records register
// theirs for core version 590).
void RegisterDumpProcessor(std::string setName, int64_t version, DumpProcessor processor);
// The processor of a set's version, or an empty function.
DumpProcessor FindDumpProcessor(std::string_view setName, int64_t version);

// The processors of the template data exports: add use_pkce true, or
// auth_type "Viewer", to the JSON object quoted on every output line that
// lacks the key.
[[nodiscard]] Result<std::string> usePKCETemplateProcessor(const std::string& output);
[[nodiscard]] Result<std::string> templateViewerAuthTypeProcessor(const std::string& output);

// Runs a dump file: its "-- path:" first line names the export file, the
// remaining statements' one-column rows make its content.
[[nodiscard]] Status dumpUpgradeData(const StoreOptions& options, StatementRunner& db, const std::string& script,
                                     const DumpProcessor& processor);

// The pre-migration hook of instrumentation versions 240 and 250 on
// PostgreSQL: deletes usage rows older than the retention in batches.
[[nodiscard]] Status trimOldInstrumentationData(const StoreOptions& options, StatementRunner& db);

// SQLite's foreign-key check for the core set; violations fail start-up
// with a listing of the first 20.
[[nodiscard]] Status validateForeignKeys(const StoreOptions& options, StatementRunner& db);

}  // namespace halyard::store
