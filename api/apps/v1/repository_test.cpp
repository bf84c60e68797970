/*
 * Runs the repository endpoints over HTTP against a test server and checks answers, stored rows
 * and audit entries together. The fixture sets up one item with a publisher who owns it and a
 * viewer with read access, and can serve the same store again with git switched on or off. The
 * tests cover a record's life from PUT to DELETE, the refusals with their codes, the behaviour
 * without git, and racing PUTs.
 */
#include "api/apps/v1/repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "store/git_records.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;
using router::testing::Reply;

class RepositoryEndpointsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    pub_ = Confirmed("pub", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "site");
    // Without this grant the viewer cases would test a stranger to the item instead of a caller
    // who may read but not edit.
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    serveWithGit(true);
  }
  // The git flag is fixed when the routes are built, so changing it means serving again. The store
  // stays the same, and records made before the call remain.
  void serveWithGit(bool available) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    services->switches["Git.Available"] = available;
    services->gitBundler = std::make_shared<gitbundles::GitBundler>();
    Serve(*services);
  }
  Reply call(const store::UserRecord& u, const std::string& method, const std::string& body = "",
             const std::string& rest = "") const {
    // The header picks the user the request runs as, so one server serves both callers.
    return server_->Do(method, "/__api__/v1/content/" + app_.Guid.String() + "/repository" + rest, body,
                       {"X-Test-Key-User: " + std::to_string(u.Id)});
  }
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which codeOf
  // reports as 0 because it is not an object.
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  static int codeOf(const Reply& r) {
    json j = bodyOf(r);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  int64_t auditCount(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }

  store::UserRecord pub_, viewer_;
  store::AppRecord app_;
};

TEST_P(RepositoryEndpointsTest, PutCreatesThenReplacesKeepingTheFetchOutcome) {
  // Scheme and host come back in lower case while the path keeps its capitals. The omitted keys
  // show their defaults.
  Reply created = call(pub_, "PUT", R"({"repository":"HTTPS://GitHost.Example/Org/Site.git"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body,
            R"({"repository":"https://githost.example/Org/Site.git","branch":"main","directory":".","polling":false,)"
            R"("last_error":"","last_known_commit":""})");
  EXPECT_EQ(auditCount("set_git_repo"), 1);

  auto stored = store::GetGitRecordByAppId(*store_, app_.Id);
  ASSERT_TRUE(stored);
  // Written straight to the store in place of a real fetch, so that the next PUT can show it
  // leaves both fields alone.
  stored->LastKnownCommit = "abc";
  stored->LastError = "boom";
  ASSERT_TRUE(store::UpdateGitRecord(*store_, *stored));
  Reply replaced = call(pub_, "PUT", R"({"repository":"https://h/x.git","branch":"dev","directory":"docs","polling":true})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(bodyOf(replaced),
            json::parse(R"({"repository":"https://h/x.git","branch":"dev","directory":"docs","polling":true,)"
                        R"("last_error":"boom","last_known_commit":"abc"})"));
  EXPECT_EQ(auditCount("update_git_repo"), 1);
  EXPECT_EQ(bodyOf(call(viewer_, "GET")), bodyOf(replaced));

  // An empty PATCH changes nothing, yet counts as a second update in the audit.
  Reply patched = call(pub_, "PATCH", "{}");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(bodyOf(patched), bodyOf(replaced));
  EXPECT_EQ(auditCount("update_git_repo"), 2);

  Reply removed = call(pub_, "DELETE");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(auditCount("remove_git_repo"), 1);
  // With the record gone, each method has its own code: 4 for GET, 17 for DELETE and 143 for
  // PATCH.
  EXPECT_EQ(codeOf(call(pub_, "GET")), 4);
  EXPECT_EQ(codeOf(call(pub_, "DELETE")), 17);
  EXPECT_EQ(codeOf(call(pub_, "PATCH", "{}")), 143);
}

TEST_P(RepositoryEndpointsTest, RefusedInputsAndCallers) {
  struct Case {
    std::string name;
    const store::UserRecord* who;
    std::string method, body, rest;
    int status, code;
  };
  // Some rows also pin the order of checks. "ftp with a user" gets 164 for its scheme, not 146 for
  // its user, and "viewer bundles" gets 22 although its empty body would earn the publisher 25.
  // "bundle of nothing" relies on the item having no stored record to fall back on.
  const std::vector<Case> cases = {
      {"scp-like form", &pub_, "PUT", R"({"repository":"git@h:org/x.git"})", "", 400, 25},
      {"bare path", &pub_, "PUT", R"({"repository":"h/org/x"})", "", 400, 25},
      {"empty", &pub_, "PUT", "{}", "", 400, 25},
      {"ssh", &pub_, "PUT", R"({"repository":"ssh://h/x.git"})", "", 400, 164},
      {"ftp with a user", &pub_, "PUT", R"({"repository":"ftp://u@h/x"})", "", 400, 164},
      {"user", &pub_, "PUT", R"({"repository":"https://u@h/x"})", "", 400, 146},
      {"query", &pub_, "PUT", R"({"repository":"https://h/x?a=1"})", "", 400, 146},
      {"fragment", &pub_, "PUT", R"({"repository":"https://h/x#f"})", "", 400, 146},
      {"loopback address", &pub_, "PUT", R"({"repository":"http://127.0.0.1:8080/x.git"})", "", 400, 232},
      {"metadata address", &pub_, "PUT", R"({"repository":"http://169.254.169.254/x.git"})", "", 400, 232},
      {"unknown key", &pub_, "PUT", R"({"repository":"https://h/x","ref":"main"})", "", 400, 121},
      {"wrong type", &pub_, "PUT", R"({"repository":"https://h/x","polling":"yes"})", "", 400, 121},
      {"bundle body with branch", &pub_, "POST", R"({"repository":"https://h/x","branch":"main"})", "/bundle", 400,
       121},
      {"bundle of nothing", &pub_, "POST", "{}", "/bundle", 400, 25},
      {"viewer puts", &viewer_, "PUT", R"({"repository":"https://h/x"})", "", 403, 22},
      {"viewer deletes", &viewer_, "DELETE", "", "", 403, 22},
      {"viewer bundles", &viewer_, "POST", "{}", "/bundle", 403, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(*c.who, c.method, c.body, c.rest);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
  // None of the refused requests may have left a record behind. The PUT after it shows that the
  // same item and caller do succeed with a valid URL.
  EXPECT_FALSE(store::GetGitRecordByAppId(*store_, app_.Id));
  EXPECT_EQ(call(pub_, "PUT", R"({"repository":"HTTPS://h/x"})").status, 200);
}

TEST_P(RepositoryEndpointsTest, WithoutGitOnlyReadingAndRemovingWork) {
  // The record is made while git is still on, so that GET and DELETE have something to work on
  // later.
  ASSERT_EQ(call(pub_, "PUT", R"({"repository":"https://h/x.git"})").status, 200);
  serveWithGit(false);
  EXPECT_EQ(codeOf(call(pub_, "PUT", R"({"repository":"https://h/x.git"})")), 145);
  EXPECT_EQ(codeOf(call(pub_, "PATCH", "{}")), 145);
  EXPECT_EQ(codeOf(call(pub_, "POST", "{}", "/bundle")), 145);
  EXPECT_EQ(call(pub_, "GET").status, 200);
  EXPECT_EQ(call(pub_, "DELETE").status, 204);
}

TEST_P(RepositoryEndpointsTest, ConcurrentPutsLeaveOneRecord) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> puts;
    std::vector<int> statuses(4);
    // Each thread sends its own URL and writes its own slot of statuses, so the vector needs no
    // lock.
    for (int i = 0; i < 4; ++i) {
      puts.emplace_back([&, i] {
        statuses[i] = call(pub_, "PUT", R"({"repository":"https://h/r)" + std::to_string(i) + R"(.git"})").status;
      });
    }
    for (auto& t : puts) t.join();
    // The losers of the race must get 200 too, through the update path, and not a constraint
    // error.
    for (int s : statuses) EXPECT_EQ(s, 200);
    EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM git WHERE app_id = %d", app_.Id)), 1);
    // Removing the record makes the next round race on creation again; otherwise its PUTs would
    // all be plain updates.
    ASSERT_EQ(call(pub_, "DELETE").status, 204);
  }
}

HALYARD_INSTANTIATE_BACKENDS(RepositoryEndpointsTest);

}  // namespace
}  // namespace halyard::api::apps::v1
