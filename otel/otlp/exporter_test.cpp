/*
 * Runs the exporter against a receiver that answers with a scripted list of statuses, and checks
 * what arrives, how many requests it takes and how a failure is worded. One sample collection
 * serves the encoding checks: it is posted and read back as JSON, and the same list of fields is
 * then sought in the reference encoding.
 */
#include "otel/otlp/exporter.h"

#include <gtest/gtest.h>

#include "otel/otlp/metrics.h"
#include "otel/otlp/testing/receiver.h"
#include "otel/sdk/meter_provider.h"
#include "util/testing/fs.h"

namespace halyard::otel::otlp {
namespace {

// Shortens only the pauses and keeps the default five retries: 10, 20, 40, 40 and 40 ms, so a
// batch that is given up waits 150 ms in all.
ExporterOptions fastRetries(const std::string& url) {
  ExporterOptions o;
  o.URL = url;
  o.FirstBackoff = std::chrono::milliseconds(10);
  o.MaxBackoff = std::chrono::milliseconds(40);
  return o;
}

// One collection of every kind the server records.
std::string sampleBody() {
  auto p = std::make_shared<sdk::MeterProvider>(
      sdk::Resource{{api::StringAttr("service.name", "orvane-halyard"), api::Int64Attr("pid", 42)},
                    "https://opentelemetry.io/schemas/1.40.0"});
  auto m = p->GetMeter("halyard/otel/metrics/job");
  auto c = m->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}}).value();
  c->Add(Context::Background(), 3, std::vector{api::StringAttr("job.status", "success")});
  // Two bounds make three buckets: 0.5 falls in the first and 7 beyond the last bound, giving
  // counts 1, 0, 1 and the sum 7.5.
  auto h = m->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", {1, 5}}).value();
  h->Record(Context::Background(), 0.5);
  h->Record(Context::Background(), 7);
  auto u = m->NewInt64UpDownCounter("process.count", {"", "{process}", {}}).value();
  // A negative value shows that the sign survives the encoding.
  u->Add(Context::Background(), -1);
  // The callback runs during Collect below, not when the gauge is made.
  auto g = m->NewFloat64ObservableGauge("load", {"", "1", {}}, [](const Context&, api::Float64Observer& o) {
              o.Observe(0.25, std::vector{api::BoolAttr("busy", true)});
              return Ok();
            }).value();
  return EncodeMetrics(p->Collect(Context::Background()));
}

// What both encodings of the sample collection must hold, times aside.
constexpr const char* kSampleFields[] = {
    R"("key": "service.name", "value": {"string_value": "orvane-halyard"})",
    R"("key": "pid", "value": {"int_value": "42"})",
    R"("scope": {"name": "halyard/otel/metrics/job")",
    R"("name": "job.completion", "description": "Count of completed jobs by status", "unit": "{job}")",
    R"("as_int": "3", "attributes": [{"key": "job.status", "value": {"string_value": "success"}}])",
    R"("aggregation_temporality": "AGGREGATION_TEMPORALITY_CUMULATIVE", "is_monotonic": true)",
    R"("name": "job.duration", "description": "Job execution duration in seconds", "unit": "s")",
    R"("as_int": "-1")",
    R"("count": "2", "sum": 7.5, "bucket_counts": ["1", "0", "1"], "explicit_bounds": [1.0, 5.0], "min": 0.5, "max": 7.0)",
    R"("name": "load", "unit": "1", "gauge": {"data_points": [{)",
    R"("as_double": 0.25, "attributes": [{"key": "busy", "value": {"bool_value": true}}])",
};

TEST(ExporterTest, AReceiverOfItsOwnReadsEveryFieldAfterRetriedRefusals) {
  util::testing::TempDir dir;
  // Once the scripted statuses are used up the receiver accepts, so three refusals and one success
  // make the four requests expected below.
  testing::Receiver rx(dir.path(), {503, 429, 502});
  ASSERT_TRUE(rx.Ready());
  HTTPExporter ex(fastRetries(rx.Endpoint() + "/v1/metrics"));
  ASSERT_TRUE(ex.Export(Context::Background(), sampleBody()));

  const auto requests = rx.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "/v1/metrics application/x-protobuf");
  const auto batches = rx.Batches("metrics");
  // A refused post leaves no batch, so the retries must not show up as duplicates.
  ASSERT_EQ(batches.size(), 1u);
  // Checked here and not in the shared list, so the reference encoding is not held to it.
  EXPECT_NE(batches[0].find(R"("schema_url": "https://opentelemetry.io/schemas/1.40.0")"), std::string::npos);
  for (const char* want : kSampleFields) {
    SCOPED_TRACE(want);
    EXPECT_NE(batches[0].find(want), std::string::npos) << batches[0];
  }
}

// The reference SDK's encoding of the same collection reads back through
// our proto with the same fields and no field it does not know.
TEST(ExporterTest, TheProtoReadsTheReferenceEncodingOfTheSameCollection) {
  util::testing::TempDir dir;
  const std::string j = testing::ReferenceMetricsJSON(dir.path());
  ASSERT_FALSE(j.empty()) << "scripts/install-deps installs node's reference packages";
  for (const char* want : kSampleFields) {
    SCOPED_TRACE(want);
    EXPECT_NE(j.find(want), std::string::npos) << j;
  }
}

TEST(ExporterTest, GivesUpOnRefusalsItMustNotRetryAndAfterFiveRetries) {
  struct Case {
    // The statuses to answer with, the number of requests they should lead to, and the end of the
    // error message.
    std::vector<int> statuses;
    size_t requests;
    std::string detail;
  };
  const Case cases[] = {
      {{400}, 1, "status 400"},
      {{503, 503, 503, 503, 503, 503}, 6, "status 503, batch dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    util::testing::TempDir dir;
    testing::Receiver rx(dir.path(), c.statuses);
    ASSERT_TRUE(rx.Ready());
    const std::string url = rx.Endpoint() + "/v1/metrics";
    Status st = HTTPExporter(fastRetries(url)).Export(Context::Background(), sampleBody());
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrExportFailed));
    EXPECT_EQ(st.error().Message(), "export to " + url + ": OTLP export failed: " + c.detail);
    // 400 ends after one request, while 503 takes the first attempt and five retries. The script
    // holds exactly six refusals, so a seventh request would be accepted and the export would
    // wrongly succeed.
    EXPECT_EQ(rx.Requests().size(), c.requests);
    EXPECT_TRUE(rx.Batches("metrics").empty());
  }
}

TEST(ExporterTest, RetriesAReceiverThatIsNotListening) {
  util::testing::TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()) + "/v1/metrics";
  Status st = HTTPExporter(fastRetries(url)).Export(Context::Background(), "x");
  ASSERT_FALSE(st);
  // These words are added only when the loop runs out, so they prove the refused connection was
  // retried and not treated as permanent.
  EXPECT_NE(st.error().Message().find("batch dropped"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace halyard::otel::otlp
