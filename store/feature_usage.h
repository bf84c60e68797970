// Key-feature usage: one seeded row per tracked feature with the time it
// was last used. Marking never fails its caller.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::manifest {
struct Manifest;
}

namespace halyard::store {

// One row of feature_usage; LastUsedTime is the zero time (the epoch)
// while the feature has never been used.
struct FeatureUsageRecord {
  std::string Name;
  TimePoint LastUsedTime{};

  static constexpr auto Fields() {
    return std::tuple{util::Column("Name", &FeatureUsageRecord::Name, "name", "name"),
                      util::Column("LastUsedTime", &FeatureUsageRecord::LastUsedTime, "last_used_time",
                                   "last_used_time")};
  }
};

// Sets the feature's last use to now. A feature without a row changes
// nothing; a failure is only logged as a warning.
void MarkFeatureUsed(StatementRunner& db, std::string_view feature);
// The feature's row; a feature without one fails with the database's
// "no rows" error (ErrNoRows).
[[nodiscard]] Result<FeatureUsageRecord> GetFeatureUsage(StatementRunner& db, std::string_view feature);
// Every row by ascending name.
[[nodiscard]] Result<std::vector<FeatureUsageRecord>> ListFeatureUsage(StatementRunner& db);
// Marks the key feature of a deployed bundle's manifest (none: nothing).
// A mode that is not tracked is no error; an unknown or unmapped mode
// gives the mapping's error.
[[nodiscard]] Status MarkFeatureUsageFromManifest(StatementRunner& db, const manifest::Manifest* manifest);

}  // namespace halyard::store
