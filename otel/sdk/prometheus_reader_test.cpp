/*
 * Checks the Prometheus bridge at three levels: the name translation alone, a whole scrape from
 * instruments to text, and the refusal of a clashing family name. The scrape test records through
 * the metrics API, gathers through the registry and compares the text with expected lines, then
 * hands the same text to promtool as an independent judge of the format. It therefore needs
 * promtool on the machine.
 */
#include "otel/sdk/prometheus_reader.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::otel::sdk {
namespace {

// Each row isolates one rule or a mix of them: "wait_seconds" with unit "s" must not repeat the
// unit but still gains "_total", and "process.count" is a sum that is not monotonic, so it gains
// neither suffix.
TEST(PrometheusReaderTest, NamesTakeTheUnitWordAndCountersTheirTotal) {
  struct Case {
    std::string name, unit;
    MetricKind kind;
    bool monotonic;
    std::string want;
  };
  const Case cases[] = {
      {"job.duration", "s", MetricKind::Histogram, false, "job_duration_seconds"},
      {"session.ping.duration", "ms", MetricKind::Histogram, false, "session_ping_duration_milliseconds"},
      {"requests.rejected", "{request}", MetricKind::Sum, true, "requests_rejected_total"},
      {"process.count", "{process}", MetricKind::Sum, false, "process_count"},
      {"content.count", "{content}", MetricKind::Gauge, false, "content_count"},
      {"cpu.utilization", "1", MetricKind::Gauge, false, "cpu_utilization_ratio"},
      {"wait_seconds", "s", MetricKind::Sum, true, "wait_seconds_total"},
      {"db.sql.connection.wait_duration", "ms", MetricKind::Gauge, false,
       "db_sql_connection_wait_duration_milliseconds"},
      {"speed", "m/s", MetricKind::Gauge, false, "speed_meters_per_second"},
      {"a-b/c", "", MetricKind::Sum, true, "a_b_c_total"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since every row fails at the same line.
    SCOPED_TRACE(c.name);
    MetricData m;
    m.Name = c.name;
    m.Unit = c.unit;
    m.Kind = c.kind;
    m.Monotonic = c.monotonic;
    EXPECT_EQ(PrometheusName(m), c.want);
  }
}

TEST(PrometheusReaderTest, TheExpositionCarriesTargetInfoAndScopeLabelsAndPassesPromtool) {
  auto p = std::make_shared<MeterProvider>(Resource{
      {api::StringAttr("host.name", "h1"), api::StringAttr("service.name", "orvane-halyard")}, ""});
  auto registry = std::make_shared<prom::Registry>();
  // The returned reader is dropped at once, so the scrape below works only because it is held
  // elsewhere after registration.
  ASSERT_TRUE(NewPrometheusReader(p, registry));
  auto m = p->GetMeter("halyard/otel/metrics/job");
  auto c = m->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}}).value();
  c->Add(Context::Background(), 2, std::vector{api::StringAttr("job.status", "success")});
  auto h = m->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", {1, 5}}).value();
  // The value 3 lies above the bound 1 and within 5, so the buckets for "5" and "+Inf" must both
  // read 1.
  h->Record(Context::Background(), 3);
  auto g = p->GetMeter("halyard/otel/metrics/content")
               ->NewInt64ObservableGauge("content.count", {"Number of content items", "{content}", {}},
                                         [](const Context&, api::Int64Observer& o) -> Status {
                                           // Runs during the Gather below, not at creation; the 4
                                           // expected in the text comes from that one call.
                                           o.Observe(4, std::vector{api::StringAttr("content.type", "api")});
                                           return Ok();
                                         })
               .value();
  const std::string text = prom::TextFormat(registry->Gather());
  // Labels are expected in a fixed order with "le" last, and the empty scope version must still
  // appear as a label.
  for (const char* want : {
           R"(target_info{host_name="h1",service_name="orvane-halyard"} 1)",
           "# TYPE job_completion_total counter",
           R"(job_completion_total{job_status="success",otel_scope_name="halyard/otel/metrics/job",otel_scope_version=""} 2)",
           "# TYPE job_duration_seconds histogram",
           R"(job_duration_seconds_bucket{otel_scope_name="halyard/otel/metrics/job",otel_scope_version="",le="5"} 1)",
           R"(job_duration_seconds_bucket{otel_scope_name="halyard/otel/metrics/job",otel_scope_version="",le="+Inf"} 1)",
           "# TYPE content_count gauge",
           R"(content_count{content_type="api",otel_scope_name="halyard/otel/metrics/content",otel_scope_version=""} 4)",
       }) {
    SCOPED_TRACE(want);
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
  util::testing::TempDir dir;
  const std::string file = dir.path() + "/scrape.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << text;
  auto r = util::testing::RunShell("promtool check metrics < " + util::testing::ShellQuote(file) + " 2>&1");
  // promtool's lint objects to a gauge ending in "_count" (exit 3), which
  // "content.count" is by name; anything else, or a parse failure, fails.
  EXPECT_TRUE(r.status == 0 || r.status == 3) << r.output;
  std::istringstream lines(r.output);
  // Error output was folded into r.output, so any further complaint shows up here as an unexpected
  // line. No output at all passes too.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, R"(content_count non-histogram and non-summary metrics should not have "_count" suffix)");
  }
}

TEST(PrometheusReaderTest, AFamilyAlreadyInTheRegistryRefusesTheReader) {
  auto registry = std::make_shared<prom::Registry>();
  // The reader declares "target_info" even for a provider without instruments, so this gauge is
  // enough to cause the clash.
  ASSERT_TRUE(registry->Register(std::make_shared<prom::Gauge>(prom::Opts{"", "", "target_info", "taken", {}})));
  auto r = NewPrometheusReader(std::make_shared<MeterProvider>(Resource{}), registry);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), prom::ErrAlreadyRegistered));
}

}  // namespace
}  // namespace halyard::otel::sdk
