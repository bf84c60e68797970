/*
 * Drives the environment endpoints over HTTP against a real store and checks both the answer and
 * what was stored. The fixture sets up one item with an owner, an editor and a viewer; call()
 * sends a request as one of them, names() reads the store directly and lastAudit() fetches the
 * newest audit text. The tests cover who may read and change, how PATCH and PUT differ, which
 * bodies are refused, and that jobs are stopped.
 */
#include "api/apps/v1/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/app_environment.h"
#include "store/jobs.h"
#include "store/testing/identity_test_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;
using store::testing::ValueOf;

class EnvironmentApiTest : public router::testing::EndpointTest {
 protected:
  // The order counts: the crypter goes into options_ before the store opens, and the prohibited
  // list goes into cfg_ before Serve.
  void SetUp() override {
    EndpointTest::SetUp();
    // Values are sealed with the server key.
    options_.Crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    // pub_ owns the item. editor_ has the same user role but only a granted right, while viewer_
    // is a viewer both as a user and on the item.
    pub_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("ed", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "report");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    cfg_->Applications.ProhibitedEnvironment = {"HALYARD_KEY", "PATH"};
    Serve();
  }
  // code stays 0 when the answer carries no API error, so a success can never match an expected
  // error code.
  struct answer {
    int status = 0;
    int code = 0;
    json body;
  };
  answer call(const std::string& method, const std::string& body, const store::UserRecord& as) const {
    auto r = server_->Do(method, "/__api__/v1/content/" + app_.Guid.String() + "/environment", body,
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
    // The false argument makes a body that is not JSON come back as a discarded value instead of
    // throwing, so the test fails on its own comparison.
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }
  // The stored variables, unsealed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Bypasses the endpoint, so a case can compare the stored names with the answered ones. The
    // expected lists are written in name order.
    for (const auto& [n, v] : ValueOf(store::GetAppEnvironmentById(*store_, app_.Id)).Values) out.push_back(n);
    return out;
  }
  std::string lastAudit() {
    std::string text;
    Status s = store_->Get(text, "SELECT event_desc FROM audit_logs WHERE action = 'updated_environment_variables' "
                                 "ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(s) << s.error().Message();
    return text;
  }

  store::UserRecord pub_, editor_, viewer_;
  store::AppRecord app_;
};

TEST_P(EnvironmentApiTest, NamesOnlyForOwnersAndEditors) {
  answer none = call("GET", "", pub_);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::array());
  // ZED is sent first and expected last, which shows that the answer is sorted. The value
  // "secret-a" is the text that the final count looks for in the audit log.
  ASSERT_EQ(call("PUT", R"([{"name":"ZED","value":"z"},{"name":"ALPHA","value":"secret-a"}])", pub_).status, 200);
  EXPECT_EQ(call("GET", "", editor_).body, (json{"ALPHA", "ZED"}));
  answer refused = call("GET", "", viewer_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code, 19);
  // The viewer fails on the user role before the item is looked at, hence 22. The stranger below
  // is a publisher, passes that step and fails on the item with 21.
  EXPECT_EQ(call("PATCH", "[]", viewer_).code, 22);
  const store::UserRecord stranger = Confirmed("sam", "publisher");
  EXPECT_EQ(call("PATCH", "[]", stranger).code, 21);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE event_desc LIKE '%secret%'"), 0);
}

// The cases build on each other, so their order must stay. The first leaves B and C; the second
// adds A and deletes B, leaving A and C. The third writes C with the value it already had, which
// still counts as changed, while deleting the unknown MISSING is not listed as removed.
TEST_P(EnvironmentApiTest, PatchMergesAndPutReplaces) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::string> want;
    std::string audit;
  } cases[] = {
      {"PATCH", R"([{"name":"B","value":"b"},{"name":"C","value":"c"}])", {"B", "C"},
       "added: [B C], removed: [], changed: []"},
      {"PATCH", R"([{"name":"A","value":"1"},{"name":"B","value":null}])", {"A", "C"},
       "added: [A], removed: [B], changed: []"},
      {"PATCH", R"([{"name":"C","value":"c"},{"name":"MISSING"}])", {"A", "C"}, "added: [], removed: [], changed: [C]"},
      {"PATCH", "[]", {"A", "C"}, "added: [], removed: [], changed: []"},
      {"PUT", R"([{"name":"D","value":"1"}])", {"D"}, "added: [D], removed: [A C], changed: []"},
      // Another case of a prohibited name is an ordinary one.
      {"PUT", R"([{"name":"path","value":"/x"}])", {"path"}, "added: [path], removed: [D], changed: []"},
      {"PUT", "[]", {}, "added: [], removed: [path], changed: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    answer a = call(c.method, c.body, pub_);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // The answer and the store are checked apart, so a correct answer over a wrong write would
    // still fail.
    EXPECT_EQ(a.body, json(c.want));
    EXPECT_EQ(names(), c.want);
    const std::string audit = lastAudit();
    // Looks for a part of the text, as the entry also describes the user's action and the item.
    EXPECT_NE(audit.find(c.audit), std::string::npos) << audit;
  }
}

TEST_P(EnvironmentApiTest, RefusedNamesAndBodiesChangeNothing) {
  // KEEP is the witness: a refused PUT that had already cleared the environment would lose it.
  ASSERT_EQ(call("PUT", R"([{"name":"KEEP","value":"k"}])", pub_).status, 200);
  struct Case {
    std::string body;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {R"([{"name":"PATH","value":"/x"}])", 409, 108, "PATH is a disallowed environment variable."},
      {R"([{"name":"HOME=/x","value":"1"}])", 409, 108, "HOME=/x is a disallowed environment variable."},
      {R"([{"name":"","value":"1"}])", 409, 108, " is a disallowed environment variable."},
      {R"([{"name":"A\u0000B","value":"1"}])", 409, 108, ""},
      {R"([{"name":"A","value":"1"},{"name":"A","value":"1"}])", 409, 149,
       "Environment changes contain a duplicated variable name."},
      {R"([{"name":"HALYARD_KEY"},{"name":"A"},{"name":"A"}])", 409, 108, ""},
      {R"([{"name":"A","value":1}])", 400, 121, ""},
      {R"([{"name":"A","value":"1","secret":true}])", 400, 121, ""},
      {R"({"name":"A","value":"1"})", 400, 121, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const char* method : {"PATCH", "PUT"}) {
      answer a = call(method, c.body, pub_);
      EXPECT_EQ(a.status, c.status) << a.body.dump();
      EXPECT_EQ(a.code, c.code) << a.body.dump();
      if (!c.message.empty()) {
        EXPECT_EQ(a.body["error"], c.message);
      }
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{"KEEP"});
  // The one entry comes from the PUT that stored KEEP; the refused requests must add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'updated_environment_variables'"), 1);
}

TEST_P(EnvironmentApiTest, EveryUpdateStopsTheItemsJobs) {
  // The job is recorded as active on another host, so stopping it shows up as a kill order for
  // that host and no process is needed.
  store::JobRecord job;
  job.AppId = app_.Id;
  job.Status = store::JobStatus::JobStatusActive;
  job.HostName = store::NullString{"node-b", true};
  ASSERT_TRUE(store::CreateJobRecord(*store_, job));
  // Deleting a variable that does not exist changes nothing, yet stops.
  ASSERT_EQ(call("PATCH", R"([{"name":"NOTHING"}])", pub_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'node-b'"), 1);
}

// TEST_P bodies do not run until they are instantiated, so without this line the whole suite would
// be skipped.
HALYARD_INSTANTIATE_BACKENDS(EnvironmentApiTest);

}  // namespace
}  // namespace halyard::api::apps::v1
