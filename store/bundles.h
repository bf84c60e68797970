// The bundle operations of the store: rows of bundles with their build
// marks and virtual-environment columns, and bundle metadata.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/bundle_record.h"
#include "store/executor.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {

// Inserts every column but id and reads the stored row back.
[[nodiscard]] Status CreateBundleRecord(StatementRunner& db, BundleRecord& bundle);
// Writes the content id, the times and the virtual-environment columns; the
// build columns belong to the build marks alone, so a stale copy cannot
// undo a finished build. API error 18 when no row changed.
[[nodiscard]] Status UpdateBundleRecord(StatementRunner& db, const BundleRecord& bundle);
// The bundle's package rows and then its row, in db's transaction or one of
// its own; API error 17 when there was no bundle.
[[nodiscard]] Status DeleteBundleById(Store& db, storetypes::BundleId id);

// API error 4 when there is no row.
[[nodiscard]] Result<BundleRecord> GetBundle(StatementRunner& db, storetypes::BundleId id);
// The item's newest bundle; API error 28 when it has none.
[[nodiscard]] Result<BundleRecord> GetLatestAppBundle(StatementRunner& db, int64_t appId);
// Newest first.
[[nodiscard]] Result<std::vector<BundleRecord>> GetAllAppBundles(StatementRunner& db, int64_t appId);
// One page, newest first.
[[nodiscard]] Result<std::vector<BundleRecord>> GetAppBundles(StatementRunner& db, int64_t appId, int64_t limit,
                                                              int64_t offset);
[[nodiscard]] Result<int32_t> CountAppBundles(StatementRunner& db, int64_t appId);
// The item's bundles that are neither its active one nor used by a variant,
// oldest first (the retention sweep removes from the front).
[[nodiscard]] Result<std::vector<BundleRecord>> GetAllInactiveAppBundles(StatementRunner& db, int64_t appId);
// Whether the bundle is the item's active one or a variant uses it; false
// for an item without a row.
[[nodiscard]] Result<bool> IsActiveBundle(StatementRunner& db, int64_t appId, storetypes::BundleId id);
// Bundles whose upload never finished, oldest first: the upload stores the
// updated time (its archive's modification time) together with the digests
// once the archive is complete, so a row still at the zero time is an upload
// that was cut off, refused or killed.
[[nodiscard]] Result<std::vector<BundleRecord>> GetUnfinishedBundles(StatementRunner& db);
// Bundles with a Python version, in no order.
[[nodiscard]] Result<std::vector<BundleRecord>> GetAllBundlesWithPython(StatementRunner& db);
[[nodiscard]] Result<std::vector<BundleRecord>> GetBundlesByVenvPath(StatementRunner& db, std::string_view path);
// Up to limit active bundles, at random, whose packages were never migrated
// (or, with retries, whose migration failed).
[[nodiscard]] Result<std::vector<BundleRecord>> GetBundlesRequiringPackageMigration(StatementRunner& db, int limit,
                                                                                    bool includeRetries);
// The build time of the environment at path; the zero time when unknown.
[[nodiscard]] Result<TimePoint> GetVenvBuildTime(StatementRunner& db, std::string_view path);
// On every bundle of the path; API error 18 when there is none.
[[nodiscard]] Status UpdateVenvBuildTime(StatementRunner& db, std::string_view path, TimePoint t);
// For each day count, the bundles created within that many days (every
// bundle for 0 or less), in one statement; an empty list asks nothing.
[[nodiscard]] Result<std::map<int, int64_t>> CountBundlesByTimeWindows(StatementRunner& db,
                                                                       const std::vector<int>& days);

// 0 or 2 to 1 with the build results cleared; API error 18 for a missing
// bundle or one already building.
[[nodiscard]] Status MarkBundleBuildStarted(StatementRunner& db, storetypes::BundleId id);
// Writes the result whatever the status; a missing bundle is not reported.
[[nodiscard]] Status MarkBundleBuildComplete(StatementRunner& db, storetypes::BundleId id, const BuildResult& result);
// Every bundle at 1 back to 0.
[[nodiscard]] Status ClearActiveBundleBuilds(StatementRunner& db);

// The newest value of the name; ErrNoRows when there is none.
[[nodiscard]] Result<std::string> GetBundleMetadata(StatementRunner& db, storetypes::BundleId id,
                                                    std::string_view name);
// Every pair of the bundle.
[[nodiscard]] Result<std::map<std::string, std::string>> GetAllBundleMetadata(StatementRunner& db,
                                                                              storetypes::BundleId id);
// Stores the pair or replaces the name's value, in one statement.
[[nodiscard]] Status SetBundleMetadata(StatementRunner& db, storetypes::BundleId id, std::string_view name,
                                       std::string_view value);

}  // namespace halyard::store
