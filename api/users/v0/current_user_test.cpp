#include "api/users/v0/current_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "auth/privileges.h"
#include "store/user_preferences.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v0 {
namespace {

class CurrentUserTest : public router::testing::EndpointTest {
 protected:
  router::testing::Reply Get(const std::string& path, std::vector<std::string> headers) {
    return server_->Do("GET", "/__api__" + path, "", headers);
  }
  static std::string As(const store::UserRecord& u) { return "X-Test-User: " + std::to_string(u.Id); }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

TEST_P(CurrentUserTest, OnlyTheIdeFormCarriesTheNumericId) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord uma = MakeUser("uma", "uma", "viewer");
  Serve();
  const std::vector<std::string> keys = {"email",     "username",     "first_name",   "last_name",   "password",
                                         "user_role", "created_time", "updated_time", "active_time", "confirmed",
                                         "locked",    "guid",         "privileges"};
  auto me = Get("/me", {As(pat)});
  ASSERT_EQ(me.status, 200) << me.body;
  auto j = nlohmann::ordered_json::parse(me.body);
  EXPECT_EQ(Keys(j), keys);
  EXPECT_EQ(j["guid"], pat.Guid.String());
  EXPECT_EQ(j["password"], "");
  std::vector<std::string> privileges = auth::RolePrivileges("publisher");
  ASSERT_FALSE(privileges.empty());
  EXPECT_TRUE(std::is_sorted(privileges.begin(), privileges.end()));
  EXPECT_EQ(j["privileges"].get<std::vector<std::string>>(), privileges);

  auto ide = Get("/me/ide", {As(pat)});
  ASSERT_EQ(ide.status, 200) << ide.body;
  auto k = nlohmann::ordered_json::parse(ide.body);
  std::vector<std::string> withId = keys;
  withId.push_back("id");
  EXPECT_EQ(Keys(k), withId);
  EXPECT_EQ(k["id"], pat.Id);

  // Preferences appear once stored; an unconfirmed caller reads themself.
  store::UserPreferencesRecord prefs;
  prefs.HideJumpStart = store::NullBool{true, true};
  ASSERT_TRUE(store::UpdateUserPreferences(*store_, uma.Id, prefs));
  auto own = Get("/me", {As(uma)});
  ASSERT_EQ(own.status, 200) << own.body;
  auto o = nlohmann::ordered_json::parse(own.body);
  EXPECT_EQ(o["confirmed"], false);
  EXPECT_EQ(o["preferences"]["hide_jump_start"], true);
  EXPECT_EQ(o["privileges"].get<std::vector<std::string>>(), auth::RolePrivileges("viewer"));
  EXPECT_EQ(Get("/me", {}).status, 401);
}

TEST_P(CurrentUserTest, TheRestrictedModeStartsOneSecondPastTheWindow) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  struct Case {
    bool enabled;
    int64_t age;
    int status;
  } cases[] = {{false, 3600, 200}, {true, 60, 200}, {true, 61, 401}, {true, 0, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.enabled) + " " + std::to_string(c.age));
    cfg_->Password.WebSudoMode = c.enabled;
    cfg_->Password.WebSudoModeDuration = config::Duration(Duration{60'000'000'000});
    Serve();
    // Start the request early in a second, so that the clock does not
    // tick between the cookie's time and the check.
    auto now = std::chrono::system_clock::now();
    auto into = now.time_since_epoch() % std::chrono::seconds(1);
    if (into > std::chrono::milliseconds(300)) std::this_thread::sleep_for(std::chrono::seconds(1) - into);
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = Get("/me/restricted_access_mode", {As(pat), "X-Test-Cookie-Created: " + std::to_string(seconds - c.age)});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body)["code"], 99);
    }
  }
  // Without a signed-in user there is no session to judge: the caller is
  // told so, as by the other endpoints of the current user.
  auto anonymous = Get("/me/restricted_access_mode", {});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(nlohmann::json::parse(anonymous.body, nullptr, false).value("code", 0), 24);
  auto token = Get("/me/restricted_access_mode", {"X-Test-Service-Token-Scopes: content:read"});
  EXPECT_EQ(token.status, 403) << token.body;
}

HALYARD_INSTANTIATE_BACKENDS(CurrentUserTest);

}  // namespace
}  // namespace halyard::api::users::v0
