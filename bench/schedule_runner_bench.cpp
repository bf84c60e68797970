// The schedule runner draining a backlog on PostgreSQL: 1,000 due day
// schedules taken one pass each (claim, content and variant reads, next run
// stored, render item enqueued), through the runner and the store, against
// the same statements sent through libpq directly with the next run
// computed inline. Prints both rates and their ratio against the goal of
// at most 2; the exit status says whether it holds.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "queue/store_queue.h"
#include "schedule/runner.h"
#include "store/store.h"
#include "store/testing/pg_cluster.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace {

using namespace halyard;
namespace storetest = store::testing;

// Both drains must take exactly this many schedules, so a change here moves the seed, the two
// count checks and the printed heading together.
constexpr int kSchedules = 1000;

// One content item with kSchedules variants, each with a day schedule (a
// variant has one at most), due a minute apart three days ago; the queue
// emptied.
Status Seed(store::Store& db) {
  // Rows that carry another table's id go before the rows they name: schedule, then variants, then
  // apps.
  HY_TRY(db.Exec("DELETE FROM queue"));
  HY_TRY(db.Exec("DELETE FROM schedule"));
  HY_TRY(db.Exec("DELETE FROM variants"));
  HY_TRY(db.Exec("DELETE FROM apps"));
  HY_TRY(db.Exec("INSERT INTO apps (principal_id, name, app_mode) VALUES (1, 'report', 3)"));
  // The cross join multiplies the single apps row by the series, so it gives exactly kSchedules
  // variants only while apps holds one row.
  HY_TRY(db.Exec(Sprintf("INSERT INTO variants (app_id, key, name, created_time, owner_id) "
                         "SELECT id, 'bench' || g, 'bench', now(), 1 FROM apps, generate_series(1, %d) g",
                         kSchedules)));
  // The first variant is due 3 days and 1 minute ago, the thousandth 3 days, 16 hours and 40
  // minutes ago. All are thus between three and four days late, and the next daily run after now
  // is at least 7 hours off, so a schedule taken once does not come due again during the drain.
  HY_TRY(db.Exec("INSERT INTO schedule (app_id, variant_id, type, schedule, time_zone, start_time, next_run) "
                 "SELECT v.app_id, v.id, 'day', '{\"N\":1}', 'UTC', t, t FROM (SELECT app_id, id, "
                 "(now() AT TIME ZONE 'utc') - interval '3 days' - row_number() OVER (ORDER BY id) * "
                 "interval '1 minute' AS t FROM variants) v"));
  return Ok();
}

Result<double> Project(const std::shared_ptr<store::Store>& db) {
  // Log lines go to a discard output, which keeps terminal and file writes out of the measured
  // rate.
  auto logger = std::move(*zqlog::NewLoggerImpl(zqlog::LoggerOptionsImpl{{}, zqlog::LogLevelInfo, zqlog::FormatText},
                                                *zqlog::NewDiscardOutputBuilder()));
  zqlog::DebugLogger dlog(logger, 0);
  auto q = queue::NewStoreQueue(logger, dlog, db, Duration(std::chrono::seconds(5)), Duration(std::chrono::hours(1)));
  schedule::Runner runner(logger, db, q);
  std::vector<int64_t> passOver;
  int taken = 0;
  // The clock starts once the logger, queue and runner exist, so only the passes are timed.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    Status st = runner.getAndEnqueueSchedule(Context::Background(), passOver);
    if (!st) {
      // errNoWork is the normal end of the drain; any other error abandons the benchmark. The
      // last, empty pass is inside the timed span, as is the empty claim in Anchor.
      if (errors::Is(st.error(), schedule::errNoWork)) break;
      return Unexpected(st.error());
    }
    taken++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A rate over fewer or more passes than were seeded would not compare with the other side, so it
  // is refused.
  if (taken != kSchedules) return Unexpected(Errorf("the runner took %d schedules", taken));
  return taken / seconds;
}

// Accepts both success codes because exec sends commands such as BEGIN and row-returning queries
// through the same path. The result stays owned by the caller, which clears it.
bool ok(PGresult* r, const char* what) {
  ExecStatusType s = PQresultStatus(r);
  bool good = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  if (!good) std::fprintf(stderr, "%s: %s", what, PQresultErrorMessage(r));
  return good;
}

// The runner's statements for one pass, with the result rows read.
Result<double> Anchor(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) return Unexpected(Errorf("libpq: %s", PQerrorMessage(conn)));
  // Sends one statement with text parameters and returns whether it succeeded plus the first row
  // as strings. An empty row with success means that no row matched. The values array only points
  // into args, which outlives the call.
  auto exec = [&](const char* sql, std::vector<std::string> args, const char* what) {
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    PGresult* r = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    bool good = ok(r, what);
    std::vector<std::string> row;
    if (good && PQntuples(r) > 0) {
      // PQgetvalue points into memory owned by the result, so the fields are copied before
      // PQclear. An SQL NULL arrives as an empty string.
      for (int c = 0; c < PQnfields(r); c++) row.emplace_back(PQgetvalue(r, 0, c));
    }
    PQclear(r);
    return std::make_pair(good, row);
  };
  int taken = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!exec("BEGIN", {}, "begin").first) break;
    // The row lock lasts until COMMIT, which is why the claim sits inside a transaction. Later
    // code reads the columns by position: 0 is the id, 1 the app, 2 the variant and 3 the next
    // run.
    auto [claimed, row] = exec(
        "SELECT id, app_id, variant_id, next_run, start_time, type, schedule, time_zone FROM schedule WHERE next_run <= "
        "(now() at time zone 'utc') AND (end_time IS NULL OR end_time > (now() at time zone 'utc')) ORDER BY next_run "
        "ASC NULLS LAST LIMIT 1 FOR UPDATE SKIP LOCKED",
        {}, "claim");
    // A failed claim leaves the loop early and then shows up as a wrong count below; an empty row
    // means the backlog is drained.
    if (!claimed) break;
    if (row.empty()) {
      exec("COMMIT", {}, "commit");
      break;
    }
    const std::string id = row[0], app = row[1], variant = row[2];
    // The rows of these three reads are dropped; the statements are here for their cost.
    exec("SELECT * FROM apps WHERE id = $1", {app}, "app");
    exec("SELECT * FROM apps WHERE id = $1", {app}, "logger app");
    exec("SELECT * FROM variants WHERE id = $1", {variant}, "logger variant");
    // A day schedule three days late: the first day not before now.
    auto [next, nrow] = exec(
        "SELECT $1::timestamp + ceil(extract(epoch FROM (now() at time zone 'utc') - $1::timestamp) / 86400) * "
        "interval '1 day'",
        {row[3]}, "next run");
    // Moving next_run into the future is what takes the row out of the claim's WHERE clause and
    // lets the loop end.
    exec("UPDATE schedule SET next_run = $1 WHERE id = $2", {nrow.empty() ? row[3] : nrow[0], id}, "update");
    exec("COMMIT", {}, "commit");
    const std::string payload = "{\"ScheduleId\":" + id + "}";
    // Carries the time the run was due, row[3], not the newly computed one.
    const std::string metadata = "{\"scheduledTime\":\"" + row[3] + "\"}";
    // The enqueue is a second transaction, begun after the schedule's row lock has been released.
    exec("BEGIN", {}, "begin");
    exec("SELECT id FROM queue WHERE name = 'default' AND priority = 100 AND type = 1 AND item = convert_to($1, "
         "'UTF8') LIMIT 1",
         {payload}, "duplicate");
    exec("INSERT INTO queue (name, priority, type, item, metadata) VALUES ('default', 100, 1, convert_to($1, 'UTF8'), "
         "convert_to($2, 'UTF8')) RETURNING id",
         {payload, metadata}, "insert");
    exec("COMMIT", {}, "commit");
    taken++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PQfinish(conn);
  if (taken != kSchedules) return Unexpected(Errorf("the anchor took %d schedules", taken));
  return taken / seconds;
}

}  // namespace

int main() {
  std::string root = std::string(HALYARD_SOURCE_ROOT) + "/share";
  // The lambda gives the HY_TRY macros a function to return from, so a failure at any step still
  // reaches StopShared. Its locals, the store among them, are gone by then.
  Status result = [&]() -> Status {
    HY_TRY_ASSIGN(auto cluster, storetest::PgCluster::Shared());
    HY_TRY_ASSIGN(std::string url, cluster->CreateDatabase());
    store::StoreOptions options;
    options.Database.Provider = "Postgres";
    options.Postgres.URL = url;
    options.InstallRoot = root;
    HY_TRY_ASSIGN(auto db, store::HalyardStore("postgres", options));
    HY_TRY(Seed(*db));
    HY_TRY_ASSIGN(double anchor, Anchor(url));
    // The first drain left each schedule due in the future and the queue full, so without a new
    // seed the runner would find no work.
    HY_TRY(Seed(*db));
    HY_TRY_ASSIGN(double project, Project(db));
    // Both values are rates, so the faster side goes on top: 3000 against 2000 schedules a second
    // gives 1.5, meaning the runner takes 1.5 times as long.
    double ratio = anchor / project;
    std::printf("draining %d due day schedules on PostgreSQL (claim, next run, enqueue):\n", kSchedules);
    std::printf("  libpq directly:  %8.0f schedules/s\n", anchor);
    std::printf("  schedule runner: %8.0f schedules/s\n", project);
    std::printf("  ratio:           %8.2f (goal <= 2.00): %s\n", ratio, ratio <= 2 ? "ok" : "TOO SLOW");
    if (ratio > 2) return Unexpected(errors::New("the runner is more than twice as slow as libpq"));
    return Ok();
  }();
  storetest::PgCluster::StopShared();
  if (!result) {
    std::fprintf(stderr, "schedule_runner_bench: %s\n", result.error().Message().c_str());
    return 1;
  }
  return 0;
}
