/*
 * Sends requests to the job endpoints and checks the status, the API error code, the JSON form and
 * the rows left in the store. Each test puts jobs in with makeJob or CreateJobRecord, sends
 * requests with call as a chosen user or as none, and reads replies through bodyOf, codeOf and
 * keysOf. app_ is the item mostly asked about, and other_ is a second one whose jobs must not show
 * through it. The users differ in what they may do, so one request sent by several of them shows
 * where permission is checked.
 */
#include "api/jobs/v1/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api/jobs/v1/testing/jobs_api_fixture.h"
#include "api/router/endpoints.h"
#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "job/jobutil/jobutil.h"
#include "job/manager.h"
#include "store/job_metrics.h"
#include "store/jobs.h"
#include "store/variants.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::jobs::v1 {
namespace {

namespace fs = std::filesystem;
using router::testing::Reply;
using testing::JobsApiTest;
using testing::bodyOf;
using testing::codeOf;
using testing::keysOf;
using testing::rfc3339;
using store::testing::ValueOf;
using ::testing::ElementsAre;

TEST_P(JobsApiTest, ListShowsTheItemsOwnJobsNewestFirstInTheRecordForm) {
  // An item without jobs answers with an empty array, not with null or 404.
  EXPECT_EQ(call("GET", jobsOf(app_), &owner_).body, "[]");

  store::Variant variant;
  variant.AppId = app_.Id;
  variant.Name = "default";
  ASSERT_TRUE(store::CreateVariant(*store_, variant));
  // Only the older job gets a variant, so the two list entries cover a job with a variant and one
  // without.
  store::JobRecord older = makeJob(app_.Id, "build_report");
  store::JobRecord newer = makeJob(app_.Id, "run_app");
  // Moving this start an hour back keeps the expected order from hanging on two nearly equal
  // times.
  auto r = store_->Exec(store_->Rebind("UPDATE jobs SET start_time = ?, variant_id = ? WHERE id = ?"),
                        store::NullTime{std::chrono::system_clock::now() - std::chrono::hours(1), true},
                        variant.Id.Int64(), older.Id);
  ASSERT_TRUE(r) << r.error().Message();
  // This skipped job belongs to the same item, so the count of 2 below also proves that skipped
  // jobs are left out.
  makeJob(app_.Id, "build_report", store::JobStatus::JobStatusSkipped);
  // One job does two things: it must stay out of the list of app_, and its NULL start time is read
  // back at the end of the test.
  store::JobRecord unstarted = makeJob(other_.Id, "run_app");
  r = store_->Exec(store_->Rebind("UPDATE jobs SET start_time = NULL WHERE id = ?"), unstarted.Id);
  ASSERT_TRUE(r) << r.error().Message();

  Reply list = call("GET", jobsOf(app_), &owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto jobs = bodyOf(list);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["key"], newer.Key.String());
  EXPECT_EQ(jobs[1]["key"], older.Key.String());
  // ElementsAre fixes the sequence as well as the names, so a field added to the record or moved
  // within it fails here.
  EXPECT_THAT(keysOf(jobs[0]),
              ElementsAre("id", "ppid", "pid", "key", "remote_id", "app_id", "content_id", "content_guid", "variant_id",
                          "variant_key", "bundle_id", "start_time", "end_time", "last_heartbeat_time", "queued_time",
                          "queue_name", "tag", "exit_code", "error", "status", "hostname", "cluster", "image", "run_as",
                          "skip_reason"));
  const auto& n = jobs[0];
  EXPECT_EQ(n["id"], std::to_string(newer.Id));
  EXPECT_EQ(n["app_id"], std::to_string(app_.Id));
  EXPECT_EQ(n["content_id"], std::to_string(app_.Id));
  EXPECT_EQ(n["content_guid"], app_.Guid.String());
  // An absent variant or bundle is written as the text "0" with an empty key, while an absent
  // parent process or exit code is null. Clients see both forms, so neither may turn into the
  // other.
  EXPECT_EQ(n["variant_id"], "0");
  EXPECT_EQ(n["variant_key"], "");
  EXPECT_EQ(n["bundle_id"], "0");
  EXPECT_EQ(n["pid"], "0");
  EXPECT_TRUE(n["ppid"].is_null());
  EXPECT_TRUE(n["exit_code"].is_null());
  EXPECT_EQ(n["status"], 0);
  EXPECT_EQ(n["tag"], "run_app");
  EXPECT_EQ(n["hostname"], "node-a");
  // The pattern takes whole seconds in UTC only: 2030-01-02T03:04:05Z matches, but 03:04:05.5Z
  // does not, as the class after T has no dot.
  EXPECT_THAT(std::string(n["start_time"]), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
  EXPECT_EQ(jobs[1]["variant_id"], variant.Id.String());
  EXPECT_EQ(jobs[1]["variant_key"], variant.Key.String());

  Reply one = call("GET", jobsOf(app_) + "/" + older.Key.String(), &editor_);
  ASSERT_EQ(one.status, 200) << one.body;
  // Comparing whole objects ties the single job to the list form, so the field checks above hold
  // for both endpoints.
  EXPECT_EQ(bodyOf(one), jobs[1]);
  Reply never = call("GET", jobsOf(other_) + "/" + unstarted.Key.String(), &admin_);
  ASSERT_EQ(never.status, 200) << never.body;
  // A job that never started shows the zero time rather than null.
  EXPECT_EQ(bodyOf(never)["start_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(bodyOf(never)["content_guid"], other_.Guid.String());
}

// Many rows hold two faults at once, and the code that comes back tells which check ran first.
// Swapping two steps in an endpoint therefore fails here even if each step still works.
TEST_P(JobsApiTest, JobTargetIsResolvedInEachEndpointsOrder) {
  store::JobRecord job = makeJob(app_.Id, "python_restore");
  // The key is real but belongs to another item. It must answer 404 under app_ even for the
  // administrator, just like a key that does not exist.
  store::JobRecord otherJob = makeJob(other_.Id, "python_restore");
  store::JobRecord skipped = makeJob(app_.Id, "python_restore", store::JobStatus::JobStatusSkipped);
  const std::string base = jobsOf(app_);
  // This GUID is well formed but names no item, so it gets past parsing and ends in 404, while
  // "nope" already fails as a GUID with 400.
  const std::string missingApp = "/content/0b1c2d3e-0000-4000-8000-000000000000/jobs";
  struct Case {
    std::string method, path;
    const store::UserRecord* as;
    int status, code;
  };
  // A code of 0 goes with the replies that hold no error. For the order of checks compare the
  // viewer's /error rows: a missing item gives 404, an existing one 403, so the item is resolved
  // before permission. The last row shows the user checked before the GUID: with no user, "nope"
  // gives 401 and not 400.
  const Case cases[] = {
      {"GET", base, &viewer_, 403, 19},
      {"GET", base, &stranger_, 403, 19},
      {"GET", base, &serverViewer_, 403, 19},
      {"GET", base, &editor_, 200, 0},
      {"GET", base, &admin_, 200, 0},
      {"GET", base, nullptr, 401, 24},
      {"GET", "/content/nope/jobs", &owner_, 400, 3},
      {"GET", missingApp, &owner_, 404, 4},
      {"GET", base + "/" + job.Key.String(), &admin_, 200, 0},
      {"GET", base + "/" + job.Key.String(), &viewer_, 403, 19},
      {"GET", base + "/" + otherJob.Key.String(), &owner_, 404, 4},
      {"GET", base + "/" + skipped.Key.String(), &owner_, 404, 4},
      {"GET", base + "/NoSuchJobKey0000", &owner_, 404, 4},
      // Permission comes before the job: a viewer learns nothing of keys.
      {"GET", base + "/NoSuchJobKey0000", &viewer_, 403, 19},
      {"GET", base + "/" + job.Key.String() + "/error", &viewer_, 403, 19},
      {"GET", base + "/" + otherJob.Key.String() + "/error", &owner_, 404, 4},
      {"GET", missingApp + "/" + job.Key.String() + "/error", &viewer_, 404, 4},
      {"DELETE", base + "/" + job.Key.String(), &viewer_, 403, 19},
      {"DELETE", base + "/" + skipped.Key.String(), &owner_, 404, 4},
      {"DELETE", base + "/" + otherJob.Key.String(), &admin_, 404, 4},
      {"DELETE", "/content/nope/jobs/" + job.Key.String(), nullptr, 401, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = call(c.method, c.path, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
  EXPECT_EQ(bodyOf(call("GET", "/content/nope/jobs", &owner_))["error"], "invalid GUID: nope");
  // Each DELETE in the table is refused, so a single row here would mean that an order was filed
  // before the checks were through.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders"), 0);
}

TEST_P(JobsApiTest, ErrorExplainsFromStdoutThenStderrByTheJobsTag) {
  // The same line stands in a Python and an R build log below and must give two different codes,
  // which shows that the tag picks the parser.
  const std::string systemLib = "No package 'libxml-2.0' found\n";
  struct Case {
    std::string name, tag, out, err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"python build log", "python_restore", "Collecting lxml\n", systemLib, 200, "python-missing-system-library"},
      {"R build log", "stowaway_restore", systemLib, "", 200, "r-missing-system-library"},
      {"render start in stdout", "build_report", "processing file: a.Xdm\n", "there is no package called 'zzz'\n", 200,
       "render-missing-r-package"},
      // Standard output is read first, so its error precedes the start.
      {"render start only after", "build_report", "there is no package called 'zzz'\n", "processing file: a.Xdm\n",
       204, ""},
      {"tag without parser", "run_python_api", systemLib, systemLib, 204, ""},
      {"no known error", "python_restore", "Successfully installed x\n", "warning: y\n", 204, ""},
      {"no output files", "python_restore", "", "", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new job for each case keeps the output of one case out of the next.
    store::JobRecord job = makeJob(app_.Id, c.tag);
    // Empty text writes no file at all, so the last case covers a job without output files, not
    // one with empty files.
    if (!c.out.empty()) writeOutput(job, "job.stdout", c.out);
    if (!c.err.empty()) writeOutput(job, "job.stderr", c.err);
    Reply r = call("GET", jobsOf(app_) + "/" + job.Key.String() + "/error", &owner_);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
      // Even the empty 204 reply carries a content type, and the test holds it to that.
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      continue;
    }
    auto e = bodyOf(r);
    EXPECT_THAT(keysOf(e), ElementsAre("code", "summary", "help_url"));
    EXPECT_EQ(e["code"], c.code);
    EXPECT_NE(e["summary"], "");
  }
}

// The link points at text that would be explained as a known error for this tag. Had it been
// followed, the reply would be 200 with that explanation; 500 with an empty body shows that
// nothing of the target came through.
TEST_P(JobsApiTest, ErrorRefusesOutputThatIsALink) {
  store::JobRecord job = makeJob(app_.Id, "python_restore");
  writeOutput(job, "job.stdout", "");
  const fs::path dir = job::jobutil::GetJobDir(jobsDir_, job.AppId, job.Key.String());
  std::ofstream(fs::path(jobsDir_) / "secret") << "No package 'libxml-2.0' found\n";
  // The job's directory must exist by now, as create_symlink makes no parent directories. Standard
  // output is an ordinary file, so the link is the one thing that can cause the failure.
  fs::create_symlink(fs::path(jobsDir_) / "secret", dir / "job.stderr");
  Reply r = call("GET", jobsOf(app_) + "/" + job.Key.String() + "/error", &owner_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST_P(JobsApiTest, KillRegistersAnOrderForTheJobsHostOnly) {
  store::JobRecord job = makeJob(app_.Id, "run_app");
  const std::string path = jobsOf(app_) + "/" + job.Key.String();
  Reply r = call("DELETE", path, &editor_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto k = bodyOf(r);
  EXPECT_THAT(keysOf(k), ElementsAre("guid", "app_id", "app_guid", "content_id", "content_guid", "job_id", "job_key",
                                     "result"));
  EXPECT_THAT(std::string(k["guid"]), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  // Number and text differ by field here: app_id and job_id are numbers and content_id is text,
  // whereas the job record writes app_id as text too.
  EXPECT_EQ(k["app_id"], app_.Id);
  EXPECT_EQ(k["content_id"], std::to_string(app_.Id));
  EXPECT_EQ(k["app_guid"], app_.Guid.String());
  EXPECT_EQ(k["job_id"], job.Id);
  EXPECT_EQ(k["job_key"], job.Key.String());
  EXPECT_EQ(k["result"], "Order to kill job registered");
  std::string host;
  // The order carries the host name of the job itself, which is how the host finds the orders
  // meant for it.
  ASSERT_TRUE(store_->Get(host, store_->Rebind("SELECT hostname FROM job_killorders WHERE job_id = ?"), job.Id));
  EXPECT_EQ(host, "node-a");

  // A second order for the same active job is registered as well.
  EXPECT_EQ(call("DELETE", path, &owner_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE state = 'requested'"), 2);
  EXPECT_EQ(Audits("register_kill_job_order"), 2);

  struct Case {
    std::string name;
    store::JobRecord job;
    std::string message;
  };
  // Building the table already creates the three jobs in the store. The last one is active, so its
  // missing host name alone must cause the refusal.
  const Case refused[] = {
      {"finalized", makeJob(app_.Id, "run_app", store::JobStatus::JobStatusFinalized),
       "The specified job cannot be terminated because it is not active"},
      {"finishing", makeJob(app_.Id, "run_app", store::JobStatus::JobStatusFinished),
       "The specified job cannot be terminated because it is not active"},
      // No host would ever pick such an order up.
      {"no host", makeJob(app_.Id, "run_app", store::JobStatus::JobStatusActive, ""),
       "The specified job cannot be terminated because it has no host name"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply no = call("DELETE", jobsOf(app_) + "/" + c.job.Key.String(), &admin_);
    EXPECT_EQ(no.status, 409);
    EXPECT_EQ(codeOf(no), 163);
    EXPECT_EQ(bodyOf(no)["error"], c.message);
  }
  // Both counts still stand at 2 after three refusals, so a refused request leaves neither an
  // order nor an audit entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders"), 2);
  EXPECT_EQ(Audits("register_kill_job_order"), 2);
}

TEST_P(JobsApiTest, SummaryCountsQueuedJobsOfWhatTheCallerMayEdit) {
  // The clock is read once, so the job times and the window limits keep their distances however
  // long the test runs.
  const auto now = std::chrono::system_clock::now();
  const auto halfHourAgo = now - std::chrono::minutes(30);
  // Built by hand because the queued time must be set, half an hour back and so inside a window
  // that opens an hour back. An ASSERT in a lambda leaves only the lambda, not the test.
  auto queued = [&](int64_t app, store::JobStatus status, std::optional<int64_t> exit) {
    store::JobRecord job;
    job.AppId = app;
    job.Tag.Text = "run_app";
    job.Status = status;
    job.StartTime = store::NullTime{halfHourAgo, true};
    job.QueuedTime = store::NullTime{halfHourAgo, true};
    if (exit) job.ExitCode = store::NullInt64{*exit, true};
    ASSERT_TRUE(store::CreateJobRecord(*store_, job));
  };
  queued(app_.Id, store::JobStatus::JobStatusFinalized, 0);
  queued(app_.Id, store::JobStatus::JobStatusFinalized, 1);
  queued(app_.Id, store::JobStatus::JobStatusActive, std::nullopt);
  queued(other_.Id, store::JobStatus::JobStatusFinalized, 2);
  makeJob(app_.Id, "run_app");  // never queued: not counted

  const std::string window = "?from=" + rfc3339(now - std::chrono::hours(1));
  auto totals = [&](const store::UserRecord& u, const std::string& query) {
    Reply r = call("GET", "/experimental/jobs/summary" + query, &u);
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r)["totals"];
  };
  nlohmann::ordered_json all = totals(admin_, window);
  EXPECT_THAT(keysOf(all), ElementsAre("waiting", "running", "succeeded", "failed", "skipped"));
  // The administrator sees both items: one active job, one with exit code 0, and two failures,
  // exit code 1 on app_ and 2 on other_.
  EXPECT_EQ(all, nlohmann::ordered_json::parse(R"({"waiting":0,"running":1,"succeeded":1,"failed":2,"skipped":0})"));
  // The failure on other_ drops out for the owner of app_, which leaves 1 of the 2.
  EXPECT_EQ(totals(owner_, window)["failed"], 1);
  EXPECT_EQ(totals(editor_, window)["succeeded"], 1);
  // Viewing an item is not enough, and owning nothing counts nothing.
  EXPECT_EQ(totals(viewer_, window),
            nlohmann::ordered_json::parse(R"({"waiting":0,"running":0,"succeeded":0,"failed":0,"skipped":0})"));
  EXPECT_EQ(totals(stranger_, window)["failed"], 0);
  // A window ending in the past leaves running work out.
  nlohmann::ordered_json past = totals(admin_, window + "&to=" + rfc3339(now - std::chrono::minutes(1)));
  // The window now ends a minute ago. The failures of half an hour ago are still inside it, so
  // only the running count changes.
  EXPECT_EQ(past["running"], 0);
  EXPECT_EQ(past["failed"], 2);

  Reply full = call("GET", "/experimental/jobs/summary" + window, &admin_);
  auto buckets = bodyOf(full)["buckets"];
  ASSERT_FALSE(buckets.empty());
  EXPECT_THAT(keysOf(buckets[0]), ElementsAre("timestamp", "failed", "succeeded", "skipped"));
  // Which bucket holds a job depends on when the test runs, so the sum over the buckets is
  // compared with the total.
  int64_t failed = 0;
  for (const auto& b : buckets) failed += b["failed"].get<int64_t>();
  EXPECT_EQ(failed, 2);

  struct Case {
    std::string query;
    const store::UserRecord* as;
    int status, code;
  };
  const std::string t = rfc3339(now);
  // An end equal to the start is refused just like an end before it. A date with month 13 has the
  // right shape but is still refused as unreadable, with the same code as "yesterday".
  const Case refused[] = {
      {"", &serverViewer_, 403, 22},
      {"", nullptr, 401, 24},
      {"?from=" + t + "&to=" + t, &admin_, 400, 138},
      {"?from=" + t + "&to=" + rfc3339(now - std::chrono::hours(1)), &admin_, 400, 138},
      {"?from=yesterday", &admin_, 400, 136},
      {"?from=" + t + "&to=2026-13-01T00:00:00Z", &admin_, 400, 136},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.query);
    Reply r = call("GET", "/experimental/jobs/summary" + c.query, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
}

// The TEST_P bodies above run only for the parameters instantiated here. Since they run per
// backend, the SQL in them goes through Rebind.
HALYARD_INSTANTIATE_BACKENDS(JobsApiTest);

}  // namespace
}  // namespace halyard::api::jobs::v1
