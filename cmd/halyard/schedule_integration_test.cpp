// Scheduled renders on the real binary: two servers on one database take
// every due run once, pass over a schedule whose next run cannot be
// computed, and record a run whose previous item is still queued as a
// skipped job; a late schedule of a rendered document renders once; the
// git poller redeploys what follows a branch when it moves.
#include <set>
#include <sstream>

#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include "cmd/halyard/integration_fixture.h"
#include "gitbundles/testing/git_server.h"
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
  // A render item of schedule id leased by another server for the next
  // hour, so no consumer here takes it.
  void queued(const std::string& id) {
    const std::string payload = "'{\\\"ScheduleId\\\":" + id + "}'";
    const std::string item = pg() ? "convert_to(" + payload + ", 'UTF8')" : "CAST(" + payload + " AS BLOB)";
    const std::string lease = pg() ? "(now() AT TIME ZONE 'UTC') + interval '1 hour'"
                                   : "strftime('%Y-%m-%d %H:%M:%S', 'now', '+1 hour')";
    ASSERT_EQ(query("INSERT INTO queue (name, priority, type, item, hostname, permit, heartbeat) VALUES ('default', "
                    "100, 1, " + item + ", 'elsewhere', 'held', " + lease + ")"),
              "");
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
    const std::string now = pg() ? "(now() AT TIME ZONE 'UTC')" : "datetime('now')";
    bool drained = false;
    for (int i = 0; i < 300 && !drained; i++) {
      ASSERT_EQ(::waitpid(a.Pid(), nullptr, WNOHANG), 0) << a.Output();
      ASSERT_EQ(::waitpid(b.Pid(), nullptr, WNOHANG), 0) << b.Output();
      drained = query("SELECT count(*) FROM schedule WHERE next_run > " + now) == "21" &&
                query("SELECT count(*) FROM jobs WHERE status = 3") == "1";
      if (!drained) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(drained) << query("SELECT id, next_run FROM schedule") << a.Output() << b.Output();
    ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
    ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();

    // Each run was taken once, by one server or the other.
    auto taken = [](const std::string& out) {
      std::multiset<std::string> ids;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("Enqueuing scheduled render for execution") == std::string::npos) continue;
        const size_t at = line.find("schedule_id=");
        if (at != std::string::npos) ids.insert(line.substr(at + 12, line.find(' ', at) - at - 12));
      }
      return ids;
    };
    const std::string both = a.Output() + b.Output();
    const std::multiset<std::string> runs = taken(both);
    EXPECT_EQ(runs.size(), 21u) << both;
    EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()).size(), 21u);
    EXPECT_EQ(runs.count(broken), 0u);
    std::printf("runs taken per server: %zu and %zu\n", taken(a.Output()).size(), taken(b.Output()).size());
    // The late runs moved to the first day not before now; the broken
    // schedule kept its row and was passed over.
    const std::string later = pg() ? "(now() AT TIME ZONE 'UTC') + interval '1 day'" : "datetime('now', '+1 day')";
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

// A day schedule of a deployed document, three days late, renders once
// at start-up as a new active rendering and moves to the first day not
// before now; due again with its item still queued, it is skipped.
TEST_F(ScheduleServers, LateScheduleOfADocumentRendersOnce) {
  if (capture("/usr/bin/Rscript -e 'cat(1)' 2>/dev/null") != "1" || !fs::exists("/usr/bin/pandoc")) {
    GTEST_SKIP() << "needs R and pandoc";
  }
  const std::string config = writeConfig(kPublishingConfig + "[R]\nEnabled = true\nExecutable = /usr/bin/R\n");
  const fs::path doc = root_ / "weekly";
  fs::create_directories(doc);
  std::ofstream(doc / "report.Xdm") << "---\ntitle: Weekly\n---\n\nSum is `r 40 + 2`.\n";
  std::ofstream(doc / "manifest.json")
      << R"({"version":1,"metadata":{"appmode":"xdm-static","primary_xdm":"report.Xdm"},"platform":")" +
             capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'") + "\"}";
  const std::string archive = (root_ / "weekly.tar.gz").string();
  ASSERT_EQ(run("tar czf " + archive + " -C " + doc.string() + " manifest.json report.Xdm"), 0);
  std::string variant;
  {
    ServerProcess p({"--config", config});
    auto s = SetUpPublishing(p, root_);
    ASSERT_TRUE(s);
    const auto d = s->Deploy(R"({"name":"weekly","access_type":"logged_in"})", archive);
    ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
    variant = query("SELECT id FROM variants WHERE is_default");
    ASSERT_EQ(query("SELECT count(*) FROM renderings"), "1");
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(30s), 0) << p.Output();
  }
  const std::string late = minutesAgo(3 * 24 * 60 + 30);
  ASSERT_EQ(query("INSERT INTO schedule (app_id, variant_id, activate, type, schedule, time_zone, start_time, next_run) "
                  "SELECT app_id, id, 1, 'day', '{\\\"N\\\":1}', 'UTC', " + late + ", " + late +
                  " FROM variants WHERE id = " + variant),
            "");
  auto await = [&](ServerProcess& p, const std::string& q, const std::string& want) {
    for (int i = 0; i < 600; i++) {
      if (::waitpid(p.Pid(), nullptr, WNOHANG) != 0) return false;
      if (query(q) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  {
    ServerProcess p({"--config", config});
    ASSERT_TRUE(await(p, "SELECT count(*) FROM jobs WHERE tag = 'build_report' AND status >= 1 AND scheduled_time "
                         "IS NOT NULL", "1"))
        << query("SELECT id, tag, status, error FROM jobs") << p.Output();
    ASSERT_TRUE(await(p, "SELECT count(*) FROM renderings", "2")) << p.Output();
    EXPECT_EQ(query("SELECT count(*) FROM variants WHERE id = " + variant +
                    " AND rendering_id = (SELECT max(id) FROM renderings)"),
              "1");
    EXPECT_EQ(query("SELECT count(*) FROM schedule WHERE next_run > datetime('now') AND next_run <= "
                    "datetime('now', '+1 day')"),
              "1");
    EXPECT_NE(p.Output().find("Beginning scheduled document execution"), std::string::npos) << p.Output();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(30s), 0) << p.Output();
  }
  // Due again while its previous item waits: a skipped job, no render.
  const std::string id = query("SELECT id FROM schedule");
  queued(id);
  ASSERT_EQ(query("UPDATE schedule SET next_run = " + minutesAgo(5)), "");
  ServerProcess p({"--config", config});
  ASSERT_TRUE(await(p, "SELECT count(*) FROM jobs WHERE status = 3", "1")) << p.Output();
  EXPECT_EQ(query("SELECT tag, queue_name, skip_reason FROM jobs WHERE status = 3"),
            "build_report|default|duplicate_queue_item");
  EXPECT_EQ(query("SELECT count(*) FROM renderings"), "2");
}

// Three enabled sources and a disabled one follow one branch served over
// loopback: each poll fetches it once, a commit redeploys the enabled items
// only, and a commit that fails to deploy is stored as the sources' last
// error with its commit kept.
TEST_F(ScheduleServers, GitPollerRedeploysTheFollowersOfAMovedBranch) {
  namespace gt = halyard::gitbundles::testing;
  const std::string repos = (root_ / "repos").string();
  const std::string manifest = R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
  ASSERT_TRUE(gt::MakeRepo(repos, "site", "main",
                           "mkdir docs && echo '<h1>one</h1>' > docs/index.html && printf '%s' '" + manifest +
                               "' > docs/manifest.json"));
  gt::GitHTTPServer remote;
  const int port = remote.Start(repos, {"--bind", "127.0.0.1"});
  ASSERT_GT(port, 0);
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Git]\nPollingFrequency = 1s\nAllowedNetworks = "
                                                               "127.0.0.1/32\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/site.git";
  std::vector<std::string> guids;
  for (int i = 0; i < 4; i++) {
    const std::string made = s->PostJSON("/__api__/v1/content", R"({"name":"docs)" + std::to_string(i) + R"(","access_type":"logged_in"})");
    guids.push_back(jsonField(bodyOf(made), "guid"));
    ASSERT_EQ(guids.back().size(), 36u) << made;
    const std::string put =
        capture("curl -s -i" + s->byKey + "-X PUT -H 'Content-Type: application/json' --data '{\"repository\":\"" +
                url + "\",\"directory\":\"docs\"}' " + s->base + "/__api__/v1/content/" + guids.back() +
                "/repository");
    ASSERT_TRUE(put.starts_with("HTTP/1.1 200 ")) << put;
    // The first deployment fetches the source and turns following on.
    const std::string deployed = capture("curl -s" + s->byKey + "-X POST --data '{}' " + s->base +
                                         "/__api__/v1/content/" + guids.back() + "/deploy");
    const std::string task = jsonField(deployed, "task_id");
    std::string polled;
    for (int t = 0; t < 120 && polled.find("\"finished\":true") == std::string::npos; t++) {
      polled = capture("curl -s" + s->byKey + s->base + "/__api__/v1/tasks/" + task + "?wait=1");
    }
    ASSERT_NE(polled.find("\"finished\":true,\"code\":0,"), std::string::npos) << deployed << polled << p.Output();
  }
  const std::string disabled = "(SELECT id FROM apps WHERE name = 'docs3')";
  ASSERT_EQ(query("UPDATE git SET enabled = 0 WHERE app_id = " + disabled), "");
  auto await = [&](const std::string& q, const std::string& want) {
    for (int i = 0; i < 300; i++) {
      if (::waitpid(p.Pid(), nullptr, WNOHANG) != 0) return false;
      if (query(q) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  auto followers = [&](const std::string& commit) {
    return "SELECT count(*) FROM git WHERE last_known_commit = '" + commit + "' AND app_id != " + disabled;
  };
  const std::string work = repos + "/site.work";
  const std::string first = gt::RevParse(repos + "/site.git", "main");
  ASSERT_TRUE(await(followers(first), "3")) << query("SELECT * FROM git") << p.Output();
  ASSERT_EQ(query("SELECT count(*) FROM bundles"), "4");

  ASSERT_TRUE(gt::Commit(work, "echo '<h1>two</h1>' > docs/index.html", "two") &&
              gt::Sh(work, "git push -q ../site.git HEAD:main") == 0);
  const std::string second = gt::RevParse(repos + "/site.git", "main");
  ASSERT_TRUE(await(followers(second), "3")) << query("SELECT * FROM git") << p.Output();
  ASSERT_TRUE(await("SELECT count(*) FROM bundles", "7")) << p.Output();
  const std::string page = capture("curl -s -b " + s->viewerJar + " " + s->base + "/content/" + guids[0] + "/");
  EXPECT_NE(page.find("<h1>two</h1>"), std::string::npos) << page;
  EXPECT_EQ(query("SELECT last_known_commit FROM git WHERE app_id = " + disabled), first);

  ASSERT_TRUE(gt::Commit(work, "echo 'not a manifest' > docs/manifest.json", "broken") &&
              gt::Sh(work, "git push -q ../site.git HEAD:main") == 0);
  const std::string broken = gt::RevParse(repos + "/site.git", "main");
  ASSERT_TRUE(await("SELECT count(*) FROM git WHERE last_known_commit = '" + broken + "' AND last_error != ''", "3"))
      << query("SELECT * FROM git") << p.Output();
  // The broken commit is not rebuilt at every poll.
  const std::string bundles = query("SELECT count(*) FROM bundles");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(query("SELECT count(*) FROM bundles"), bundles);
  ASSERT_EQ(::waitpid(p.Pid(), nullptr, WNOHANG), 0) << p.Output();
}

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
