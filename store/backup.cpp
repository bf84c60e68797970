/*
 * Copies SQLite databases to timestamped files beside them and deletes the oldest copies beyond a
 * retention limit. StartSQLiteBackups gives each database a thread that runs one Cycle at once
 * and, if a frequency is set, hands later cycles to a shared timer. A Cycle makes the copy,
 * retrying on errors, and prunes only if that succeeded, so failing backups do not use up the
 * older ones. Pruning goes by file name alone, so backupFileName, the glob and the sort must
 * agree.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <glob.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "store/connection.h"
#include "store/errors.h"
#include "store/internal/sqlite_driver.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

// Attempts follow each other without a pause, each with fresh handles.
constexpr int kAttempts = 3;

// Closes what it holds on every way out; closing twice is harmless.
struct backupHandles {
  sqlite3* source = nullptr;
  sqlite3* destination = nullptr;
  sqlite3_backup* backup = nullptr;
  // The backup object works on both connections, so it is finished first. Code that closes a
  // handle early sets its pointer to null, and it is then skipped here.
  ~backupHandles() {
    if (backup) sqlite3_backup_finish(backup);
    if (source) sqlite3_close_v2(source);
    if (destination) sqlite3_close_v2(destination);
  }
};

Result<sqlite3*> openSource(const sqliteBackupWorker& w, backupHandles& h) {
  HY_TRY_ASSIGN(auto params, internal::ParseSqliteURI(sqliteDBURI(w.settings, w.dbPath)));
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (params.cache == "shared") flags |= SQLITE_OPEN_SHAREDCACHE;
  if (params.cache == "private") flags |= SQLITE_OPEN_PRIVATECACHE;
  // No CREATE: a missing database is a failed backup, not a new empty file.
  int rc = sqlite3_open_v2(params.path.c_str(), &h.source, flags, nullptr);
  // sqlite3_open_v2 usually hands back a connection even when it fails; stored straight in h, it
  // is released by the destructor.
  if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.source, rc));
  sqlite3_extended_result_codes(h.source, 1);
  if (params.busyTimeoutMs) sqlite3_busy_timeout(h.source, *params.busyTimeoutMs);
  if (params.foreignKeys) {
    rc = sqlite3_exec(h.source, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.source, rc));
  }
  return h.source;
}

// Creates (or empties) destination with mode 0600: the copy
// holds every record of the database, so it must not be readable by
// others whatever the process's umask or an earlier file's mode.
Status prepareDestination(const std::string& destination) {
  // O_NOFOLLOW refuses a symbolic link, whose target would otherwise be emptied; O_TRUNC drops
  // what an earlier attempt left.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(util::NewPathError("open", destination, errno));
  int rc = ::fchmod(fd, 0600);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(util::NewPathError("chmod", destination, err));
  return Ok();
}

// /data/a[1].db becomes /data/a\[1].db; a closing bracket alone needs no escape.
std::string globEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Adds half a millisecond before dividing: 1499 microseconds give 1 ms, 1500 give 2 ms.
Duration roundToMillis(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return Duration(std::chrono::milliseconds((us + 500) / 1000));
}

}  // namespace

std::string sqliteBackupWorker::backupFileName(TimePoint now) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Padding to 11 digits makes name order equal time order, which determineBackupsToRemove relies
  // on: 1767605412 gives the suffix .01767605412.
  return Sprintf("%s.%011d", dbPath, secs);
}

Result<bool> retriableBackupFunc(const sqliteBackupWorker& w, const std::string& destination) {
  backupHandles h;
  // Opened before the destination is touched, so a missing database creates no file.
  HY_TRY(openSource(w, h));
  HY_TRY(prepareDestination(destination));
  int rc = sqlite3_open_v2(destination.c_str(), &h.destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.destination, rc));
  sqlite3_extended_result_codes(h.destination, 1);
  h.backup = sqlite3_backup_init(h.destination, "main", h.source, "main");
  if (h.backup == nullptr) return Unexpected(internal::SqliteErr(h.destination, sqlite3_errcode(h.destination)));
  // -1 copies all remaining pages in one step. SQLITE_OK instead of SQLITE_DONE means the copy is
  // not finished, which is returned as false rather than as an error.
  rc = sqlite3_backup_step(h.backup, -1);
  bool done = rc == SQLITE_DONE;
  if (rc != SQLITE_DONE && rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.destination, rc));
  rc = sqlite3_backup_finish(h.backup);
  // sqlite3_backup_finish frees the object even when it reports an error, so the pointer is
  // cleared before rc is checked.
  h.backup = nullptr;
  if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.destination, rc));
  // Unlike sqlite3_close_v2, sqlite3_close fails and leaves the connection open while something
  // still uses it, so the pointer is cleared only on success and the destructor handles the rest.
  rc = sqlite3_close(h.source);
  if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.source, rc));
  h.source = nullptr;
  rc = sqlite3_close(h.destination);
  if (rc != SQLITE_OK) return Unexpected(internal::SqliteErr(h.destination, rc));
  h.destination = nullptr;
  return done;
}

Status sqliteBackupWorker::backup(TimePoint now) {
  auto started = std::chrono::steady_clock::now();
  std::string destination = backupFileName(now);
  zqlog::Infof("Starting sqlite backup to %s", destination);
  Result<bool> attempt = Unexpected(errors::New("no attempt made"));
  for (int i = 0; i < kAttempts; i++) {
    attempt = retriableBackupFunc(*this, destination);
    // Tests whether there is a result, not its value: false also ends the retries.
    if (attempt) break;
  }
  if (!attempt) {
    zqlog::Errorf("Failed to backup to %s: %s", destination, attempt.error());
    // A partial copy left behind would match the pruning glob and count as a backup.
    if (::remove(destination.c_str()) != 0) {
      zqlog::Errorf("Error removing failed backup: %s", util::NewPathError("remove", destination, errno));
    }
    return Unexpected(attempt.error());
  }
  if (!*attempt) {
    return Unexpected(Errorf(
        "CONTACT ORVANE SUPPORT: sqlite3_backup_step from %s to %s reports not done despite returning no error",
        dbPath, destination));
  }
  zqlog::Infof("Completed sqlite backup to %s in %s", destination,
               roundToMillis(std::chrono::steady_clock::now() - started));
  return Ok();
}

std::vector<std::string> sqliteBackupWorker::determineBackupsToRemove(std::vector<std::string> paths) const {
  // A limit of zero or less keeps every copy. The size check also keeps the unsigned subtraction
  // below from wrapping.
  if (numBackups <= 0 || paths.size() < static_cast<size_t>(numBackups)) return {};
  std::sort(paths.begin(), paths.end());
  // With 5 paths and a limit of 3, the first 2 remain in the list: the oldest, to be deleted.
  paths.resize(paths.size() - static_cast<size_t>(numBackups));
  return paths;
}

Status sqliteBackupWorker::pruneBackups() {
  // The database's own name is taken literally, only the suffix is a
  // pattern.
  std::string pattern = globEscape(dbPath) + ".*";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0) {
    // Copied because globfree releases the strings.
    for (size_t i = 0; i < g.gl_pathc; i++) paths.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return Unexpected(Errorf("Error discovering prior backups for glob %s: %s", pattern,
                             rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  for (const auto& path : determineBackupsToRemove(std::move(paths))) {
    // Stops at the first failure; the next pruning finds the remaining files again.
    if (::remove(path.c_str()) != 0) return Unexpected(util::NewPathError("remove", path, errno));
    if (debugLgr) debugLgr->Debugf("Removed old backup %s", path);
  }
  return Ok();
}

void sqliteBackupWorker::Cycle() {
  Status s = backup(clock());
  if (!s) {
    zqlog::Errorf("Error executing scheduled sqlite backup: %s", s.error());
    return;
  }
  if (Status p = pruneBackups(); !p) zqlog::Errorf("Error pruning old backups: %s", p.error());
}

void sqliteBackupWorker::Worker(const std::shared_ptr<util::Channel<TimePoint>>& ticks) {
  Cycle();
  // Without a channel the first cycle is the only one.
  if (!ticks) return;
  while (ticks->Receive()) Cycle();
}

SQLiteBackupWorkers::~SQLiteBackupWorkers() { Wait(); }

void SQLiteBackupWorkers::Wait() {
  // A first backup may still start the later ones.
  for (auto& t : threads_) {
    // The check lets the destructor call Wait again after an explicit call.
    if (t.joinable()) t.join();
  }
  later_.Join();
}

std::unique_ptr<SQLiteBackupWorkers> StartSQLiteBackups(const Context& ctx, const StoreOptions& options,
                                                        const SQLiteBackupSettings& settings) {
  if (options.ProviderName() != "sqlite3" || !settings.Backup) return nullptr;
  std::vector<std::string> paths{options.SQLite.DbPath()};
  if (options.Metrics.Instrumentation) paths.push_back(options.SQLite.InstrumentationDbPath());
  std::unique_ptr<SQLiteBackupWorkers> workers(new SQLiteBackupWorkers());
  for (const auto& path : paths) {
    sqliteBackupWorker w;
    w.debugLgr = zqlog::NewDebugLogger(kSqliteBackupsRegion);
    w.settings = options.SQLite;
    w.numBackups = settings.BackupRetentionLimit;
    w.dbPath = path;
    // The shared pointer keeps the worker alive for the timer after this thread ends. The pointer
    // to later_ stays valid because the object is on the heap and its destructor joins the threads
    // first.
    workers->threads_.emplace_back([w = std::make_shared<sqliteBackupWorker>(std::move(w)), ctx,
                                    every = settings.BackupFrequency, later = &workers->later_] {
      w->Cycle();
      // Reached only once the first cycle has ended; without a positive frequency there is just
      // that one backup.
      if (every > Duration()) later->Start(ctx, every, Duration(), false, [w] { w->Cycle(); });
    });
  }
  return workers;
}

}  // namespace halyard::store
