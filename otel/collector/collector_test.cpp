/*
 * Drives the collector manager against real files, ports and child processes, and checks the
 * generated YAML and the ClickHouse address conversion as text. The fixture roots a configuration
 * in a temporary directory, and a small Python program stands in for the collector, taking its
 * behaviour from the name it is saved under. Tests of Start compare what the manager returned,
 * logged and left on disk. Several name a program that is absent: Start then fails, but only after
 * the configuration step, which is all they need. Two tests wait out real five-second limits.
 */
#include "otel/collector/collector.h"

#include "otel/collector/clickhouse_endpoint.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel::collector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads a whole file. One that cannot be opened gives an empty string, so a check that some text
// is absent needs another that some text is present.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A stand-in collector: reads the health port from its configuration,
// records its environment, and answers GET / with 200 unless told not to.
constexpr const char* kFakeCollector = R"py(#!/usr/bin/python3
import http.server, os, re, signal, sys
mode = os.path.basename(sys.argv[0])
config = open(sys.argv[2]).read()
port = int(re.search(r'health_check:\n    endpoint: "[^:]*:(\d+)"', config).group(1))
with open(os.path.join(os.path.dirname(sys.argv[0]), mode + ".env"), "w") as f:
    f.write("\n".join(sorted(os.environ)))
if mode == "stubborn":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
if mode == "mute":
    signal.pause()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)py";

// Gives each test its own directory, configuration and logger. The tests change cfg_ before or
// between calls, and managers built on it share the same object, so a change reaches them too.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::NewDefaultConfiguration();
    ASSERT_TRUE(c);
    cfg_ = *c;
    cfg_->Server.DataDir = (fs::path(dir_.path()) / "data").string();
    fs::create_directories(cfg_->Server.DataDir);
    cfg_->Server.NodeName = "node1";
    // Neither "log" nor "deep" is created here, so the manager has to make the parents as well as
    // its own directory.
    cfg_->OpenTelemetry.PersistenceDir = (fs::path(dir_.path()) / "log" / "deep").string();
    cfg_->OpenTelemetry.CollectorBindHost = "127.0.0.1";
    // The account running the tests is also the metrics account, so starting the collector needs
    // no change of user and works without root.
    cfg_->Metrics.User = ::getpwuid(::getuid())->pw_name;
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  }

  std::string fake(const std::string& mode) {
    const fs::path p = fs::path(dir_.path()) / mode;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(p) << kFakeCollector;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  util::testing::TempDir dir_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
};

TEST_F(CollectorTest, ConfigurationFollowsTheSettings) {
  OTelCollectorConfigData d = NewOTelCollectorConfigData(*cfg_, 4317, 13133);
  // With persistence off, no endpoints and ClickHouse not enabled, no destination is left, which
  // must be an error rather than a collector that drops everything.
  d.PersistenceEnabled = false;
  auto none = GenerateOTelCollectorConfig(d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no destination configured: enable persistence, configure an OTLP endpoint, or enable ClickHouse");

  // The flags are logs, traces and metrics in that order, so b takes all three and a takes traces
  // only, four exporters in total. b is added first so that the order check below cannot pass
  // through insertion order.
  d.Endpoints["b"] = {"http://b.example:4318", true, true, true};
  d.Endpoints["a"] = {"http://a.example:4318", false, true, false};
  auto text = GenerateOTelCollectorConfig(d);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string& y = *text;
  EXPECT_NE(y.find("endpoint: \"127.0.0.1:13133\""), std::string::npos) << y;
  EXPECT_NE(y.find("endpoint: \"127.0.0.1:4317\""), std::string::npos) << y;
  for (const char* e : {"otlp_http/a_traces:", "otlp_http/b_traces:", "otlp_http/b_logs:", "otlp_http/b_metrics:"}) {
    EXPECT_NE(y.find(e), std::string::npos) << e;
  }
  EXPECT_EQ(y.find("otlp_http/a_logs"), std::string::npos);
  // The loop above has shown that both names are present, so this compares two real positions and
  // not npos.
  EXPECT_LT(y.find("otlp_http/a_traces:"), y.find("otlp_http/b_traces:"));
  EXPECT_NE(y.find("traces/customer:"), std::string::npos);
  // Spans that are not public never reach an endpoint.
  EXPECT_NE(y.find("traces/internal:\n      receivers: [otlp]\n      processors: [batch]\n      exporters: [nop]\n"),
            std::string::npos)
      << y;
  EXPECT_NE(y.find("exporters: [nop, otlp_http/a_traces, otlp_http/b_traces]"), std::string::npos) << y;
  // Persistence is still off here, so no file exporter may appear.
  EXPECT_EQ(y.find("file/"), std::string::npos);

  // Without the public-only rule there is nothing to split: the filter and the strip step go, and
  // one plain "traces" pipeline replaces the customer and internal pair.
  d.PublicTracesOnly = false;
  d.PersistenceEnabled = true;
  const std::string single = GenerateOTelCollectorConfig(d).value();
  EXPECT_EQ(single.find("filter/customer_facing"), std::string::npos);
  EXPECT_EQ(single.find("transform/strip_is_public"), std::string::npos);
  EXPECT_NE(single.find("    traces:\n"), std::string::npos);
  EXPECT_NE(single.find("path: \"" + cfg_->OpenTelemetry.PersistenceDir + "/otelsignals/node1-metrics.jsonl\""),
            std::string::npos)
      << single;
}

// A tcp address keeps its host, brackets included, but its port gives way to 8123. An http or
// https address keeps its own port and path and loses only a trailing slash. An unknown scheme or
// an empty host is an error.
TEST(ClickHouseEndpointTest, IsReadAsItsHTTPInterface) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://localhost:9000", "http://localhost:8123"},
      {"tcp://db.example:9440?secure=true", "http://db.example:8123"},
      {"tcp://[::1]:9000", "http://[::1]:8123"},
      {"http://127.0.0.1:18123/", "http://127.0.0.1:18123"},
      {"https://ch.example/base", "https://ch.example/base"},
      {"clickhouse://db:9000", R"(invalid ClickHouse endpoint "clickhouse://db:9000": the scheme must be tcp, http or https)"},
      {"tcp://:9000", R"(invalid ClickHouse endpoint "tcp://:9000": no host)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = ClickHouseHTTPEndpoint(in);
    // One comparison serves both outcomes: the address on success, the error message on failure.
    // An unexpected error therefore shows up as the text that differs.
    EXPECT_EQ(got ? *got : got.error().Message(), want);
  }
}

TEST_F(CollectorTest, ClickHouseSettingsLeftEmptyTakeTheirDocumentedValues) {
  cfg_->ClickHouse.Enabled = true;
  OTelCollectorConfigData d = NewOTelCollectorConfigData(*cfg_, 4317, 13133);
  ASSERT_TRUE(d.ClickHouse);
  EXPECT_EQ(d.ClickHouse->Endpoint, "tcp://localhost:9000");
  EXPECT_EQ(d.ClickHouse->Database, "otel");
  EXPECT_EQ(d.ClickHouse->Username, "default");
  EXPECT_EQ(d.ClickHouse->TTL, "720h");
  // The struct's own default is true, so false here shows that the value was carried over from the
  // settings.
  EXPECT_FALSE(d.ClickHouse->CreateSchema);
  d.ClickHouse->Endpoint = "ftp://db";
  EXPECT_EQ(GenerateOTelCollectorConfig(d).error().Message(),
            R"(invalid ClickHouse endpoint "ftp://db": the scheme must be tcp, http or https)");

  // Start-up names the HTTP address a tcp:// endpoint stands for, once.
  cfg_->ClickHouse.Endpoint = "tcp://db.example:9000";
  // The program does not exist, so Start fails, but by then it has looked at the ClickHouse
  // endpoint and logged what it found.
  OTelCollectorManager m(logger_, cfg_, (fs::path(dir_.path()) / "absent").string());
  ASSERT_FALSE(m.Start(Context::Background()));
  const std::string want =
      "ClickHouse endpoint tcp://db.example:9000 names the native protocol; the collector writes to its HTTP "
      "interface at http://db.example:8123";
  const auto messages = logger_->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), want), 1) << ::testing::PrintToString(messages);
  cfg_->ClickHouse.Endpoint = "http://db.example:8123";
  OTelCollectorManager http(logger_, cfg_, (fs::path(dir_.path()) / "absent").string());
  ASSERT_FALSE(http.Start(Context::Background()));
  // Both managers write to the same logger, so the count goes on from the earlier lines. An http
  // address needs no explanation, and a third new line would mean that the notice was logged
  // anyway.
  EXPECT_EQ(logger_->Messages().size(), messages.size() + 2) << "only the start and config lines";
}

TEST_F(CollectorTest, StartsWithoutTheServersVariablesAndStops) {
  ::setenv("HALYARD_TEST_SECRET", "hidden", 1);
  OTelCollectorManager m(logger_, cfg_, fake("healthy"));
  // Asking for the endpoint before Start already fixes the port. The configuration checked below
  // must then name this same port and not a second choice.
  const std::string endpoint = m.ReceiverEndpoint();
  ASSERT_TRUE(std::regex_match(endpoint, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << endpoint;
  Status s = m.Start(Context::Background());
  ::unsetenv("HALYARD_TEST_SECRET");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(m.ConfigPath(), cfg_->Server.DataDir + "/otelcol/otelcol-node1.yaml");
  EXPECT_NE(slurp(m.ConfigPath()).find(endpoint.substr(7)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(m.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cfg_->OpenTelemetry.PersistenceDir + "/otelsignals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string env = slurp(fs::path(dir_.path()) / "healthy.env");
  // PATH shows that the file was written and read. Without this the next check would also pass on
  // an empty string.
  EXPECT_NE(env.find("PATH"), std::string::npos);
  EXPECT_EQ(env.find("HALYARD_"), std::string::npos) << env;

  // The refusal must leave the first process alone, since Stop below still has it to end.
  auto again = m.Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "collector already running");
  m.Stop();
  EXPECT_FALSE(m.Running());
  // A second start takes fresh ports and reuses the directory.
  ASSERT_TRUE(m.Start(Context::Background()));
  m.Stop();
}

TEST_F(CollectorTest, FailuresToStart) {
  {
    OTelCollectorManager m(logger_, cfg_, (fs::path(dir_.path()) / "absent").string());
    auto s = m.Start(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "collector binary not found at " + (fs::path(dir_.path()) / "absent").string());
    // The configuration is written before the program is looked for, so it exists even after this
    // failure.
    EXPECT_TRUE(fs::exists(m.ConfigPath()));
  }
  {
    OTelCollectorManager m(logger_, cfg_, fake("mute"));
    // The mute program runs but never opens its port, so Start uses up its full 5 s. It must then
    // also end the process, or Running would stay true.
    const auto started = Clock::now();
    auto s = m.Start(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "collector failed to become ready: timeout waiting for collector health check");
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(m.Running());
  }
  cfg_->Metrics.User = "";
  OTelCollectorManager m(logger_, cfg_, fake("healthy"));
  EXPECT_EQ(m.Start(Context::Background()).error().Message(),
            "failed to determine metrics user: Metrics.User is not configured; ensure configuration is resolved "
            "before starting the collector");
}

TEST_F(CollectorTest, TheConfigurationBelongsToTheMetricsAccount) {
  // Only root may give a file to another user, so an ordinary run cannot set up this case.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  cfg_->Metrics.User = "nobody";
  // The log folder is there, with a mode of its own; "deep" below it is not.
  const fs::path log = fs::path(dir_.path()) / "log";
  fs::create_directory(log);
  // Set by chmod because the mode given at creation is cut down by the umask. 0750 differs from
  // the 0755 expected of a new parent, so a manager that reset existing directories would be
  // noticed.
  ASSERT_EQ(::chmod(log.c_str(), 0750), 0);
  OTelCollectorManager m(logger_, cfg_, (fs::path(dir_.path()) / "absent").string());
  ASSERT_FALSE(m.Start(Context::Background()));
  // Only what the collector writes is the account's; the parents it needed
  // are the server's, and the one that was there is as it was.
  const struct {
    std::string path;
    uid_t uid;
    gid_t gid;
    unsigned mode;
  } cases[] = {
      {m.ConfigPath(), nobody->pw_uid, nobody->pw_gid, 0600},
      {cfg_->Server.DataDir + "/otelcol", nobody->pw_uid, nobody->pw_gid, 0700},
      {cfg_->OpenTelemetry.PersistenceDir + "/otelsignals", nobody->pw_uid, nobody->pw_gid, 0700},
      {cfg_->OpenTelemetry.PersistenceDir, 0, 0, 0755},
      {log.string(), 0, 0, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(CollectorTest, AnInterruptIgnoredIsFollowedByAKill) {
  OTelCollectorManager m(logger_, cfg_, fake("stubborn"));
  ASSERT_TRUE(m.Start(Context::Background()));
  const auto stopping = Clock::now();
  m.Stop();
  const auto took = Clock::now() - stopping;
  // Taking at least 5 s shows that the interrupt was given its full time before the kill. The
  // upper limit leaves 3 s of slack for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_FALSE(m.Running());
  bool warned = false;
  for (const auto& line : logger_->Messages()) warned |= line.find("did not stop gracefully, killing") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Plants links first at the configuration file and then at its directory. A link in place of the
// file is replaced by a real file; one in place of the directory makes Start fail.
TEST_F(CollectorTest, LinksInTheAccountsDirectoriesAreNeverFollowed) {
  const fs::path victim = fs::path(dir_.path()) / "victim";
  std::ofstream(victim) << "keep";
  const fs::path configDir = fs::path(cfg_->Server.DataDir) / "otelcol";
  fs::create_directories(configDir);
  fs::create_symlink(victim, configDir / "otelcol-node1.yaml");
  OTelCollectorManager m(logger_, cfg_, (fs::path(dir_.path()) / "absent").string());
  (void)m.Start(Context::Background());
  EXPECT_EQ(slurp(victim), "keep");
  // symlink_status looks at the entry itself. Plain status would follow a link to the victim and
  // report a regular file in either case.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(configDir / "otelcol-node1.yaml")));

  // The directory itself swapped for a link.
  fs::remove_all(configDir);
  fs::create_directories(fs::path(dir_.path()) / "elsewhere");
  fs::create_directory_symlink(fs::path(dir_.path()) / "elsewhere", configDir);
  auto s = m.Start(Context::Background());
  ASSERT_FALSE(s);
  // Only the beginning is compared, because the reason after the colon is left open here.
  EXPECT_TRUE(s.error().Message().starts_with("failed to create config directory " + configDir.string() + ": "))
      << s.error().Message();
  // An empty target shows that nothing was written through the link before the error was noticed.
  EXPECT_TRUE(fs::is_empty(fs::path(dir_.path()) / "elsewhere"));
}

}  // namespace
}  // namespace halyard::otel::collector
