/*
 * Drives the per-runtime installation lists over HTTP, against a server whose environments are
 * held in memory. Each test creates its users, calls ServeWith to start a server on a chosen set
 * of images, then reads replies through Get, which names the caller by user id in a request
 * header. Together the tests pin the shape and order of the lists, the empty list, and who may
 * read them.
 */
#include "api/serversettings/runtimes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/nlohmann_json.h"

namespace halyard::api::serversettings {
namespace {

using json = nlohmann::ordered_json;
using versioning::NewInstallation;
using versioning::Version;

// An image holding R of the given versions and nothing else.
cruntime::EnvironmentPtr rImage(const std::string& name, std::vector<Version> versions) {
  auto r = *r::NewHoldR("nearest");
  for (const Version& v : versions) r->Add({NewInstallation("/opt/R/" + v.String() + "/bin/R", v)});
  // The one name goes in twice; the replies show it as image_name, with "Kubernetes" as
  // cluster_name.
  return cruntime::NewEnvironment(name, "Kubernetes", name, cruntime::ImageNameToCacheName(name), r,
                                  python::DisabledHoldPy(), scrivel::DisabledHoldScrivel(),
                                  tensorflow::DisabledHoldTensorFlow(), "", {}, cruntime::EnvMatchingType{"exact"});
}

class RuntimeInfoTest : public router::testing::EndpointTest {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
  void ServeWith(std::vector<cruntime::EnvironmentPtr> envs) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider(std::move(envs)));
    Serve(*services);
  }
  router::testing::Reply Get(const std::string& runtime, const store::UserRecord& as) {
    return server_->Do("GET", "/__api__/v1/server_settings/" + runtime, "", {"X-Test-User: " + std::to_string(as.Id)});
  }
};

TEST_P(RuntimeInfoTest, EveryEnvironmentListsItsOwnInstallationsUnmerged) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  // The first image is given 4.3.1 before 4.2.0, yet its rows come back in ascending order. 4.3.1
  // appears twice because two images hold it, and "bare" adds no row.
  ServeWith({rImage("team/r:4.3", {Version(4, 3, 1), Version(4, 2, 0)}), rImage("lab/r:4.3", {Version(4, 3, 1)}),
             rImage("bare", {})});
  auto r = Get("r", pat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"installations":[
      {"version":"4.2.0","cluster_name":"Kubernetes","image_name":"team/r:4.3"},
      {"version":"4.3.1","cluster_name":"Kubernetes","image_name":"team/r:4.3"},
      {"version":"4.3.1","cluster_name":"Kubernetes","image_name":"lab/r:4.3"}]})"));

  // Python off and not installed anywhere: an empty list, never null.
  cfg_->Python.Enabled = false;
  ServeWith({rImage("team/r:4.3", {Version(4, 3, 1)})});
  auto py = Get("python", pat);
  ASSERT_EQ(py.status, 200) << py.body;
  EXPECT_EQ(py.body, R"({"installations":[],"api_enabled":false})");
  EXPECT_EQ(Get("tensorflow", pat).body, R"({"installations":[]})");
}

TEST_P(RuntimeInfoTest, OnlyPublishersAndAdministratorsReadTheLists) {
  store::UserRecord vic = Confirmed("vic", "viewer");
  store::UserRecord ada = Confirmed("ada", "administrator");
  ServeWith({rImage("team/r:4.3", {Version(4, 3, 1)})});
  for (const std::string runtime : {"r", "python", "scrivel", "tensorflow"}) {
    SCOPED_TRACE(runtime);
    auto viewer = Get(runtime, vic);
    EXPECT_EQ(viewer.status, 403);
    // A known user with too low a role gets 403 and code 22; a request without the user header
    // gets 401 and code 24.
    EXPECT_EQ(json::parse(viewer.body)["code"], 22);
    auto anonymous = server_->Do("GET", "/__api__/v1/server_settings/" + runtime);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(json::parse(anonymous.body)["code"], 24);
    EXPECT_EQ(Get(runtime, ada).status, 200);
  }
}

// TEST_P bodies run only once their suite is instantiated.
HALYARD_INSTANTIATE_BACKENDS(RuntimeInfoTest);

}  // namespace
}  // namespace halyard::api::serversettings
