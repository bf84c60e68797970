/*
 * Requests the permission catalogue through a served API, first with the access policy switched
 * off and then on. The switch is set on the shared services object, which is then served again
 * before the next request.
 */
#include "api/rbacpermissions/v1/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "util/nlohmann_json.h"

namespace halyard::api::rbacpermissions::v1 {
namespace {

using router::testing::ParseJsonReply;

class PermissionListTest : public router::testing::EndpointTest {};

TEST_P(PermissionListTest, ListsTheCatalogueOnlyWhileTheAccessPolicyIsOn) {
  store::UserRecord vic = Confirmed("vic", "viewer");
  auto services = router::testing::PasswordRouteServices(store_);
  ASSERT_TRUE(services);
  // Reads server_ at call time, so the same lambda works after the second Serve.
  auto get = [&]() {
    return ParseJsonReply(server_->Do("GET", "/__api__/v1/permissions", "", {"X-Test-User: " + std::to_string(vic.Id)}));
  };
  // With the switch off the route answers as if it did not exist.
  Serve(*services);
  EXPECT_EQ(get().status, 404);

  services->switches["EarlyAccess.RBAC"] = true;
  Serve(*services);
  auto r = get();
  ASSERT_EQ(r.status, 200) << r.error;
  const nlohmann::json& list = r.json["permissions"];
  // The size and the spot checks by index pin the registry's order, so adding or moving a
  // permission means updating them.
  ASSERT_EQ(list.size(), 35u);
  EXPECT_EQ(list[0], nlohmann::json::parse(R"({"resource":"users","action":"create","permission":"users:create",)"
                                           R"("description":"Create new users"})"));
  EXPECT_EQ(list[17]["permission"], "content:manage-share-link");
  // The "j" delimiter is needed because the description ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  EXPECT_EQ(list[33], nlohmann::json::parse(R"({"resource":"nameservice","action":"read",)"
                                            R"("permission":"nameservice:read",)"
                                            R"j("description":"Read nameservice data (NSS)"})j"));
  EXPECT_EQ(list[34]["permission"], "roles:manage");
  // Token scopes without a user do not satisfy the endpoint's demand for a user.
  EXPECT_EQ(ParseJsonReply(server_->Do("GET", "/__api__/v1/permissions", "", {"X-Test-Service-Token-Scopes: a"})).code,
            22);
}

HALYARD_INSTANTIATE_BACKENDS(PermissionListTest);

}  // namespace
}  // namespace halyard::api::rbacpermissions::v1
