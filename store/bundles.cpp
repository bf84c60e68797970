/*
 * Reads and writes the bundles table and its metadata, on a plain connection or inside a
 * transaction, since nearly every function takes a StatementRunner. Reads go mostly through
 * selectBundles and getBundle, which fill whole BundleRecords. A build moves through
 * MarkBundleBuildStarted, which claims the bundle and clears old results, then
 * MarkBundleBuildComplete, which stores new ones; ClearActiveBundleBuilds returns pending bundles
 * to the empty status. UpdateBundleRecord leaves the build columns alone, so build state changes
 * only through those functions.
 */
#include "store/bundles.h"

#include "api/api_error.h"
#include "store/apps.h"
#include "store/bind.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// Hands SelectIn the query with its "?" marks as written, whereas getBundle rebinds first; callers
// should pass unbound text to both.
Result<std::vector<BundleRecord>> selectBundles(StatementRunner& db, std::string_view query,
                                                std::vector<SqlValue> args) {
  std::vector<BundleRecord> bundles;
  HY_TRY(db.SelectIn(bundles, query, std::move(args)));
  return bundles;
}

// missing is the API error number for an absent row, chosen by the caller: 4 for a lookup by id,
// 28 for an app's latest bundle.
Result<BundleRecord> getBundle(StatementRunner& db, std::string_view query, std::vector<SqlValue> args, int missing) {
  BundleRecord b;
  HY_TRY(NoRowsAs(db.GetArgs(b, db.Rebind(query), std::move(args)), missing));
  return b;
}

}  // namespace

std::string BundleRecord::DirPath() const { return RelativeDirPath(CurrentContentSettings().DataDir + "/apps"); }

// With base "/x", app 7 and bundle 42 this gives "/x/7/42". A base ending in a slash keeps it,
// giving a double slash.
std::string BundleRecord::RelativeDirPath(std::string_view base) const {
  return Sprintf("%s/%d/%d", std::string(base), AppId, Id.Int64());
}

std::string BundleRecord::TarPath() const {
  return Sprintf("%s/app-%d-%d.tar.gz", CurrentContentSettings().DataDir + "/bundles", AppId, Id.Int64());
}

BuildResult BundleRecord::BuildResult() const {
  // Filled by position, so the order must match the fields of BuildResult; several neighbours
  // share a type, and swapping them would still compile. The qualified name is needed because this
  // method hides the type.
  return ::halyard::store::BuildResult{BuildStatus,    ClusterName,      EnvironmentGuid,        ImageName,
                                       IsContainer,    RVersion,         PyVersion,              ScrivelVersion,
                                       REnvironmentManagement, PyEnvironmentManagement};
}

// BuildStatus, the venv fields and PackagesMigrated stay as they are. MarkBundleBuildStarted nulls
// the same nine columns in SQL, so a new build result belongs in both places.
void BundleRecord::ResetBuildState() {
  ClusterName = NullString{};
  EnvironmentGuid = NullGUID{};
  ImageName = NullString{};
  IsContainer = NullBool{};
  RVersion = NullString{};
  PyVersion = NullString{};
  ScrivelVersion = NullString{};
  REnvironmentManagement = NullBool{};
  PyEnvironmentManagement = NullBool{};
}

AuditActionObject BundleRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "bundle";
  o.ObjectDesc = Sprintf("/%d/%d", AppId, Id.Int64());
  return o;
}

zqlog::Fields BundleRecord::AuditLogFields() const { return {{"bundle_id", Id.Int64()}}; }

Status CreateBundleRecord(StatementRunner& db, BundleRecord& bundle) {
  static constexpr std::string_view kDatabaseFills[] = {"id"};
  // Built on the first call and reused; initialisation of a function-local static is thread-safe.
  static const auto statement = [] {
    auto [columns, values] = internal::InsertColumns<BundleRecord>(kDatabaseFills);
    return "INSERT INTO bundles (" + columns + ") VALUES (" + values + ")";
  }();
  return InsertReturning(db, statement, bundle);
}

// Saves six columns only. A changed BuildStatus or any of the build results in the record is not
// written.
Status UpdateBundleRecord(StatementRunner& db, const BundleRecord& bundle) {
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE bundles SET app_id = :app_id, created_time = :created_time, "
                                     "updated_time = :updated_time, venv_path = :venv_path, venv_built_at = "
                                     ":venv_built_at, packages_migrated = :packages_migrated WHERE id = :id",
                                     bundle));
  // Both databases count matched rows, even when the values do not change, so zero means that no
  // bundle has this id.
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status DeleteBundleById(Store& db, storetypes::BundleId id) {
  // Both deletes must go through tx, not db, to be part of the transaction. Sharing one means that
  // other connections never see the bundle with its packages already gone.
  return InTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.Exec(tx.Rebind("DELETE FROM packages WHERE bundle_id = ?"), id));
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM bundles WHERE id = ?"), id));
    if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
    return Ok();
  });
}

Result<BundleRecord> GetBundle(StatementRunner& db, storetypes::BundleId id) {
  return getBundle(db, "SELECT * FROM bundles WHERE id = ?", {SqlValue::Int(id.Int64())}, 4);
}

// Latest means the highest id; created_time plays no part.
Result<BundleRecord> GetLatestAppBundle(StatementRunner& db, int64_t appId) {
  return getBundle(db, "SELECT * FROM bundles WHERE app_id = ? ORDER BY id DESC LIMIT 1", {SqlValue::Int(appId)}, 28);
}

Result<std::vector<BundleRecord>> GetAllAppBundles(StatementRunner& db, int64_t appId) {
  return selectBundles(db, "SELECT * FROM bundles WHERE app_id = ? ORDER BY id DESC", {SqlValue::Int(appId)});
}

// The fixed order keeps pages from overlapping at random. A bundle added between two calls still
// shifts later pages by one.
Result<std::vector<BundleRecord>> GetAppBundles(StatementRunner& db, int64_t appId, int64_t limit, int64_t offset) {
  return selectBundles(db, "SELECT * FROM bundles WHERE app_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                       {SqlValue::Int(appId), SqlValue::Int(limit), SqlValue::Int(offset)});
}

Result<int32_t> CountAppBundles(StatementRunner& db, int64_t appId) {
  int64_t n = 0;
  HY_TRY(db.Get(n, db.Rebind("SELECT COUNT(*) FROM bundles WHERE app_id = ?"), appId));
  return static_cast<int32_t>(n);
}

// A bundle is inactive when neither its app nor any variant points to it. The IS NULL test is
// needed because NULL != id is not true in SQL; through the LEFT JOIN it also covers bundles whose
// app row is gone. Oldest come first.
Result<std::vector<BundleRecord>> GetAllInactiveAppBundles(StatementRunner& db, int64_t appId) {
  return selectBundles(db,
                       "SELECT bundles.* FROM bundles LEFT JOIN apps ON apps.id = bundles.app_id WHERE bundles.app_id "
                       "= ? AND (apps.bundle_id IS NULL OR apps.bundle_id != bundles.id) AND NOT EXISTS (SELECT 1 FROM "
                       "variants WHERE variants.bundle_id = bundles.id) ORDER BY bundles.id ASC",
                       {SqlValue::Int(appId)});
}

// id is bound twice, once for the app's own bundle and once for variants. The variants test looks
// at the bundle id alone, and without an app row for appId the answer is false.
Result<bool> IsActiveBundle(StatementRunner& db, int64_t appId, storetypes::BundleId id) {
  int64_t n = 0;
  HY_TRY(db.Get(n,
                db.Rebind("SELECT COUNT(*) FROM apps WHERE id = ? AND ((bundle_id IS NOT NULL AND bundle_id = ?) OR "
                          "EXISTS (SELECT 1 FROM variants WHERE variants.bundle_id = ?))"),
                appId, id, id));
  return n > 0;
}

// Unfinished means updated_time still holds TimePoint{}, the default of a new record, so that
// value must not be used as a real update time.
Result<std::vector<BundleRecord>> GetUnfinishedBundles(StatementRunner& db) {
  return selectBundles(db, "SELECT * FROM bundles WHERE updated_time = ? ORDER BY id ASC", {SqlValue::Time(TimePoint{})});
}

// MarkBundleBuildStarted nulls py_version, so a bundle drops out of this list while it is being
// rebuilt.
Result<std::vector<BundleRecord>> GetAllBundlesWithPython(StatementRunner& db) {
  return selectBundles(db, "SELECT * FROM bundles WHERE py_version IS NOT NULL", {});
}

Result<std::vector<BundleRecord>> GetBundlesByVenvPath(StatementRunner& db, std::string_view path) {
  return selectBundles(db, "SELECT * FROM bundles WHERE venv_path = ?", {SqlValue::Text(std::string(path))});
}

Result<std::vector<BundleRecord>> GetBundlesRequiringPackageMigration(StatementRunner& db, int limit,
                                                                      bool includeRetries) {
  // The join keeps only bundles that are their app's active one. Failed attempts need a condition
  // of their own, as "= FALSE" does not match NULL. Random order keeps the same few bundles from
  // filling the limit on every call.
  std::string query = Sprintf(
      "SELECT bundles.* FROM bundles JOIN apps ON apps.bundle_id = bundles.id WHERE (bundles.packages_migrated IS "
      "NULL%s) ORDER BY RANDOM() LIMIT ?",
      includeRetries ? " OR bundles.packages_migrated = FALSE" : "");
  return selectBundles(db, query, {SqlValue::Int(limit)});
}

Result<TimePoint> GetVenvBuildTime(StatementRunner& db, std::string_view path) {
  TimePoint t{};
  // Several bundles can share a path, and LIMIT 1 without an order takes any of them. That works
  // as long as they carry the same time, which UpdateVenvBuildTime ensures by writing to every row
  // with the path.
  Status s = db.Get(t, db.Rebind("SELECT venv_built_at FROM bundles WHERE venv_path = ? AND venv_built_at IS NOT NULL "
                                 "LIMIT 1"),
                    std::string(path));
  // No row is not an error here: the caller gets TimePoint{}, meaning no known build time.
  if (!s && !errors::Is(s.error(), ErrNoRows)) return Unexpected(s.error());
  return t;
}

Status UpdateVenvBuildTime(StatementRunner& db, std::string_view path, TimePoint t) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("UPDATE bundles SET venv_built_at = ? WHERE venv_path = ?"),
                                SqlValue::Time(t), std::string(path)));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

// Counts all windows in one query, with one SUM column per entry of days. The result is keyed by
// the number of days, so a repeated entry appears once. The windows overlap: with {1, 7}, a bundle
// from two hours ago counts in both.
Result<std::map<int, int64_t>> CountBundlesByTimeWindows(StatementRunner& db, const std::vector<int>& days) {
  std::map<int, int64_t> out;
  if (days.empty()) return out;
  // Read once, so that all cutoffs are measured from the same moment.
  TimePoint now = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
  std::string parts;
  std::vector<SqlValue> args;
  for (size_t i = 0; i < days.size(); i++) {
    if (i > 0) parts += ", ";
    parts += Sprintf("SUM(CASE WHEN created_time >= ? THEN 1 ELSE 0 END) as count_%d", static_cast<int>(i));
    // Zero or a negative number stands for all time: the cutoff becomes TimePoint{}, which any
    // later created_time passes.
    TimePoint cutoff = days[i] > 0 ? now - std::chrono::hours(24) * days[i] : TimePoint{};
    args.push_back(SqlValue::Time(cutoff));
  }
  HY_TRY_ASSIGN(Rows rows, db.QueryArgs(db.Rebind("SELECT " + parts + " FROM bundles"), std::move(args)));
  // Three outcomes: an error, no row, or the one row of sums. Each path closes rows before it
  // returns.
  auto any = rows.Next();
  if (!any) {
    rows.Close();
    return Unexpected(any.error());
  }
  if (!*any) {
    rows.Close();
    return Unexpected(ErrNoRows);
  }
  for (size_t i = 0; i < days.size(); i++) {
    const SqlValue& v = rows.Mutable(i);
    // On an empty table SUM yields NULL rather than 0, so a value that is not an integer counts as
    // 0.
    out[days[i]] = v.kind() == SqlValue::Kind::Int ? v.AsInt() : 0;
  }
  rows.Close();
  return out;
}

Status MarkBundleBuildStarted(StatementRunner& db, storetypes::BundleId id) {
  // The status test sits inside the UPDATE, so of two callers starting the same build only one
  // changes the row; the other gets error 18, as does an unknown id. ExpandIn turns IN (?) into IN
  // (?, ?), making four arguments, and must run before Rebind numbers the marks.
  HY_TRY_ASSIGN(Expanded e,
                ExpandIn("UPDATE bundles SET build_status = ?, cluster_name = NULL, environment_guid = NULL, "
                         "image_name = NULL, is_container = NULL, r_version = NULL, py_version = NULL, "
                         "scrivel_version = NULL, r_environment_management = NULL, py_environment_management = NULL "
                         "WHERE id = ? AND build_status IN (?)",
                         {SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusPending)),
                          SqlValue::Int(id.Int64()),
                          SqlValue::List({SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusEmpty)),
                                          SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusComplete))})}));
  HY_TRY_ASSIGN(auto r, db.ExecArgs(db.Rebind(e.query), std::move(e.args)));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

// Unlike the start, this checks neither the current status nor the number of rows changed: an
// unknown id also returns Ok.
Status MarkBundleBuildComplete(StatementRunner& db, storetypes::BundleId id, const BuildResult& result) {
  HY_TRY(db.Exec(db.Rebind("UPDATE bundles SET build_status = ?, cluster_name = ?, environment_guid = ?, image_name = "
                           "?, is_container = ?, r_version = ?, py_version = ?, scrivel_version = ?, "
                           "r_environment_management = ?, py_environment_management = ? WHERE id = ?"),
                 result.BuildStatus, result.ClusterName, result.EnvironmentGuid, result.ImageName, result.IsContainer,
                 result.RVersion, result.PyVersion, result.ScrivelVersion, result.REnvironmentManagement,
                 result.PyEnvironmentManagement, id));
  return Ok();
}

// Resets every pending bundle, including one whose build is still running. The empty status is one
// that MarkBundleBuildStarted accepts, so these builds can be started again.
Status ClearActiveBundleBuilds(StatementRunner& db) {
  HY_TRY(db.Exec(db.Rebind("UPDATE bundles SET build_status = ? WHERE build_status = ?"),
                 BuildStatus::BuildStatusEmpty, BuildStatus::BuildStatusPending));
  return Ok();
}

// An absent name comes back as the plain no-rows error, not as an API error.
Result<std::string> GetBundleMetadata(StatementRunner& db, storetypes::BundleId id, std::string_view name) {
  std::string value;
  HY_TRY(db.Get(value,
                db.Rebind("SELECT value FROM bundle_metadata WHERE bundle_id = ? AND name = ? ORDER BY id DESC LIMIT 1"),
                id, std::string(name)));
  return value;
}

Result<std::map<std::string, std::string>> GetAllBundleMetadata(StatementRunner& db, storetypes::BundleId id) {
  std::vector<BundleMetadataRecord> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT * FROM bundle_metadata WHERE bundle_id = ? ORDER BY name ASC"), id));
  std::map<std::string, std::string> out;
  // The map orders by name itself, and a bundle without metadata gives an empty map.
  for (auto& r : rows) out[r.Name] = std::move(r.Value);
  return out;
}

Status SetBundleMetadata(StatementRunner& db, storetypes::BundleId id, std::string_view name, std::string_view value) {
  // The upsert needs a unique index on (bundle_id, name). Setting an existing name replaces its
  // value in the same row, so no second entry appears.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO bundle_metadata (bundle_id, name, value) VALUES (?, ?, ?) ON CONFLICT "
                           "(bundle_id, name) DO UPDATE SET value = excluded.value"),
                 id, std::string(name), std::string(value)));
  return Ok();
}

}  // namespace halyard::store
