#include "api/tokens/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/router/testing/endpoint_fixture.h"
#include "store/client_tokens.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::tokens {
namespace {

using store::testing::ValueOf;
using ::testing::MatchesRegex;

struct answer {
  int status = 0;
  int code = 0;
  std::string body;
  nlohmann::json json;
};

class TokensTest : public router::testing::EndpointTest {
 protected:
  void TearDown() override {
    store::SetIdentityClockForTesting(nullptr);
    EndpointTest::TearDown();
  }
  answer Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    auto r = server_->Do("POST", "/__api__" + path, body, headers);
    answer a;
    a.status = r.status;
    a.body = r.body;
    a.json = nlohmann::json::parse(r.body, nullptr, false);
    if (a.json.is_object() && a.json.contains("code")) a.code = a.json["code"].get<int>();
    return a;
  }
  answer Register(const std::string& token) {
    return Post("/tokens", nlohmann::json{{"token", token}, {"public_key", "KEY"}}.dump());
  }
  static std::string As(const store::UserRecord& u) { return "X-Test-User: " + std::to_string(u.Id); }
};

TEST_P(TokensTest, AnyoneRegistersAnUnclaimedInactiveToken) {
  Serve();
  answer made = Post("/tokens", R"({"token":"T1","public_key":"KEY","user_id":7,"active":true,"id":99})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_THAT(made.json["token_claim_url"].get<std::string>(),
              MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/.*#/tokens/T1/activate)"));
  store::TokenRecord stored = ValueOf(store::GetTokenByName(*store_, "T1"));
  EXPECT_EQ(made.json["token_id"], stored.Id);
  EXPECT_EQ(stored.UserId, 0);
  EXPECT_FALSE(stored.Active);
  EXPECT_EQ(stored.PublicKey, "KEY");

  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {R"({"token":"T1","public_key":"OTHER"})", 85},
      {R"({"token":"T2","public_key":""})", 86},
      {R"({"public_key":"KEY"})", 86},
      {R"({"token":"T2")", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer a = Post("/tokens", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code, c.code);
  }
}

TEST_P(TokensTest, AClaimIsRefusedOnceTakenAndAfterItsFirstHour) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord vic = Confirmed("vic", "viewer");
  const store::TimePoint start = store::IdentityNow();
  store::SetIdentityClockForTesting([start] { return start; });
  Serve();
  for (const std::string t : {"fresh", "hour", "late", "claimed"}) ASSERT_EQ(Register(t).status, 200);
  ASSERT_EQ(Post("/tokens/claimed/activate", "", {As(pat)}).status, 200);

  struct Case {
    std::string token;
    std::chrono::seconds age;
    std::vector<std::string> headers;
    int status, code;
  } cases[] = {
      {"claimed", std::chrono::seconds(0), {As(vic)}, 403, 84},
      {"nosuch", std::chrono::seconds(0), {As(vic)}, 404, 4},
      {"fresh", std::chrono::seconds(0), {"X-Test-Key-User: " + std::to_string(vic.Id)}, 403, 95},
      {"fresh", std::chrono::seconds(0), {}, 401, 24},
      {"late", std::chrono::seconds(3601), {As(vic)}, 401, 29},
      {"hour", std::chrono::seconds(3600), {As(vic)}, 200, 0},
      {"fresh", std::chrono::minutes(59), {As(vic)}, 200, 0},
      {"fresh", std::chrono::minutes(59), {As(pat)}, 403, 84},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + std::to_string(c.age.count()));
    store::SetIdentityClockForTesting([t = start + c.age] { return t; });
    answer a = Post("/tokens/" + c.token + "/activate", "", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
  }
  store::TokenRecord fresh = ValueOf(store::GetTokenByName(*store_, "fresh"));
  EXPECT_EQ(fresh.UserId, vic.Id);
  EXPECT_TRUE(fresh.Active);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'activate_token'"), 3);
}

TEST_P(TokensTest, OfTwoClaimsAtOnceOnlyOneTakesTheToken) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();
  for (int i = 0; i < 8; i++) {
    const std::string token = "race" + std::to_string(i);
    ASSERT_EQ(Register(token).status, 200);
    auto first = std::async(std::launch::async, [&] { return Post("/tokens/" + token + "/activate", "", {As(pat)}); });
    auto second = std::async(std::launch::async, [&] { return Post("/tokens/" + token + "/activate", "", {As(vic)}); });
    answer a = first.get(), b = second.get();
    SCOPED_TRACE(token);
    EXPECT_EQ(a.status + b.status, 200 + 403) << a.body << b.body;
    EXPECT_EQ(a.code + b.code, 84);
    const int64_t winner = a.status == 200 ? pat.Id : vic.Id;
    EXPECT_EQ(ValueOf(store::GetTokenByName(*store_, token)).UserId, winner);
  }
}

HALYARD_INSTANTIATE_BACKENDS(TokensTest);

}  // namespace
}  // namespace halyard::api::tokens
