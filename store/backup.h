// Periodic copies of the SQLite database files through SQLite's online
// backup interface, so the server keeps working during a copy: one worker
// per database file writes <file>.<unix seconds, 11 digits> beside it and
// keeps the newest few. Nothing here runs on PostgreSQL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/options.h"
#include "store/storetypes/sql_value.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/periodic.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"

namespace halyard::store {

// The debug region of backup details, "sqlite-backups".
inline constexpr zqlog::ProductRegion kSqliteBackupsRegion = 24;

// The backup settings of the SQLite section.
struct SQLiteBackupSettings {
  bool Backup = true;
  Duration BackupFrequency = std::chrono::hours(24);  // 0 or less: only at start-up
  int BackupRetentionLimit = 3;                        // 0 or less keeps every backup
};

// Backs up one database file.
struct sqliteBackupWorker {
  std::shared_ptr<zqlog::DebugLogger> debugLgr;
  // The connection settings the source is opened with.
  SQLiteSettings settings;
  int numBackups = 0;
  std::string dbPath;
  // The clock that names backups.
  std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };

  // One cycle at once, then one per tick until ticks is closed; with no
  // ticks, the one cycle only. Failures are logged.
  void Worker(const std::shared_ptr<util::Channel<TimePoint>>& ticks);
  // One backup and pruning; failures are logged.
  void Cycle();
  // Copies the database to backupFileName(now) in up to three attempts; a
  // failed copy leaves no file behind.
  [[nodiscard]] Status backup(TimePoint now);
  // Removes the oldest files beyond numBackups among "<dbPath>.*".
  [[nodiscard]] Status pruneBackups();
  // The paths pruning removes from a listing: all but the numBackups last
  // in byte order, none when there are fewer or numBackups is 0 or less.
  std::vector<std::string> determineBackupsToRemove(std::vector<std::string> paths) const;
  std::string backupFileName(TimePoint now) const;
};

// One copy attempt into destination (created owner-only whatever the
// umask): whether the copy is complete, or the first failure.
[[nodiscard]] Result<bool> retriableBackupFunc(const sqliteBackupWorker& worker, const std::string& destination);

// The running workers: each makes its first backup on a thread of its own,
// then its later ones on the threads of a shared set, which start when a
// backup is due and leave after it. They stop when ctx is done (a copy under
// way is finished first) and are waited for on destruction.
class SQLiteBackupWorkers {
 public:
  ~SQLiteBackupWorkers();
  // Waits for the first backups and a later one under way, and ends the
  // later ones.
  void Wait();

 private:
  friend std::unique_ptr<SQLiteBackupWorkers> StartSQLiteBackups(const Context&, const StoreOptions&,
                                                                 const SQLiteBackupSettings&);
  std::vector<std::thread> threads_;
  util::PeriodicLoops later_{"halyard-backup", std::chrono::seconds(1)};
};

// Starts the core database's worker, and the instrumentation database's
// when instrumentation is on; nothing (a null result) unless the provider
// is SQLite and backups are on.
std::unique_ptr<SQLiteBackupWorkers> StartSQLiteBackups(const Context& ctx, const StoreOptions& options,
                                                        const SQLiteBackupSettings& settings);

}  // namespace halyard::store
