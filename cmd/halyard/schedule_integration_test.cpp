// The schedule runner on the real binary: two servers on one database take
// every due run once, pass over a schedule whose next run cannot be
// computed, and record a run whose previous item is still queued as a
// skipped job.
#include <set>
#include <sstream>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

class ScheduleServers : public ResolvedServer {
 protected:
  // Server node's own configuration on the shared database.
  std::string serverConfig(const std::string& node) {
    fs::create_directories(root_ / ("tmp-" + node));
    return writeConfig("[Server]\nNodeName = " + node + "\nTempDir = " + (root_ / ("tmp-" + node)).string() +
                           "\n[HTTP]\nUnixDomainSocket = " + (root_ / "run" / (node + ".sock")).string() + "\n" +
                           database_,
                       node + ".gcfg");
  }
  // The rows of query, fields joined by "|", trailing newline cut.
  std::string query(const std::string& text) {
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + text + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + text + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool pg() const { return !url_.empty(); }
  // The database's present moved back by minutes, as a stored UTC time.
  std::string minutesAgo(int minutes) {
    return pg() ? "(now() AT TIME ZONE 'UTC') - interval '" + std::to_string(minutes) + " minutes'"
                : "strftime('%Y-%m-%d %H:%M:%S', 'now', '-" + std::to_string(minutes) + " minutes')";
  }
  // A content item with count variants, each with a day schedule due
  // (3 days late, one minute apart); the schedule ids in due order.
  std::vector<std::string> dueSchedules(int count) {
    const std::string guid = pg() ? "gen_random_uuid()" : "randomblob(16)";
    EXPECT_EQ(query("INSERT INTO apps (guid, principal_id, name, app_mode) VALUES (" + guid + ", 1, 'report', 3)"), "");
    const std::string app = query("SELECT id FROM apps WHERE name = 'report'");
    std::vector<std::string> ids;
    for (int i = 0; i < count; i++) {
      const std::string key = "v" + std::to_string(i);
      EXPECT_EQ(query("INSERT INTO variants (app_id, key, name, created_time, owner_id) VALUES (" + app + ", '" + key +
                      "', '" + key + "', CURRENT_TIMESTAMP, 1)"),
                "");
      const std::string variant = query("SELECT id FROM variants WHERE key = '" + key + "'");
      const std::string due = minutesAgo(3 * 24 * 60 + 60 - i);
      EXPECT_EQ(query("INSERT INTO schedule (app_id, variant_id, type, schedule, time_zone, start_time, next_run) "
                      "VALUES (" + app + ", " + variant + ", 'day', '{\\\"N\\\":1}', 'UTC', " + due + ", " + due + ")"),
                "");
      ids.push_back(query("SELECT id FROM schedule WHERE variant_id = " + variant));
    }
    return ids;
  }
  // A pending render item of schedule id.
  void queued(const std::string& id) {
    const std::string payload = "'{\\\"ScheduleId\\\":" + id + "}'";
    const std::string item = pg() ? "convert_to(" + payload + ", 'UTF8')" : "CAST(" + payload + " AS BLOB)";
    ASSERT_EQ(query("INSERT INTO queue (name, priority, type, item) VALUES ('default', 100, 1, " + item + ")"), "");
  }

  // Twenty due schedules after one that cannot be computed and one whose
  // item is still queued; two servers start at once.
  void takeEachRunOnce() {
    const std::string configA = serverConfig("a");
    const std::string configB = serverConfig("b");
    ServerProcess init({"--config", configA, "--initialize-schema"});
    ASSERT_EQ(init.Wait(60s), 0) << init.Output();
    std::vector<std::string> ids = dueSchedules(22);
    const std::string broken = ids[0];
    const std::string duplicate = ids[1];
    ASSERT_EQ(query("UPDATE schedule SET time_zone = 'Nowhere/Atlantis' WHERE id = " + broken), "");
    queued(duplicate);
    const std::string brokenRun = query("SELECT next_run FROM schedule WHERE id = " + broken);

    ServerProcess a({"--config", configA});
    ServerProcess b({"--config", configB});
    bool drained = false;
    for (int i = 0; i < 300 && !drained; i++) {
      ASSERT_EQ(::waitpid(a.Pid(), nullptr, WNOHANG), 0) << a.Output();
      ASSERT_EQ(::waitpid(b.Pid(), nullptr, WNOHANG), 0) << b.Output();
      drained = query("SELECT count(*) FROM queue WHERE type = 1") == "21" &&
                query("SELECT count(*) FROM jobs WHERE status = 3") == "1";
      if (!drained) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(drained) << query("SELECT id, next_run FROM schedule") << a.Output() << b.Output();
    ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
    ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();

    // Each run was taken once, by one server or the other.
    EXPECT_EQ(query("SELECT count(DISTINCT item) FROM queue WHERE type = 1"), "21");
    const std::string both = a.Output() + b.Output();
    auto enqueued = [](const std::string& out) {
      int n = 0;
      for (size_t at = out.find("Enqueuing scheduled render for execution"); at != std::string::npos;
           at = out.find("Enqueuing scheduled render for execution", at + 1)) {
        n++;
      }
      return n;
    };
    EXPECT_EQ(enqueued(both), 21) << both;
    std::printf("runs taken per server: %d and %d\n", enqueued(a.Output()), enqueued(b.Output()));
    // The late runs moved to the first day not before now; the broken
    // schedule kept its row and was passed over.
    const std::string later = pg() ? "(now() AT TIME ZONE 'UTC') + interval '1 day'" : "datetime('now', '+1 day')";
    const std::string now = pg() ? "(now() AT TIME ZONE 'UTC')" : "datetime('now')";
    EXPECT_EQ(query("SELECT count(*) FROM schedule WHERE next_run > " + now + " AND next_run <= " + later), "21");
    EXPECT_EQ(query("SELECT next_run FROM schedule WHERE id = " + broken), brokenRun);
    EXPECT_NE(both.find("Error computing next run for schedule " + broken), std::string::npos) << both;
    EXPECT_EQ(query("SELECT tag, queue_name, skip_reason, bundle_id FROM jobs WHERE status = 3 AND variant_id = "
                    "(SELECT variant_id FROM schedule WHERE id = " + duplicate + ")"),
              "build_report|default|duplicate_queue_item|0");
    EXPECT_NE(both.find("Created skipped job record for duplicate queue item"), std::string::npos);
    EXPECT_EQ(both.find("Not built yet: the membership scan and schedule runner"), std::string::npos);
  }

  std::string url_;
  std::string database_;
};

TEST_F(ScheduleServers, TwoServersOnOneSQLiteFileTakeEachRunOnce) { takeEachRunOnce(); }

TEST_F(ScheduleServers, TwoServersOnOnePostgresDatabaseTakeEachRunOnce) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  url_ = *url;
  database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
  takeEachRunOnce();
}

}  // namespace
}  // namespace hyit
