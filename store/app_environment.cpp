/*
 * Stores an item's environment as sealed rows and returns them still sealed. An update goes
 * through updateIn inside a transaction of its own: it reads the version and the present names,
 * writes the rows, moves the version on if it is still the one read, then rebuilds the JSON copy
 * in apps. The steps hold together only because an error leaves the transaction body at once. The
 * reads take any StatementRunner, so updateIn can use GetAppEnvironmentById on its own
 * transaction.
 */
#include "store/app_environment.h"

#include <algorithm>
#include <set>

#include "store/apps.h"
#include "store/errors.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

struct appEnvVar {
  std::string Name;
  std::string Value;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Name", &appEnvVar::Name, "name"), util::Column("Value", &appEnvVar::Value, "value")};
  }
};

Result<AppEnvironmentAudit> updateIn(Store& tx, int64_t appId, const AppEnvironmentUpdate& update, bool total) {
  const auto& crypter = tx.Options().Crypter;
  // Checked before the first statement, so without a crypter even an update that only deletes is
  // refused.
  if (!crypter) return Unexpected(errors::New("no server key to seal environment values with"));
  int64_t version = 0;
  std::set<std::string> existing;
  // The version is read before the names: a change committed between the two reads makes the
  // conditional bump below match no row, so stale names cannot be acted on unnoticed.
  Status read = tx.Get(version, tx.Rebind("SELECT version FROM app_environment WHERE app_id = ?"), appId);
  if (!read) {
    if (!errors::Is(read.error(), ErrNoRows)) return Unexpected(read.error());
    // version stays 0 on this path and the bump below looks for that number, so a new row has to
    // start at the column's default of 0.
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("INSERT INTO app_environment (app_id) VALUES (?)"), appId));
    if (r.RowsAffected == 0) return Unexpected(Errorf("Failed to create app_environment record for app %d", appId));
  } else {
    HY_TRY_ASSIGN(AppEnvironment env, GetAppEnvironmentById(tx, appId));
    // Only names are kept, to choose between UPDATE and INSERT. Old values are not compared, hence
    // setting an equal value counts as changed.
    for (const auto& [name, value] : env.Values) existing.insert(name);
  }

  AppEnvironmentAudit audit;
  for (const auto& [name, plain] : update.Set) {
    HY_TRY_ASSIGN(std::string sealed, crypter->Encrypt(plain));
    if (existing.contains(name)) {
      HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("UPDATE app_environment_variables SET value = ? WHERE app_id = ? AND "
                                              "name = ?"),
                                    sealed, appId, name));
      if (r.RowsAffected == 0) return Unexpected(Errorf("Failed to update environment key %s for app %d", name, appId));
      audit.Changed.push_back(name);
    } else {
      HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("INSERT INTO app_environment_variables (app_id, name, value) VALUES "
                                              "(?, ?, ?)"),
                                    appId, name, sealed));
      if (r.RowsAffected == 0) return Unexpected(Errorf("Failed to insert environment key %s for app %d", name, appId));
      audit.Added.push_back(name);
    }
    // A name that was set is out of reach of the deletions below: with C in both Set and Delete, C
    // stays.
    existing.erase(name);
  }
  auto remove = [&](const std::string& name) -> Status {
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM app_environment_variables WHERE app_id = ? AND name = ?"),
                                  appId, name));
    if (r.RowsAffected == 0) return Unexpected(Errorf("Failed to delete environment key %s for app %d", name, appId));
    audit.Removed.push_back(name);
    existing.erase(name);
    return Ok();
  };
  for (const auto& name : update.Delete) {
    // remove erases the name from existing, so a name listed twice is skipped the second time
    // instead of failing on zero deleted rows.
    if (existing.contains(name)) HY_TRY(remove(name));
  }
  if (total) {
    // Copied first, because remove erases from existing and would invalidate the iterator of a
    // loop running over it.
    std::vector<std::string> rest(existing.begin(), existing.end());
    for (const auto& name : rest) HY_TRY(remove(name));
  }
  std::sort(audit.Added.begin(), audit.Added.end());
  std::sort(audit.Removed.begin(), audit.Removed.end());
  std::sort(audit.Changed.begin(), audit.Changed.end());

  // Two updates that both read version 3 cannot both pass: the first writes 4, the second then
  // finds no row with 3 and returns an error.
  HY_TRY_ASSIGN(auto bumped, tx.Exec(tx.Rebind("UPDATE app_environment SET version = version + 1 WHERE app_id = ? and "
                                               "version = ?"),
                                     appId, version));
  if (bumped.RowsAffected == 0) return Unexpected(Errorf("Failed to increment app.environment_version for app %d", appId));
  // Over no rows the two differ: array_agg yields NULL, so the copy becomes NULL on PostgreSQL,
  // while json_group_object yields "{}" on SQLite.
  std::string_view aggregate = tx.DriverName() == kPostgresDriverName
                                   ? "json_object(array_agg(name), array_agg(value))::text"
                                   : "json_group_object(name, value)";
  // Runs after the row changes so that the subquery sees them. Sprintf inserts one of the two
  // fixed texts above; the id is bound twice, for the subquery and for the row.
  HY_TRY_ASSIGN(auto synced, tx.Exec(tx.Rebind(Sprintf("UPDATE apps SET environment_json = (SELECT %s FROM "
                                                       "app_environment_variables WHERE app_id = ?) WHERE id = ?",
                                                       aggregate)),
                                     appId, appId));
  if (synced.RowsAffected == 0) return Unexpected(Errorf("Failed to sync environment for app %d", appId));
  return audit;
}

}  // namespace

Result<AppEnvironment> GetAppEnvironment(StatementRunner& db, const AppRecord& app) {
  AppEnvironment env;
  env.AppId = app.Id;
  env.AppGuid = app.Guid;
  Status s = db.Get(env.Version, db.Rebind("SELECT version FROM app_environment WHERE app_id = ?"), app.Id);
  if (!s) {
    // No version row means no update so far; the result still carries the item's id and GUID.
    if (errors::Is(s.error(), ErrNoRows)) return env;
    return Unexpected(s.error());
  }
  std::vector<appEnvVar> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT name, value FROM app_environment_variables WHERE app_id = ? ORDER BY id ASC"),
                   app.Id));
  for (auto& r : rows) env.Values[r.Name] = std::move(r.Value);
  return env;
}

Result<AppEnvironment> GetAppEnvironmentById(StatementRunner& db, int64_t appId) {
  // Loading the record first makes a missing item an error; the version query alone could not tell
  // it from an item never updated.
  HY_TRY_ASSIGN(AppRecord app, GetAppRecord(db, appId));
  return GetAppEnvironment(db, app);
}

Result<AppEnvironmentAudit> UpdateAppEnvironment(Store& db, int64_t appId, const AppEnvironmentUpdate& update,
                                                 bool total) {
  AppEnvironmentAudit audit;
  // The body can return only a Status, so the audit leaves through the captured variable, and
  // HY_TRY returns before it is used if the transaction failed.
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(audit, updateIn(tx, appId, update, total));
    return Ok();
  }));
  return audit;
}

}  // namespace halyard::store
