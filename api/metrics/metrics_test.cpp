/*
 * Tests the CSV writer on its own, then both metrics endpoints through requests to a test server.
 * The fixture opens an instrumentation store beside the main store and makes an administrator and
 * a publisher. A test first writes the rows it needs, then calls ServeMetrics to choose whether
 * the server gets the instrumentation store, and only then sends requests. Many cases pin the
 * order of the checks as well as the output, since the error code that comes back shows which
 * check ran first.
 */
#include "api/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/instrumentation.h"
#include "store/job_metrics.h"
#include "store/jobs.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::metrics {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::nanoseconds;

// Both the BuildCSV test and the endpoint test compare against this line, newline included, so a
// renamed or moved column fails in both.
const char* kHeader = "bundle_id,app_id,content_guid,app_mode,bundle_created_time,build_started_at,build_duration_seconds\n";

TEST(BuildCSV, WritesTheHeaderAndOneLinePerBuild) {
  // An empty list is a success that yields the header alone, neither an error nor an empty string.
  auto none = BuildCSV({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, kHeader);

  store::BundleBuildMetric b;
  b.BundleId = 12;
  b.AppId = 3;
  b.AppGuid = store::GUIDFromStringOrNil("0f6b3e39-5d4c-4e0e-9d0f-2a4c33a4b111");
  b.AppMode = 4;  // static
  // 1767605400 is 2026-01-05T09:30:00Z, a whole second, so its column shows no fraction. The start
  // 60.25 seconds later prints as 09:31:00.25Z, without padding zeros.
  b.BundleCreatedTime = util::TimePoint(std::chrono::seconds(1767605400));
  b.BuildStartedAt = util::TimePoint(std::chrono::seconds(1767605460) + std::chrono::milliseconds(250));
  // The raw duration counts nanoseconds: 1'500'000'000 divided by 10^9 is 1.5, written as
  // 1.500000.
  b.BuildDurationRaw = 1'500'000'000;
  auto one = BuildCSV({b});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::string(kHeader) +
                      "12,3,0f6b3e39-5d4c-4e0e-9d0f-2a4c33a4b111,static,2026-01-05T09:30:00Z,2026-01-05T09:31:00.25Z,"
                      "1.500000\n");
}

class MetricsTest : public router::testing::EndpointTest {
 protected:
  // The base runs first, since the steps below use the provider and store it supplies.
  void SetUp() override {
    router::testing::EndpointTest::SetUp();
    auto s = store::CreateInstrumentationStore(Provider(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    istore_ = *s;
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pat", "publisher");
  }
  // Kept out of SetUp so that a test can write its rows first and choose the wiring. With false,
  // services->istore is left unset, which is how the 204 test turns instrumentation off.
  void ServeMetrics(bool instrumented = true) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    if (instrumented) services->istore = istore_;
    Serve(*services);
  }
  // Sends as the administrator unless "as" points to another user. The query is appended as it
  // stands, so callers supply the question mark and the percent-encoding.
  router::testing::Reply Deploys(const std::string& query, const std::string& accept,
                                 const store::UserRecord* as = nullptr) {
    std::vector<std::string> headers{"X-Test-User: " + std::to_string((as ? *as : admin_).Id)};
    // An empty value makes curl send no Accept at all.
    headers.push_back(accept.empty() ? "Accept:" : "Accept: " + accept);
    return server_->Do("GET", "/__api__/metrics/deploys" + query, "", headers);
  }

  std::shared_ptr<store::InstrumentationStore> istore_;
  store::UserRecord admin_, pub_;
};

TEST_P(MetricsTest, DeployMetricsChecksAcceptThenTheRange) {
  // One build, started at 09:31:00Z and lasting two seconds; the 200 cases below either cover it
  // with their range or miss it.
  ASSERT_TRUE(store::RecordBundleBuildMetric(*istore_, store::storetypes::BundleId(5), 2, store::GUID{}, 4,
                                             util::TimePoint(std::chrono::seconds(1767605400)),
                                             util::TimePoint(std::chrono::seconds(1767605460)),
                                             Duration(nanoseconds(2'000'000'000))));
  ServeMetrics();
  // The range starts in 1970, yet the file name expected for it starts at 19800101, so an earlier
  // start is raised to 1980 there.
  const std::string all = "?start=1970-01-01T00:00:00Z&end=2030-01-01T00:00:00Z";
  // An empty fileName skips that check, and lines includes the header, so 2 means one build and 1
  // means none. In the offsets case 11:31+02:00 is 09:31:00Z, the very second the build started,
  // and the build is still listed: the end bound is inclusive. The plus is sent as %2B because a
  // bare one in a query is commonly read as a space.
  struct Case {
    std::string name, query, accept;
    int status;
    int code;
    std::string fileName;
    size_t lines;
  } cases[] = {
      {"no accept", all, "", 200, 0, "deploy-metrics-19800101T000000-20300101T000000.csv", 2},
      {"among others", all, "application/json, text/csv;q=0.9", 200, 0, "", 2},
      {"in capitals", all, "TEXT/CSV", 200, 0, "", 2},
      {"json alone", all, "application/json", 400, 25, "", 0},
      {"anything", all, "*/*", 400, 25, "", 0},
      {"offsets in UTC", "?start=2026-01-05T11:00:00%2B02:00&end=2026-01-05T11:31:00%2B02:00", "text/csv", 200, 0,
       "deploy-metrics-20260105T090000-20260105T093100.csv", 2},
      {"nothing built", "?start=2020-01-01T00:00:00Z&end=2021-01-01T00:00:00Z", "text/csv", 200, 0, "", 1},
      {"start equals end", "?start=2026-01-05T00:00:00Z&end=2026-01-05T00:00:00Z", "text/csv", 400, 25, "", 0},
      {"start after end", "?start=2027-01-05T00:00:00Z&end=2026-01-05T00:00:00Z", "text/csv", 400, 25, "", 0},
      {"not a time", "?start=yesterday&end=2026-01-05T00:00:00Z", "text/csv", 400, 25, "", 0},
      {"blank after trimming", "?start=%20&end=2026-01-05T00:00:00Z", "text/csv", 400, 25, "", 0},
      {"missing end", "?start=2026-01-05T00:00:00Z", "text/csv", 400, 25, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Deploys(c.query, c.accept);
    ASSERT_EQ(r.status, c.status) << r.body;
    // A refused request has no CSV to look at, so only its error code is compared.
    if (c.status != 200) {
      EXPECT_EQ(router::testing::APICodeOf(r), c.code) << r.body;
      continue;
    }
    EXPECT_EQ(r.headers["content-type"], "text/csv; charset=utf-8");
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), static_cast<long>(c.lines)) << r.body;
    EXPECT_TRUE(r.body.starts_with(kHeader));
    if (!c.fileName.empty()) {
      EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"" + c.fileName + "\"");
    }
  }
  EXPECT_EQ(json::parse(Deploys(all, "application/json").body)["error"],
            "Deploy metrics endpoint only supports requests with Accept: text/csv");
  // The query comes before the role.
  EXPECT_EQ(router::testing::APICodeOf(Deploys("?start=2026-01-05T00:00:00Z", "", &pub_)), 25);
  // With a complete range the same publisher gets 22, so the role is checked too, just later.
  EXPECT_EQ(router::testing::APICodeOf(Deploys(all, "", &pub_)), 22);
}

// Neither bound can be parsed, yet the answer is 204, so without an instrumentation store the
// times are not judged. The Accept header still is: asking for JSON gives 25.
TEST_P(MetricsTest, WithoutInstrumentationDeployMetricsAreNoContent) {
  ServeMetrics(false);
  auto r = Deploys("?start=bad&end=bad", "text/csv");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(router::testing::APICodeOf(Deploys("?start=bad&end=bad", "application/json")), 25);
}

// Three processes of one content item: k1 with all its details and a sample, k2 with only the
// required fields, and k3 finalized, which must not be listed.
TEST_P(MetricsTest, ProcessesShowWhatIsKnownAndPlaceholdersForTheRest) {
  store::AppRecord app = MakeApp(pub_.PrincipalId, "dash");
  store::JobRecord sampled;
  sampled.AppId = app.Id;
  sampled.Key = store::storetypes::JobKey("k1");
  sampled.Pid = 41;
  sampled.HostName = store::NullString{"node-a", true};
  sampled.RunAs = store::NullString{"content-runner", true};
  sampled.Tag = store::JobTag{"run_app"};
  sampled.StartTime = store::NullTime{util::TimePoint(std::chrono::seconds(1767605400)), true};
  ASSERT_TRUE(store::CreateJobRecord(*store_, sampled));
  // sampled.Id is never set by hand; creating the record above fills it in, so the sample has to
  // be written second.
  ASSERT_TRUE(store::CreateJobMetrics(*store_, {sampled.Id, 0.5, 1024, util::TimePoint(std::chrono::seconds(1767605460))}));
  store::JobRecord bare;
  bare.AppId = app.Id;
  bare.Key = store::storetypes::JobKey("k2");
  ASSERT_TRUE(store::CreateJobRecord(*store_, bare));
  store::JobRecord done = bare;
  done.Key = store::storetypes::JobKey("k3");
  done.Status = store::JobStatus::JobStatusFinalized;
  ASSERT_TRUE(store::CreateJobRecord(*store_, done));
  ServeMetrics();

  auto r = server_->Do("GET", "/__api__/metrics/procs", "", {"X-Test-User: " + std::to_string(admin_.Id)});
  ASSERT_EQ(r.status, 200) << r.body;
  json procs = json::parse(r.body);
  ASSERT_EQ(procs.size(), 2u) << procs;
  // The order of the list is not part of the test, so the two entries are told apart by job_key.
  json first = procs[0]["job_key"] == "k1" ? procs[0] : procs[1];
  json second = procs[0]["job_key"] == "k1" ? procs[1] : procs[0];
  EXPECT_EQ(first["app_id"], std::to_string(app.Id));
  EXPECT_EQ(first["app_guid"], app.Guid.String());
  EXPECT_EQ(first["app_name"], "dash");
  // Only the tail of the URL is compared, which leaves the server's address out of the test.
  EXPECT_TRUE(first["app_url"].get<std::string>().ends_with("/content/" + app.Guid.String() + "/")) << first;
  EXPECT_EQ(first["app_run_as"], "content-runner");
  EXPECT_EQ(first["type"], "run_app");
  EXPECT_EQ(first["cpu_current"], 0.5);
  EXPECT_EQ(first["ram"], 1024);
  EXPECT_EQ(first["hostname"], "node-a");
  EXPECT_EQ(first["start_time"], "2026-01-05T09:30:00Z");
  EXPECT_EQ(first["heartbeat"], "2026-01-05T09:31:00Z");
  EXPECT_EQ(first["pid"], 41);
  // Without a sample the measured values are null rather than 0, so an idle process differs from
  // an unmeasured one, while missing text fields get a placeholder or an empty string.
  EXPECT_TRUE(second["cpu_current"].is_null());
  EXPECT_TRUE(second["ram"].is_null());
  EXPECT_TRUE(second["heartbeat"].is_null());
  EXPECT_EQ(second["hostname"], "unknown host");
  EXPECT_EQ(second["app_run_as"], "unknown");
  EXPECT_EQ(second["image"], "");

  auto refused = server_->Do("GET", "/__api__/metrics/procs", "", {"X-Test-User: " + std::to_string(pub_.Id)});
  EXPECT_EQ(refused.status, 403);
}

HALYARD_INSTANTIATE_BACKENDS(MetricsTest);

}  // namespace
}  // namespace halyard::api::metrics
