// The cluster's host records: one row per host name that shares this
// database, with its version, its encryption key ids and a liveness stamp
// that registrations and heartbeats move forward.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/null_types.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

// One row of halyard_hosts.
struct HostRecord {
  int64_t Id = 0;
  std::string Hostname;
  std::string Version;
  bool Active = false;
  TimePoint LastSeenTime{};
  NullInt64 KeyId;
  NullInt64 PreviousKeyId;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &HostRecord::Id, "id", "id"),
                      util::Column("Hostname", &HostRecord::Hostname, "hostname", "hostname"),
                      util::Column("Version", &HostRecord::Version, "version", "version"),
                      util::Column("Active", &HostRecord::Active, "active", "active"),
                      util::Column("LastSeenTime", &HostRecord::LastSeenTime, "last_seen", "last_seen"),
                      util::Column("KeyId", &HostRecord::KeyId, "encryption_key_id", "encryption_key_id"),
                      util::Column("PreviousKeyId", &HostRecord::PreviousKeyId, "previous_encryption_key_id",
                                   "previous_encryption_key_id")};
  }
};

// Marks the host active, seen now, with version and key ids (an invalid id
// stores NULL). The first registration of a name adds its row; later ones,
// also concurrent ones, reuse it.
[[nodiscard]] Status RegisterHalyardHost(StatementRunner& db, std::string_view hostname, std::string_view version,
                                         const NullInt64& keyId, const NullInt64& previousKeyId);
// Marks the host inactive, seen now. An unknown host name is no error.
[[nodiscard]] Status UnregisterHalyardHost(StatementRunner& db, std::string_view hostname);
// Marks the host active, seen now. An unknown host name is no error and
// adds nothing.
[[nodiscard]] Status RecordHostHeartbeat(StatementRunner& db, std::string_view hostname);
// Every host row.
[[nodiscard]] Result<std::vector<HostRecord>> ListHosts(StatementRunner& db);
// The hosts that are active and were seen within the window.
[[nodiscard]] Result<std::vector<HostRecord>> ListActiveHosts(StatementRunner& db, Duration window);
[[nodiscard]] Result<bool> IsActiveHost(StatementRunner& db, std::string_view hostname, Duration window);

}  // namespace halyard::store
