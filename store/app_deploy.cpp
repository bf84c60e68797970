/*
 * Builds and runs a single UPDATE that writes a bundle's settings to its app, provided the app
 * still has the bundle the caller expects. Column text and arguments grow together, so
 * placeholders and values stay in the same order.
 */
#include "store/app_deploy.h"

#include <vector>

#include "store/storetypes/sql_value.h"

namespace halyard::store {

// Returns false when no row matched: the app is gone or its bundle has changed meanwhile.
Result<bool> UpdateAppForBundle(StatementRunner& db, int64_t appId, const NullInt64& expectedBundle,
                                const AppBundleUpdate& u) {
  std::vector<SqlValue> args;
  std::string sql = "UPDATE apps SET ";
  Status bad;
  // Appends one column. A failed conversion is kept in bad, which later successes do not clear,
  // and is returned before anything runs.
  auto set = [&](std::string_view column, const auto& value) {
    auto v = ToSql(value);
    if (!v) {
      bad = Unexpected(v.error());
      return;
    }
    if (!args.empty()) sql += ", ";
    sql += std::string(column) + " = ?";
    args.push_back(std::move(*v));
  };
  set("app_mode", int64_t{u.AppMode.Number()});
  set("content_category", u.ContentCategory);
  set("has_parameters", u.HasParameters);
  set("build_status", static_cast<int64_t>(u.Build.BuildStatus));
  set("cluster_name", u.Build.ClusterName);
  set("environment_guid", u.Build.EnvironmentGuid);
  set("image_name", u.Build.ImageName);
  set("is_container", u.Build.IsContainer);
  set("r_version", u.Build.RVersion);
  set("py_version", u.Build.PyVersion);
  set("scrivel_version", u.Build.ScrivelVersion);
  set("r_environment_management", u.Build.REnvironmentManagement);
  set("py_environment_management", u.Build.PyEnvironmentManagement);
  // From here on a column is written only when asked for; otherwise its value stays.
  if (u.ClearRunAsCurrentUser) set("run_as_current_user", false);
  if (u.Name) set("name", *u.Name);
  if (u.Title) set("title", *u.Title);
  if (u.Description) set("description", *u.Description);
  if (u.ActivateBundle) set("bundle_id", *u.ActivateBundle);
  HY_TRY(bad);
  sql += " WHERE id = ?";
  args.push_back(SqlValue::Int(appId));
  // In SQL "= NULL" matches no row, so an expected absence needs IS NULL.
  if (expectedBundle.Valid) {
    sql += " AND bundle_id = ?";
    args.push_back(SqlValue::Int(expectedBundle.Int64));
  } else {
    sql += " AND bundle_id IS NULL";
  }
  HY_TRY_ASSIGN(auto r, db.ExecArgs(db.Rebind(sql), std::move(args)));
  return r.RowsAffected > 0;
}

}  // namespace halyard::store
