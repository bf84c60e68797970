/*
 * Creates one set of tables from its canonical SQL file, or upgrades it version by version from
 * the numbered files on disk. Control enters at configureStore, which on PostgreSQL first takes a
 * session lock, then looks for the metadata table, compares versions and runs updateSchema, with
 * one transaction per version. A version's step is either a script run in that transaction or a
 * dump file, whose query output may pass through a registered processor before it is written to
 * disk. The version in the metadata table is read again inside each transaction and decides
 * whether the step still has to run.
 */
#include "store/schema.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "store/apikeys.h"
#include "store/bind.h"
#include "store/errors.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

bool IsPg(std::string_view driver) { return driver == kPostgresDriverName; }

// The processors registered so far, by set and version.
struct ProcessorRegistry {
  // Guards processors in RegisterDumpProcessor and FindDumpProcessor. The built-in entries go in
  // without it, because Registry adds them before it hands the object to a caller.
  std::mutex mu;
  std::map<std::pair<std::string, int64_t>, DumpProcessor> processors;
};

// Built on the first call; C++ runs the initialiser of a local static once even when threads race
// for it. The object is not deleted, so a lookup made while other statics are being destroyed
// still finds it.
ProcessorRegistry& Registry() {
  static ProcessorRegistry* r = [] {
    auto* reg = new ProcessorRegistry;
    reg->processors[{"core", 1270}] = usePKCETemplateProcessor;
    for (int64_t v : {1290, 1310, 1330, 1350}) reg->processors[{"core", v}] = templateViewerAuthTypeProcessor;
    // Here rather than registered from the API key records, so that no
    // program can run the export without it and leave keys in plain form.
    reg->processors[{"core", 590}] = coreDumpProcessor590;
    return reg;
  }();
  return *r;
}

using Hook = Status (*)(const StoreOptions&, StatementRunner&);

// Gives the work to do before a version's own step, or null when there is none. upgradeToVersion
// asks for it on PostgreSQL alone, which suits the hook: its SQL uses $1, SKIP LOCKED and VACUUM
// ANALYZE.
Hook FindHook(std::string_view set, int64_t version) {
  if (set == "instrumentation" && (version == 240 || version == 250)) return &trimOldInstrumentationData;
  return nullptr;
}

// Rows an upgrade's new unique index would refuse, counted inside the
// upgrade's transaction so the log says what the script then removes.
struct settledRows {
  std::string_view set;
  int64_t version;
  // Looked up in the catalogue before count runs; when it is missing the entry is skipped.
  std::string_view table;
  // Has to give a single number and take no parameters, since it is run with an empty argument
  // list.
  std::string_view count;
  // A log format with one %d, filled with the count.
  std::string_view message;
};
// Each query has to pick the same rows as its upgrade removes, or the log misleads. For git rows 3
// and 8 with one app_id, 3 is counted and 8, the MAX(id), is not. Shares go by created_time, and
// two made at the same time are told apart by the greater token.
constexpr settledRows kSettled[] = {
    {"core", 2, "git", "SELECT COUNT(*) FROM git WHERE id NOT IN (SELECT MAX(id) FROM git GROUP BY app_id)",
     "Removing %d git records of content items that have a newer one, before git.app_id becomes unique"},
    {"core", 4, "shares",
     "SELECT COUNT(*) FROM shares WHERE removed_time IS NULL AND EXISTS (SELECT 1 FROM shares newer WHERE "
     "newer.content_guid = shares.content_guid AND newer.removed_time IS NULL AND (newer.created_time > "
     "shares.created_time OR (newer.created_time = shares.created_time AND newer.token > shares.token)))",
     "Marking %d share links removed whose content items have a newer active one, before an item may have only one"},
    {"core", 5, "schedule", "SELECT COUNT(*) FROM schedule WHERE id NOT IN (SELECT MAX(id) FROM schedule GROUP BY variant_id)",
     "Removing %d schedules of variants that have a newer one, before a variant may have only one"},
};

// Reads one number from the first row; an empty result counts as 0.
Result<int64_t> countRows(Tx& tx, const std::string& query, std::vector<SqlValue> args) {
  HY_TRY_ASSIGN(Rows rows, tx.Query(query, args));
  HY_TRY_ASSIGN(bool any, rows.Next());
  int64_t n = 0;
  if (any) HY_TRY(rows.Scan(n));
  return n;
}

// Reads and logs, but changes nothing. An error is passed on, and upgradeToVersion then rolls the
// step back.
Status logSettledRows(Tx& tx, bool pg, std::string_view set, int64_t version) {
  for (const settledRows& r : kSettled) {
    if (r.set != set || r.version != version) continue;
    // A failed query would end a PostgreSQL transaction: look first.
    const std::string exists = pg ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = $1 AND "
                                    "table_schema = current_schema()"
                                  : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
    HY_TRY_ASSIGN(int64_t tables, countRows(tx, exists, {SqlValue::Text(std::string(r.table))}));
    if (tables == 0) continue;
    HY_TRY_ASSIGN(int64_t n, countRows(tx, std::string(r.count), {}));
    if (n > 0) zqlog::Warnf(r.message, n);
  }
  return Ok();
}

// Applies change to the text between the first and second quote of every
// line that has two.
Result<std::string> ProcessQuotedLines(const std::string& output,
                                       const std::function<Result<std::string>(const std::string&)>& change) {
  // Splitting and joining by hand keeps the text exact: output that ends in a newline gives a last
  // empty line, which puts that newline back when the lines are joined.
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (auto& line : lines) {
    // Cutting at each quote puts the quoted text at index 1: a 'x' b becomes three pieces, with x
    // in the middle. A line with no quote or just one gives fewer than three and stays as it is.
    std::vector<std::string> pieces;
    size_t s = 0;
    while (true) {
      size_t q = line.find('\'', s);
      pieces.push_back(line.substr(s, q == std::string::npos ? std::string::npos : q - s));
      if (q == std::string::npos) break;
      s = q + 1;
    }
    if (pieces.size() < 3) continue;
    // One failing line ends the whole run, so the caller gets either the full output or an error.
    HY_TRY_ASSIGN(pieces[1], change(pieces[1]));
    std::string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
      if (i) joined.push_back('\'');
      joined += pieces[i];
    }
    line = std::move(joined);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The returned function owns its key and value, so it can be stored and called long after this
// call returns. Quoted text that is not a JSON object is an error, not a line to skip.
DumpProcessor AddJSONKeyProcessor(std::string key, nlohmann::json value) {
  return [key = std::move(key), value = std::move(value)](const std::string& output) {
    return ProcessQuotedLines(output, [&](const std::string& text) -> Result<std::string> {
      HY_TRY_ASSIGN(nlohmann::json obj, util::ParseJSON(text));
      if (!obj.is_object()) {
        return Unexpected(errors::New("json: cannot unmarshal non-object into Go value of type map[string]interface {}"));
      }
      // A key already there keeps its value, so a setting that was chosen before the upgrade is
      // not overwritten by the default.
      if (!obj.contains(key)) obj[key] = value;
      return util::MarshalJSON(obj, true);
    });
  };
}

// Reports success even when the rollback fails; that failure is logged, and the caller goes on to
// return the error that led here.
Status Rollback(Tx& tx, const char* format) {
  Status s = tx.Rollback();
  if (!s) zqlog::Errorf(format, s.error().Message());
  return Ok();
}

// Seconds east of UTC at the given moment, daylight saving included: 7200 where local time is two
// hours ahead.
int LocalOffsetSeconds(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

Status ExecTx(Tx& tx, std::string_view query, std::vector<SqlValue> args) {
  HY_TRY(tx.Exec(query, args));
  return Ok();
}

// Reads through the transaction, so upgradeToVersion sees the version under the lock it has just
// taken. schemaVersion does the same outside a transaction.
Result<int64_t> VersionInTx(Tx& tx, std::string_view table) {
  HY_TRY_ASSIGN(Rows rows, tx.Query(Sprintf("SELECT current_schema_version FROM %s", std::string(table)), {}));
  HY_TRY_ASSIGN(bool any, rows.Next());
  if (!any) {
    return Unexpected(Errorf("Couldn't determine schema version: missing data in %s", std::string(table)));
  }
  int64_t v = 0;
  HY_TRY(rows.Scan(v));
  return v;
}

// Leaves a one-row table with the same instant written twice, once with the host's offset and once
// as UTC, so that SQL can work out the difference. The first DROP clears a table left by an
// interrupted run; its error is ignored because normally there is nothing to drop.
Status trackUtcTimeDiff(StatementRunner& db) {
  (void)db.Exec("DROP TABLE time_diff;");
  if (IsPg(db.DriverName())) {
    HY_TRY(db.Exec("CREATE TABLE time_diff(ostime TIMESTAMP, utc TIMESTAMP);"));
  } else {
    HY_TRY(db.Exec("CREATE TABLE time_diff(ostime DATETIME, utc DATETIME);"));
  }
  auto now = std::chrono::system_clock::now();
  HY_TRY(db.ExecArgs(db.Rebind("INSERT INTO time_diff(ostime, utc) VALUES(?, ?);"),
                     {SqlValue::Time(now, LocalOffsetSeconds(now)), SqlValue::Time(now)}));
  return Ok();
}

Status unTrackUtcTimeDiff(StatementRunner& db) {
  HY_TRY(db.Exec("DROP TABLE time_diff;"));
  return Ok();
}

// Applies a single version and records it in the same transaction, so a script's changes and the
// new number are committed together or not at all. A version already reached is a success without
// work.
Status upgradeToVersion(const StoreOptions& options, DB& db, StatementRunner& exec, const TableSet& set,
                        int64_t version, std::string_view suffix) {
  const std::string& table = set.MetaDataTableName();
  bool pg = IsPg(db.DriverName());
  HY_TRY_ASSIGN(auto tx, db.Begin());
  // Errors met between Begin and Commit leave through here, so that the rollback is attempted and
  // its own failure logged. HY_TRY would return from the function directly, which is why the steps
  // below that use it sit in small lambdas.
  auto fail = [&](Error e) -> Status {
    (void)Rollback(*tx, "Failure rolling back transaction: %s");
    return Unexpected(std::move(e));
  };
  if (pg) {
    // Must come before the version is read. A second server then waits here and sees the number
    // the first one committed, instead of both reading the old one and running the script twice.
    if (Status s = ExecTx(*tx, Sprintf("LOCK %s IN ACCESS EXCLUSIVE MODE", table), {}); !s) return fail(s.error());
  }
  auto current = VersionInTx(*tx, table);
  if (!current) return fail(current.error());
  // With the database at 5, the calls for 3 and 5 end here and the call for 7 goes on.
  if (*current >= version) {
    (void)Rollback(*tx, "Failure rolling back transaction: %s");
    return Ok();
  }
  zqlog::Infof("Upgrading %s database schema from version %d to version %d", set.Name(), *current, version);
  if (pg) {
    // The hook gets exec and not the transaction, because it issues VACUUM, which PostgreSQL
    // refuses inside a transaction block.
    if (Hook hook = FindHook(set.Name(), version)) {
      zqlog::Infof("Running the pre-migration hook of %s database version %d", set.Name(), version);
      if (Status s = hook(options, exec); !s) {
        zqlog::Errorf("The pre-migration hook of %s database version %d failed: %s", set.Name(), version,
                      s.error().Message());
        return fail(s.error());
      }
    }
  }
  // Has to run before the script, while the rows to be removed are still there to count.
  if (Status s = logSettledRows(*tx, pg, set.Name(), version); !s) return fail(s.error());
  std::string base = set.DBUpgradeDir(options) + "/" + std::to_string(version);
  // For version 7 on SQLite the names are 7.dump.lite.sql and 7.lite.sql. When the dump file
  // exists it is the whole step, and the plain script is not run.
  std::string dumpFile = base + ".dump." + std::string(suffix);
  // A status failure other than a missing file counts as no dump file.
  if (util::FileExists(dumpFile).value_or(false)) {
    Status s = [&]() -> Status {
      HY_TRY_ASSIGN(std::string script, util::ReadFile(dumpFile));
      return dumpUpgradeData(options, exec, script, FindDumpProcessor(set.Name(), version));
    }();
    if (!s) {
      zqlog::Errorf("Unable to dump data for file %s: %s", dumpFile, s.error().Message());
      return fail(s.error());
    }
  } else {
    std::string file = base + "." + std::string(suffix);
    zqlog::Infof("Performing upgrade actions in %s... ", file);
    Status s = [&]() -> Status {
      HY_TRY_ASSIGN(std::string script, util::ReadFile(file));
      return tx->ExecScript(script);
    }();
    if (!s) {
      zqlog::Errorf("Unable to load schema upgrade file %s: %s", file, s.error().Message());
      return fail(s.error());
    }
  }
  std::string update = Rebind(db.DriverName(), Sprintf("UPDATE %s SET current_schema_version = ?", table));
  if (Status s = ExecTx(*tx, update, {SqlValue::Int(version)}); !s) return fail(s.error());
  // Sleeps before the commit, so the transaction and its lock on the metadata table stay open for
  // the whole delay.
  if (pg && options.Postgres.MigrationSlowDown.ns > 0) std::this_thread::sleep_for(options.Postgres.MigrationSlowDown.chrono());
  HY_TRY(tx->Commit());
  zqlog::Infof("Successfully upgraded %s database schema to version %d", set.Name(), version);
  return Ok();
}

// Needs a non-empty ascending list, as getSchemaVersions returns it. The list may hold versions
// already applied, since upgradeToVersion passes over them.
Status executeSchemaUpdate(const StoreOptions& options, DB& db, StatementRunner& exec, const TableSet& set,
                           const std::vector<int64_t>& versions, std::string_view suffix) {
  // Fails at once if time_diff cannot be read, before a version's transaction has begun.
  HY_TRY(exec.Exec("SELECT 1 FROM time_diff;"));
  HY_TRY_ASSIGN(int64_t current, schemaVersion(exec, set.MetaDataTableName()));
  zqlog::Infof("Performing database upgrade: version %d to %d", current, versions.back());
  for (int64_t v : versions) {
    // Stops at the first failure. Versions committed before it stay, and a later start goes on
    // from there.
    HY_TRY(upgradeToVersion(options, db, exec, set, v, suffix));
  }
  zqlog::Infof("Database successfully upgraded to version %d", versions.back());
  return Ok();
}

// Wraps the upgrade in the life of time_diff, which is dropped on success and on failure alike.
// The upgrade's error takes precedence; a failed drop is returned just when the upgrade itself
// went well.
Status updateSchema(const StoreOptions& options, DB& db, StatementRunner& exec, const TableSet& set,
                    const std::vector<int64_t>& versions, std::string_view suffix) {
  HY_TRY(trackUtcTimeDiff(exec));
  Status result = executeSchemaUpdate(options, db, exec, set, versions, suffix);
  Status dropped = unTrackUtcTimeDiff(exec);
  if (!result) {
    if (!dropped) zqlog::Errorf("Dropping on error caused another error: %s", dropped.error().Message());
    return result;
  }
  return dropped;
}

// The query takes the table name as a ? placeholder, so callers must pass it through Rebind for
// their driver. On PostgreSQL it looks in the current schema alone, so a table of the same name in
// another schema does not count.
Result<std::string> presenceQuery(std::string_view driver) {
  if (IsPg(driver)) {
    return std::string(
        "SELECT COUNT(1) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?");
  }
  if (driver == kSqliteDriverName) return std::string("SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name = ?");
  return Unexpected(Errorf("unsupported db driver: '%s'", std::string(driver)));
}

// Runs the canonical file in one transaction; false when, once the
// transaction holds the write lock, the schema is found made by another
// server that started at the same time (SQLite: its transactions begin
// immediate, so the test inside sees every committed creation).
Result<bool> createSchema(const StoreOptions& options, DB& db, const TableSet& set, std::string_view suffix) {
  // The part of the suffix before the dot names the dialect: pg.sql gives pg, lite.sql gives lite.
  std::string file = set.CanonSQLFile(options, suffix.substr(0, suffix.find('.')));
  // Read before the transaction opens, so a missing file fails with nothing to roll back.
  HY_TRY_ASSIGN(std::string script, util::ReadFile(file));
  HY_TRY_ASSIGN(std::string presence, presenceQuery(db.DriverName()));
  HY_TRY_ASSIGN(auto tx, db.Begin());
  auto fail = [&](Error e) -> Result<bool> {
    (void)Rollback(*tx, "Error while rolling back transaction: %s");
    return Unexpected(std::move(e));
  };
  SqlValue table = SqlValue::Text(set.MetaDataTableName());
  auto rows = tx->Query(Rebind(db.DriverName(), presence), std::span<const SqlValue>(&table, 1));
  if (!rows) return fail(rows.error());
  int64_t count = 0;
  auto any = rows->Next();
  if (!any) return fail(any.error());
  if (*any) {
    if (Status s = rows->Scan(count); !s) return fail(s.error());
  }
  // Closed before the same transaction is used again for the rollback or the script.
  rows->Close();
  if (count > 0) {
    (void)Rollback(*tx, "Error while rolling back transaction: %s");
    return false;
  }
  if (Status s = tx->ExecScript(script); !s) return fail(s.error());
  HY_TRY(tx->Commit());
  return true;
}

// Takes the destination from the script's first line, where the marker must stand at the very
// start. The rest is trimmed, so "-- path: conf/a.sql" passes conf/a.sql to InstallPath.
Result<std::string> extractPath(const StoreOptions& options, std::string_view firstLine) {
  constexpr std::string_view kMarker = "-- path:";
  if (!firstLine.starts_with(kMarker)) {
    return Unexpected(errors::New("dump file does not contain comment with destination path"));
  }
  return options.InstallPath(std::string(util::TrimSpace(firstLine.substr(kMarker.size()))));
}

// Appends one line per row, made of the single value scanned from it. The query therefore has to
// build its whole output line as one text column.
Status dumpOutput(StatementRunner& db, std::string_view query, std::string& out) {
  HY_TRY_ASSIGN(Rows rows, db.Query(query));
  while (true) {
    HY_TRY_ASSIGN(bool more, rows.Next());
    if (!more) return Ok();
    std::string value;
    HY_TRY(rows.Scan(value));
    out += value;
    out.push_back('\n');
  }
}

// Joins lines with spaces until one ends in a semicolon, then runs the statement: "SELECT a" and
// "FROM t;" run as "SELECT a FROM t;". The semicolon must be the last character of its line, and a
// semicolon in mid-line does not split anything.
Status runSql(StatementRunner& db, const std::vector<std::string>& lines, std::string& out) {
  std::string statement;
  for (const auto& line : lines) {
    // A comment is recognised by two dashes and a space at the start of the line; other dashes go
    // into the statement.
    if (line.empty() || line.starts_with("-- ")) continue;
    statement += line;
    if (statement.ends_with(";")) {
      HY_TRY(dumpOutput(db, statement, out));
      statement.clear();
    } else {
      statement.push_back(' ');
    }
  }
  return Ok();
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  // Checked before from_chars, which would read 12a as 12 and take the second sign in +-5. After
  // this check the remaining failure is a number too large for 64 bits.
  bool digits = !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s)));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc()) return Unexpected(Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s)));
  return negative ? -n : n;
}

// Both commands are a help and not a duty: a failure is logged as a warning and the deletion goes
// on.
void vacuumTable(StatementRunner& db, std::string_view table) {
  std::string t(table);
  if (auto s = db.Exec("CHECKPOINT"); !s) zqlog::Warnf("CHECKPOINT before VACUUM %s failed: %s", t, s.error().Message());
  zqlog::Infof("Running VACUUM on %s to reclaim dead tuples", t);
  if (auto s = db.Exec("VACUUM " + t); !s) zqlog::Warnf("VACUUM %s failed (non-fatal): %s", t, s.error().Message());
}

void vacuumAnalyzeTable(StatementRunner& db, std::string_view table) {
  std::string t(table);
  if (auto s = db.Exec("CHECKPOINT"); !s) {
    zqlog::Warnf("CHECKPOINT before VACUUM ANALYZE %s failed: %s", t, s.error().Message());
  }
  zqlog::Infof("Running VACUUM ANALYZE on %s to reclaim dead tuples and update statistics", t);
  if (auto s = db.Exec("VACUUM ANALYZE " + t); !s) {
    zqlog::Warnf("VACUUM ANALYZE %s failed (non-fatal): %s", t, s.error().Message());
  }
}

// Deletes in passes of limited size until one finds nothing, so that no single statement has to
// cover the whole backlog. With 120000 old rows and a batch of 50000 the passes remove 50000,
// 50000, 20000 and 0.
Status batchDeleteOldRows(const StoreOptions& options, StatementRunner& db, std::string_view table,
                          std::string_view timeColumn, TimePoint cutoff) {
  int64_t batch = options.Metrics.InstrumentationDataRetentionBatchSize;
  // Zero or a negative setting falls back to the default; a LIMIT of 0 would delete nothing, and
  // an interval of 0 would divide by zero below.
  if (batch <= 0) batch = 50000;
  int64_t interval = options.Metrics.InstrumentationDataRetentionVacuumInterval;
  if (interval <= 0) interval = 10;
  std::string t(table);
  // SKIP LOCKED passes over rows that another session holds instead of waiting for them. Table,
  // column and batch size are pasted into the text, so they must come from the program or its
  // settings; the cutoff alone is bound as a parameter.
  std::string statement = Sprintf(
      "WITH to_delete AS (SELECT id FROM %s WHERE %s < $1 LIMIT %d FOR UPDATE SKIP LOCKED) "
      "DELETE FROM %s WHERE id IN (SELECT id FROM to_delete)",
      t, std::string(timeColumn), batch, t);
  int64_t total = 0, batches = 0;
  while (true) {
    auto r = db.ExecArgs(statement, {SqlValue::Time(cutoff)});
    if (!r) return Unexpected(Errorf("batch delete from %s: %w", t, r.error()));
    int64_t count = r->RowsAffected;
    if (count == 0) {
      vacuumAnalyzeTable(db, t);
      zqlog::Infof("Finished trimming %s: %d total rows deleted", t, total);
      return Ok();
    }
    total += count;
    if (total % batch == 0 || count < batch) zqlog::Infof("Trimmed %d rows from %s so far", total, t);
    batches++;
    // With the default interval of 10, space is reclaimed after passes 10, 20 and so on, which
    // keeps dead rows from piling up until the end.
    if (batches % interval == 0) vacuumTable(db, t);
  }
}

}  // namespace

// A second registration for the same set and version replaces the first, built-in ones included.
void RegisterDumpProcessor(std::string setName, int64_t version, DumpProcessor processor) {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  r.processors[{std::move(setName), version}] = std::move(processor);
}

// Returns a copy, so the processor runs without the lock held. An empty function means none is
// registered, and dumpUpgradeData then writes the output unchanged.
DumpProcessor FindDumpProcessor(std::string_view setName, int64_t version) {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.processors.find({std::string(setName), version});
  return it == r.processors.end() ? DumpProcessor() : it->second;
}

Result<std::string> usePKCETemplateProcessor(const std::string& output) {
  static const DumpProcessor p = AddJSONKeyProcessor("use_pkce", true);
  return p(output);
}

Result<std::string> templateViewerAuthTypeProcessor(const std::string& output) {
  static const DumpProcessor p = AddJSONKeyProcessor("auth_type", "Viewer");
  return p(output);
}

// Runs the script's queries through db and writes the collected rows to the file named in its
// first line. The database is read first and the file written last, so a failing query or
// processor leaves the destination untouched.
Status dumpUpgradeData(const StoreOptions& options, StatementRunner& db, const std::string& script,
                       const DumpProcessor& processor) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = script.find('\n', start);
    lines.push_back(script.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // There is a first line even for an empty script, because the split yields at least one element;
  // extractPath then reports the missing path.
  HY_TRY_ASSIGN(std::string path, extractPath(options, lines.front()));
  lines.erase(lines.begin());
  std::string output;
  HY_TRY(runSql(db, lines, output));
  // Runs on the complete text before the write, so the unprocessed form does not reach the file.
  if (processor) {
    HY_TRY_ASSIGN(output, processor(output));
  }
  if (Status s = util::WriteFile(path, output, 0600); !s) {
    // These messages carry the system's reason text as it is, capitalised.
    const auto* pe = errors::As<util::PathError>(s.error());
    if (pe == nullptr) return s;
    return Unexpected(Errorf("%s %s: %s", pe->op(), pe->path(), std::string(std::strerror(pe->Errno()))));
  }
  return Ok();
}

// The PostgreSQL hook behind FindHook. Rows older than now minus the retention period are removed
// from each table in turn, and the first table that fails ends the run with its name in the error.
Status trimOldInstrumentationData(const StoreOptions& options, StatementRunner& db) {
  Duration retention = options.Metrics.InstrumentationDataRetention;
  // Zero or less means keep everything; without this test a retention of 0 would put the cutoff at
  // the present and delete the whole history.
  if (retention.ns <= 0) {
    zqlog::Infof("Metrics.InstrumentationDataRetention is 0 (retain all data). Skipping instrumentation data trim.");
    return Ok();
  }
  auto cutoff = std::chrono::system_clock::now() - retention.chrono();
  auto cutoffTP = std::chrono::time_point_cast<TimePoint::duration>(cutoff);
  zqlog::Infof("Trimming instrumentation data older than %s (cutoff: %s)", retention,
               util::FormatTime(cutoffTP, util::kRFC3339, true));
  static constexpr std::pair<const char*, const char*> kTables[] = {
      {"content_hits", "timestamp"}, {"xdm_and_static_hits", "hit_time"}, {"brisca_app_usage", "started"}};
  for (const auto& [table, column] : kTables) {
    if (Status s = batchDeleteOldRows(options, db, table, column, cutoffTP); !s) {
      return Unexpected(Errorf("trimming %s: %w", table, s.error()));
    }
  }
  return Ok();
}

// Does nothing unless the driver is SQLite and the constraints are switched on. The check looks at
// rows already stored, which SQLite does not examine when enforcement is turned on.
Status validateForeignKeys(const StoreOptions& options, StatementRunner& db) {
  if (db.DriverName() != kSqliteDriverName || !options.SQLite.ForeignKeyConstraints) return Ok();
  struct fkViolation {
    std::string Table;
    int64_t Rowid = 0;
    std::string Parent;
    int64_t Fkid = 0;
  };
  auto rows = db.Query("PRAGMA foreign_key_check");
  if (!rows) return Unexpected(Errorf("unable to run PRAGMA foreign_key_check: %w", rows.error()));
  std::vector<fkViolation> violations;
  while (true) {
    auto more = rows->Next();
    if (!more) return Unexpected(Errorf("unable to run PRAGMA foreign_key_check: %w", more.error()));
    if (!*more) break;
    // Scan results are ignored, so a value that cannot be read does not hide the violation itself;
    // the row is still counted.
    fkViolation v;
    // Columns: table, rowid (NULL for tables without one), parent, fkid.
    (void)ScanValue(v.Table, rows->At(0));
    (void)ScanValue(v.Rowid, rows->At(1));
    (void)ScanValue(v.Parent, rows->At(2));
    (void)ScanValue(v.Fkid, rows->At(3));
    violations.push_back(std::move(v));
  }
  if (violations.empty()) return Ok();
  std::string text = Sprintf("found %d foreign key violation(s):\n", static_cast<int>(violations.size()));
  // Lists at most 20 rows to keep the message readable: 23 violations give 20 lines and "... and 3
  // more".
  for (size_t i = 0; i < violations.size() && i < 20; i++) {
    const auto& v = violations[i];
    text += Sprintf("  table=%s rowid=%d parent=%s fkid=%d\n", v.Table, v.Rowid, v.Parent, v.Fkid);
  }
  if (violations.size() > 20) text += Sprintf("  ... and %d more\n", static_cast<int>(violations.size() - 20));
  text += "To start Halyard, set ForeignKeyConstraints = false in the [SQLite] configuration section and contact "
          "Orvane support.";
  return Unexpected(errors::New(text));
}

// SQLite's DROP TABLE has no CASCADE, so the two drivers need different statements. Tables go in
// the order TableNames gives, and the first failure stops the loop.
Status dropSchema(StatementRunner& db, const TableSet& tableSet) {
  std::string format;
  if (IsPg(db.DriverName())) {
    format = "DROP TABLE %s CASCADE";
  } else if (db.DriverName() == kSqliteDriverName) {
    format = "DROP TABLE %s";
  } else {
    return Unexpected(Errorf("unsupported db driver: '%s'", db.DriverName()));
  }
  for (const auto& table : tableSet.TableNames()) {
    HY_TRY(db.Exec(Sprintf(format, table)));
  }
  return Ok();
}

// Absence comes back as ErrSchemaNotPresent and a failed query as its own error. configureStore
// relies on that difference before it creates anything.
Status schemaPresent(StatementRunner& execer, std::string_view table) {
  HY_TRY_ASSIGN(std::string query, presenceQuery(execer.DriverName()));
  int64_t count = 0;
  HY_TRY(execer.Get(count, execer.Rebind(query), std::string(table)));
  if (count == 0) return Unexpected(ErrSchemaNotPresent);
  return Ok();
}

// Needs the metadata table to exist. A table without a row gets a message that names it, in place
// of the bare ErrNoRows.
Result<int64_t> schemaVersion(StatementRunner& execer, std::string_view table) {
  int64_t version = 0;
  Status s = execer.Get(version, Sprintf("SELECT current_schema_version FROM %s", std::string(table)));
  if (!s) {
    if (s.error().SameAs(ErrNoRows)) {
      return Unexpected(Errorf("Couldn't determine schema version: missing data in %s", std::string(table)));
    }
    return Unexpected(s.error());
  }
  return version;
}

// The result is both the ending that picks upgrade files for the driver and, up to its dot, the
// dialect of the canonical file.
Result<std::string> getSuffix(std::string_view driverName) {
  if (driverName == kSqliteDriverName) return std::string("lite.sql");
  if (IsPg(driverName)) return std::string("pg.sql");
  return Unexpected(Errorf("Unsupported db driver: '%s'", std::string(driverName)));
}

// Builds the ascending, non-empty list of versions on which isSchemaUpToDate and
// executeSchemaUpdate call back() without a test.
Result<std::vector<int64_t>> getSchemaVersions(const StoreOptions& options, const TableSet& tableSet,
                                               std::string_view suffix) {
  std::string dir = tableSet.DBUpgradeDir(options);
  auto names = util::ReadDirNames(dir);
  if (!names) {
    // A directory that cannot be opened keeps its message of old.
    const auto* p = errors::As<util::PathError>(names.error());
    if (p == nullptr || p->op() == "readdirent") return Unexpected(names.error());
    return Unexpected(Errorf("open %s: %s", dir, std::string(std::strerror(p->Errno()))));
  }
  std::vector<int64_t> versions;
  for (const auto& name : *names) {
    if (!std::string_view(name).ends_with(suffix)) continue;
    // The number is the text before the first dot, so 7.pg.sql and 7.dump.pg.sql both give 7 and,
    // listed side by side, make one entry. A file with the right ending but no number in front,
    // such as notes.pg.sql, fails the whole call.
    HY_TRY_ASSIGN(int64_t n, Atoi(std::string_view(name).substr(0, name.find('.'))));
    if (versions.empty() || versions.back() != n) versions.push_back(n);
  }
  // Sorts by value, since by name 10 would come before 9 and the upgrades would run out of order.
  std::sort(versions.begin(), versions.end());
  if (versions.empty()) {
    return Unexpected(Errorf("Unable to find any database schema migration files in %s with file extension '%s'", dir,
                             std::string(suffix)));
  }
  return versions;
}

// Compares the stored version with the last one on disk, so versions must not be empty. Stored 7
// with 9 on disk gives false; stored 9 with 7 on disk is a downgrade and an error unless
// ignoreDowngrade is set.
Result<bool> isSchemaUpToDate(StatementRunner& db, std::string_view table, const std::vector<int64_t>& versions,
                              bool ignoreDowngrade) {
  HY_TRY_ASSIGN(int64_t current, schemaVersion(db, table));
  int64_t target = versions.back();
  if (target < current) {
    Error e = Errorf(
        "Database schema downgrade attempted, which may indicate an incompatible product version in use; schema "
        "version %d is active, but schema version %d is needed by this version of Halyard",
        current, target);
    if (!ignoreDowngrade) return Unexpected(e);
    zqlog::Warnf("Warning: %s", e.Message());
    // A tolerated downgrade counts as up to date, so no upgrade step is tried on the newer schema.
    return true;
  }
  return current == target;
}

UpgradeLock::UpgradeLock(std::shared_ptr<Conn> conn, int64_t id, std::string set)
    : conn_(std::move(conn)), id_(id), set_(std::move(set)) {}

UpgradeLock::~UpgradeLock() { Release(); }

// May be called more than once: the first call clears conn_, and later ones, the destructor's
// included, return at once. The unlock has to run on the connection that took the lock, because
// PostgreSQL ties it to the session.
void UpgradeLock::Release() {
  if (!conn_) return;
  SqlValue arg = SqlValue::Int(id_);
  auto r = conn_->Query("SELECT pg_advisory_unlock($1)", std::span<const SqlValue>(&arg, 1));
  bool released = false;
  if (r) {
    auto more = r->Next();
    if (more && *more) (void)r->Scan(released);
    if (!more) r = Unexpected(more.error());
  }
  if (!r) {
    zqlog::Errorf("DB upgrade lock for %s database failed: %s", set_, r.error().Message());
    // Ending the session is the other way to give the lock up.
    conn_->Discard();
  } else {
    zqlog::Infof("DB upgrade lock for %s database released.", set_);
    r->Close();
    conn_->Close();
  }
  conn_.reset();
}

// Waits for the advisory lock, up to the configured timeout, and returns an object that frees it
// on destruction. Servers must share the same AdvisoryLockId to keep each other out.
Result<std::unique_ptr<UpgradeLock>> AcquireUpgradeLock(const StoreOptions& options, DB& db, std::string_view set) {
  std::string name(set);
  Duration timeout = options.Postgres.UpgradeLockTimeout;
  zqlog::Infof("Acquiring db upgrade lock for %s database (timeout: %s).", name, timeout);
  // The lock belongs to the session that took it, so the lock and its
  // release run on one pinned connection.
  auto conn = db.Pin();
  if (!conn) return Unexpected(Errorf("failed to acquire db upgrade lock for %s database: %w", name, conn.error()));
  // pg_advisory_lock waits without a limit of its own, so the deadline on the context is what ends
  // the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  SqlValue arg = SqlValue::Int(options.Postgres.AdvisoryLockId);
  auto rows = (*conn)->Query(ctx, Rebind(db.DriverName(), "SELECT pg_advisory_lock(?)"), std::span<const SqlValue>(&arg, 1));
  cancel();
  if (!rows) {
    // A timeout gets its own message, because the likely cause is another instance at work and not
    // a broken connection.
    if (errors::Is(rows.error(), ErrDeadlineExceeded)) {
      return Unexpected(Errorf(
          "timed out after %s waiting to acquire db upgrade lock for %s database. Another Halyard instance may be "
          "performing a migration or holding the lock",
          timeout, name));
    }
    return Unexpected(Errorf("failed to acquire db upgrade lock for %s database: %w", name, rows.error()));
  }
  // Closing the result does not give up the lock, which lasts as long as the session; the
  // connection now passes to the UpgradeLock.
  rows->Close();
  zqlog::Infof("Lock acquired, checking for necessary upgrades.");
  return std::unique_ptr<UpgradeLock>(new UpgradeLock(std::move(*conn), options.Postgres.AdvisoryLockId, name));
}

// Returns an executor once the set's schema has been created, upgraded or found current. Any
// failure on the way returns an error and no executor.
Result<std::shared_ptr<QueryExecutor>> configureStore(const StoreOptions& options, std::shared_ptr<DB> db,
                                                      const TableSet& set) {
  std::string driver = db->DriverName();
  if (driver != kSqliteDriverName && !IsPg(driver)) {
    return Unexpected(Errorf("Unsupported db driver: '%s'", driver));
  }
  HY_TRY_ASSIGN(std::string suffix, getSuffix(driver));
  // Declared at function level so that it is held over the presence test, creation and upgrade,
  // and freed on every return. With SQLite it stays null.
  std::unique_ptr<UpgradeLock> lock;
  if (IsPg(driver)) {
    HY_TRY_ASSIGN(lock, AcquireUpgradeLock(options, *db, set.Name()));
  }
  auto exec = NewBaseConn(db);
  Status present = schemaPresent(*exec, set.MetaDataTableName());
  if (!present) {
    // Only a definite absence creates the schema: running the canonical
    // file over an existing database on a passing failure would ruin it.
    if (!present.error().SameAs(ErrSchemaNotPresent)) return Unexpected(present.error());
    HY_TRY_ASSIGN(bool created, createSchema(options, *db, set, suffix));
    // If another server made the schema first, present is set to Ok so that the version check
    // below runs. After a creation of our own, present keeps its error and the check is skipped.
    if (!created) present = Ok();
  }
  if (present) {
    HY_TRY_ASSIGN(auto versions, getSchemaVersions(options, set, suffix));
    zqlog::Infof("Checking %s database schema version", set.Name());
    auto upToDate = isSchemaUpToDate(*exec, set.MetaDataTableName(), versions, options.Database.IgnoreSchemaDowngrade);
    if (!upToDate) {
      return Unexpected(Errorf("Unable to validate the %s database schema version: %w", set.Name(), upToDate.error()));
    }
    if (*upToDate) {
      zqlog::Infof("Database schema is up to date for %s database", set.Name());
    } else {
      zqlog::Infof("Database schema update required for %s database", set.Name());
      HY_TRY(updateSchema(options, *db, *exec, set, versions, suffix));
    }
  }
  // Compares addresses, so the check applies to the CoreDB object itself and not to a copy of it.
  // It comes after the upgrade, so it sees the rows as the scripts left them.
  if (&set == &CoreDB) HY_TRY(validateForeignKeys(options, *exec));
  std::shared_ptr<QueryExecutor> result = exec;
  // The hook is optional, and what it returns replaces the plain executor; its error fails the
  // whole call.
  if (options.WrapExecutor) {
    HY_TRY_ASSIGN(result, options.WrapExecutor(result));
  }
  return result;
}

}  // namespace halyard::store
