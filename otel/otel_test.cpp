/*
 * Checks which signals New turns on for a configuration, what it logs about them, and how Start
 * and Shutdown report a collector that cannot run. Both tests are tables of cases that edit a
 * default configuration and build the service with a capturing logger and a collector path that
 * does not exist. The first goes on to start and stop the service within the test process; the
 * second builds it in a forked child and learns the result from the exit code. The endpoint
 * variable belongs to the whole process, so both tests clear it.
 */
#include "otel/otel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel {
namespace {

// Compares whole lines, so "OpenTelemetry metrics disabled (collector not running)" does not pass
// for "OpenTelemetry metrics disabled".
bool said(const zqlog::CapturingLogger& logger, const std::string& line) {
  const auto lines = logger.Messages();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TelemetryServiceTest, EachSignalRunsWhenItsDestinationExistsAndTheCollectorStartsOrFailsWrapped) {
  // A null env leaves the endpoint variable unset. The lines in want must appear, but others may
  // appear as well.
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {"ClickHouse alone",
       [](config::Configuration& c) {
         // Persistence is on by default and is enough to enable tracing, as the next case shows,
         // so it is turned off to leave ClickHouse alone.
         c.OpenTelemetry.PersistenceEnabled = false;
         c.ClickHouse.Enabled = true;
       },
       nullptr,
       {"OpenTelemetry metrics disabled", "OpenTelemetry tracing disabled", "OpenTelemetry logging disabled"}},
      {"persistence alone", [](config::Configuration&) {}, nullptr,
       {"OpenTelemetry metrics disabled", "OpenTelemetry tracing enabled", "OpenTelemetry logging disabled"}},
      {"endpoint from the environment", [](config::Configuration&) {}, "http://127.0.0.1:1",
       {"OpenTelemetry metrics enabled", "OpenTelemetry tracing enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::TempDir dir;
    auto made = config::NewDefaultConfiguration();
    ASSERT_TRUE(made);
    std::shared_ptr<config::Configuration> cfg = *made;
    cfg->OpenTelemetry.Enabled = true;
    cfg->Server.DataDir = dir.path();
    cfg->OpenTelemetry.PersistenceDir = dir.path() + "/log";
    // Takes the account running the test, so no fixed user name has to exist on the machine.
    cfg->Metrics.User = ::getpwuid(::getuid())->pw_name;
    c.set(*cfg);
    // Set after the default configuration is made, so the case passes only if the variable is read
    // while New runs. It is unset straight afterwards, or the next case would inherit it.
    if (c.env != nullptr) ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", c.env, 1);
    auto logger = zqlog::NewCapturingLogger({});
    auto svc = New(Context::Background(), logger, cfg, std::make_shared<prom::Registry>(), dir.path() + "/missing");
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    ASSERT_TRUE(svc) << svc.error().Message();
    for (const std::string& line : c.want) EXPECT_TRUE(said(*logger, line)) << line;
    // These lines would mean that an enabled signal found no endpoint, which must not happen here
    // since every case has the collector manager.
    for (const char* line : {"OpenTelemetry metrics disabled (collector not running)",
                             "OpenTelemetry tracing disabled (collector not running)",
                             "OpenTelemetry logging disabled (collector not running)"}) {
      EXPECT_FALSE(said(*logger, line)) << line;
    }
    ASSERT_NE((*svc)->Collector(), nullptr);
    const std::string endpoint = (*svc)->Collector()->ReceiverEndpoint();
    EXPECT_TRUE(std::regex_match(endpoint, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << endpoint;
    EXPECT_TRUE(said(*logger, "OTel Collector configured, will receive at " + endpoint));

    Status started = (*svc)->Start(Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "failed to start OTel Collector: collector binary not found at " +
                                             dir.path() + "/missing");
    // Only the metrics service has something to send at shutdown, to a
    // collector that never started.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    Status stopped = (*svc)->Shutdown(ctx);
    cancel();
    // Metrics are enabled only in the case that sets env, so only there does shutdown try to send
    // and fail; the other two cases must stop without an error.
    EXPECT_EQ(stopped.has_value(), c.env == nullptr);
    if (!stopped) {
      // The failed address is the local collector's, not the one from the environment: the service
      // sends to the collector even when the destination lies elsewhere.
      EXPECT_NE(stopped.error().Message().find(endpoint + "/v1/metrics"), std::string::npos);
    }
  }
}

TEST(TelemetryServiceTest, WarnsOnceForEachSignalClickHouseWillNotReceive) {
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // The text for an otherwise default configuration, where PublicTracesOnly is on and tracing runs
  // through persistence. The texts are compared whole, so any change of wording in the service
  // must be repeated here.
  const std::string traces =
      "ClickHouse receives no traces: OpenTelemetry.PublicTracesOnly is on, which sends the public spans to the OTLP "
      "endpoints only.";
  const std::string metrics =
      "ClickHouse receives no metrics: metrics are off without Metrics.PrometheusListen (or "
      "Metrics.PrometheusUnixDomainSocket) with Metrics.PrometheusCollectorOTelEnabled, or an OTLPEndpoint with "
      "Metrics on.";
  const std::string logs = "ClickHouse receives no logs: logs are off without an OTLPEndpoint with Logs on.";
  // Adds one endpoint that carries just the chosen signals. Inside the lambda the flags hide the
  // expected texts of the same names.
  auto endpoint = [](config::Configuration& c, bool logs, bool traces, bool metrics) {
    config::OTLPEndpointConfig e = c.Default_OTLPEndpoint;
    e.Endpoint = "http://127.0.0.1:1";
    e.Logs = logs;
    e.Traces = traces;
    e.Metrics = metrics;
    c.OTLPEndpoint["upstream"] = e;
  };
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    // The complete list of warnings in the order they are logged: traces, metrics, logs.
    std::vector<std::string> want;
  } cases[] = {
      {"ClickHouse settings alone", [](config::Configuration&) {}, {traces, metrics, logs}},
      {"ClickHouse off", [](config::Configuration& c) { c.ClickHouse.Enabled = false; }, {}},
      {"every signal reaches it",
       [&](config::Configuration& c) {
         // The endpoint takes no traces, yet no trace warning is due: persistence keeps tracing
         // on, and with PublicTracesOnly off nothing holds the spans back from ClickHouse.
         c.OpenTelemetry.PublicTracesOnly = false;
         endpoint(c, true, false, true);
       },
       {}},
      {"no trace leaves the server",
       [](config::Configuration& c) { c.OpenTelemetry.PersistenceEnabled = false; },
       {"ClickHouse receives no traces: tracing is off without OpenTelemetry.PersistenceEnabled or an OTLPEndpoint "
        "with Traces on; OpenTelemetry.PublicTracesOnly is on, which sends the public spans to the OTLP endpoints "
        "only.",
        metrics, logs}},
      {"metrics through the Prometheus listener, traces to an endpoint",
       [&](config::Configuration& c) {
         // The listener is enough to turn metrics on because PrometheusCollectorOTelEnabled is on
         // by default; the last case turns it off and gets the metrics warning back.
         c.Metrics.PrometheusListen = "127.0.0.1:1";
         // An endpoint with Traces on does not lift the trace warning, since PublicTracesOnly
         // still keeps the spans to the endpoints.
         endpoint(c, false, true, false);
       },
       {traces, logs}},
      {"a Prometheus listener without the collector's metrics",
       [](config::Configuration& c) {
         c.Metrics.PrometheusListen = "127.0.0.1:1";
         c.Metrics.PrometheusCollectorOTelEnabled = false;
       },
       {traces, metrics, logs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::TempDir dir;
    // Each case in a process of its own: the metrics service keeps its
    // recorders for the life of the process, as a server makes it once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::shared_ptr<config::Configuration> cfg = *config::NewDefaultConfiguration();
      cfg->OpenTelemetry.Enabled = true;
      cfg->ClickHouse.Enabled = true;
      cfg->ClickHouse.Endpoint = "tcp://127.0.0.1:9000";
      cfg->ClickHouse.Database = "otel";
      cfg->Server.DataDir = dir.path();
      cfg->OpenTelemetry.PersistenceDir = dir.path() + "/log";
      cfg->Metrics.User = ::getpwuid(::getuid())->pw_name;
      // Runs after the ClickHouse settings above, so that a case can undo them, as "ClickHouse
      // off" does.
      c.set(*cfg);
      // The warning level drops the information lines New also logs, which would otherwise break
      // the exact comparison below.
      auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelWarn});
      auto svc = New(Context::Background(), logger, cfg, std::make_shared<prom::Registry>(), dir.path() + "/missing");
      if (!svc) {
        std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
        // Leaves without running exit handlers or static destructors, which belong to the parent's
        // test run. Code 2 means New failed, 1 that the warnings differ.
        std::_Exit(2);
      }
      const std::vector<std::string> got = logger->Messages();
      for (const std::string& line : got) std::fprintf(stderr, "said: %s\n", line.c_str());
      std::_Exit(got == c.want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails too, through WIFEXITED. The status printed is the raw wait
    // status, so on Linux exit code 1 shows as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the warnings differ (said: lines above); status "
                                                                << status;
  }
}

}  // namespace
}  // namespace halyard::otel
