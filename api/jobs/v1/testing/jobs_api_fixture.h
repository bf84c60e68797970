// Test-only: the job endpoints behind the real API service over a store on
// each back end, with users of every standing towards one item and helpers
// that make jobs and write their output files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/jobs/v1/jobs.h"
#include "api/jobs/v1/log_endpoints.h"
#include "api/router/endpoints.h"
#include "api/router/testing/endpoint_fixture.h"
#include "job/jobutil/jobutil.h"
#include "job/manager.h"
#include "store/jobs.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::jobs::v1::testing {

namespace fs = std::filesystem;
using router::testing::Reply;

// A body that is not JSON gives a null value, not an exception, so a failing test reports a
// mismatch. The ordered type keeps the keys as the reply wrote them.
inline nlohmann::ordered_json bodyOf(const Reply& r) {
  auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::ordered_json() : j;
}
// Gives 0 when the body is not an object or has no "code", which lets a test call it on any reply
// without checking the status first.
inline int codeOf(const Reply& r) {
  auto j = bodyOf(r);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
}
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}
inline std::string rfc3339(std::chrono::system_clock::time_point t) { return util::FormatTime(t, util::kRFC3339, true); }

inline constexpr TailTimings kTestTailTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(200),
                                              std::chrono::milliseconds(500)};

// The job endpoints behind the real API service, the kill route included
// although the server does not serve it yet.

class JobsApiTest : public router::testing::EndpointTest {
 protected:
  // Order matters: the base sets up the store, then come the users, the items and the permissions
  // that refer to them, and serving starts last, once the list of endpoints is complete.
  void SetUp() override {
    EndpointTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/halyard-jobsapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    jobsDir_ = tmpl;

    // The second argument is the account's role on the server, separate from the standing on an
    // item that Permit gives below. editor_ and viewer_ are publishers who gain theirs on app_
    // alone; stranger_ and serverViewer_ are given none.
    owner_ = Confirmed("ann", "publisher");
    editor_ = Confirmed("ed", "publisher");
    viewer_ = Confirmed("vi", "publisher");
    stranger_ = Confirmed("bob", "publisher");
    serverViewer_ = Confirmed("sam", "viewer");
    admin_ = Confirmed("root", "administrator");
    app_ = MakeApp(owner_.PrincipalId, "app");
    other_ = MakeApp(admin_.PrincipalId, "other");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");

    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->jobManager = job::NewManager(store_, nullptr, jobsDir_);
    // Works on a copy, so that changing the tail entry and adding the kill route leave the shared
    // endpoint list as it was for other tests.
    makers_.assign(router::EndpointList().begin(), router::EndpointList().end());
    // The tail on a short clock: polls 50 ms, job checks 200 ms, drain 500 ms.
    for (router::EndpointMaker& m : makers_) {
      if (m.package != "api/jobs/v1" || m.endpoint != "tailEndpoint") continue;
      m.make = [](const router::RouteServices& s, router::SharedObjects&) -> Result<router::AnyFactory> {
        return router::AnyFactory(NewTailFactory(s.cstore, s.permissions, s.jobManager, kTestTailTimings));
      };
    }
    makers_.push_back({"api/jobs/v1", "killJobEndpoint",
                       [](const router::RouteServices& s, router::SharedObjects&) -> Result<router::AnyFactory> {
                         return router::AnyFactory(NewKillJobFactory(s.cstore, s.permissions));
                       }});
    Serve(*services, makers_);
  }
  // The base is torn down before the directory is removed. The error_code overload does not throw,
  // so a failed removal does not fail the test.
  void TearDown() override {
    EndpointTest::TearDown();
    std::error_code ec;
    fs::remove_all(jobsDir_, ec);
  }

  // An empty host leaves HostName at its default. The returned record is the one handed to the
  // store call, so its Key can be used in paths and URLs.
  store::JobRecord makeJob(int64_t app, const std::string& tag, store::JobStatus status = store::JobStatus::JobStatusActive,
                           const std::string& host = "node-a") {
    store::JobRecord job;
    job.AppId = app;
    job.Tag.Text = tag;
    job.Status = status;
    if (!host.empty()) job.HostName = store::NullString{host, true};
    Status s = store::CreateJobRecord(*store_, job);
    // ASSERT_TRUE cannot be used here because it returns without a value, so after a failure the
    // test carries on with the record as it stands.
    EXPECT_TRUE(s) << s.error().Message();
    return job;
  }
  // Replaces any earlier file of that name. The stream is a temporary, so the text is flushed and
  // the file closed before the next request can read it.
  void writeOutput(const store::JobRecord& job, const std::string& name, const std::string& text) {
    fs::path dir = job::jobutil::GetJobDir(jobsDir_, job.AppId, job.Key.String());
    fs::create_directories(dir);
    std::ofstream(dir / name) << text;
  }
  // The path is relative to the v1 prefix. A null user sends no identity header, which makes the
  // request anonymous.
  Reply call(const std::string& method, const std::string& path, const store::UserRecord* as) {
    std::vector<std::string> headers;
    if (as != nullptr) headers.push_back("X-Test-User: " + std::to_string(as->Id));
    return server_->Do(method, "/__api__/v1" + path, "", headers);
  }
  std::string jobsOf(const store::AppRecord& app) { return "/content/" + app.Guid.String() + "/jobs"; }
  // Counts over the whole table, not just for app_, so a test that performs an action on several
  // items sees their sum.
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }

  std::string jobsDir_;
  store::UserRecord owner_, editor_, viewer_, stranger_, serverViewer_, admin_;
  store::AppRecord app_, other_;
  std::vector<router::EndpointMaker> makers_;
};

}  // namespace halyard::api::jobs::v1::testing
