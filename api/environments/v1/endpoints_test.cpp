/*
 * Drives the endpoints over HTTP against a test server and checks replies, error codes and audit
 * texts together. The fixture confirms four users, sets the login age limit and starts the server;
 * the tests then send requests as one of these users. Switching volume mounts or access control
 * means calling serve() again, while the stored data stays in place. That lets a test create an
 * environment under one setting and look at it under another.
 */
#include "api/environments/v1/endpoints.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "store/content_config.h"
#include "store/environment_permissions.h"
#include "store/environments.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::environments::v1 {
namespace {

using router::testing::Reply;

// Holds two Python installations and one volume. The volume is the reason why serve() in SetUp
// turns volume mounts on.
const std::string kCreate =
    R"({"title":"Base","cluster_name":"Kubernetes","name":"ghcr.io/team/base:1",)"
    R"("python":{"installations":[{"version":"3.11.4","path":"/opt/python/3.11/bin/python3"},)"
    R"({"version":"3.12.1","path":"/opt/python/3.12/bin/python3"}]},)"
    R"("volume_mounts":[{"source":{"volume_type":"nfs","nfs_host":"files","nfs_export_path":"/export"},)"
    R"("target":{"path":"/mnt/data","read_only":true}}]})";

class EnvironmentsApiTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    // The base class must be set up first, since the lines below use its users and configuration.
    EndpointTest::SetUp();
    admin_ = Confirmed("root", "administrator");
    publisher_ = Confirmed("pub", "publisher");
    other_ = Confirmed("ora", "publisher");
    viewer_ = Confirmed("vi", "viewer");
    cfg_->Password.WebSudoMode = true;
    // Five minutes is the limit that the test with the old cookie exceeds by sending one of ten
    // minutes.
    cfg_->Password.WebSudoModeDuration = config::Duration(halyard::Duration(std::chrono::minutes(5)));
    serve(true, false);
  }
  void TearDown() override {
    // The settings source is global and not part of the fixture, so it is reset here to keep it
    // from reaching later tests.
    store::SetContentSettingsSource({});
    EndpointTest::TearDown();
  }
  void serve(bool volumes, bool accessControl) {
    // The switch is captured by value because the source is called long after this function has
    // returned.
    store::SetContentSettingsSource([volumes] {
      store::ContentSettings s;
      s.ExecutionEnvironmentsVolumeMounts = volumes;
      return s;
    });
    cfg_->EarlyAccess.ExecutionEnvironmentsAccessControl = accessControl;
    // Comes last, so that the server starts with both switches already set.
    Serve();
  }
  Reply call(const std::string& method, const std::string& path, const store::UserRecord& as,
             const std::string& body = "", const std::vector<std::string>& more = {}) {
    // The acting user travels in a header, so a single server can answer for all four users.
    std::vector<std::string> headers = {"X-Test-User: " + std::to_string(as.Id)};
    headers.insert(headers.end(), more.begin(), more.end());
    return server_->Do(method, "/__api__/v1/environments" + path, body, headers);
  }
  // With exceptions turned off, an invalid or empty body gives a discarded value instead of ending
  // the test with a throw.
  static nlohmann::json json(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static int codeOf(const Reply& r) {
    auto j = json(r);
    // A reply without a code gives 0, so a request that wrongly succeeds fails each comparison
    // with an expected error code.
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  std::string create() {
    Reply r = call("POST", "", admin_, kCreate);
    // ASSERT cannot be used in a function that returns a value, so a failed creation is only
    // recorded here.
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["guid"].get<std::string>();
  }
  std::string lastAudit(const std::string& action) {
    std::string desc;
    EXPECT_TRUE(store_->Get(desc, "SELECT event_desc FROM audit_logs WHERE action = '" + action +
                                      "' ORDER BY id DESC LIMIT 1"));
    return desc;
  }

  store::UserRecord admin_, publisher_, other_, viewer_;
};

TEST_P(EnvironmentsApiTest, AdministratorsChangeWhatPublishersOnlyRead) {
  Reply created = call("POST", "", admin_, kCreate);
  ASSERT_EQ(created.status, 200) << created.body;
  auto env = json(created);
  const std::string guid = env["guid"];
  EXPECT_EQ(env["environment_type"], "Kubernetes");
  EXPECT_EQ(env["managed_by"], nullptr);
  EXPECT_EQ(env["python"]["installations"].size(), 2u);
  EXPECT_EQ(env["volume_mounts"].size(), 1u);
  EXPECT_EQ(lastAudit("add_execution_environment"), "Created environment " + guid + " (ghcr.io/team/base:1)");

  EXPECT_EQ(json(call("GET", "/" + guid, publisher_))["guid"], guid);
  EXPECT_EQ(json(call("GET", "", publisher_)).size(), 1u);
  struct Case {
    std::string method, path;
    const store::UserRecord* as;
    std::string body;
    // The expected codes fall into groups: 22 for a role that is too low, 3 for a GUID that is
    // refused, 4 for a well-formed but unknown one, 121 for a PUT that names a field it may not
    // change, and 168 for a missing title.
    int code;
  } cases[] = {
      {"POST", "", &publisher_, kCreate, 22},
      {"PUT", "/" + guid, &publisher_, R"({"title":"x"})", 22},
      {"DELETE", "/" + guid, &publisher_, "", 22},
      {"GET", "", &viewer_, "", 22},
      {"GET", "/" + guid, &viewer_, "", 22},
      {"GET", "/not-a-guid", &publisher_, "", 3},
      {"GET", "/00000000-0000-0000-0000-000000000000", &publisher_, "", 3},
      {"DELETE", "/" + std::string("11111111-2222-3333-4444-555555555555"), &admin_, "", 4},
      {"PUT", "/" + guid, &admin_, R"({"title":"x","name":"other"})", 121},
      {"PUT", "/" + guid, &admin_, R"({"title":"x","cluster_name":"Kubernetes"})", 121},
      {"POST", "", &admin_, R"({"cluster_name":"Kubernetes","name":"a"})", 168},
  };
  // Every request here is meant to be refused, so the environment is unchanged when the updates
  // below begin.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(codeOf(call(c.method, c.path, *c.as, c.body)), c.code);
  }

  // Same installations in another order, one R added, no Python list next.
  Reply same = call("PUT", "/" + guid, admin_,
                    R"({"title":"Base 2","python":{"installations":[{"version":"3.12.1","path":"/opt/python/3.12/bin/python3"},)"
                    R"({"version":"3.11.4","path":"/opt/python/3.11/bin/python3"}]},)"
                    R"("r":{"installations":[{"version":"4.3.1","path":"/opt/R/4.3.1/bin/R"}]},)"
                    R"("volume_mounts":[{"source":{"volume_type":"nfs","nfs_host":"files","nfs_export_path":"/export"},)"
                    R"("target":{"path":"/mnt/data","read_only":true}}]})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same)["title"], "Base 2");
  // Python was sent in reverse order and the volume was sent again as it was, so neither counts as
  // changed. Only the new R installation sets its flag.
  EXPECT_NE(lastAudit("update_execution_environment")
                .find("(python_changed: false, scrivel_changed: false, r_changed: true, tensorflow_changed: false, "
                      "volumes_changed: false)"),
            std::string::npos)
      << lastAudit("update_execution_environment");
  // An update replaces the lists, so leaving them out empties them: the two Python installations
  // and the R installation added above disappear, which sets both flags. Scrivel had none before
  // and has none now, so its flag stays false.
  Reply dropped = call("PUT", "/" + guid, admin_, R"({"title":"Base 3"})");
  EXPECT_EQ(json(dropped)["python"]["installations"], nlohmann::json::array());
  EXPECT_FALSE(json(dropped).contains("volume_mounts"));
  EXPECT_NE(lastAudit("update_execution_environment").find("python_changed: true, scrivel_changed: false, r_changed: true"),
            std::string::npos);

  Reply gone = call("DELETE", "/" + guid, admin_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(lastAudit("remove_execution_environment"),
            "Removed execution environment " + guid + " (ghcr.io/team/base:1)");
  // The same GUID that worked before the deletion is now unknown.
  EXPECT_EQ(codeOf(call("GET", "/" + guid, admin_)), 4);
}

TEST_P(EnvironmentsApiTest, WritesNeedARecentLoginAndConfigEnvironmentsStayAsDefined) {
  const std::string guid = create();
  // Simulates a login of ten minutes ago, given in whole seconds since the epoch.
  const std::string old =
      "X-Test-Cookie-Created: " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() - std::chrono::minutes(10)).time_since_epoch())
                         .count());
  // All three writes are sent by an administrator with valid data, so the age of the login is the
  // only reason for code 99. The read with the same cookie succeeds.
  EXPECT_EQ(codeOf(call("POST", "", admin_, kCreate, {old})), 99);
  EXPECT_EQ(codeOf(call("PUT", "/" + guid, admin_, R"({"title":"x"})", {old})), 99);
  EXPECT_EQ(codeOf(call("DELETE", "/" + guid, admin_, "", {old})), 99);
  EXPECT_EQ(call("GET", "/" + guid, admin_, "", {old}).status, 200);

  // The mark is set directly in the table. The statement has no condition because this test has a
  // single environment.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE environments SET managed_by = 'config'")));
  Reply put = call("PUT", "/" + guid, admin_, R"({"title":"x"})");
  // The refusal is checked by status and by code, 409 and 265. These requests carry no old cookie,
  // so the login check does not get in the way.
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(codeOf(put), 265);
  EXPECT_EQ(codeOf(call("DELETE", "/" + guid, admin_)), 265);
  EXPECT_EQ(json(call("GET", "/" + guid, publisher_))["managed_by"], "config");
}

TEST_P(EnvironmentsApiTest, VolumesFollowTheirSwitch) {
  const std::string guid = create();
  // The environment was created with its volume while the switch was on; from here the server runs
  // with it off.
  serve(false, false);
  Reply put = call("PUT", "/" + guid, admin_, R"({"title":"No volumes"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_FALSE(json(put).contains("volume_mounts"));
  // The request names no volumes, yet the flag is false, because volumes are left out of the
  // comparison while the switch is off.
  EXPECT_NE(lastAudit("update_execution_environment").find("volumes_changed: false"), std::string::npos);
  serve(true, false);
  // The stored volume stayed while the switch was off.
  EXPECT_EQ(json(call("GET", "/" + guid, admin_))["volume_mounts"].size(), 1u);
  // The body is the same as before, so the switch alone makes the difference: now the missing list
  // removes the stored volume and is audited as a change.
  Reply cleared = call("PUT", "/" + guid, admin_, R"({"title":"No volumes"})");
  EXPECT_FALSE(json(cleared).contains("volume_mounts"));
  EXPECT_NE(lastAudit("update_execution_environment").find("volumes_changed: true"), std::string::npos);
}

TEST_P(EnvironmentsApiTest, TheListKeepsOnlyGrantedEnvironmentsUnderAccessControl) {
  const std::string open = create();
  Reply second = call("POST", "", admin_,
                      R"({"title":"Restricted","cluster_name":"Kubernetes","name":"ghcr.io/team/restricted:1"})");
  const std::string restricted = json(second)["guid"];
  // This single entry restricts the second environment to one publisher. The first has no entries
  // and so stays visible to every reader.
  store::EnvironmentPermissionRecord grant;
  grant.EnvironmentGuid = *store::GUIDFromString(restricted);
  grant.UserGuid = store::NullGUID{other_.Guid, true};
  ASSERT_TRUE(store::CreateEnvironmentPermission(*store_, grant));

  const auto guids = [&](const store::UserRecord& as) {
    std::vector<std::string> out;
    for (const auto& e : json(call("GET", "", as))) out.push_back(e["guid"]);
    return out;
  };
  // The grant already exists at this point, but with access control off it has no effect on the
  // list.
  EXPECT_EQ(guids(publisher_), (std::vector<std::string>{open, restricted}));
  serve(true, true);
  // With access control on, the publisher without a grant loses the restricted environment, while
  // the granted publisher and the administrator still see both.
  EXPECT_EQ(guids(publisher_), (std::vector<std::string>{open}));
  EXPECT_EQ(guids(other_), (std::vector<std::string>{open, restricted}));
  EXPECT_EQ(guids(admin_), (std::vector<std::string>{open, restricted}));
  EXPECT_EQ(json(call("GET", "/" + restricted, publisher_))["guid"], restricted);
}

// Parameterised tests run only once they are instantiated, so without this line the tests above
// would not be executed.
HALYARD_INSTANTIATE_BACKENDS(EnvironmentsApiTest);

}  // namespace
}  // namespace halyard::api::environments::v1
