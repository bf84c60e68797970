#include "store/hosts.h"

#include <chrono>

#include "store/errors.h"

namespace halyard::store {

namespace {

TimePoint now() { return std::chrono::system_clock::now(); }

TimePoint windowStart(Duration window) { return now() - std::chrono::duration_cast<TimePoint::duration>(window.chrono()); }

}  // namespace

Status RegisterHalyardHost(StatementRunner& db, std::string_view hostname, std::string_view version,
                           const NullInt64& keyId, const NullInt64& previousKeyId) {
  // One statement against the unique host name: two processes registering
  // the same new name at once end with one row, and a caller's transaction
  // is never aborted by a lost race.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO halyard_hosts "
                           "(hostname, version, encryption_key_id, previous_encryption_key_id, active, last_seen) "
                           "VALUES (?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT (hostname) DO UPDATE SET version = excluded.version, "
                           "encryption_key_id = excluded.encryption_key_id, "
                           "previous_encryption_key_id = excluded.previous_encryption_key_id, "
                           "active = excluded.active, last_seen = excluded.last_seen"),
                 std::string(hostname), std::string(version), keyId, previousKeyId, true, now()));
  return Ok();
}

Status UnregisterHalyardHost(StatementRunner& db, std::string_view hostname) {
  HY_TRY(db.Exec(db.Rebind("UPDATE halyard_hosts SET active = ?, last_seen = ? WHERE hostname = ?"), false, now(),
                 std::string(hostname)));
  return Ok();
}

Status RecordHostHeartbeat(StatementRunner& db, std::string_view hostname) {
  HY_TRY(db.Exec(db.Rebind("UPDATE halyard_hosts SET active = ?, last_seen = ? WHERE hostname = ?"), true, now(),
                 std::string(hostname)));
  return Ok();
}

Result<std::vector<HostRecord>> ListHosts(StatementRunner& db) {
  std::vector<HostRecord> hosts;
  HY_TRY(db.Select(hosts, "SELECT * FROM halyard_hosts"));
  return hosts;
}

Result<std::vector<HostRecord>> ListActiveHosts(StatementRunner& db, Duration window) {
  std::vector<HostRecord> hosts;
  HY_TRY(db.Select(hosts, db.Rebind("SELECT * FROM halyard_hosts WHERE active = ? AND last_seen >= ?"), true,
                   windowStart(window)));
  return hosts;
}

Result<bool> IsActiveHost(StatementRunner& db, std::string_view hostname, Duration window) {
  int64_t one = 0;
  Status s = db.Get(one, db.Rebind("SELECT 1 FROM halyard_hosts WHERE active = ? AND hostname = ? AND last_seen >= ?"),
                    true, std::string(hostname), windowStart(window));
  if (!s) {
    if (errors::Is(s.error(), ErrNoRows)) return false;
    return Unexpected(s.error());
  }
  return true;
}

}  // namespace halyard::store
