/*
 * Tests the self-test run routes over HTTP against a real store, with the tests playing the part
 * of the poller by writing runs and results straight into the tables. The fixture fixes this
 * node's name and signs in an administrator; Do sends each request below the collection path.
 * Together the tests cover the choice of host, the shape and order of replies, what deletion takes
 * with it, and which refusal wins.
 */
#include "api/system/checks/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "store/hosts.h"
#include "store/selftests.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::checks {
namespace {

using json = nlohmann::ordered_json;

class ChecksTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    router::testing::EndpointTest::SetUp();
    // Requests without a hostname fall back to this name, so it is set to a known value.
    cfg_->Server.NodeName = "this-node";
    admin_ = Confirmed("ada", "administrator");
  }
  // Registration takes no time, so last_seen is rewritten afterwards to make the host look as old
  // as the test wants. The cast drops fractions of a second, which can only make the host up to a
  // second older than asked.
  void Host(const std::string& name, std::chrono::seconds age) {
    ASSERT_TRUE(store::RegisterHalyardHost(*store_, name, "2026.03.0", {}, {}));
    const auto seen = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - age);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE halyard_hosts SET last_seen = ?, active = ? WHERE hostname = ?"),
                             store::TimePoint(seen), true, name));
  }
  // An empty path addresses the collection itself; a null as means the administrator.
  router::testing::Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
                            const store::UserRecord* as = nullptr) {
    return server_->Do(method, "/__api__/v1/system/checks" + path, body,
                       {"X-Test-User: " + std::to_string((as ? *as : admin_).Id), "Content-Type: application/json"});
  }
  store::UserRecord admin_;
};

TEST_P(ChecksTest, RequestsARunForThisNodeOrAnActiveHost) {
  Host("fresh", std::chrono::seconds(20));
  // One second past the 60-second window, and still marked active: age alone makes this host
  // unusable.
  Host("stale", std::chrono::seconds(61));
  Serve();
  // An empty hostname is a name that matches no host (162), unlike null, which picks this node.
  // Bodies that can't be decoded give 121.
  struct Case {
    std::string body;
    int status;
    std::string hostname;
    int code;
  } cases[] = {
      {"{}", 200, "this-node", 0},
      {R"({"hostname":null})", 200, "this-node", 0},
      {R"({"hostname":"fresh"})", 200, "fresh", 0},
      {R"({"hostname":"stale"})", 400, "", 162},
      {R"({"hostname":""})", 400, "", 162},
      {R"({"hostname":"fresh","extra":1})", 400, "", 121},
      {R"({"hostname":7})", 400, "", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", "", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(j["code"], c.code);
      continue;
    }
    // ordered_json keeps the members in the order received, so this pins the order of the fields
    // as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "start_time", "hostname", "status", "passed", "failed"}));
    EXPECT_TRUE(j["id"].is_string());
    EXPECT_EQ(j["hostname"], c.hostname);
    EXPECT_EQ(j["status"], "requested");
    EXPECT_EQ(j["passed"], 0);
    EXPECT_EQ(j["failed"], 0);
  }
  // Three of the seven bodies are accepted, so three rows show that the refused ones stored
  // nothing.
  EXPECT_EQ(json::parse(Do("GET", "").body).size(), 3u);
}

TEST_P(ChecksTest, ReadsARunWithItsResultsInOrderAndDeletesBoth) {
  store::SelfTestRunRecord run;
  run.State = "running";
  run.Hostname = "this-node";
  ASSERT_TRUE(store::CreateSelfTestRun(*store_, run));
  Serve();
  const std::string path = "/" + std::to_string(run.Id);
  auto none = Do("GET", path + "/results");
  ASSERT_EQ(none.status, 200) << none.body;
  // A run without results still has the member, as an empty array.
  EXPECT_EQ(json::parse(none.body)["results"], json::array());

  // second is stored before first, so the replies show the order of creation and not that of
  // names. Only first passes.
  for (const char* name : {"second", "first"}) {
    store::SelfTestResultRecord r;
    r.RunId = run.Id;
    r.TestName = name;
    r.TestArgs = "a, b";
    r.GroupName = "server";
    r.Passed = std::string(name) == "first";
    r.Output = "out";
    ASSERT_TRUE(store::CreateSelfTestResult(*store_, r));
  }
  json withResults = json::parse(Do("GET", path + "/results").body);
  // The run was created without counts, so these figures come from the results stored since.
  EXPECT_EQ(withResults["run"]["passed"], 1);
  EXPECT_EQ(withResults["run"]["failed"], 1);
  EXPECT_EQ(withResults["results"][0].dump(),
            R"({"group":{"name":"server","args":""},"test":{"name":"second","args":"a, b"},"passed":false,"output":"out","error":""})");
  EXPECT_EQ(withResults["results"][1]["test"]["name"], "first");
  EXPECT_FALSE(json::parse(Do("GET", path).body).contains("results"));

  auto deleted = Do("DELETE", path);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The run is looked up before it is deleted, so repeating the request finds nothing and gives 4.
  EXPECT_EQ(router::testing::APICodeOf(Do("DELETE", path)), 4);
  EXPECT_EQ(router::testing::APICodeOf(Do("GET", path)), 4);
  // Deleting the run takes its results along, and none of these requests writes an audit row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM selftest_results"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST_P(ChecksTest, RefusesOthersAndBadIds) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();
  struct Case {
    std::string method, path;
  } routes[] = {{"GET", ""}, {"POST", ""}, {"GET", "/1"}, {"GET", "/1/results"}, {"DELETE", "/1"}};
  // No run 1 exists, yet each route answers 22 and not 4: the caller is checked before the path is
  // looked up.
  for (const Case& c : routes) {
    SCOPED_TRACE(c.method + c.path);
    for (const store::UserRecord* as : {&pat, &vic}) {
      auto r = Do(c.method, c.path, "{}", as);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(router::testing::APICodeOf(r), 22);
    }
  }
  // Text that isn't a number is a bad id (3); a well-formed id without a run is 4, with or without
  // results.
  auto abc = Do("GET", "/abc");
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(router::testing::APICodeOf(abc), 3);
  EXPECT_EQ(router::testing::APICodeOf(Do("GET", "/999")), 4);
  EXPECT_EQ(router::testing::APICodeOf(Do("GET", "/999/results")), 4);
}

HALYARD_INSTANTIATE_BACKENDS(ChecksTest);

}  // namespace
}  // namespace halyard::api::system::checks
