#include "api/nameservice/users/v1/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/nameservice/testing/nameservice_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::nameservice::users::v1 {
namespace {

using router::testing::JsonReply;

class NameServiceUsersTest : public NameServiceTest {
 protected:
  void SetUp() override {
    NameServiceTest::SetUp();
    Serve();
  }
};

TEST_P(NameServiceUsersTest, OnlyViewersAndScopedServiceTokensRead) {
  const std::string refusal =
      "The nameservice API requires viewer permissions or a service token with nameservice:read scope";
  struct Case {
    const char* name;
    std::string auth;
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"viewer key", key(reader_), 200, ""},
      {"viewer session", "X-Test-User: " + std::to_string(reader_.Id), 200, ""},
      {"administrator key", key(admin_), 403, refusal},
      {"publisher session", "X-Test-User: " + std::to_string(Confirmed("pat", "publisher").Id), 403, refusal},
      {"scoped service token", "X-Test-Service-Token-Scopes: other:read,nameservice:read", 200, ""},
      {"unscoped service token", "X-Test-Service-Token-Scopes: other:read", 403,
       "You don't have permission to perform this operation."},
      {"nobody", "X-Nothing: 1", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/users", "/users/20001", "/groups", "/groups/997", "/supplementary-groups/nss"}) {
      SCOPED_TRACE(path);
      JsonReply r = Get(path, c.auth);
      EXPECT_EQ(r.status, c.wantStatus) << r.error;
      if (!c.wantError.empty()) {
        EXPECT_EQ(r.error, c.wantError);
      }
    }
  }
}

TEST_P(NameServiceUsersTest, AccountsCarryTheSharedGidAndTheirUserIdAsText) {
  JsonReply all = Get("/users");
  ASSERT_EQ(all.status, 200) << all.error;
  EXPECT_EQ(all.json, nlohmann::json::parse(R"([{"name":"nss","uid":20001,"gid":997,"user_id":")" +
                                            std::to_string(reader_.Id) +
                                            R"("},{"name":"ada","uid":20002,"gid":997,"user_id":")" +
                                            std::to_string(admin_.Id) + R"("}])"));
  JsonReply one = Get("/users?username=ada");
  ASSERT_EQ(one.json.size(), 1u);
  EXPECT_EQ(one.json[0]["uid"], 20002);
  EXPECT_EQ(Get("/users/20001").json["name"], "nss");
  struct Case {
    const char* path;
    int wantCode;
  } cases[] = {{"/users?username=Ada", 9}, {"/users/30000", 9}, {"/users/x", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path).code, c.wantCode);
  }
  EXPECT_EQ(Get("/users/30000").error, "The requested user could not be found.");
}

HALYARD_INSTANTIATE_BACKENDS(NameServiceUsersTest);

}  // namespace
}  // namespace halyard::api::nameservice::users::v1
