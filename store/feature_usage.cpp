/*
 * Reads and stamps rows of the feature_usage table through the StatementRunner the caller passes
 * in, keeping no state between calls. The manifest path first maps metadata to a feature and then
 * takes the same route as a direct mark, so a failed UPDATE there is logged and the caller still
 * gets Ok.
 */
#include "store/feature_usage.h"

#include <chrono>

#include "features/features.h"
#include "manifest/manifest.h"
#include "zqlog/logger.h"

namespace halyard::store {

void MarkFeatureUsed(StatementRunner& db, std::string_view feature) {
  auto r = db.Exec(db.Rebind("UPDATE feature_usage SET last_used_time = ? WHERE name = ?"),
                   std::chrono::system_clock::now(), std::string(feature));
  if (!r) zqlog::Warnf("Warning: Could not mark usage of feature %q: %v", feature, r.error());
}

Result<FeatureUsageRecord> GetFeatureUsage(StatementRunner& db, std::string_view feature) {
  FeatureUsageRecord record;
  HY_TRY(db.Get(record, db.Rebind("SELECT * FROM feature_usage WHERE name = ?"), std::string(feature)));
  return record;
}

Result<std::vector<FeatureUsageRecord>> ListFeatureUsage(StatementRunner& db) {
  std::vector<FeatureUsageRecord> records;
  HY_TRY(db.Select(records, "SELECT * FROM feature_usage ORDER BY name"));
  return records;
}

Status MarkFeatureUsageFromManifest(StatementRunner& db, const manifest::Manifest* manifest) {
  if (manifest == nullptr) return Ok();
  auto feature = features::FromManifestMetadata(manifest->Metadata);
  if (!feature) {
    // An untracked mode also arrives as an error, so it has to be sorted out before the general
    // error return.
    if (features::IsUntracked(feature.error())) return Ok();
    return Unexpected(feature.error());
  }
  MarkFeatureUsed(db, feature->String());
  return Ok();
}

}  // namespace halyard::store
