/*
 * Sends requests to a running test server and checks the status, error code and body, and often
 * the rows left in the database. The fixture makes an administrator and a publisher before each
 * test; a test calls Serve and then sends its requests through Do, as the administrator unless
 * told otherwise. The tests are parameterized, and the last macro supplies the store backends they
 * run on.
 */
#include "api/system/servicetoken/v1/servicetoken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "launcher/service_accounts.h"
#include "store/apikeys.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system::servicetoken::v1 {
namespace {

using json = nlohmann::ordered_json;

class ServiceTokenTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    // GoogleTest does not call the base SetUp by itself, and the users below need what it
    // prepares.
    router::testing::EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pat", "publisher");
  }
  // Names the caller by user id in a request header; a null user means the administrator. It
  // changes nothing in the fixture, and the racing test calls it from several threads.
  router::testing::Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
                            const store::UserRecord* as = nullptr) const {
    return server_->Do(method, "/__api__/v1/system" + path, body,
                       {"X-Test-User: " + std::to_string((as ? *as : admin_).Id), "Content-Type: application/json"});
  }
  // An empty vector is written as an empty list, not left out, so the case of absent scopes spells
  // out its JSON by hand.
  static std::string Body(const std::string& name, const std::vector<std::string>& scopes) {
    return json({{"name", name}, {"scopes", scopes}}).dump();
  }
  // Service tokens stored directly, without hashing a key each.
  void StoreTokens(int n) {
    // The names run from t0 to t(n-1); the limit test later deletes t0 by name. A failed ASSERT
    // returns from this helper only, not from the test that called it.
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO api_keys (name, key, created_time, last_used_time, type) "
                                              "VALUES (?, ?, ?, ?, 'service')"),
                               "t" + std::to_string(i), "x$y", store::TimePoint{}, store::TimePoint{}));
    }
  }
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }
  store::UserRecord admin_, pub_;
};

// Only the first case succeeds, so the checks after the loop expect exactly one listed token and
// one audit entry.
TEST_P(ServiceTokenTest, CreationValidatesInOrderAndShowsTheKeyOnce) {
  Serve();
  const std::string ok = "nameservice:read";
  // The code is compared only for refused cases, so the successful row carries 0. An empty error
  // means the message is not compared.
  struct Case {
    std::string name, body;
    int status, code;
    std::string error;
  } cases[] = {
      {"80 bytes", Body(std::string(80, 'n'), {ok}), 200, 0, ""},
      {"81 bytes", Body(std::string(81, 'n'), {ok}), 400, 62, ""},
      {"27 three-byte characters", Body([] {
         std::string s;
         // 27 times 3 bytes is 81, one over the limit, although the name has far fewer than 80
         // characters. This pins the limit to bytes.
         for (int i = 0; i < 27; i++) s += "\xe2\x82\xac";
         return s;
       }(), {ok}), 400, 62, ""},
      {"no name", Body("", {ok}), 400, 62, ""},
      {"name before scopes", Body("", {}), 400, 62, ""},
      {"no scopes", Body("n", {}), 400, 25, "At least one scope is required"},
      {"absent scopes", R"({"name":"n"})", 400, 25, "At least one scope is required"},
      {"an unknown scope", Body("n", {ok, "x"}), 400, 25, "invalid scope: x"},
      {"another member", R"({"name":"n","scopes":["nameservice:read"],"role":"admin"})", 400, 121, ""},
      {"scopes not a list", R"({"name":"n","scopes":"nameservice:read"})", 400, 121, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/service-tokens", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(j["code"], c.code);
      if (!c.error.empty()) {
        EXPECT_EQ(j["error"], c.error);
      }
      continue;
    }
    std::vector<std::string> keys;
    // The alias json is the ordered variant, which keeps members as they came; the default one
    // would sort them, and the comparison could not check their order.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"guid", "name", "key", "scopes", "created_time", "active_time"}));
    EXPECT_EQ(j["key"].get<std::string>().size(), 32u);
    EXPECT_EQ(j["scopes"], json::array({ok}));
    // A token that has not been used yet reports its creation time as its active time.
    EXPECT_EQ(j["created_time"], j["active_time"]);
  }
  json listed = json::parse(Do("GET", "/service-tokens").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("key"));
  EXPECT_EQ(listed[0]["scopes"], json::array({ok}));
  EXPECT_EQ(Audits("add_service_token"), 1);
  EXPECT_EQ(json::parse(Do("GET", "/service-tokens/scopes").body).dump(),
            R"({"scopes":[{"name":"nameservice:read","description":"Access NSS user and group data"}]})");
}

// Stores a user's key beside the service token, to show that deletion neither reaches it nor takes
// it along.
TEST_P(ServiceTokenTest, DeletionTakesTheKeyAndItsScopesOnlyForServiceTokens) {
  Serve();
  auto made = Do("POST", "/service-tokens", Body("reader", {"nameservice:read"}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string guid = json::parse(made.body)["guid"];
  store::APIKeyRecord userKey;
  userKey.Name = "mine";
  userKey.UserId = store::KeyOwnerId(admin_.Id);
  userKey.UserRole = "administrator";
  ASSERT_TRUE(store::CreateKey(*store_, userKey));

  // Code 4 is also what the second deletion of the same token gets further down, so the answer
  // does not reveal that the GUID belongs to a user's key.
  EXPECT_EQ(router::testing::APICodeOf(Do("DELETE", "/service-tokens/" + userKey.Guid.String())), 4);
  auto notGuid = Do("DELETE", "/service-tokens/abc");
  EXPECT_EQ(notGuid.status, 400);
  EXPECT_EQ(json::parse(notGuid.body)["error"], "invalid GUID: abc");
  auto removed = Do("DELETE", "/service-tokens/" + guid);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(router::testing::APICodeOf(Do("DELETE", "/service-tokens/" + guid)), 4);
  // The scope rows must go with their token. The one key left is the user's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_key_scopes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 1);
  EXPECT_EQ(Audits("remove_service_token"), 1);
  EXPECT_EQ(Do("GET", "/service-tokens").body, "[]");
}

// Starts with 99 stored tokens, so exactly one place is free when the threads begin.
TEST_P(ServiceTokenTest, TheHundredAndFirstIsRefusedAndRacersStopAtTheLimit) {
  StoreTokens(99);
  Serve();
  // Eight creations at once for the last place: the count inside the
  // creating transaction lets one through.
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference, which is why the counters are atomic and are read only after the joins.
    racers.emplace_back([&, i] {
      auto r = Do("POST", "/service-tokens", Body("racer" + std::to_string(i), {"nameservice:read"}));
      if (r.status == 200) made++;
      // The status is tested first, so the body is parsed only for a refusal. A refusal for some
      // other reason is not counted and would make the total differ from 7.
      if (r.status == 400 && json::parse(r.body)["error"] == "maximum number of service tokens reached") refused++;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys WHERE type = 'service'"), 100);

  // The limit applies to the tokens that exist now: 100 less one is 99, so the next creation
  // succeeds.
  ASSERT_TRUE(store_->Exec("DELETE FROM api_keys WHERE name = 't0'"));
  EXPECT_EQ(Do("POST", "/service-tokens", Body("after", {"nameservice:read"})).status, 200);
}

TEST_P(ServiceTokenTest, OnlyAdministratorsManageTokens) {
  Serve();
  struct Case {
    std::string method, path;
  } routes[] = {{"POST", "/service-tokens"},
                {"GET", "/service-tokens"},
                {"DELETE", "/service-tokens/0f6b3e39-5d4c-4e0e-9d0f-2a4c33a4b111"},
                {"GET", "/service-tokens/scopes"}};
  // The body is valid and the GUID well formed, so only the role can be at fault. The deletion
  // expects 22 although no such token was made, which shows that the user is checked before the
  // path.
  for (const Case& c : routes) {
    SCOPED_TRACE(c.method + c.path);
    auto r = Do(c.method, c.path, Body("n", {"nameservice:read"}), &pub_);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(router::testing::APICodeOf(r), 22);
  }
}

// Runs in two stages: the first server has no account manager and answers with the feature off;
// the second is started with a static one, and its default and list appear in the answer. The
// viewer is refused with 22.
TEST_P(ServiceTokenTest, ServiceAccountsAreListedForPublishers) {
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();
  EXPECT_EQ(Do("GET", "/offhost/service-accounts", "", &pub_).body, R"({"enabled":false,"default":null,"accounts":[]})");
  EXPECT_EQ(router::testing::APICodeOf(Do("GET", "/offhost/service-accounts", "", &vic)), 22);

  auto services = router::testing::PasswordRouteServices(store_);
  ASSERT_TRUE(services);
  services->serviceAccounts =
      std::make_shared<launcher::StaticServiceAccountManager>("runner", std::vector<std::string>{"a", "b"}, false, true);
  Serve(*services);
  EXPECT_EQ(Do("GET", "/offhost/service-accounts", "", &pub_).body,
            R"({"enabled":true,"default":"runner","accounts":["a","b"]})");
}

HALYARD_INSTANTIATE_BACKENDS(ServiceTokenTest);

}  // namespace
}  // namespace halyard::api::system::servicetoken::v1
