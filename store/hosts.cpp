#include "store/hosts.h"

#include "store/errors.h"
#include "store/internal/db_clock.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// Hosts judge each other's last_seen: it is written and compared by the
// database's clock, never by a host's own, which may be off.
Status setSeen(StatementRunner& db, std::string_view hostname, bool active) {
  const std::string driver = db.DriverName();
  HY_TRY(db.Exec(
      db.Rebind(Sprintf("UPDATE halyard_hosts SET active = ?, last_seen = %s WHERE hostname = ?", internal::DbNow(driver))),
      active, std::string(hostname)));
  return Ok();
}

// "last_seen >= <the database's now minus window>" and its argument.
std::string seenSince(std::string_view driver) { return Sprintf("last_seen >= %s", internal::DbNowPlus(driver)); }
SqlValue windowArg(std::string_view driver, Duration window) { return internal::DbOffset(driver, Duration(-window.ns)); }

}  // namespace

Status RegisterHalyardHost(StatementRunner& db, std::string_view hostname, std::string_view version,
                           const NullInt64& keyId, const NullInt64& previousKeyId) {
  // One statement against the unique host name: two processes registering
  // the same new name at once end with one row, and a caller's transaction
  // is never aborted by a lost race.
  HY_TRY(db.Exec(db.Rebind(Sprintf("INSERT INTO halyard_hosts "
                                   "(hostname, version, encryption_key_id, previous_encryption_key_id, active, last_seen) "
                                   "VALUES (?, ?, ?, ?, ?, %s) "
                                   "ON CONFLICT (hostname) DO UPDATE SET version = excluded.version, "
                                   "encryption_key_id = excluded.encryption_key_id, "
                                   "previous_encryption_key_id = excluded.previous_encryption_key_id, "
                                   "active = excluded.active, last_seen = excluded.last_seen",
                                   internal::DbNow(db.DriverName()))),
                 std::string(hostname), std::string(version), keyId, previousKeyId, true));
  return Ok();
}

Status UnregisterHalyardHost(StatementRunner& db, std::string_view hostname) { return setSeen(db, hostname, false); }

Status RecordHostHeartbeat(StatementRunner& db, std::string_view hostname) { return setSeen(db, hostname, true); }

Result<std::vector<HostRecord>> ListHosts(StatementRunner& db) {
  std::vector<HostRecord> hosts;
  HY_TRY(db.Select(hosts, "SELECT * FROM halyard_hosts"));
  return hosts;
}

Result<std::vector<HostRecord>> ListActiveHosts(StatementRunner& db, Duration window) {
  std::vector<HostRecord> hosts;
  const std::string driver = db.DriverName();
  HY_TRY(db.Select(hosts, db.Rebind("SELECT * FROM halyard_hosts WHERE active = ? AND " + seenSince(driver)), true,
                   windowArg(driver, window)));
  return hosts;
}

Result<bool> IsActiveHost(StatementRunner& db, std::string_view hostname, Duration window) {
  int64_t one = 0;
  const std::string driver = db.DriverName();
  Status s = db.Get(one, db.Rebind("SELECT 1 FROM halyard_hosts WHERE active = ? AND hostname = ? AND " + seenSince(driver)),
                    true, std::string(hostname), windowArg(driver, window));
  if (!s) {
    if (errors::Is(s.error(), ErrNoRows)) return false;
    return Unexpected(s.error());
  }
  return true;
}

}  // namespace halyard::store
