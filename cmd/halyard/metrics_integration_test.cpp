// Usage records and server metrics on the real server: visits of deployed
// content in the instrumentation database, the record of each run on the
// node, the closing of a run that was killed, and the Prometheus listeners
// as promtool and a real Prometheus see them.
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

#include <pwd.h>
#include <sys/stat.h>

namespace hyit {
namespace {

// Tests here drive a real server and then check what it stored by reading the SQLite file with the
// sqlite3 tool. The server's own code takes no part in that reading, so a fault in it cannot hide
// in the check.
class UsageRecords : public ResolvedServer {
 protected:
  std::string instrumentationDB() const { return (root_ / "data/db/halyard-instrumentation.db").string(); }
  // One value from the instrumentation database.
  std::string query(const std::string& sql) const {
    // The timeout lets a query wait up to five seconds for a lock held by a running server. An
    // SQLite error is merged into the result, so it shows up as a wrong value in the failing
    // comparison. The SQL sits inside shell double quotes, so string literals in it need single
    // quotes; '$.query' survives because the shell does not expand a dollar sign before a dot.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + instrumentationDB() + " \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Columns come back joined by '|' and rows by newlines, so one row of three counts reads
    // "1|1|0" and an empty result is "".
    return out;
  }
  // A GUID as SQLite's hex() shows its blob.
  static std::string hex(const std::string& guid) {
    std::string h;
    // SQLite's hex() gives upper case without dashes, so "0a1b-2c" has to become "0A1B2C" to
    // compare equal. The cast matters because toupper is undefined for negative char values.
    for (char c : guid) {
      if (c != '-') h += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return h;
  }
  // Builds a one-page bundle and returns the path of its archive. Packing with -C puts
  // manifest.json at the top of the archive instead of under a directory.
  std::string staticSite() {
    const fs::path dir = root_ / "site";
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before tar reads it.
    std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(dir / "index.html") << "<p>counted</p>";
    const std::string out = (root_ / "site.tar.gz").string();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns a string.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json index.html"), 0);
    return out;
  }
};

TEST_F(UsageRecords, ViewerVisitsOfAStaticSiteAreStoredAndTheRunClosedAtTerminate) {
  // Nothing is written before the stop: the writer loops flush only then.
  ServerProcess p({"--config", writeConfig(kPublishingConfig +
                                           "[Metrics]\nInstrumentationInterval = 1h\nPrometheusListen = 127.0.0.1:0\n")});
  // The config asks for port 0, where the system picks a free one, so the test has to learn the
  // real port from the running process.
  const std::string metricsPort = httpPort(p, "Prometheus metrics");
  ASSERT_FALSE(metricsPort.empty()) << p.Output();
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"counted-site","access_type":"logged_in"})", staticSite());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  const std::string page = s->base + "/content/" + d.guid + "/";
  // A different query for each visit lets the stored rows be told apart and their order checked
  // after the stop.
  for (int i = 0; i < 3; i++) {
    const std::string reply = capture("curl -s -i -A probe/1 -b " + s->viewerJar + " '" + page + "?n=" +
                                      std::to_string(i) + "'");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  // With a flush interval of an hour the table must still be empty here, while the scrape below
  // already counts three visits. The live counter therefore does not depend on the database write.
  EXPECT_EQ(query("SELECT count(*) FROM xdm_and_static_hits"), "0");
  const std::string scrape = capture("curl -s http://127.0.0.1:" + metricsPort + "/metrics");
  // The closing newline is part of the pattern, so a count of 30 would not pass for 3.
  EXPECT_NE(scrape.find("halyard_content_hits_total{guid=\"" + d.guid + "\",user=\"" + s->viewerGuid + "\"} 3\n"),
            std::string::npos)
      << scrape;

  // The exit must be complete before the queries below, since the stop is what writes the rows.
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  const std::string guidHex = hex(d.guid);
  // The visits went to /content/<guid>/?n=0 and so on, yet the stored path is '/': it is relative
  // to the content and leaves out the query, which is checked separately in raw_data. The user is
  // set because the viewer's cookies were sent.
  EXPECT_EQ(query("SELECT count(*) FROM xdm_and_static_hits WHERE hex(app_guid) = '" + guidHex +
                  "' AND path = '/' AND user_agent = 'probe/1' AND user_guid IS NOT NULL"),
            "3");
  EXPECT_EQ(query("SELECT count(*) FROM content_hits WHERE hex(content_guid) = '" + guidHex + "'"), "3");
  EXPECT_EQ(query("SELECT json_extract(raw_data, '$.query') FROM content_hits ORDER BY id"), "n=0\nn=1\nn=2");
  // One run, marked as a normal exit and no longer active.
  EXPECT_EQ(query("SELECT count(*), sum(exited_normally), sum(active) FROM server_uptime"), "1|1|0");
}

// Clients that send total requests for url (a query n=0, 1, ... each) over
// kept connections, writing "n status" per request to the output file;
// status 0 when no answer came.
inline constexpr std::string_view kBurst = R"PY(
import http.client, sys, threading, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
total, clients = int(sys.argv[2]), int(sys.argv[3])
out = open(sys.argv[4], "a", buffering=1)
lock = threading.Lock()
taken = [0]
def run():
    conn = None
    while True:
        with lock:
            n = taken[0]
            taken[0] += 1
        if n >= total:
            return
        status = 0
        try:
            if conn is None:
                conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
            conn.request("GET", "%s?n=%d" % (u.path, n), headers={"User-Agent": "burst/1"})
            r = conn.getresponse()
            r.read()
            status = r.status
            if r.will_close:
                conn.close()
                conn = None
        except Exception:
            if conn is not None:
                conn.close()
            conn = None
        with lock:
            out.write("%d %d\n" % (n, status))
threads = [threading.Thread(target=run) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
)PY";

// With many clients at once, requests wait for the blocking pool when the
// stop begins: those record their hits while the servers drain.
TEST_F(UsageRecords, AStopWhileRequestsAreAnsweredStoresTheHitOfEachAnsweredOne) {
  // The outcome varies from run to run, so the test fixes no number of hits. It compares the rows
  // stored with the number of 200 replies the clients themselves saw.
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"busy-site","access_type":"all"})", staticSite());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  std::ofstream(root_ / "burst.py") << kBurst;
  const fs::path statuses = root_ / "statuses.txt";
  // The clients run beside the test and use its locals by reference. No ASSERT may stand between
  // here and the join: an early return would destroy a joinable thread, which terminates the test
  // program.
  std::thread clients([&] {
    run("/usr/bin/python3 " + (root_ / "burst.py").string() + " '" + s->base + "/content/" + d.guid +
        "/' 1200 128 " + statuses.string());
  });
  // Counts lines in the status file, so requests that failed with status 0 count too. A file not
  // yet created gives 0.
  auto answered = [&] {
    std::ifstream in(statuses);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  // The stop begins with most requests still to come.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for 200 of the 1200 lines, polling often so that the stop lands in the middle of the
  // burst. The limit of a minute keeps a server that answers nothing from hanging the test.
  while (answered() < 200 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p.Signal(SIGTERM);
  // After the stop the remaining requests fail quickly or get their answer, and the script still
  // writes a line for each. Joining first makes the status file complete before it is read.
  clients.join();
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  int ok = 0, lines = 0;
  std::ifstream in(statuses);
  // Reads "n status" pairs; the lines "0 200", "1 200" and "2 0" would give lines = 3 and ok = 2.
  for (int n, status; in >> n >> status; lines++) ok += status == 200;
  // Puts the number into the test report, since it differs between runs.
  RecordProperty("answered", ok);
  // Failed requests write a line as well, so fewer than 1200 means the script itself broke off.
  EXPECT_EQ(lines, 1200);
  EXPECT_GE(ok, 200);
  // If all 1200 were answered, the stop interrupted nothing and the comparison below would show
  // nothing about draining.
  EXPECT_LT(ok, 1200) << "the stop came after the last request";
  const std::string guidHex = hex(d.guid);
  // Equality catches both directions: 430 good replies need exactly 430 rows, so a lost hit fails
  // as does one stored twice or for a request that got no 200.
  EXPECT_EQ(query("SELECT count(*) FROM xdm_and_static_hits WHERE hex(app_guid) = '" + guidHex +
                  "' AND user_agent = 'burst/1'"),
            std::to_string(ok));
  EXPECT_EQ(query("SELECT count(*) FROM content_hits WHERE hex(content_guid) = '" + guidHex + "'"),
            std::to_string(ok));
}

TEST_F(UsageRecords, TheNextStartClosesAKilledRunAndEndsItsSessionsAtItsLastHeartbeat) {
  // Both runs share this config and hence the same database, which is how the second can find what
  // the first left behind.
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Metrics]\nInstrumentationServerHeartbeat = 0\n");
  {
    // The block ends the first process object before the second server starts on the same data.
    ServerProcess p({"--config", config});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    p.Signal(SIGKILL);
    // Death by a signal is reported the way a shell does, as 128 plus the signal number, here 137.
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  // SIGKILL leaves the server no chance to update its row, so the run still looks active. That is
  // the state the next start has to repair.
  EXPECT_EQ(query("SELECT count(*), sum(active), sum(exited_normally) FROM server_uptime"), "1|1|0");
  // A session the killed run left open.
  ASSERT_EQ(query("INSERT INTO brisca_app_usage (app_id, started, server_uptime_id, app_guid) "
                  "SELECT 7, start, id, randomblob(16) FROM server_uptime"),
            "");

  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The count of 1 is the session row inserted above.
  EXPECT_TRUE(p.WaitFor(std::regex("Records for 1 brisca apps were forced as ended for host '[^']+'\\.")));
  // The session must end at the killed run's last heartbeat, not at the time of the restart. The
  // killed run is made inactive but keeps exited_normally = 0, so it stays distinguishable from a
  // clean stop.
  EXPECT_EQ(query("SELECT count(*) FROM brisca_app_usage b JOIN server_uptime s ON b.server_uptime_id = s.id "
                  "WHERE b.ended = s.last_heartbeat AND s.active = 0 AND s.exited_normally = 0"),
            "1");
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  // Heartbeat 0 records none, but the clean stop is still recorded.
  EXPECT_EQ(query("SELECT count(*), sum(active), sum(exited_normally) FROM server_uptime"), "2|0|1");
  EXPECT_TRUE(p.WaitFor(std::regex("Session finished successfully\\.")));
}

class PrometheusListeners : public ResolvedServer {
 protected:
  std::string metricsSocket() const { return (root_ / "run" / "metrics.sock").string(); }
  // Text in extra falls into the [Metrics] section because that section comes last in the file.
  std::string config(const std::string& extra = "") {
    return writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Metrics]\nPrometheusListen = 127.0.0.1:0\n"
                       "PrometheusUnixDomainSocket = " + metricsSocket() + "\n" + extra);
  }
  // The scrape and promtool's verdict on it: "" when the format is sound
  // and nothing is found beyond the naming lints that the fixed names of
  // two HTTP metrics draw (exit status 3; a format error is status 1).
  std::pair<std::string, std::string> scrape(const std::string& curlTarget) {
    // curlTarget goes to the shell unquoted, so it may carry curl options before the URL, as the
    // domain socket case does.
    const fs::path file = root_ / "scrape.txt";
    EXPECT_EQ(run("curl -s -o " + file.string() + " " + curlTarget), 0);
    // The echoed exit status becomes the last line of the verdict, since the captured text alone
    // would not show how promtool ended.
    std::string verdict = capture("promtool check metrics < " + file.string() + " 2>&1; echo status $?");
    for (const char* lint : {"halyard_http_request_count counter metrics should have \"_total\" suffix\n",
                             "halyard_http_request_count non-histogram and non-summary metrics should not have "
                             "\"_count\" suffix\n",
                             "halyard_http_request_inflight_gauge metric name should not include type 'gauge'\n"}) {
      // Removes a known lint where it is present; with the HTTP collector off there is none to
      // remove. What remains besides the status line is an unexpected finding and keeps the
      // verdict non-empty.
      if (size_t at = verdict.find(lint); at != std::string::npos) verdict.erase(at, std::string(lint).size());
    }
    // For example, the three lints followed by "status 3" shrink to "status 3" and then to "". A
    // "status 1" is never cleared.
    if (verdict == "status 0\n" || verdict == "status 3\n") verdict.clear();
    std::ifstream in(file);
    return {std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), verdict};
  }
  // The added newline pins the end of the line, so a value of 3 does not match 31. The start is
  // not pinned.
  static bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }
};

TEST_F(PrometheusListeners, BothListenersServeScrapesThatPassPromtool) {
  ServerProcess p({"--config", config()});
  const std::string port = httpPort(p);
  const std::string metricsPort = httpPort(p, "Prometheus metrics");
  ASSERT_FALSE(port.empty() || metricsPort.empty()) << p.Output();
  // The domain socket server is waited for separately, because finding the TCP ports does not show
  // that the socket accepts connections.
  ASSERT_TRUE(p.WaitFor(std::regex("Starting Prometheus metrics \\(domain socket\\) server on"))) << p.Output();
  const std::string api = "http://127.0.0.1:" + port + "/__api__/";
  // Requests without credentials get 401 but are still counted, under the route pattern with
  // ":key" and not the literal "x". These three make the count of 3 below.
  for (int i = 0; i < 3; i++) ASSERT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' " + api + "v1/tasks/x"), "401");
  // Bodies of exactly 1024 and of 1500 bytes to a path no route matches.
  for (int size : {1024, 1500}) {
    // --data-binary sends the zero bytes unchanged, so the body has exactly the size asked for.
    ASSERT_EQ(capture("head -c " + std::to_string(size) + " /dev/zero | curl -s -o /dev/null -w '%{http_code}' "
                      "--data-binary @- " + api + "v1/nowhere"),
              "404");
  }

  // Both listeners must show the same figures, so the first scrape may not disturb the series
  // checked in the second. With --unix-socket the host in the URL does not decide where curl
  // connects.
  for (const std::string& target : {"http://127.0.0.1:" + metricsPort + "/metrics",
                                    "--unix-socket " + metricsSocket() + " http://localhost/metrics"}) {
    SCOPED_TRACE(target);
    auto [text, verdict] = scrape(target);
    EXPECT_EQ(verdict, "") << text;
    EXPECT_TRUE(has(text, "halyard_http_request_count{method=\"GET\",route=\"/__api__/v1/tasks/:key\",code=\"401\"} 3"))
        << text;
    EXPECT_TRUE(has(text, "halyard_jobs_queue_total_jobs_in_queue{queue_name=\"default\"} 0")) << text;
    // The leading newline ties the match to a sample line, as "# HELP" and "# TYPE" lines have the
    // name further in.
    EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos) << text;
    EXPECT_NE(text.find("\nhalyard_build_info{checksum="), std::string::npos) << text;
    // An unmatched route has an empty label; 1024 falls on its bound, 1500 into the next.
    EXPECT_TRUE(has(text, "halyard_http_request_size_bytes_bucket{method=\"POST\",route=\"\",le=\"1024\"} 1")) << text;
    // Histogram buckets are cumulative: the 2048 bucket holds the 1024-byte body as well as the
    // 1500-byte one, hence 2.
    EXPECT_TRUE(has(text, "halyard_http_request_size_bytes_bucket{method=\"POST\",route=\"\",le=\"2048\"} 2")) << text;
    // Bodiless requests are in the count but not in the request sizes.
    EXPECT_EQ(text.find("halyard_http_request_size_bytes_count{method=\"GET\""), std::string::npos) << text;
  }
  // Anything but /metrics is not found; a gzip client gets the same text compressed.
  EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + metricsPort + "/other"), "404");
  // gunzip rejects plain text, so finding the TYPE line also proves that the reply was compressed.
  EXPECT_NE(capture("curl -s -H 'Accept-Encoding: gzip' http://127.0.0.1:" + metricsPort + "/metrics | gunzip")
                .find("# TYPE halyard_http_request_count counter"),
            std::string::npos);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  // A clean stop removes the socket file.
  EXPECT_FALSE(fs::exists(metricsSocket()));
}

TEST_F(PrometheusListeners, ACollectorSwitchChangedByAReloadTakesEffectOnlyAtTheNextStart) {
  const std::string cfg = config();
  ServerProcess p({"--config", cfg});
  const std::string port = httpPort(p);
  const std::string metricsPort = httpPort(p, "Prometheus metrics");
  ASSERT_FALSE(port.empty() || metricsPort.empty()) << p.Output();
  // Appending works because [Metrics] is the last section of the file. The temporary stream closes
  // it before the signal is sent.
  std::ofstream(cfg, std::ios::app) << "PrometheusCollectorHTTPEnabled = false\nHTTPRequestLatencyEnabled = false\n"
                                       "PrometheusCollectorApplicationsEnabled = false\n";
  p.Signal(SIGHUP);
  // The first match is the load at startup and the second the reload. Waiting for a single one
  // would succeed at once, before the reload.
  ASSERT_TRUE(p.WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from"}))
      << p.Output();
  // Leaves the reload a moment to take effect beyond its log line, so that a collector wrongly
  // switched off would be noticed below.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/__api__/v1/tasks/x"), "401");
  auto [text, verdict] = scrape("http://127.0.0.1:" + metricsPort + "/metrics");
  // The request was sent after the reload, so a count of 1 shows that the HTTP collector is still
  // at work.
  EXPECT_TRUE(has(text, "halyard_http_request_count{method=\"GET\",route=\"/__api__/v1/tasks/:key\",code=\"401\"} 1"))
      << text;
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();

  // The next start reads the switches: no HTTP collector.
  ServerProcess again({"--config", cfg});
  const std::string metricsPort2 = httpPort(again, "Prometheus metrics");
  ASSERT_FALSE(metricsPort2.empty()) << again.Output();
  auto [after, verdict2] = scrape("http://127.0.0.1:" + metricsPort2 + "/metrics");
  EXPECT_EQ(verdict2, "") << after;
  EXPECT_EQ(after.find("halyard_http_request"), std::string::npos) << after;
  EXPECT_EQ(after.find("halyard_content_hits_total"), std::string::npos) << after;
  // The queue metric has to remain, which shows that the switches dropped their own collectors and
  // not the whole output.
  EXPECT_NE(after.find("halyard_jobs_queue_total_jobs_in_queue"), std::string::npos) << after;
}

TEST_F(PrometheusListeners, ARealPrometheusScrapesTheServerAndFindsItUp) {
  ServerProcess p({"--config", config()});
  const std::string metricsPort = httpPort(p, "Prometheus metrics");
  ASSERT_FALSE(metricsPort.empty()) << p.Output();
  // Prometheus is told its port on the command line, and the queries below need the same number,
  // so it is chosen beforehand.
  const int promPort = halyard::util::testing::FreeLoopbackPort();
  const fs::path promDir = root_ / "prom";
  fs::create_directories(promDir / "data");
  std::ofstream(promDir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                               "scrape_configs:\n  - job_name: halyard\n    static_configs:\n"
                                               "      - targets: ['127.0.0.1:" << metricsPort << "']\n";
  ServerProcess prometheusServer({"--config.file=" + (promDir / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (promDir / "data").string(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                 {}, "/usr/bin/prometheus");
  const std::string q = "curl -s -G http://127.0.0.1:" + std::to_string(promPort) + "/api/v1/query --data-urlencode ";
  std::string up;
  // Polls for up to 30 seconds, as the series is missing or 0 until a scrape succeeds. A query
  // result holds the pair [time,"1"], so the search text is the end of that pair.
  for (int i = 0; i < 60 && up.find("\"1\"]") == std::string::npos; i++) {
    std::this_thread::sleep_for(500ms);
    up = capture(q + "'query=up{job=\"halyard\"}'");
  }
  EXPECT_NE(up.find("\"value\":[") , std::string::npos) << up << prometheusServer.Output();
  EXPECT_NE(up.find(",\"1\"]"), std::string::npos) << up;
  const std::string resident = capture(q + "query=process_resident_memory_bytes");
  // The job label comes from the scrape config written above, so its presence shows that the
  // sample was collected through it.
  EXPECT_NE(resident.find("\"job\":\"halyard\""), std::string::npos) << resident;
  prometheusServer.Signal(SIGTERM);
  EXPECT_EQ(prometheusServer.Wait(), 0) << prometheusServer.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(PrometheusListeners, WithoutTheSettingsNothingListens) {
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n")});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // Startup has finished by now, so the missing log text means that no listener was announced, not
  // that it was still to come.
  EXPECT_EQ(p.Output().find("Prometheus metrics"), std::string::npos) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The metrics helper as the server runs it: our own corvel-monitor from the
// installation's ext/, under the metrics account, with the default socket
// directory under the server's TMPDIR.
class MetricsHelper : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to check before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path ext = fs::path(std::getenv("HALYARD")) / "ext" / "corvel-monitor";
    // Copies the built helper only if the installation has none; an existing one is left as it is.
    if (!fs::exists(ext)) fs::copy_file(fs::path(HALYARD_BUILD_DIR) / "ext" / "corvel-monitor", ext);
    // The mode is set separately because directory creation is subject to the umask. 01777 is that
    // of /tmp: the metrics account can create its directory here, but accounts cannot remove each
    // other's entries.
    fs::create_directories(tmpdir());
    ::chmod(tmpdir().c_str(), 01777);
  }
  fs::path tmpdir() const { return root_ / "shared-tmp"; }
  fs::path socketDir() const { return tmpdir() / "halyard-server"; }
  std::vector<std::string> env() const {
    // The marker gives the environment test a HALYARD_ variable that must not reach the helper.
    return {"TMPDIR=" + tmpdir().string(), "HALYARD_UNRELATED_MARKER=1"};
  }
  std::string config() {
    return writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Metrics]\nEnabled = true\nUser = " + runAs_ + "\n");
  }
  // The NUL-separated entries of a /proc file of pid.
  static std::vector<std::string> entries(pid_t pid, const std::string& file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    // Entries end with a NUL, so reading up to it yields no extra empty string at the end. An
    // unreadable file gives an empty list.
    for (std::string e; std::getline(in, e, '\0');) out.push_back(e);
    return out;
  }
};

TEST_F(MetricsHelper, RunsAsTheMetricsAccountWithItsArgumentsAndWithoutHalyardVariables) {
  ServerProcess p({"--config", config()}, env());
  ASSERT_TRUE(p.WaitFor(std::regex("corvel-monitor: listening on [^ ]+ as uid [0-9]+ with 14 arguments"))) << p.Output();
  // Restricting the search to children of this server leaves out helpers started by other
  // processes.
  const std::string children = capture("pgrep -P " + std::to_string(p.Pid()) + " corvel-monitor");
  ASSERT_FALSE(children.empty()) << p.Output();
  const pid_t helper = std::stoi(children);
  const std::vector<std::string> args = entries(helper, "cmdline");
  // The program name plus the 14 arguments named in the log line.
  ASSERT_EQ(args.size(), 15u);
  const std::vector<std::string> want{"--monitor-data-path", (root_ / "data" / "metrics").string(),
                                      "--monitor-interval-seconds", "60",
                                      "--monitor-domain-socket", (socketDir() / "corvel-monitor.socket").string(),
                                      "--monitor-graphite-enabled", "0", "--monitor-graphite-host", "127.0.0.1",
                                      "--monitor-graphite-port", "2003", "--monitor-rrd-enabled", "1"};
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), want);
  const std::vector<std::string> environment = entries(helper, "environ");
  ASSERT_GE(environment.size(), 2u);
  // These two are expected as the last entries, in this order; the size check above keeps the
  // index in range.
  EXPECT_EQ(environment[environment.size() - 2], "LC_NUMERIC=C");
  EXPECT_EQ(environment.back(), "ZQ_LOGGER_TYPE=stderr");
  for (const std::string& e : environment) EXPECT_FALSE(e.starts_with("HALYARD_")) << e;
  // The account's own private directory, and the helper answers on its socket.
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory would be seen as a
  // link and fail the mode check.
  ASSERT_EQ(::lstat(socketDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getpwnam(runAs_.c_str())->pw_uid);
  // The owner of /proc/<pid> is normally the effective user of the process, so this checks the
  // account the helper really runs under.
  EXPECT_EQ(capture("stat -c %u /proc/" + std::to_string(helper)), std::to_string(st.st_uid) + "\n");
  // An empty object, as the server has not sent any samples this soon after the start.
  EXPECT_EQ(capture("curl -s --unix-socket " + (socketDir() / "corvel-monitor.socket").string() + " http://m/latest"),
            "{}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // Either message is accepted, since the loop may end in two ways.
  EXPECT_TRUE(p.WaitFor(std::regex("Metrics process run loop complete\\.|Leaving metrics run loop\\.")));
}

TEST_F(MetricsHelper, AMinuteAfterTheStartTheHostGaugesReachTheHelper) {
  ServerProcess p({"--config", config()}, env());
  ASSERT_TRUE(p.WaitFor(std::regex("corvel-monitor: listening on"))) << p.Output();
  // The writer's first tick comes a minute after the web start; the pollers
  // have fed the bus by then.
  const fs::path samples = root_ / "data" / "metrics" / "samples.jsonl";
  std::string kept;
  // Ninety tries of a second leave about half a minute beyond the first tick. The checks below use
  // the text read last, so the other scopes must be in the file by the time the swap gauge is.
  for (int i = 0; i < 90 && kept.find("\"scope\":\"system-SWAP\"") == std::string::npos; i++) {
    std::this_thread::sleep_for(1s);
    std::ifstream in(samples);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const char* scope : {"system-CPU", "system-RAM", "system-SWAP", "cpu-0"}) {
    EXPECT_NE(kept.find("\"scope\":\"" + std::string(scope) + "\""), std::string::npos) << scope << "\n" << kept;
  }
  EXPECT_NE(kept.find("{\"name\":\"cores\",\"value\":"), std::string::npos) << kept;
  // NaN is not valid JSON, so a gauge without a usable value must not be written that way.
  EXPECT_EQ(kept.find("NaN"), std::string::npos) << kept;
  EXPECT_EQ(p.Output().find("Error writing metrics"), std::string::npos) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(MetricsHelper, AHostileSocketDirectoryIsRefusedAndNothingIsHandedOver) {
  // The directory exists before the server starts and is open to writing by everyone, so the
  // server meets one it did not prepare itself.
  fs::create_directories(socketDir());
  ::chmod(socketDir().c_str(), 0777);
  ServerProcess p({"--config", config()}, env());
  ASSERT_TRUE(p.WaitFor(std::regex("Metrics process exited with error: Could not prepare the metrics system: Refusing "
                                   "monitor domain socket directory [^ ]+: writable by others")))
      << p.Output();
  // The refusal ends this attempt but not the server, which schedules another try and still stops
  // cleanly below.
  EXPECT_TRUE(p.WaitFor(std::regex("Metrics process will restart in 1 seconds\\.")));
  struct stat st {};
  ASSERT_EQ(::lstat(socketDir().c_str(), &st), 0);
  // The owner is still root, so the directory was not passed to the metrics account, and the next
  // check shows that no helper came up on it.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(p.Output().find("corvel-monitor: listening"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
