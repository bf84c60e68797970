/*
 * Shifts the current time a database reports, by a process-wide offset added in a SQLite VFS or by
 * a replacement now() in a PostgreSQL schema. Both take effect when a connection opens: SQLite
 * picks the default VFS then, and a database's search_path setting applies to new sessions.
 * ShiftedClockTest therefore opens one store to set the offset through and a second one to test
 * with.
 */
#include "store/testing/db_clock_offset.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "store/bind.h"
#include "util/fmt.h"

namespace halyard::store::testing {
namespace {

// Atomic because connections on other threads may read the clock while a test sets it. At 0 the
// VFS tells the true time, so it can stay registered.
std::atomic<int64_t> offsetMs{0};
sqlite3_vfs* original = nullptr;
sqlite3_vfs shifted;

int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  int rc = original->xCurrentTimeInt64(original, out);
  *out += offsetMs.load();
  return rc;
}

// The older interface wants days as a double, and a day has 86,400,000 ms. Two hours are 7,200,000
// ms, about 0.083 days.
int currentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  int rc = currentTimeInt64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

// The default VFS with a shifted clock, made the default once: connections
// opened under it keep a pointer to it, so it is never unregistered.
Status installShiftedVfs() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    original = sqlite3_vfs_find(nullptr);
    // The version is tested first because xCurrentTimeInt64 exists only from version 2 of the
    // structure on.
    if (original == nullptr || original->iVersion < 2 || original->xCurrentTimeInt64 == nullptr) {
      rc = SQLITE_ERROR;
      return;
    }
    // Copying keeps the original's file operations; only the name and the two clock functions
    // differ.
    shifted = *original;
    shifted.zName = "halyard-shifted-clock";
    shifted.xCurrentTime = currentTime;
    shifted.xCurrentTimeInt64 = currentTimeInt64;
    rc = sqlite3_vfs_register(&shifted, 1);
  });
  // rc is static, so a failed installation is reported again on later calls, which do not retry
  // it.
  if (rc != SQLITE_OK) return Unexpected(Errorf("cannot install the shifted SQLite clock: code %d", rc));
  return Ok();
}

}  // namespace

Result<DatabaseClockOffset> DatabaseClockOffset::Set(StatementRunner& db, std::chrono::seconds offset) {
  if (db.DriverName() == kSqliteDriverName) {
    HY_TRY(installShiftedVfs());
    offsetMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(offset).count());
    return DatabaseClockOffset(true);
  }
  HY_TRY(db.Exec("CREATE SCHEMA IF NOT EXISTS shifted_clock"));
  // now() is called with its schema because the plain name would find this function itself once
  // the search path has changed.
  HY_TRY(db.Exec(Sprintf("CREATE OR REPLACE FUNCTION shifted_clock.now() RETURNS timestamptz LANGUAGE sql STABLE AS "
                         "$$ SELECT pg_catalog.now() + interval '%d seconds' $$",
                         static_cast<int64_t>(offset.count()))));
  // pg_catalog named after the schema: its now() no longer comes first.
  HY_TRY(db.Exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = shifted_clock, pg_catalog, public', "
                 "current_database()); END $$"));
  return DatabaseClockOffset(false);
}

DatabaseClockOffset::~DatabaseClockOffset() {
  // A moved-from object is inactive, so the local left behind in SetUp does not reset the offset
  // when it ends.
  if (active_) offsetMs.store(0);
}

void ShiftedClockTest::SetUp() {
  BackendTest::SetUp();
  std::shared_ptr<Store> first = OpenStore();
  ASSERT_NE(first, nullptr);
  auto offset = DatabaseClockOffset::Set(*first, kDatabaseAhead);
  ASSERT_TRUE(offset) << offset.error().Message();
  offset_.emplace(std::move(*offset));
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
}

}  // namespace halyard::store::testing
