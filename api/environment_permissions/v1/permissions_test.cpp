/*
 * Exercises the four grant routes over HTTP against a real store, as administrator, publisher and
 * viewer. One test follows grants from creation through listing to removal and compares the audit
 * texts, one walks through the refusals with their codes and messages, and one checks that the
 * routes vanish when their switch is off. The call helper turns every reply into an answer, so
 * that tests can compare status, error code, message and body without parsing.
 */
#include "api/environment_permissions/v1/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/environments.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::environment_permissions::v1 {
namespace {

using nlohmann::json;

// Sets up three users of different roles, a group and two environments. The second environment
// never receives a grant of its own, so it serves for the empty list and for reaching a grant
// through another path.
class EnvironmentGrantsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pia", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    group_ = MakeGroup("analysts", viewer_);
    env_ = environment("base");
    other_ = environment("other");
    serve(true);
  }
  // Returns the record after the store has completed it; the tests build their paths from its
  // Guid.
  store::EnvironmentRecord environment(const std::string& name) {
    store::EnvironmentRecord env;
    env.ClusterName = "Kubernetes";
    env.Name = name;
    env.EnvironmentType = "Kubernetes";
    env.Matching = "any";
    Status s = store::CreateEnvironment(*store_, env);
    EXPECT_TRUE(s) << s.error().Message();
    return env;
  }
  // Starts the server with the access control switch on or off. The old server is dropped before
  // the new one starts, while the store stays, so users and environments survive a restart.
  void serve(bool on) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->switches["EarlyAccess.ExecutionEnvironmentsAccessControl"] = on;
    server_.reset();
    Serve(*services);
  }
  // code stays 0 and message empty unless the body is an object with a code, so 0 means that no
  // API error was reported. raw keeps the text as sent, for checks that parsing would blur.
  struct answer {
    int status = 0;
    int code = 0;
    std::string message;
    json body;
    std::string raw;
  };
  answer call(const std::string& method, const std::string& path, const std::string& body,
              const store::UserRecord& as) const {
    auto r = server_->Do(method, "/__api__/v1/environments/" + path, body,
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
    // With exceptions turned off, a body that is not JSON, such as the empty one of a 204, becomes
    // a discarded value instead of ending the test.
    answer a{r.status, 0, "", json::parse(r.body, nullptr, false), r.body};
    // Lists arrive as arrays and are left alone; only an object can be an error.
    if (a.body.is_object() && a.body.contains("code")) {
      a.code = a.body["code"].get<int>();
      a.message = a.body["error"].get<std::string>();
    }
    return a;
  }
  std::string grants(const store::EnvironmentRecord& env) const { return env.Guid.String() + "/permissions"; }

  store::UserRecord admin_, pub_, viewer_;
  store::GroupRecord group_;
  store::EnvironmentRecord env_, other_;
};

TEST_P(EnvironmentGrantsTest, GrantsAreAddedReadListedAndRemovedByAdministrators) {
  answer user = call("POST", grants(env_), json{{"user_guid", pub_.Guid.String()}}.dump(), admin_);
  ASSERT_EQ(user.status, 200) << user.body.dump();
  EXPECT_TRUE(user.body["id"].is_string());
  EXPECT_EQ(user.body["environment_guid"], env_.Guid.String());
  EXPECT_EQ(user.body["user_guid"], pub_.Guid.String());
  EXPECT_TRUE(user.body["group_guid"].is_null());
  std::vector<std::string> keys;
  // Plain json sorts its keys, so the order sent can only be seen by parsing the raw text again
  // with ordered_json.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(user.raw);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "guid", "environment_guid", "user_guid", "group_guid"}));

  // The null user_guid must count as absent, or this would be refused with 246 for naming both.
  answer group = call("POST", grants(env_), json{{"group_guid", group_.Guid.String()}, {"user_guid", nullptr}}.dump(),
                      admin_);
  ASSERT_EQ(group.status, 200) << group.body.dump();
  answer list = call("GET", grants(env_), "", admin_);
  // The list must repeat the two creation replies exactly, in the order they were made.
  EXPECT_EQ(list.body, json::array({user.body, group.body}));
  // An environment without grants gives an empty array, not an error.
  EXPECT_EQ(call("GET", grants(other_), "", admin_).body, json::array());

  // A grant is found by its own GUID, through any existing environment.
  const std::string viaOther = grants(other_) + "/" + user.body["guid"].get<std::string>();
  EXPECT_EQ(call("GET", viaOther, "", admin_).body, user.body);
  EXPECT_EQ(call("DELETE", viaOther, "", admin_).status, 204);
  answer gone = call("GET", viaOther, "", admin_);
  EXPECT_EQ(gone.code, 4);
  EXPECT_EQ(gone.message, "The requested environment permission (" + user.body["guid"].get<std::string>() +
                              ") could not be found.");

  std::vector<std::string> audits;
  ASSERT_TRUE(store_->Select(audits, "SELECT event_desc FROM audit_logs WHERE action LIKE '%environment_permission' "
                                     "ORDER BY id"));
  // The grant was made for the first environment but removed through the second one's path, and
  // the last entry names the environment of that path.
  EXPECT_EQ(audits, (std::vector<std::string>{
                        Sprintf("Created permission for user \"%s\" in environment \"%s\"", pub_.Guid.String(),
                                env_.Guid.String()),
                        Sprintf("Created permission for group \"%s\" in environment \"%s\"", group_.Guid.String(),
                                env_.Guid.String()),
                        Sprintf("Deleted permission for user \"%s\" in environment \"%s\"", pub_.Guid.String(),
                                other_.Guid.String()),
                    }));
}

TEST_P(EnvironmentGrantsTest, RefusalsCarryTheirCodesAndTexts) {
  // These two grants give the duplicate cases below something to clash with, and the count at the
  // end something to compare with.
  ASSERT_EQ(call("POST", grants(env_), json{{"user_guid", pub_.Guid.String()}}.dump(), admin_).status, 200);
  ASSERT_EQ(call("POST", grants(env_), json{{"group_guid", group_.Guid.String()}}.dump(), admin_).status, 200);
  const std::string unknown = store::NewGUID().String();
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // A null body is sent as no body at all, which differs from an object whose members are null. An
  // empty message means that the text is not compared, only status and code.
  struct Case {
    std::string name, method, path;
    json body;
    store::UserRecord as;
    int status, code;
    std::string message;
  } cases[] = {
      {"publisher", "GET", grants(env_), nullptr, pub_, 403, 22, ""},
      {"viewer", "POST", grants(env_), json{{"user_guid", pub_.Guid.String()}}, viewer_, 403, 22, ""},
      {"both", "POST", grants(env_), json{{"user_guid", pub_.Guid.String()}, {"group_guid", group_.Guid.String()}},
       admin_, 400, 246, "Invalid execution environment permission. Specify either user_guid or group_guid, but not both."},
      {"neither", "POST", grants(env_), json::object(), admin_, 400, 246,
       "Invalid execution environment permission. Either user_guid or group_guid must be set."},
      {"both null", "POST", grants(env_), json{{"user_guid", nullptr}, {"group_guid", nullptr}}, admin_, 400, 246,
       "Invalid execution environment permission. Either user_guid or group_guid must be set."},
      {"nil user", "POST", grants(env_), json{{"user_guid", nil}}, admin_, 400, 3,
       "The requested object ID is invalid. invalid GUID: " + nil},
      {"no GUID", "POST", grants(env_), json{{"user_guid", "x"}}, admin_, 400, 121, ""},
      {"other key", "POST", grants(env_), json{{"user", pub_.Guid.String()}}, admin_, 400, 121, ""},
      {"unknown user", "POST", grants(env_), json{{"user_guid", unknown}}, admin_, 404, 9, ""},
      {"unknown group", "POST", grants(env_), json{{"group_guid", unknown}}, admin_, 404, 153, ""},
      {"user again", "POST", grants(env_), json{{"user_guid", pub_.Guid.String()}}, admin_, 409, 247,
       "Duplicate execution environment permission. A permission for this user already exists."},
      {"group again", "POST", grants(env_), json{{"group_guid", group_.Guid.String()}}, admin_, 409, 247,
       "Duplicate execution environment permission. A permission for this group already exists."},
      {"unknown environment listed", "GET", unknown + "/permissions", nullptr, admin_, 404, 4,
       "The requested object does not exist."},
      {"unknown environment read", "GET", unknown + "/permissions/" + unknown, nullptr, admin_, 404, 4,
       "The requested environment (" + unknown + ") could not be found."},
      {"unknown grant removed", "DELETE", grants(env_) + "/" + unknown, nullptr, admin_, 404, 4,
       "The requested environment permission (" + unknown + ") could not be found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the case of an unknown environment read, both GUIDs in the path are unknown; the message
    // expected names the environment, which shows that it is looked up first.
    answer a = call(c.method, c.path, c.body.is_null() ? "" : c.body.dump(), c.as);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code) << a.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(a.message, c.message);
    }
  }
  // Still the two grants from the start: no refused request has added or removed one.
  EXPECT_EQ(call("GET", grants(env_), "", admin_).body.size(), 2u);
}

TEST_P(EnvironmentGrantsTest, RoutesExistOnlyWithTheirSwitch) {
  serve(false);
  // The administrator and the environment are the same that get an answer with the switch on, so
  // this 404 comes from the route being absent.
  EXPECT_EQ(call("GET", grants(env_), "", admin_).status, 404);
}

// Tests written with TEST_P run only when their suite is instantiated, so without this line none
// of the above would be executed.
HALYARD_INSTANTIATE_BACKENDS(EnvironmentGrantsTest);

}  // namespace
}  // namespace halyard::api::environment_permissions::v1
