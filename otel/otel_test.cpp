#include "otel/otel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel {
namespace {

bool said(const zqlog::CapturingLogger& logger, const std::string& line) {
  const auto lines = logger.Messages();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TelemetryServiceTest, EachSignalRunsWhenItsDestinationExistsAndTheCollectorStartsOrFailsWrapped) {
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {"ClickHouse alone",
       [](config::Configuration& c) {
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
    cfg->Metrics.User = ::getpwuid(::getuid())->pw_name;
    c.set(*cfg);
    if (c.env != nullptr) ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", c.env, 1);
    auto logger = zqlog::NewCapturingLogger({});
    auto svc = New(Context::Background(), logger, cfg, std::make_shared<prom::Registry>(), dir.path() + "/missing");
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    ASSERT_TRUE(svc) << svc.error().Message();
    for (const std::string& line : c.want) EXPECT_TRUE(said(*logger, line)) << line;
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
    EXPECT_EQ(stopped.has_value(), c.env == nullptr);
    if (!stopped) {
      EXPECT_NE(stopped.error().Message().find(endpoint + "/v1/metrics"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace halyard::otel
