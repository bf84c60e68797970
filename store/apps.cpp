/*
 * Reads, writes and counts rows of the apps table and takes an item and its bundle through a
 * build. Column lists come from the bindings of AppRecord, less the columns of the two not-written
 * lists. Reads go through small helpers; a single-row read that finds nothing gives API error 4,
 * and guarded updates that match no row give 18. Build starts, results and the combined reset
 * change the bundle first and the item second inside one new transaction, so an error in either
 * step undoes both.
 */
#include "store/apps.h"

#include <algorithm>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "store/record.h"
#include "util/fmt.h"

namespace halyard::store {

template const std::vector<ColumnBinding<AppRecord>>& ColumnBindings<AppRecord>();

namespace {

// The job tags of the processes that serve content.
constexpr const char* kRunningJobTags[] = {
    "run_app",        "run_api",         "run_tensorflow",   "run_python_api",   "run_dash_app",
    "run_gradio_app", "run_streamlit",   "run_bokeh_app",    "run_panel_app",    "run_fastapi_app",
    "run_pybrisca_app", "render_brisca", "run_voila_app"};

// rebound is a local of this function so that a view RebindView returns into it stays valid until
// GetArgs has run.
Result<AppRecord> getApp(StatementRunner& db, std::string_view query, SqlValue arg) {
  AppRecord app;
  // Every content request reads its record here: no copy of the statement
  // or of the argument.
  std::string rebound;
  std::vector<SqlValue> args;
  args.push_back(std::move(arg));
  Status s = db.GetArgs(app, db.RebindView(query, rebound), std::move(args));
  if (!s) return Unexpected(NoRowsAs(s, 4).error());
  return app;
}

Result<std::vector<AppRecord>> selectApps(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<AppRecord> apps;
  HY_TRY(db.SelectIn(apps, query, std::move(args)));
  return apps;
}

template <class Row>
Result<std::vector<Row>> selectRows(StatementRunner& db, std::string_view query, std::vector<SqlValue> args = {}) {
  std::vector<Row> rows;
  HY_TRY(db.SelectIn(rows, query, std::move(args)));
  return rows;
}

// The columns the content statements write: not the ones the database
// fills or the environment update keeps.
constexpr std::string_view kNotWritten[] = {"id", "guid", "created_time", "last_deployed_time", "environment_json"};
// Lacks guid, so that an insert with a GUID of the record's own writes it instead of leaving it to
// the database.
constexpr std::string_view kNotWrittenWithGuid[] = {"id", "created_time", "last_deployed_time", "environment_json"};

// Expansion must come before Rebind, since one mark in the query can stand for several values: the
// build start below passes four arguments, the last a list of two, so five values are bound.
Result<ExecResult> execIn(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  HY_TRY_ASSIGN(Expanded e, ExpandIn(query, std::move(args)));
  return db.ExecArgs(db.Rebind(e.query), std::move(e.args));
}

// The states a new build may start from, as one list argument. Pending is absent, so a second
// start finds no row to change while a build is under way.
SqlValue allowedBuildStarts() {
  return SqlValue::List({SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusEmpty)),
                         SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusComplete))});
}

}  // namespace

// Null until the item has an active bundle. With DataDir /var/lib/data, id 12 and bundle 7 the
// path is /var/lib/data/apps/12/7; it is not looked up on disk.
NullString AppRecord::AppDir() const {
  if (!BundleId.Valid) return NullString{};
  return NullString{CurrentContentSettings().DataDir + "/apps/" + std::to_string(Id) + "/" +
                        std::to_string(BundleId.Int64),
                    true};
}

// A title that is set but empty counts as no title, so the name is used next.
std::string AppRecord::DisplayName() const {
  if (Title.Valid && !Title.String.empty()) return Title.String;
  if (!Name.empty()) return Name;
  return "Untitled Content";
}

// Chooses in the same order as DisplayName, but quotes a title and ends with the id, so that a
// nameless item still reads as, say, app 12.
std::string AppRecord::AuditIdentifier() const {
  if (Title.Valid && !Title.String.empty()) return "\"" + Title.String + "\"";
  if (!Name.empty()) return Name;
  return Sprintf("app %d", Id);
}

AuditActionObject AppRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "app";
  o.ObjectDesc = Name;
  return o;
}

zqlog::Fields AppRecord::AuditLogFields() const { return {{"content_id", Id}, {"content_guid", Guid.String()}}; }

// Nulls these fields, defaults included, in this copy alone; BuildStatus and BundleId keep their
// values and no statement is run.
void AppRecord::ScrubVersions() {
  EnvironmentGuid = NullGUID{};
  ClusterName = NullString{};
  ImageName = NullString{};
  IsContainer = NullBool{};
  DefaultEnvironmentGuid = NullGUID{};
  DefaultImageName = NullString{};
  ServiceAccountName = NullString{};
  RVersion = NullString{};
  PyVersion = NullString{};
  ScrivelVersion = NullString{};
  REnvironmentManagement = NullBool{};
  DefaultREnvironmentManagement = NullBool{};
  PyEnvironmentManagement = NullBool{};
  DefaultPyEnvironmentManagement = NullBool{};
}

// The GUID is checked before any SQL is built, so a refused record leaves the table as it was. An
// empty GUID keeps the guid column out of the INSERT and lets the database fill it.
Status CreateAppRecord(StatementRunner& db, AppRecord& app) {
  bool withGuid = !IsEmptyGuid(app.Guid);
  if (withGuid && !app.Guid.IsRFC4122v4()) return Unexpected(Errorf("not a RFC4122v4 GUID: %s", app.Guid.String()));
  auto [columns, values] = withGuid ? internal::InsertColumns<AppRecord>(kNotWrittenWithGuid)
                                    : internal::InsertColumns<AppRecord>(kNotWritten);
  return InsertReturning(db, "INSERT INTO apps (" + columns + ") VALUES (" + values + ")", app);
}

// Writes the whole record, so a copy read earlier puts its old values back over newer ones. The
// statement depends only on the bindings and is built once, on the first call.
Status UpdateAppRecord(Store& db, const AppRecord& app) {
  static const std::string statement =
      "UPDATE apps SET " + internal::UpdateAssignments<AppRecord>(kNotWritten) + " WHERE id = :id";
  return InTransaction(db, [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(auto r, tx.NamedExec(statement, app));
    // PostgreSQL and SQLite count matched rows, not changed values, so 0 means that no row has
    // this id.
    if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
    return Ok();
  });
}

// Column names become part of the SQL text and cannot be bound as parameters, so each must equal a
// bound column name in full. For title and locked the assignments are "title = :title, locked =
// :locked".
Status UpdateAppSettings(StatementRunner& db, const AppRecord& app, std::span<const std::string_view> columns) {
  std::string assignments;
  for (std::string_view column : columns) {
    const auto& bindings = ColumnBindings<AppRecord>();
    const bool known = std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.column == column; });
    if (!known || std::find(std::begin(kNotWritten), std::end(kNotWritten), column) != std::end(kNotWritten)) {
      return Unexpected(Errorf("UpdateAppSettings: %s is not a written content column", column));
    }
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(column) + " = :" + std::string(column);
  }
  // An empty column list succeeds without a statement, even for an id that has no row.
  if (assignments.empty()) return Ok();
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE apps SET " + assignments + " WHERE id = :id", app));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status UpdateAppDeployedTime(StatementRunner& db, int64_t appId) {
  std::string_view now = db.DriverName() == kPostgresDriverName ? "NOW()" : "datetime('now')";
  HY_TRY(db.Exec(db.Rebind(Sprintf("UPDATE apps SET last_deployed_time = %s WHERE id = ?", now)), appId));
  return Ok();
}

// The checks on active bundle and build state sit in the WHERE clause of the item's update, so
// testing and changing are one statement and two concurrent starts cannot both succeed. What the
// last build recorded is cleared with it.
Status MarkAppBundleBuildStarted(Store& db, int64_t appId, storetypes::BundleId bundleId) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(MarkBundleBuildStarted(tx, bundleId));
    HY_TRY_ASSIGN(auto r, execIn(tx,
                                 "UPDATE apps SET build_status = ?, cluster_name = NULL, environment_guid = NULL, "
                                 "image_name = NULL, is_container = NULL, r_version = NULL, py_version = NULL, "
                                 "scrivel_version = NULL, r_environment_management = NULL, "
                                 "py_environment_management = NULL WHERE id = ? AND bundle_id = ? AND build_status "
                                 "IN (?)",
                                 {SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusPending)),
                                  SqlValue::Int(appId), SqlValue::Int(bundleId.Int64()), allowedBuildStarts()}));
    // The error makes the transaction roll back, which also takes away the mark just set on the
    // bundle.
    if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
    return Ok();
  });
}

// If another bundle became active during the build, the item's update matches no row, which is no
// error: the bundle keeps its result and the item is left alone.
Status MarkAppBundleBuildComplete(Store& db, int64_t appId, storetypes::BundleId bundleId, const BuildResult& result) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(MarkBundleBuildComplete(tx, bundleId, result));
    HY_TRY(tx.Exec(tx.Rebind("UPDATE apps SET build_status = ?, cluster_name = ?, environment_guid = ?, image_name = "
                             "?, is_container = ?, r_version = ?, py_version = ?, scrivel_version = ?, "
                             "r_environment_management = ?, py_environment_management = ? WHERE id = ? AND "
                             "bundle_id = ?"),
                   result.BuildStatus, result.ClusterName, result.EnvironmentGuid, result.ImageName,
                   result.IsContainer, result.RVersion, result.PyVersion, result.ScrivelVersion,
                   result.REnvironmentManagement, result.PyEnvironmentManagement, appId, bundleId));
    return Ok();
  });
}

Status ClearActiveAppBuilds(StatementRunner& db) {
  HY_TRY(db.Exec(db.Rebind("UPDATE apps SET build_status = ? WHERE build_status = ?"), BuildStatus::BuildStatusEmpty,
                 BuildStatus::BuildStatusPending));
  return Ok();
}

// If resetting the items fails, the reset of the bundles is undone too.
Status ClearActiveAppBundleBuilds(Store& db) {
  return InNewTransaction(db, [](Store& tx) -> Status {
    HY_TRY(ClearActiveBundleBuilds(tx));
    return ClearActiveAppBuilds(tx);
  });
}

Result<AppRecord> GetAppRecord(StatementRunner& db, int64_t id) {
  return getApp(db, "SELECT * FROM apps WHERE id = ?", SqlValue::Int(id));
}

Result<AppRecord> GetAppByGuid(StatementRunner& db, const GUID& guid) {
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getApp(db, "SELECT * FROM apps WHERE guid = ?", std::move(g));
}

// The inner join drops an item whose principal_id matches no user, so that case is also error 4.
// The users columns are aliased because apps has id, guid and locked of its own.
Result<AuthAppRecord> GetAuthAppRecord(StatementRunner& db, int64_t id) {
  AuthAppRecord rec;
  HY_TRY(NoRowsAs(db.Get(rec,
                         db.Rebind("SELECT apps.*, users.id AS user_id, users.first_name AS owner_first_name, "
                                   "users.last_name AS owner_last_name, users.username AS owner_username, "
                                   "users.email AS owner_email, users.locked AS owner_locked, users.guid AS "
                                   "owner_guid FROM apps JOIN users ON apps.principal_id = users.principal_id "
                                   "WHERE apps.id = ?"),
                         id),
                  4));
  return rec;
}

Result<std::vector<AppRecord>> GetAppRecords(StatementRunner& db, const std::vector<int64_t>& ids) {
  // PostgreSQL rejects an empty IN (), so no ids means no query. Otherwise the rows come in no
  // fixed order, and an id given twice yields one row.
  if (ids.empty()) return std::vector<AppRecord>{};
  HY_TRY_ASSIGN(SqlValue list, ToSql(ids));
  return selectApps(db, "SELECT * FROM apps WHERE id IN (?)", {list});
}

Result<std::vector<AppRecord>> GetAllAppRecords(StatementRunner& db) {
  return selectApps(db, "SELECT * FROM apps ORDER BY id ASC", {});
}

Result<std::vector<AppRecord>> GetAppRecordsWorkerAllAccess(StatementRunner& db) {
  std::vector<SqlValue> modes;
  for (const auto& m : worker::apptypes::WorkerAppModes) modes.push_back(SqlValue::Int(m.Number()));
  return selectApps(db, "SELECT * FROM apps WHERE access_type = ? AND app_mode IN (?) ORDER BY id ASC",
                    {SqlValue::Text("all"), SqlValue::List(std::move(modes))});
}

// A NULL min_processes fails the comparison and so leaves the item out.
Result<std::vector<AppRecord>> GetPreloadAppRecords(StatementRunner& db) {
  return selectApps(db,
                    "SELECT * FROM apps WHERE bundle_id IS NOT NULL AND build_status = ? AND min_processes > 0 AND "
                    "NOT locked",
                    {SqlValue::Int(static_cast<int64_t>(BuildStatus::BuildStatusComplete))});
}

Result<int64_t> CountAllApps(StatementRunner& db) {
  int64_t n = 0;
  HY_TRY(db.Get(n, "SELECT COUNT(*) FROM apps"));
  return n;
}

Result<std::vector<AppModeCount>> CountAppsByAppMode(StatementRunner& db) {
  return selectRows<AppModeCount>(db, "SELECT app_mode, COUNT(*) AS count FROM apps GROUP BY app_mode");
}

// An item counts once for each runtime it has a version of. Two items on R 4.3.1, one of them also
// on Python 3.11.4, give 2 for R and 1 for Python, three in all.
Result<std::vector<RuntimeCount>> CountAppsByRuntime(StatementRunner& db) {
  return selectRows<RuntimeCount>(
      db,
      "SELECT * FROM (SELECT 'R' AS language, r_version AS version, COUNT(*) AS content_count FROM apps WHERE "
      "r_version IS NOT NULL GROUP BY r_version) AS r UNION ALL SELECT * FROM (SELECT 'Python' AS language, "
      "py_version AS version, COUNT(*) AS content_count FROM apps WHERE py_version IS NOT NULL GROUP BY py_version) "
      "AS py UNION ALL SELECT * FROM (SELECT 'Scrivel' AS language, scrivel_version AS version, COUNT(*) AS "
      "content_count FROM apps WHERE scrivel_version IS NOT NULL GROUP BY scrivel_version) AS s");
}

Result<std::vector<AccessTypeCount>> CountAppsByAccessType(StatementRunner& db) {
  return selectRows<AccessTypeCount>(
      db, "SELECT access_type, COUNT(*) AS content_count FROM apps GROUP BY access_type");
}

// The join yields one row per job, so ids are counted DISTINCT: an item with two matching jobs
// adds 1 to its mode.
Result<std::vector<AppModeCount>> CountRunningAppsByType(StatementRunner& db) {
  std::vector<SqlValue> tags;
  for (const char* t : kRunningJobTags) tags.push_back(SqlValue::Text(t));
  return selectRows<AppModeCount>(db,
                                  "SELECT apps.app_mode AS app_mode, COUNT(DISTINCT apps.id) AS count FROM apps JOIN "
                                  "jobs ON jobs.app_id = apps.id WHERE jobs.status = ? AND jobs.tag IN (?) GROUP BY "
                                  "apps.app_mode ORDER BY apps.app_mode",
                                  {SqlValue::Int(0), SqlValue::List(std::move(tags))});
}

}  // namespace halyard::store
