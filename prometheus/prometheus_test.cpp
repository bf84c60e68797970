/*
 * Checks which metrics appear for a given configuration and what events do to them. Each test
 * builds an object with New, sends events through its public methods and searches the exposition
 * text for pieces of lines. Searching for pieces keeps the tests independent of values that vary,
 * such as the process's memory or the build labels.
 */
#include "prometheus/prometheus.h"

#include <gtest/gtest.h>

namespace halyard::prometheus {
namespace {

// Every switch on, so that each test turns off just what it is about. The listen address only has
// to be non-empty: New registers metrics and opens no socket.
config::MetricsConfig withListener() {
  config::MetricsConfig m;
  m.PrometheusListen = "127.0.0.1:0";
  m.PrometheusCollectorApplicationsEnabled = true;
  m.PrometheusCollectorBuildEnabled = true;
  m.PrometheusCollectorHTTPEnabled = true;
  m.PrometheusCollectorPlatformRuntimeEnabled = true;
  m.PrometheusCollectorQueueEnabled = true;
  m.HTTPRequestLatencyEnabled = true;
  return m;
}

// Reads the registry directly, so the handler's path check and compression play no part here.
std::string exposition(const Prometheus& p) { return prom::TextFormat(p.Registry()->Gather()); }

TEST(PrometheusTest, WithoutAListenerNothingIsRegisteredOrRecorded) {
  config::MetricsConfig m = withListener();
  // The collector switches stay on, which leaves the missing listener as the only reason for the
  // empty result.
  m.PrometheusListen.clear();
  auto p = New(m);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Counts());
  (*p)->ContentHit("g", "u");
  (*p)->SetJobsTotal(4, "default");
  EXPECT_EQ(exposition(**p), "");
  EXPECT_TRUE((*p)->Registry()->Gather().empty());
}

TEST(PrometheusTest, TheSwitchesAreThoseOfTheConfigurationAtNew) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(config::MetricsConfig&);
    std::vector<std::string> present, absent;
  } cases[] = {
      {"all on", [](config::MetricsConfig&) {},
       {"halyard_build_info{", "process_resident_memory_bytes ", "halyard_jobs_queue_total_jobs_in_queue{",
        "halyard_content_hits_total{guid=\"g\",user=\"unknown\"} 1", "halyard_http_request_inflight_gauge 0"},
       {}},
      {"latency alone keeps the HTTP collector",
       [](config::MetricsConfig& m) { m.PrometheusCollectorHTTPEnabled = false; },
       {"halyard_http_request_inflight_gauge 0"},
       {}},
      {"HTTP, queue and applications off",
       [](config::MetricsConfig& m) {
         // Both must go off: the case above shows that latency alone keeps the HTTP metrics.
         m.PrometheusCollectorHTTPEnabled = m.HTTPRequestLatencyEnabled = false;
         m.PrometheusCollectorQueueEnabled = m.PrometheusCollectorApplicationsEnabled = false;
       },
       {"halyard_build_info{"},
       {"halyard_http_", "halyard_jobs_queue_", "halyard_content_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::MetricsConfig m = withListener();
    c.change(m);
    auto made = New(m);
    ASSERT_TRUE(made);
    Prometheus& p = **made;
    // Holds for every case because the listener is always set here; without one, Counts is false
    // whatever this switch says.
    EXPECT_EQ(p.Counts(), m.PrometheusCollectorApplicationsEnabled);
    // Labelled metrics are written only once they have a series, so these two events are needed
    // for the queue and content lines to appear. With the switches off they are dropped.
    p.ContentHit("g", "");
    p.SetJobsTotal(2, "default");
    const std::string text = exposition(p);
    for (const std::string& want : c.present) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    for (const std::string& not_ : c.absent) EXPECT_EQ(text.find(not_), std::string::npos) << not_ << "\n" << text;
  }
}

TEST(PrometheusTest, ARequestIsCountedAndSizedOnlyAboveZeroAndSessionsGoBackToZero) {
  auto made = New(withListener());
  ASSERT_TRUE(made);
  Prometheus& p = **made;
  HTTPCollector& h = p.HTTP();
  h.Begin();
  h.Begin();
  EXPECT_NE(exposition(p).find("halyard_http_request_inflight_gauge 2\n"), std::string::npos);
  // Both lengths are 0 while the status and duration are set, so the request is counted and timed
  // but adds no size.
  const RequestMeasure bodiless{"GET", "/__api__/v1/tasks/:key", 401, 0, 0, std::chrono::milliseconds(3)};
  // Two Begins need two Ends to bring the gauge from 2 to 0, yet only this one carries a measure,
  // so the request count is 1.
  h.End(&bodiless);
  h.End(nullptr);  // a run given up is not counted
  p.AppSessionStarted("g", "u");
  p.AppSessionEnded("g", "u");
  const std::string text = exposition(p);
  EXPECT_NE(text.find("halyard_http_request_inflight_gauge 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("halyard_http_request_count{method=\"GET\",route=\"/__api__/v1/tasks/:key\",code=\"401\"} 1\n"),
            std::string::npos)
      << text;
  // 3 ms is 0.003 s, which is within the first bound, 0.005.
  EXPECT_NE(text.find("halyard_http_request_duration_seconds_bucket{method=\"GET\",route=\"/__api__/v1/tasks/:key\","
                      "code=\"401\",le=\"0.005\"} 1\n"),
            std::string::npos)
      << text;
  // A histogram writes a _count line for each series, so its absence shows that no size was
  // observed, not even a 0.
  EXPECT_EQ(text.find("halyard_http_request_size_bytes_count"), std::string::npos) << text;
  EXPECT_EQ(text.find("halyard_http_response_size_bytes_count"), std::string::npos) << text;
  // The series stays at 0 after the session ends instead of vanishing.
  EXPECT_NE(text.find("halyard_content_app_sessions_current{guid=\"g\",user=\"u\"} 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace halyard::prometheus
