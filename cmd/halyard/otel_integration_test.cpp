// Telemetry on the real server: the local collector (ext/otelcol-contrib)
// run as the metrics account, the server's start-up trace, service log
// records and store-backed gauges relayed by it to an OTLP endpoint read by
// receiver.py and written to a ClickHouse server, the same gauges in the
// Prometheus scrape, and the stop of both processes on terminate.

#include "cmd/halyard/integration_fixture.h"
#include "libexec/otelcol/testing/clickhouse_server.h"
#include "otel/otlp/testing/receiver.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

using nlohmann::json;

// The pids of processes whose command line holds needle.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Processes are the entries of /proc named by digits alone; this also keeps std::stoi below
    // from meeting a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its line is read.
    try {
      // The kernel separates the arguments with NUL bytes, so the file is read whole as binary. A
      // needle must lie within one argument, since one that spans a space between two would never
      // match.
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Every span of every trace batch.
std::vector<json> spansOf(const std::vector<std::string>& batches) {
  std::vector<json> out;
  for (const std::string& b : batches) {
    // value() returns a copy, so the loop still has its array after the parsed document is gone. A
    // missing level counts as an empty array, while text that is not JSON throws and fails the
    // test.
    for (const json& rs : json::parse(b).value("resource_spans", json::array())) {
      for (const json& ss : rs.value("scope_spans", json::array())) {
        // The resource is stored once for a whole group of spans. It is copied onto each span so
        // that the flat list keeps it, and for that the span has to be a copy as well.
        for (json s : ss.value("spans", json::array())) {
          s["resource"] = rs.value("resource", json::object());
          out.push_back(std::move(s));
        }
      }
    }
  }
  return out;
}

// OTLP attributes are a list of key and value objects, not a map. The value comes back as JSON
// text with its type, such as {"string_value":"orvane-halyard"}. Even an empty string value dumps
// to some text, so "" means that the key is absent; a null list gives "" too.
std::string attribute(const json& attrs, const std::string& key) {
  for (const json& kv : attrs) {
    if (kv.value("key", "") == key) return kv["value"].dump();
  }
  return "";
}

class Telemetry : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The collector is started from the installation root, as the metrics
    // account.
    const fs::path ext = fs::path(std::getenv("HALYARD")) / "ext" / "otelcol-contrib";
    // copy_file fails on an existing target, and an earlier test may have put the collector there
    // already. HALYARD must be set by this point.
    if (!fs::exists(ext)) fs::copy_file(fs::path(HALYARD_BUILD_DIR) / "ext" / "otelcol-contrib", ext);
    fs::create_directories(root_ / "rx");
    rx_ = std::make_unique<halyard::otel::otlp::testing::Receiver>((root_ / "rx").string());
    ASSERT_TRUE(rx_->Ready());
  }

  // extra follows the [Metrics] section, so it may open sections of its own, as the Postgres test
  // does. It needs the receiver from SetUp for the endpoint.
  std::string telemetryConfig(const std::string& extra = "") {
    return writeConfig("[OpenTelemetry]\nEnabled = true\nPersistenceDir = " + (root_ / "signals").string() +
                       "\n[OTLPEndpoint \"test\"]\nEndpoint = " + rx_->Endpoint() +
                       "\n[Metrics]\nUser = nobody\nPrometheusListen = 127.0.0.1:0\n" + extra);
  }

  // Waits up to timeout for a batch of signal holding every text.
  bool waitForTexts(const std::string& signal, const std::vector<std::string>& texts,
                    std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      // All batches received so far are joined before the search, so the texts may be spread over
      // several of them. Each round reads the batches anew, and the first round runs even with a
      // timeout of zero.
      std::string all;
      for (const std::string& b : rx_->Batches(signal)) all += b;
      bool every = true;
      for (const std::string& t : texts) every = every && all.find(t) != std::string::npos;
      if (every) return true;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  void expectTheWholeRun(const std::string& databaseConfig) {
    const std::string config = telemetryConfig(databaseConfig);
    // The interval is in milliseconds. The OpenTelemetry default of one minute would outlast the
    // 20 s that waitForTexts allows for the gauges.
    ServerProcess p({"--config", config}, {"OTEL_METRIC_EXPORT_INTERVAL=2000"});
    ASSERT_TRUE(p.WaitFor(std::regex("OTel Collector started"))) << p.Output();
    EXPECT_NE(p.Output().find("OTel Collector will run as user nobody"), std::string::npos) << p.Output();
    // The configuration asks for port 0, so the real port is known only from the server's output.
    const std::string metricsPort = httpPort(p, "Prometheus metrics");
    ASSERT_FALSE(metricsPort.empty()) << p.Output();
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    // The start of the path of the collector's configuration file, which stands on its command
    // line. It lies under this test's root_, so collectors of other tests are not counted.
    const std::string collectorConfig = (root_ / "data" / "otelcol" / "otelcol-").string();
    const auto collectors = processesWith(collectorConfig);
    ASSERT_EQ(collectors.size(), 1u) << p.Output();
    EXPECT_EQ(p.Output().find("OpenTelemetry.Enabled requires"), std::string::npos);

    // An API request becomes a server span of its route.
    EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' --unix-socket " + socketPath() +
                      " http://localhost/__api__/v1/tasks/x"),
              "401");
    // The quotes belong to the searched text: they make it match a whole JSON string and not part
    // of a longer one. The refused request above is enough to produce the span.
    ASSERT_TRUE(waitForTexts("traces", {"\"http.route\"", "\"SPAN_KIND_SERVER\""})) << p.Output();

    // The start-up trace: one root and its phases, public, the mark gone.
    const std::string collectorLog = "cat " + (root_ / "data/otelcol/otelcol-*.log").string() + " 2>&1";
    ASSERT_TRUE(waitForTexts("traces", {"\"startup.database\"", "\"startup.application.services\""}))
        << capture(collectorLog) << capture("cat " + (root_ / "rx/requests").string());
    ASSERT_TRUE(waitForTexts("metrics", {"\"content.count\"", "\"queue.items.size\""})) << p.Output();
    ASSERT_TRUE(waitForTexts("logs", {"Startup phase complete"})) << p.Output();
    // A snapshot, taken only after the waits above, because spans arrive in several batches and an
    // earlier look could miss some phases.
    const std::vector<json> spans = spansOf(rx_->Batches("traces"));
    std::map<std::string, json> byName;
    for (const json& s : spans) {
      EXPECT_EQ(attribute(s.value("attributes", json::array()), "is_public"), "") << s.dump();
      byName[s["name"]] = s;
    }
    ASSERT_TRUE(byName.contains("startup"));
    const json& root = byName["startup"];
    EXPECT_EQ(attribute(root["resource"]["attributes"], "service.name"), R"({"string_value":"orvane-halyard"})");
    for (const char* phase : {"configuration", "otel.init", "database", "launcher", "application.services"}) {
      SCOPED_TRACE(phase);
      // For a missing phase operator[] inserts a null, which the is_object check then reports
      // under the phase's name. Inserting into a std::map leaves references valid, so root can
      // still be used.
      const json& s = byName["startup." + std::string(phase)];
      ASSERT_TRUE(s.is_object());
      EXPECT_EQ(s["trace_id"], root["trace_id"]);
      EXPECT_EQ(s["parent_span_id"], root["span_id"]);
      // Both sides are JSON text, for example {"string_value":"database"}.
      EXPECT_EQ(attribute(s["attributes"], "startup.phase"), json({{"string_value", phase}}).dump());
    }

    const std::string scrape = capture("curl -s http://127.0.0.1:" + metricsPort + "/metrics");
    // The line break before the name and the brace after it pick out a sample line; the HELP and
    // TYPE lines start with '#' and would not prove that a value was exported. The dot of
    // content.count becomes an underscore in Prometheus.
    EXPECT_NE(scrape.find("\ncontent_count{"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("\ntarget_info{"), std::string::npos) << scrape;
    const std::string scrapeFile = (root_ / "scrape.txt").string();
    std::ofstream(scrapeFile) << scrape;
    // Status 3 is naming lints alone, which the fixed names draw; 1 is a format error.
    const int verdict = run("promtool check metrics < " + scrapeFile + " > " + (root_ / "promtool.out").string() + " 2>&1");
    // run gives a wait status, not an exit code: exit 3 arrives as 768, so it has to be unpacked,
    // and a death by signal fails the check.
    EXPECT_TRUE(WIFEXITED(verdict) && (WEXITSTATUS(verdict) == 0 || WEXITSTATUS(verdict) == 3))
        << capture("cat " + (root_ / "promtool.out").string());

    const auto stopAt = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Output();
    // The collector may outlast the server by a moment. The 6 s run from the signal and include
    // the server's own stop, so if that alone took longer, the loop does not wait and the check
    // below decides at once.
    while (!processesWith(collectorConfig).empty() && std::chrono::steady_clock::now() - stopAt < 6s) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(processesWith(collectorConfig).empty());
    EXPECT_NE(p.Output().find("OTel Collector stopped"), std::string::npos) << p.Output();
  }

  // Null if SetUp returned early. It is destroyed with the fixture object, after TearDown has run.
  std::unique_ptr<halyard::otel::otlp::testing::Receiver> rx_;
};

TEST_F(Telemetry, TheCollectorRelaysTheStartupTraceLogsAndGaugesAndStopsWithTheServer) { expectTheWholeRun(""); }

TEST_F(Telemetry, ARequestsSpanAndTheServersMetricsBecomeClickHouseRows) {
  auto clickhouse = halyard::otelcol::testing::ClickHouseServer::Shared();
  if (!clickhouse) GTEST_SKIP() << clickhouse.error().Message();
  // telemetryConfig is not used because this test needs other OpenTelemetry keys. The database
  // name is used by no other test here, so the later count of start-up traces sees this server's
  // alone.
  const std::string config = writeConfig(
      "[OpenTelemetry]\nEnabled = true\nPublicTracesOnly = false\nPersistenceEnabled = false\n"
      "[ClickHouse]\nEnabled = true\nCreateSchema = true\nDatabase = halyard_it\nEndpoint = " +
      (*clickhouse)->Endpoint() + "\n[OTLPEndpoint \"test\"]\nEndpoint = " + rx_->Endpoint() +
      "\n[Metrics]\nUser = nobody\n");
  ServerProcess p({"--config", config}, {"OTEL_METRIC_EXPORT_INTERVAL=2000"});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  EXPECT_EQ(p.Output().find("ClickHouse.Enabled requires"), std::string::npos) << p.Output();
  // Every signal reaches ClickHouse here, so none is warned about.
  EXPECT_EQ(p.Output().find("ClickHouse receives no"), std::string::npos) << p.Output();
  EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' --unix-socket " + socketPath() +
                    " http://localhost/__api__/v1/tasks/x"),
            "401");

  // The collector's batches leave every 10 s; the tables appear with the first.
  auto count = [&](const std::string& sql) -> long {
    // A failed query gives -1, as happens while the table does not exist yet. The loop below
    // treats that like 0 and tries again, and the final checks for more than 0 reject both.
    auto got = (*clickhouse)->Query(sql);
    return got ? std::stol(*got) : -1;
  };
  // visitParamExtractString reads a string out of JSON text and gives '' for an absent key, so
  // only spans with a route are counted.
  const std::string spans =
      "SELECT count() FROM halyard_it.otel_traces WHERE SpanKind = 'Server' AND ServiceName = 'orvane-halyard' "
      "AND visitParamExtractString(SpanAttributes, 'http.route') != ''";
  const std::string gauges =
      "SELECT count() FROM halyard_it.otel_metrics_gauge WHERE MetricName = 'content.count' "
      "AND ServiceName = 'orvane-halyard'";
  // Leaves room for about three of the collector's 10 s rounds. The loop ends early once both
  // tables have rows, and after a timeout the checks below fail and show the collector's log.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((count(spans) <= 0 || count(gauges) <= 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
  }
  const std::string collectorLog = "cat " + (root_ / "data/otelcol/otelcol-*.log").string() + " 2>&1";
  EXPECT_GT(count(spans), 0) << capture(collectorLog);
  EXPECT_GT(count(gauges), 0) << capture(collectorLog);
  // The start-up phases are spans of one trace.
  EXPECT_EQ(count("SELECT uniqExact(TraceId) FROM halyard_it.otel_traces WHERE SpanName LIKE 'startup%'"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Output();
}

// Without CreateSchema a missing database is said once in the server's own
// log; one that is there draws no word.
TEST_F(Telemetry, AMissingClickHouseDatabaseIsNamedAtStartUpWhenTheSchemaIsNotMade) {
  auto clickhouse = halyard::otelcol::testing::ClickHouseServer::Shared();
  if (!clickhouse) GTEST_SKIP() << clickhouse.error().Message();
  // The ClickHouse server is shared and may hold this database already, hence IF NOT EXISTS.
  // halyard_absent must not be created by anything that uses the same server.
  ASSERT_TRUE((*clickhouse)->Query("CREATE DATABASE IF NOT EXISTS halyard_present"));
  const struct {
    std::string database;
    int lines;
  } cases[] = {{"halyard_absent", 1}, {"halyard_present", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    const std::string config = writeConfig(
        "[OpenTelemetry]\nEnabled = true\nPersistenceEnabled = false\n[ClickHouse]\nEnabled = true\n"
        "CreateSchema = false\nDatabase = " + c.database + "\nEndpoint = " + (*clickhouse)->Endpoint() +
        "\n[Metrics]\nUser = nobody\n");
    ServerProcess p({"--config", config});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    const std::string out = p.Output();
    // The line names the case's own database and endpoint, so a message about another database
    // would not be counted.
    const std::string line = "The ClickHouse database " + c.database + " does not exist at " +
                             (*clickhouse)->Endpoint() + " and ClickHouse.CreateSchema is off";
    int seen = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) seen++;
    EXPECT_EQ(seen, c.lines) << out;
    // This message would mean that the server got no answer to its question; without the check,
    // the silence expected for halyard_present could pass for that reason.
    EXPECT_EQ(out.find("Cannot tell whether the ClickHouse database"), std::string::npos) << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Output();
  }
}

// The suite name gives the case the postgres label.
class TelemetryPostgres : public Telemetry {};

TEST_F(TelemetryPostgres, TheGaugesReadAPostgresStore) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  // The cluster is shared but the database is new, so the server starts on an empty store.
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  // A skip or fatal failure inside expectTheWholeRun returns only from that function, so it is the
  // last call of the test.
  expectTheWholeRun("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n");
}

}  // namespace
}  // namespace hyit
