/*
 * Tests the metrics service end to end: recordings go in through the free functions and are looked
 * for in the Prometheus text and in the batches a local OTLP receiver gets. Because the recorders'
 * holders and the meter provider are process-wide, the order of the tests matters. The tests
 * without a pipeline come first, then one suite shares a single service made by New, and its last
 * test shuts that service down. Tests in the suite therefore see each other's recordings.
 */
#include "otel/metrics/service.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "otel/api/metric.h"
#include "otel/metrics/job.h"
#include "otel/metrics/process.h"
#include "otel/metrics/queue.h"
#include "otel/otlp/testing/receiver.h"
#include "otel/sdk/meter_provider.h"
#include "store/testing/backend.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel::metrics {
namespace {

using namespace std::chrono_literals;

// Declared first: the holders are process-wide and filled by the first New.
TEST(MetricsOffTest, TheNoopServiceAndRecordersWithoutNewDoNothing) {
  auto registry = std::make_shared<prom::Registry>();
  auto svc = NewNoopService();
  EXPECT_TRUE(svc->Shutdown(Context::Background()));
  // With the holders still empty each recorder must return early; a missing null check would crash
  // here.
  RecordJobDuration(Context::Background(), {}, std::chrono::system_clock::time_point(90s), true);
  RecordPingDuration(Context::Background(), 5ms);
  ProcessAdd(Context::Background(), 1, "run_app");
  IncrementQueueItemsCompleted(Context::Background(), "success");
  IncrementJobTimeout(Context::Background(), "");
  IncrementJobCancelled(Context::Background(), "user");
  EXPECT_TRUE(registry->Gather().empty());
}

// The Prometheus reader needs the family "target_info", which is already taken here. New fails
// before it builds the exporter or fills a holder, so the endpoint is not contacted and the suite
// below still starts with empty holders.
TEST(MetricsOffTest, AFamilyTakenInTheRegistryFailsNew) {
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<prom::Gauge>(prom::Opts{"", "", "target_info", "taken", {}})));
  auto svc = New(Context::Background(), zqlog::NewCapturingLogger({zqlog::LogLevelDebug}),
                 {"http://127.0.0.1:1", "n1", true, "SQLite"}, registry);
  ASSERT_FALSE(svc);
  // The registry's own error must stay recognizable through whatever New returns.
  EXPECT_TRUE(errors::Is(svc.error(), prom::ErrAlreadyRegistered));
}

// Shares one pipeline among its tests, as a second New in the same process is a misuse. The store
// is opened per test, by the test that needs it.
class MetricsServiceTest : public store::testing::BackendTest {
 protected:
  // The export interval has to be in the environment before New, which reads it while building the
  // periodic reader.
  static void SetUpTestSuite() {
    ::setenv("OTEL_METRIC_EXPORT_INTERVAL", "200", 1);
    dir_ = new util::testing::TempDir();
    receiver_ = new otlp::testing::Receiver(dir_->path());
    registry_ = new std::shared_ptr<prom::Registry>(std::make_shared<prom::Registry>());
    // The recorders' holders are never freed and keep using this logger, so it stays alive to the
    // end of the process; logger_ is a plain view of it.
    static const std::shared_ptr<zqlog::CapturingLogger> keep = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    logger_ = keep.get();
    auto made = New(Context::Background(), keep, {receiver_->Endpoint(), "node-7", true, "SQLite"}, *registry_);
    // A failed assertion only leaves this function. service_ then stays null, which is why each
    // test checks it first.
    ASSERT_TRUE(made) << made.error().Message();
    // Released from its owner, so the service is not destroyed when the suite ends; the last test
    // stops it through Shutdown.
    service_ = made->release();
  }
  static void TearDownTestSuite() {
    ::unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
    // The receiver goes before the directory it was given.
    delete receiver_;
    delete dir_;
  }

  // Gathers on demand, so a test sees its recordings at once without waiting for the export
  // interval.
  static std::string scrape() { return prom::TextFormat((*registry_)->Gather()); }

  static inline util::testing::TempDir* dir_ = nullptr;
  static inline otlp::testing::Receiver* receiver_ = nullptr;
  static inline std::shared_ptr<prom::Registry>* registry_ = nullptr;
  static inline zqlog::CapturingLogger* logger_ = nullptr;
  static inline Service* service_ = nullptr;
};

TEST_P(MetricsServiceTest, RecordersWriteTheirInstrumentsWithTheirAttributes) {
  ASSERT_NE(service_, nullptr);
  const Context bg = Context::Background();
  const std::chrono::system_clock::time_point t0;
  // 90 s lies between the boundaries 60 and 300. Buckets are cumulative, so le="60" holds 0 and
  // le="300" holds 1.
  RecordJobDuration(bg, t0, t0 + 90s, false, std::vector{api::Int64Attr("job.exit_code", 2)});
  // 48 h is 172800 s, above the last boundary of 86400, so only the "+Inf" bucket counts it.
  RecordJobDuration(bg, t0, t0 + 48h, true);
  RecordPingDuration(bg, 1900us);
  RecordPingDuration(bg, 400us);
  // Adding 1 and taking it away leaves the series in the exposition with the value 0; it does not
  // vanish.
  ProcessAdd(bg, 1, "run_app");
  ProcessAdd(bg, -1, "run_app");
  IncrementQueueItemsCompleted(bg, "failure", std::vector{api::StringAttr("queue.name", "git")});
  IncrementJobTimeout(bg, "c-1");
  IncrementJobCancelled(bg, "variant_removed");
  const std::string text = scrape();
  // Labels that name the meter follow the instrument's own labels; the version is empty because no
  // version is given to GetMeter.
  const std::string job = R"(otel_scope_name="halyard/otel/metrics/job",otel_scope_version="")";
  for (const std::string& want : std::vector<std::string>{
           R"(job_duration_seconds_bucket{job_exit_code="2",job_status="failure",)" + job + R"(,le="60"} 0)",
           R"(job_duration_seconds_bucket{job_exit_code="2",job_status="failure",)" + job + R"(,le="300"} 1)",
           R"(job_duration_seconds_bucket{job_status="success",)" + job + R"(,le="86400"} 0)",
           R"(job_duration_seconds_bucket{job_status="success",)" + job + R"(,le="+Inf"} 1)",
           R"(job_completion_total{job_exit_code="2",job_status="failure",)" + job + "} 1",
           R"(job_completion_total{job_status="success",)" + job + "} 1",
           R"(job_timeout_total{content_guid="c-1",)" + job + "} 1",
           R"(job_cancelled_total{job_cancel_reason="variant_removed",)" + job + "} 1",
           // 1.9 ms counts 1 and 0.4 ms counts 0.
           R"(session_ping_duration_milliseconds_sum{otel_scope_name="halyard/otel/metrics/session",otel_scope_version=""} 1)",
           R"(session_ping_duration_milliseconds_count{otel_scope_name="halyard/otel/metrics/session",otel_scope_version=""} 2)",
           R"(process_count{process_tag="run_app",otel_scope_name="halyard/otel/metrics/process",otel_scope_version=""} 0)",
           R"(queue_items_completed_total{job_status="failure",queue_name="git",otel_scope_name="halyard/otel/metrics/queue",otel_scope_version=""} 1)",
           R"(target_info{halyard_node_name="node-7",)",
           R"(service_name="orvane-halyard")",
       }) {
    SCOPED_TRACE(want);
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
  const auto messages = logger_->Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "OpenTelemetry metrics configured, exporting to " + receiver_->Endpoint()),
            messages.end());
}

TEST_P(MetricsServiceTest, ThePeriodicReaderPushesToTheCollectorWithTheServersResource) {
  ASSERT_NE(service_, nullptr);
  ProcessAdd(Context::Background(), 1, "pushed");
  // At 200 ms two batches take well under a second. With the usual default of 60 s the wait would
  // run out, so this also proves that the environment was read.
  const auto batches = receiver_->WaitBatches("metrics", 2, 5s);
  ASSERT_GE(batches.size(), 2u) << "the interval of 200 ms from the environment was not taken";
  const std::string& j = batches.back();
  for (const char* want : {
           R"({"key": "service.name", "value": {"string_value": "orvane-halyard"}})",
           R"({"key": "halyard.node.name", "value": {"string_value": "node-7"}})",
           R"("schema_url": "https://opentelemetry.io/schemas/1.40.0")",
           R"({"key": "process.tag", "value": {"string_value": "pushed"}})",
       }) {
    SCOPED_TRACE(want);
    EXPECT_NE(j.find(want), std::string::npos) << j;
  }
}

TEST_P(MetricsServiceTest, TheStoreGaugesAndPoolStatisticsJoinTheExposition) {
  ASSERT_NE(service_, nullptr);
  auto store = OpenStore();
  // The gauges exist only from here on, and they read the store while it lives, so the scrape has
  // to happen before store leaves scope.
  ASSERT_TRUE(service_->InitializeObservableMetrics(store));
  const std::string text = scrape();
  EXPECT_NE(text.find(R"(db_sql_connection_open{db_system="sqlite3",)"), std::string::npos) << text;
  // The status label follows the pool's base attributes, which shows that the "open" gauge is
  // split by status.
  EXPECT_NE(text.find(R"(pool_name="core",status="idle",otel_scope_name=)"), std::string::npos) << text;
  // The unit "ms" becomes the suffix "_milliseconds", and the total is exposed as a gauge, not a
  // counter.
  EXPECT_NE(text.find("# TYPE db_sql_connection_wait_duration_milliseconds gauge"), std::string::npos) << text;
  // An empty store must still give explicit zeros for its counts, and series for each known queue
  // and role rather than none.
  for (const char* want : {
           R"(content_count{otel_scope_name="halyard/otel/metrics/content",otel_scope_version=""} 0)",
           R"(queue_items_size{queue_name="git",otel_scope_name="halyard/otel/metrics/queue",otel_scope_version=""} 0)",
           R"(queue_items_active_duration_seconds{job_hostname="node-7",queue_name="default",)",
           R"(users_active{role="viewer",window="1y",otel_scope_name="halyard/otel/metrics/user",)",
       }) {
    SCOPED_TRACE(want);
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

// Runs last: Shutdown makes one more export and ends both readers.
TEST_P(MetricsServiceTest, ShutdownExportsOnceMoreAndEmptiesTheExposition) {
  ASSERT_NE(service_, nullptr);
  // Recorded right before Shutdown, so the last batch must carry it even if no periodic export
  // falls in between.
  ProcessAdd(Context::Background(), 1, "at-shutdown");
  ASSERT_TRUE(service_->Shutdown(Context::Background()));
  const auto batches = receiver_->Batches("metrics");
  ASSERT_FALSE(batches.empty());
  EXPECT_NE(batches.back().find("at-shutdown"), std::string::npos);
  const auto families = (*registry_)->Gather();
  // Even "target_info" must be gone: after Shutdown the reader adds no family to the registry.
  EXPECT_TRUE(families.empty());
}

// One instantiation with one backend: another would run SetUpTestSuite again, and with it a second
// New.
INSTANTIATE_TEST_SUITE_P(SQLite, MetricsServiceTest, ::testing::Values(store::testing::Backend::SQLite),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::otel::metrics
