/*
 * Requests the permissions of a user over HTTP and checks the policy's answer for oneself and for
 * another user, then the errors for callers, keys and targets that cannot be used. Users are
 * written straight to the store before Serve, and Get names the caller by a header with the row
 * id.
 */
#include "api/users/v0/permissions.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v0 {
namespace {

class PermissionsEndpointTest : public router::testing::EndpointTest {
 protected:
  router::testing::Reply Get(const store::UserRecord& caller, const std::string& key) {
    return server_->Do("GET", "/__api__/users/" + key + "/permissions", "",
                       {"X-Test-User: " + std::to_string(caller.Id)});
  }
};

TEST_P(PermissionsEndpointTest, AnswersThePolicyForOneselfAndOthers) {
  // With this setting pat may edit the own record but not vic's, which is what separates the two
  // halves of the test.
  cfg_->Authorization.UserInfoEditableBy = config::UserInfoEditableType("AdminAndSelf");
  cfg_->Server.HideEmailAddresses = true;
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();

  auto self = Get(pat, pat.Guid.String());
  ASSERT_EQ(self.status, 200) << self.body;
  const std::string writable = R"({"readable":true,"writable":true,"helper_message":""})";
  // Compared as text, so the order of the fields is fixed too. A publisher may step down to viewer
  // but cannot become administrator.
  EXPECT_EQ(self.body, R"({"first_name":)" + writable + R"(,"last_name":)" + writable + R"(,"email":)" + writable +
                           R"(,"username":)" + writable +
                           R"(,"user_role":{"readable":true,"writable":true,"helper_message":"","roles":[)"
                           R"({"role":"viewer","available":true},{"role":"publisher","available":true},)"
                           R"({"role":"administrator","available":false}]}})");

  auto other = Get(pat, vic.Guid.String());
  ASSERT_EQ(other.status, 200) << other.body;
  auto j = nlohmann::json::parse(other.body);
  // Addresses are hidden from others, while pat's own was readable above.
  EXPECT_EQ(j["email"]["readable"], false);
  EXPECT_EQ(j["first_name"]["helper_message"], "You don't have permission to change this item.");
  EXPECT_EQ(j["user_role"]["writable"], false);
  // The viewer role, which vic already has, stays available although the field as a whole is not
  // writable.
  EXPECT_EQ(j["user_role"]["roles"][0]["available"], true);
  EXPECT_EQ(j["user_role"]["roles"][1]["available"], false);
}

TEST_P(PermissionsEndpointTest, RefusesCallersAndTargetsItCannotJudge) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord uma = MakeUser("uma", "uma", "viewer");
  store::UserRecord odd = Confirmed("odd", "viewer");
  // Raw SQL puts a role into the row that is none of the three the policy lists.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET user_role = 'owner' WHERE id = ?"), odd.Id));
  Serve();
  // An all-zero GUID is well formed but gets code 3 like a malformed one; a GUID no user has gets
  // 4.
  struct Case {
    const store::UserRecord* caller;
    std::string key;
    int status, code;
  } cases[] = {
      {&uma, pat.Guid.String(), 401, 24},
      {&pat, "not-a-guid", 400, 3},
      {&pat, "00000000-0000-0000-0000-000000000000", 400, 3},
      {&pat, "0b4e3f1c-2d5a-4c6b-9e8f-1a2b3c4d5e6f", 404, 4},
      // A target whose stored role is unknown is the server's fault.
      {&pat, odd.Guid.String(), 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = Get(*c.caller, c.key);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Here 0 means that the answer must have no body at all, so there is nothing to parse.
    if (c.code != 0) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["code"], c.code);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

HALYARD_INSTANTIATE_BACKENDS(PermissionsEndpointTest);

}  // namespace
}  // namespace halyard::api::users::v0
