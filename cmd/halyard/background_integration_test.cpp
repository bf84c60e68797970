// Background work of servers that share one database, on the real binary:
// jobs of a dead host are put to rest once, a kill order reaches the job's
// own host, a second process leaves a running server's workspaces alone,
// and a stopping server leaves the active hosts.
#include <set>
#include <sstream>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

class BackgroundServers : public ResolvedServer {
 protected:
  // An item "doomed" made through s with a running job row key on host,
  // its heartbeat now by the database's clock (nowSql); its GUID, "" on
  // failure. pid 1 is no child of the server, so a stop counts as done.
  std::string runningJob(Publishing& s, const std::string& key, const std::string& host, const std::string& nowSql) {
    const std::string made = s.PostJSON("/__api__/v1/content", "{\"name\":\"doomed\"}");
    const std::string guid = jsonField(bodyOf(made), "guid");
    if (guid.empty()) {
      ADD_FAILURE() << made;
      return "";
    }
    const std::string app = sql("SELECT id FROM apps WHERE name = 'doomed'");
    const std::string inserted =
        sql("INSERT INTO jobs (key, app_id, status, hostname, pid, last_heartbeat_time, exit_code) VALUES ('" + key +
            "', " + app + ", 0, '" + host + "', 1, " + nowSql + ", 143)");
    if (!inserted.empty()) {
      ADD_FAILURE() << inserted;
      return "";
    }
    return guid;
  }
  // The job DELETE route's raw answer.
  std::string killJob(Publishing& s, const std::string& guid, const std::string& key) {
    return capture("curl -s -i" + s.byKey + "-X DELETE " + s.base + "/__api__/v1/content/" + guid + "/jobs/" + key);
  }

  // One server's configuration: its own node name, temporary directory
  // and socket, and a finalizer that looks every two seconds and takes a
  // job for orphaned after three of its ten-second pings are missed.
  std::string nodeConfig(const std::string& node, const std::string& extra = "") {
    fs::create_directories(root_ / ("tmp-" + node));
    return writeConfig("[Server]\nNodeName = " + node + "\nTempDir = " + (root_ / ("tmp-" + node)).string() +
                           "\n[HTTP]\nUnixDomainSocket = " + (root_ / "run" / (node + ".sock")).string() +
                           "\n[Jobs]\nFinalizerFrequency = 2s\nFinalizerOldestHeartbeat = 30s\n" + database_ + extra,
                       node + ".gcfg");
  }
  void usePostgres(const std::string& url) {
    url_ = url;
    database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url + "\n";
  }
  // The rows of a query, fields joined by "|", trailing newline cut.
  std::string sql(const std::string& query) {
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string ago(const std::string& amount) {
    return url_.empty() ? "strftime('%Y-%m-%d %H:%M:%f', 'now', '-" + amount + "')"
                        : "(now() AT TIME ZONE 'UTC') - interval '" + amount + "'";
  }
  // count running jobs of host, each with an old heartbeat and an ephemeral
  // key; keys are prefix-1 ... prefix-count.
  void deadHostJobs(const std::string& host, const std::string& prefix, int count) {
    std::string jobs, keys;
    for (int i = 1; i <= count; i++) {
      const std::string key = "'" + prefix + "-" + std::to_string(i) + "'";
      jobs += std::string(jobs.empty() ? "" : ",") + "(" + key + ", 1, 0, '" + host + "', " + ago("2 hours") + ")";
      // SQLite's default GUID comes from a function only the server has.
      keys += std::string(keys.empty() ? "" : ",") + "(" + (url_.empty() ? "randomblob(16)" : "gen_random_uuid()") +
              ", 'k', 'x', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, " + key + ", 'ephemeral')";
    }
    ASSERT_EQ(sql("INSERT INTO jobs (key, app_id, status, hostname, last_heartbeat_time) VALUES " + jobs), "");
    ASSERT_EQ(sql("INSERT INTO api_keys (guid, name, key, created_time, last_used_time, job_key, type) VALUES " + keys), "");
  }
  void initSchema(const std::string& config) {
    ServerProcess init({"--config", config, "--initialize-schema"});
    ASSERT_EQ(init.Wait(60s), 0) << init.Output();
  }
  // Polls until done() holds; false when the server ended first or time ran
  // out.
  bool awaitServing(std::vector<ServerProcess*> servers, const std::function<bool()>& done,
                    std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      for (ServerProcess* p : servers) {
        int status = 0;
        if (::waitpid(p->Pid(), &status, WNOHANG) != 0) {
          ADD_FAILURE() << "a server ended\n" << p->Output();
          return false;
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "timed out";
    return false;
  }

  // The host names a server's start-up found active, as it logged them
  // ("a, b"); "" when it logged none.
  static std::string activeHosts(const std::string& output) {
    constexpr std::string_view kLine = "Active hosts: ";
    const size_t at = output.find(kLine);
    if (at == std::string::npos) return "";
    const size_t from = at + kLine.size();
    std::string names = output.substr(from, output.find('\n', from) - from);
    // The rest of the log line's fields follow the message.
    if (const size_t quote = names.find('"'); quote != std::string::npos) names.resize(quote);
    return names;
  }

  std::string url_;
  std::string database_;
};

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_F(BackgroundServers, DeadHostsJobIsFinalizedAndAStoppedServerLeavesTheHosts) {
  const std::string config = nodeConfig("a");
  initSchema(config);
  deadHostJobs("c", "orphan", 1);
  const fs::path workspaces = root_ / "tmp-a" / "halyard-workspaces";
  fs::create_directories(workspaces / "left-over");

  ServerProcess a({"--config", config});
  ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
  ASSERT_TRUE(awaitServing({&a}, [&] { return sql("SELECT status FROM jobs WHERE key = 'orphan-1'") == "2"; }, 60s))
      << a.Output();
  EXPECT_EQ(sql("SELECT status, exit_code, error FROM jobs WHERE key = 'orphan-1'"),
            "2|257|job orphaned by server restart");
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE job_key = 'orphan-1'"), "0");
  ASSERT_TRUE(a.WaitForInOrder({"Queue item completed"})) << a.Output();
  EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0");
  EXPECT_FALSE(fs::exists(workspaces / "left-over"));

  // A second process on the same temporary directory keeps its hands off.
  fs::create_directories(workspaces / "live");
  ServerProcess second({"--config", config, "--initialize-schema"});
  EXPECT_EQ(second.Wait(60s), 0) << second.Output();
  EXPECT_NE(second.Output().find("Workspaces directory " + workspaces.string() +
                                 " is in use by another process; not cleaned"),
            std::string::npos)
      << second.Output();
  EXPECT_TRUE(fs::exists(workspaces / "live"));

  EXPECT_EQ(sql("SELECT active FROM halyard_hosts WHERE hostname = 'a'"), "1");
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(30s), 0) << a.Output();
  EXPECT_NE(a.Output().find("Unregistered Halyard server"), std::string::npos) << a.Output();
  EXPECT_EQ(sql("SELECT active FROM halyard_hosts WHERE hostname = 'a'"), "0");
}

TEST_F(BackgroundServers, KillRouteEndsARunningJobThroughItsOrder) {
  const std::string config = nodeConfig("a", kPublishingConfig);
  ServerProcess a({"--config", config});
  std::optional<Publishing> s = SetUpPublishing(a, root_);
  ASSERT_TRUE(s);
  const std::string guid = runningJob(*s, "running-job", "a", "CURRENT_TIMESTAMP");
  ASSERT_FALSE(guid.empty());
  const std::string reply = killJob(*s, guid, "running-job");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_NE(reply.find("Order to kill job registered"), std::string::npos) << reply;
  EXPECT_TRUE(awaitServing(
      {&a},
      [&] {
        return sql("SELECT state FROM job_killorders") == "executed" &&
               sql("SELECT status, exit_code FROM jobs WHERE key = 'running-job'") == "2|143";
      },
      15s))
      << sql("SELECT state FROM job_killorders") << a.Output();
}

// Servers sharing a PostgreSQL database (the tests' throwaway cluster).
class PostgresOnlyBackgroundServers : public BackgroundServers {
 protected:
  void SetUp() override {
    BackgroundServers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    auto url = (*cluster)->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    usePostgres(*url);
  }
};

// Two servers put a dead host's jobs to rest together: each job once, its
// key gone, no error logged; the second names both hosts.
TEST_F(PostgresOnlyBackgroundServers, TwoServersFinalizeADeadHostsJobsOnce) {
  const std::string configA = nodeConfig("a");
  const std::string configB = nodeConfig("b");
  initSchema(configA);
  constexpr int kJobs = 300;
  deadHostJobs("c", "orphan", kJobs);

  ServerProcess a({"--config", configA});
  ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
  ServerProcess b({"--config", configB});
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();
  ASSERT_TRUE(b.WaitForInOrder({"Active hosts: "})) << b.Output();
  const std::string hosts = activeHosts(b.Output());
  EXPECT_TRUE(hosts == "a, b" || hosts == "b, a") << hosts;
  ASSERT_TRUE(awaitServing(
      {&a, &b},
      [&] {
        return sql("SELECT count(*) FROM jobs WHERE status = 2") == std::to_string(kJobs) &&
               sql("SELECT count(*) FROM queue") == "0";
      },
      120s))
      << sql("SELECT status, count(*) FROM jobs GROUP BY status");
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE status = 2 AND exit_code = 257 AND error = "
                "'job orphaned by server restart'"),
            std::to_string(kJobs));
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE type = 'ephemeral'"), "0");
  // Each job's item completed once, on one server or the other.
  std::this_thread::sleep_for(1s);
  const std::string both = a.Output() + b.Output();
  std::multiset<std::string> items;
  std::istringstream lines(both);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Queue item completed") == std::string::npos) continue;
    if (line.find("queue_name=job-finalizer") == std::string::npos) continue;
    const size_t at = line.find("item_id=");
    if (at != std::string::npos) items.insert(line.substr(at + 8, line.find(' ', at) - at - 8));
  }
  EXPECT_EQ(items.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<std::string>(items.begin(), items.end()).size(), items.size());
  EXPECT_EQ(count(both, "level=error"), 0) << both;
}

// An order filed through b for a job of a is carried out by a, never by b,
// and the exit code the runner wrote stays.
TEST_F(PostgresOnlyBackgroundServers, KillOrderFiledThroughAPeerIsCarriedOutByTheJobsHost) {
  const std::string debug = "[Debug]\nLog = job-kill-orders\n";
  const std::string configA = nodeConfig("a", debug);
  const std::string configB = nodeConfig("b", kPublishingConfig + debug);
  initSchema(configA);
  ServerProcess a({"--config", configA});
  ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
  ServerProcess b({"--config", configB});
  std::optional<Publishing> s = SetUpPublishing(b, root_);
  ASSERT_TRUE(s);
  const std::string guid = runningJob(*s, "a-job", "a", "now() AT TIME ZONE 'UTC'");
  ASSERT_FALSE(guid.empty());
  const std::string reply = killJob(*s, guid, "a-job");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_EQ(sql("SELECT hostname FROM job_killorders"), "a");
  EXPECT_TRUE(awaitServing(
      {&a, &b},
      [&] {
        return sql("SELECT state FROM job_killorders") == "executed" &&
               sql("SELECT status, exit_code FROM jobs WHERE key = 'a-job'") == "2|143";
      },
      // A polls every 5 to 10 seconds; the rest is this loop's own queries.
      12s));
  EXPECT_TRUE(a.WaitForInOrder({"Job kill order to be processed"})) << a.Output();
  EXPECT_EQ(b.Output().find("Job kill order to be processed"), std::string::npos) << b.Output();
}

// b's clock runs 40 minutes ahead, yet it judges a's live job by the
// database's clock and keeps it, while it does put a dead host's job to
// rest (a looks only once an hour). Killed, a leaves its job to b, which
// finalizes it and removes its key.
TEST_F(PostgresOnlyBackgroundServers, ACrashedServersJobIsFinalizedByItsPeerWhoseClockIsOff) {
  // a pings its job every two seconds and b takes it for orphaned after
  // five of those pings are missed, so that a's death is seen sooner.
  const std::string configA = nodeConfig(
      "a", kPublishingConfig + "[Jobs]\nFinalizerFrequency = 1h\n[Applications]\nRuntimeSessionPingFrequency = 2s\n");
  const std::string configB = nodeConfig("b", "[Jobs]\nFinalizerOldestHeartbeat = 10s\n");
  initSchema(configA);
  deadHostJobs("c", "orphan", 1);
  ServerProcess a({"--config", configA});
  std::optional<Publishing> s = SetUpPublishing(a, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"upapp","access_type":"logged_in","idle_timeout":3600})", UpArchive(root_));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last;
  // The library itself rather than the faketime program, which would stand
  // between the test and the server's process; waits run on the monotonic
  // clock, which stays true.
  ServerProcess b({"--config", configB},
                  {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "FAKETIME=+40m",
                   "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();
  const std::string bOut = b.Output();
  const size_t stamp = bOut.find("time=\"") + 6;
  const long bNow = std::stol(capture("date -u -d '" + bOut.substr(stamp, bOut.find('"', stamp) - stamp) + "' +%s"));
  ASSERT_GT(bNow - static_cast<long>(::time(nullptr)), 35 * 60) << bOut.substr(0, 200);
  // a's heartbeat is judged by the database's clock too.
  const std::string hosts = activeHosts(bOut);
  EXPECT_TRUE(hosts == "a, b" || hosts == "b, a") << bOut;
  const std::string reply = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + d.guid + "/");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply << a.Output();
  const std::string key = sql("SELECT key FROM jobs WHERE tag = 'run_fastapi_app' AND status = 0");
  ASSERT_FALSE(key.empty()) << sql("SELECT key, tag, status FROM jobs");
  ASSERT_EQ(key.find('\n'), std::string::npos) << key;
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE job_key = '" + key + "'"), "1");

  // b puts the dead host's job to rest on a pass that also saw a's job; by
  // b's own clock a's heartbeat is 40 minutes old, so a few more of b's
  // 2 s passes would have ended it too.
  EXPECT_TRUE(awaitServing(
      {&b}, [&] { return sql("SELECT status FROM jobs WHERE key = 'orphan-1'") == "2"; }, 60s))
      << b.Output();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(sql("SELECT status FROM jobs WHERE key = '" + key + "'"), "0") << b.Output();

  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(awaitServing(
      {&b}, [&] { return sql("SELECT status FROM jobs WHERE key = '" + key + "'") == "2"; }, 150s))
      << b.Output();
  EXPECT_EQ(sql("SELECT exit_code, error FROM jobs WHERE key = '" + key + "'"), "257|job orphaned by server restart");
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE job_key = '" + key + "'"), "0");
}

}  // namespace
}  // namespace hyit
