// The cost of one environments file sync: 200 definitions with three
// installations and two volume mounts each, parsed, checked and written into
// an empty table (syncEnvironments), on SQLite and on PostgreSQL, against the
// same rows written in one transaction with prepared statements through the
// raw sqlite3 API and through libpq. Each sync must stay within 3 times its
// anchor; both times and the ratios are printed and the exit status says
// whether they hold.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "cruntime/environment_reconciler.h"
#include "environments/definition_file.h"
#include "keysmith/crypt/crypter.h"
#include "store/store.h"
#include "store/testing/pg_cluster.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace {

using namespace halyard;
using Clock = std::chrono::steady_clock;

// With three installations and two volumes each, one filling writes 200 + 600 + 400 = 1200 rows.
constexpr int kDefinitions = 200;
// Odd, so that the median is a measured value: index 4 of the nine sorted ones.
constexpr int kRounds = 9;
constexpr double kLimit = 3.0;

// Status 2 marks a run that could not be measured, apart from the 1 that main returns for a sync
// over the limit.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "environment_sync_bench: %s\n", what.c_str());
  std::exit(2);
}

// Takes whatever tests as a bool and offers error().Message(), so one helper serves plain statuses
// and results that hold a value.
template <class R>
void check(const R& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

struct Installation {
  std::string type, version, path;
};
struct Volume {
  std::string claim, target;
};
// One definition with its children. The YAML text and both raw writers are fed from the same rows,
// which keeps the two sides of a ratio comparable.
struct Row {
  std::string name;
  std::vector<Installation> installations;
  std::vector<Volume> volumes;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (int i = 0; i < kDefinitions; ++i) {
    Row r;
    // The three-digit number keeps the names distinct and equally long, from image-000 to
    // image-199.
    r.name = Sprintf("registry.example.com/team/image-%03d:1", i);
    r.installations = {{"Python", "3.11.4", "/opt/python/3.11.4/bin/python3"},
                       {"Python", "3.12.1", "/opt/python/3.12.1/bin/python3"},
                       {"R", "4.3.2", "/opt/R/4.3.2/bin/R"}};
    r.volumes = {{Sprintf("data-%03d", i), "/mnt/data"}, {Sprintf("cache-%03d", i), "/mnt/cache"}};
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the rows as the definitions file. Values go in unquoted, which holds for this data: the
// colon in "image-007:1" has no space after it, and "3.11.4" with its two dots does not read as a
// number. The title repeats the name, as it does in the raw inserts.
std::string yamlOf(const std::vector<Row>& rs) {
  std::string out;
  for (const Row& r : rs) {
    out += "- name: " + r.name + "\n  title: " + r.name + "\n  matching: any\n  python:\n    installations:\n";
    // The file groups installations by language, so the list is walked twice, first for Python and
    // then for R.
    for (const auto& i : r.installations) {
      if (i.type == "Python") out += "      - {version: " + i.version + ", path: " + i.path + "}\n";
    }
    out += "  r:\n    installations:\n";
    for (const auto& i : r.installations) {
      if (i.type == "R") out += "      - {version: " + i.version + ", path: " + i.path + "}\n";
    }
    out += "  volume_mounts:\n";
    for (const auto& v : r.volumes) {
      out += "    - source: {volume_type: pvc, pvc_name: " + v.claim + "}\n      target: {path: " + v.target + "}\n";
    }
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its argument by value, so sorting leaves the caller's order alone.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ratio is the median of the rounds' own ratios, not syncMs / anchorMs. For sync times 10, 20,
// 12 and anchor times 5, 4, 6 the ratios are 2, 5, 2 with median 2, while the medians 12 and 5
// would give 2.4.
struct Figures {
  double syncMs, anchorMs, ratio;
};

// Rounds of: empty the table, time the sync; empty it, time the anchor.
Figures measure(store::Store& db, const config::Configuration& cfg, const std::string& yaml,
                const std::function<void()>& anchor) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::vector<double> sync, raw, ratios;
  for (int round = 0; round < kRounds; ++round) {
    // Runs before the clock is read, so emptying the table counts for neither side. It has to take
    // the installations along as well, or the count after the loop would exceed one filling.
    check(db.Exec("DELETE FROM environments"), "empty");
    auto t0 = Clock::now();
    check(cruntime::syncEnvironments(*logger, db, cfg, yaml), "sync");
    auto t1 = Clock::now();
    check(db.Exec("DELETE FROM environments"), "empty");
    auto t2 = Clock::now();
    anchor();
    auto t3 = Clock::now();
    sync.push_back(seconds(t1 - t0) * 1e3);
    raw.push_back(seconds(t3 - t2) * 1e3);
    ratios.push_back(seconds(t1 - t0) / seconds(t3 - t2));
  }
  // The anchor runs last in each round, so what is counted here are its rows: 200 * 3 = 600.
  // Another number means that it did not do the work it was timed for, or that earlier rows stayed
  // behind.
  int64_t count = 0;
  check(db.Get(count, "SELECT COUNT(*) FROM installations"), "count");
  if (count != kDefinitions * 3) die(Sprintf("the anchor left %d installations", count));
  return {median(sync), median(raw), median(ratios)};
}

// Writes the rows over its own connection to a database whose tables the store has already
// created. The statements are prepared once in the constructor, so write() pays only for binding
// and stepping.
class RawSqlite {
 public:
  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("raw open");
    }
    // The store has the same file open, so a lock it holds is waited for, up to five seconds,
    // instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    // This setting belongs to the connection and must be made here for the inserts to include
    // foreign key checks.
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    // IMMEDIATE takes the write lock at the start of the transaction, not at the first insert.
    prepare("BEGIN IMMEDIATE", &begin_);
    prepare("INSERT INTO environments (guid, created_time, updated_time, title, cluster_name, name, environment_type, "
            "matching, supervisor, managed_by) VALUES (?, ?, ?, ?, 'Kubernetes', ?, 'Kubernetes', 'any', NULL, "
            "'config') RETURNING id",
            &env_);
    prepare("INSERT INTO installations (environment_id, version, installation_type, path) VALUES (?, ?, ?, ?) "
            "RETURNING id",
            &inst_);
    prepare("INSERT INTO volumes (guid, environment_guid, volume_type, pvc_name, target_path, read_only) VALUES "
            "(randomblob(16), ?, 'pvc', ?, ?, 0) RETURNING id",
            &vol_);
    prepare("COMMIT", &commit_);
  }
  ~RawSqlite() {
    // Statements must be finalized first, as sqlite3_close refuses a connection that still has
    // some. Finalizing a null one does nothing.
    for (sqlite3_stmt* s : {begin_, env_, inst_, vol_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void write(const std::vector<Row>& rs) {
    // Bound without a copy, so this string has to live until the last environment row has been
    // stepped.
    const std::string now = store::FormatSqliteTime(std::chrono::system_clock::now());
    step(begin_, SQLITE_DONE);
    for (const Row& r : rs) {
      unsigned char guid[16];
      // The cast keeps the low eight bits of each draw. The generator runs on from one round to
      // the next.
      for (auto& b : guid) b = static_cast<unsigned char>(rng_());
      // SQLITE_STATIC leaves SQLite reading this stack array. Bindings outlast a reset, so each
      // parameter is bound again before the next step, when the former array is gone.
      sqlite3_bind_blob(env_, 1, guid, sizeof guid, SQLITE_STATIC);
      text(env_, 2, now);
      text(env_, 3, now);
      text(env_, 4, r.name);
      text(env_, 5, r.name);
      const int64_t id = rowId(env_);
      for (const auto& i : r.installations) {
        // Installations refer to the environment by its row id, volumes by its guid, so both are
        // kept for the inner loops.
        sqlite3_bind_int64(inst_, 1, id);
        text(inst_, 2, i.version);
        text(inst_, 3, i.type);
        text(inst_, 4, i.path);
        rowId(inst_);
      }
      for (const auto& v : r.volumes) {
        sqlite3_bind_blob(vol_, 1, guid, sizeof guid, SQLITE_STATIC);
        text(vol_, 2, v.claim);
        text(vol_, 3, v.target);
        rowId(vol_);
      }
    }
    step(commit_, SQLITE_DONE);
  }

 private:
  void prepare(const char* q, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db_, q, -1, s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  void step(sqlite3_stmt* s, int want) {
    if (sqlite3_step(s) != want) die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  // Binds without copying: the string must stay unchanged until the statement has been stepped.
  static void text(sqlite3_stmt* s, int at, const std::string& v) {
    sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // For an INSERT with RETURNING: the first step yields the new id, the second must report the
  // end. The id is read in between, because a column value is valid only until the next step.
  int64_t rowId(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_ROW) die(sqlite3_errmsg(db_));
    const int64_t id = sqlite3_column_int64(s, 0);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return id;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *env_ = nullptr, *inst_ = nullptr, *vol_ = nullptr, *commit_ = nullptr;
  std::mt19937 rng_{7};
};

// The counterpart over libpq. Unlike the SQLite writer it sends no guid: the insert leaves the
// column out and reads back the value the database filled in.
class RawPostgres {
 public:
  explicit RawPostgres(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(conn_));
    // $1 stands for both title and name, so this statement takes a single value.
    prepare("env",
            "INSERT INTO environments (created_time, updated_time, title, cluster_name, name, environment_type, "
            "matching, supervisor, managed_by) VALUES (now(), now(), $1, 'Kubernetes', $1, 'Kubernetes', 'any', NULL, "
            "'config') RETURNING id, guid");
    prepare("inst",
            "INSERT INTO installations (environment_id, version, installation_type, path) VALUES ($1, $2, $3, $4) "
            "RETURNING id");
    prepare("vol",
            "INSERT INTO volumes (environment_guid, volume_type, pvc_name, target_path, read_only) VALUES ($1, 'pvc', "
            "$2, $3, false) RETURNING id");
  }
  ~RawPostgres() { PQfinish(conn_); }

  // Each insert waits for its answer, so a definition costs six round trips, one for the
  // environment, three for installations and two for volumes: 1200 in all, plus BEGIN and COMMIT.
  void write(const std::vector<Row>& rs) {
    exec("BEGIN");
    for (const Row& r : rs) {
      auto env = run("env", {r.name.c_str()});
      // The columns come back in RETURNING order, id and then guid, both as text that is passed on
      // unchanged to the child inserts.
      const std::string id = env[0], guid = env[1];
      for (const auto& i : r.installations) {
        run("inst", {id.c_str(), i.version.c_str(), i.type.c_str(), i.path.c_str()});
      }
      for (const auto& v : r.volumes) run("vol", {guid.c_str(), v.claim.c_str(), v.target.c_str()});
    }
    exec("COMMIT");
  }

 private:
  void prepare(const char* name, const char* sql) {
    // Zero parameter types are given, so the server infers them from the columns.
    PGresult* r = PQprepare(conn_, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
    PQclear(r);
  }
  void exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
    PQclear(r);
  }
  std::vector<std::string> run(const char* name, std::vector<const char*> values) {
    // Null lengths and formats mean zero-terminated text parameters, and the final 0 asks for text
    // results.
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) die(PQresultErrorMessage(r));
    std::vector<std::string> row;
    // The values belong to the result, so they are copied before PQclear frees it.
    for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, 0, c));
    PQclear(r);
    return row;
  }

  PGconn* conn_;
};

void print(const char* backend, const Figures& f) {
  // The comparison uses the unrounded ratio: 3.004 prints as 3.00 and is still too slow.
  std::printf("%-10s sync %7.1f ms   anchor %7.1f ms   ratio %.2f (limit %.1f): %s\n", backend, f.syncMs, f.anchorMs,
              f.ratio, kLimit, f.ratio <= kLimit ? "ok" : "TOO SLOW");
}

}  // namespace

int main() {
  const std::string share = std::string(HALYARD_SOURCE_ROOT) + "/share";
  const std::vector<Row> data = rows();
  const std::string yaml = yamlOf(data);
  auto cfg = config::NewDefaultConfiguration();
  check(cfg, "configuration");
  (*cfg)->EarlyAccess.ExecutionEnvironmentsVolumeMounts = true;
  {
    // Shows how much of a sync goes into reading the file. It is printed for information and does
    // not affect the exit status.
    std::vector<double> parse;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      auto defs = environments::ParseDefinitions(yaml);
      check(defs, "parse");
      for (const auto& d : *defs) check(d.Validate(), "validate");
      parse.push_back(seconds(Clock::now() - t0) * 1e3);
    }
    std::printf("parsing and checking the file alone: %.1f ms\n", median(parse));
  }
  std::printf("one sync of %d definitions (3 installations, 2 volumes each) into an empty table, median of %d:\n",
              kDefinitions, kRounds);

  // SQLite first: the GUID storage form is process-wide and follows the
  // database opened last.
  std::string dir = (std::filesystem::temp_directory_path() / "halyard-envsync-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so dir names the new directory afterwards.
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  Figures lite{};
  {
    store::StoreOptions options;
    options.Database.Provider = "SQLite";
    options.SQLite.Dir = dir;
    options.SQLite.WriteAheadLogging = true;
    options.InstallRoot = share;
    options.KeyId = [] {
      return keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                            "0123456789abcdef"};
    };
    auto db = store::HalyardStore("sqlite3", options);
    check(db, "sqlite store");
    // Opened after the store, which creates the file and its tables; preparing the inserts would
    // fail without them. Declared later, it also closes first, and both are closed before the
    // directory is removed.
    RawSqlite raw(dir + "/halyard.db");
    lite = measure(**db, **cfg, yaml, [&] { raw.write(data); });
  }
  std::filesystem::remove_all(dir);
  print("SQLite", lite);

  Figures pg{};
  {
    auto cluster = store::testing::PgCluster::Shared();
    check(cluster, "postgres cluster");
    auto url = (*cluster)->CreateDatabase();
    check(url, "postgres database");
    store::StoreOptions options;
    options.Database.Provider = "Postgres";
    options.Postgres.URL = *url;
    options.InstallRoot = share;
    auto db = store::HalyardStore("postgres", options);
    check(db, "postgres store");
    RawPostgres raw(*url);
    pg = measure(**db, **cfg, yaml, [&] { raw.write(data); });
  }
  // Called after the block has ended, so the raw connection and the store are gone before the
  // server stops.
  store::testing::PgCluster::StopShared();
  print("PostgreSQL", pg);
  return lite.ratio <= kLimit && pg.ratio <= kLimit ? 0 : 1;
}
