/*
 * Runs the bootstrap endpoint over HTTP with tokens signed by the test itself. The fixture
 * switches the route on and replaces its maker with one that uses a known secret, so sign() can
 * produce both good and faulty tokens. The tests cover refusals, the single success and what it
 * stores, the deprecated path, and two requests racing. Each starts without users, since one
 * existing user would turn every success into 165.
 */
#include "api/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <set>
#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "store/apikeys.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::api::bootstrap {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;
using store::testing::ValueOf;
using ::testing::MatchesRegex;

// The fixture's parser and sign() share this secret, so a token signed with the default verifies.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Compact tokens use the URL alphabet without padding; a trailing = would not be valid in a
// segment.
std::string segment(std::string_view bytes) {
  return util::Base64Encode(bytes, util::Base64Alphabet::kURL, false);
}

// A compact token signed as an installer would sign it.
std::string sign(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret = kSecret) {
  // The signature covers both encoded segments and the dot between them, not the raw JSON.
  const std::string input = segment(header.dump()) + "." + segment(claims.dump());
  const std::string alg = header.value("alg", "");
  // Any other algorithm falls back to SHA-256, so the RS256 case is really an HMAC signature under
  // a false name, made with the right secret.
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  // HMAC sets len to the digest's real size, 32, 48 or 64 bytes, and only that much of the buffer
  // is encoded.
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + segment(std::string_view(reinterpret_cast<const char*>(mac), len));
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The times are taken at each call and leave 300 seconds before expiry, so a token should be made
// close to its use.
nlohmann::json validClaims() {
  return {{"iss", "dockhand-python"}, {"aud", "dockhand"}, {"scope", "bootstrap"},
          {"iat", now()},             {"exp", now() + 300}};
}

class BootstrapTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // The route depends on this switch, so it is set before Serve.
    services->switches["Bootstrap.Enabled"] = true;
    // The maker ignores the services and shared objects handed to it and builds on the test's own
    // store and secret.
    makers_[0] = {"api/bootstrap", "bootstrapEndpoint",
                  [this](const router::RouteServices&, router::SharedObjects&) -> Result<router::AnyFactory> {
                    auth::jwt::SymmetricKey key(kSecret.begin(), kSecret.end());
                    return router::AnyFactory(
                        NewBootstrapEndpointFactory(store_, NewBootstrapParser(key), NewUserProvider()));
                  }};
    Serve(*services, makers_);
  }

  Reply post(const std::string& authorization, const std::string& path = "/__api__/v1/bootstrap") {
    return server_->Do("POST", path, "", {"Authorization: " + authorization});
  }
  // The actor is part of the condition, so rows written on behalf of a real user are not counted.
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action +
                 "' AND user_id = 0 AND user_desc = 'Initial admin bootstrap endpoint'");
  }

  router::EndpointMaker makers_[1];
};

TEST_P(BootstrapTest, RefusesEveryFaultOfTheHeaderAndTheToken) {
  const nlohmann::json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Each faulty token starts from valid claims and differs in one of them, so a refusal can be put
  // down to that claim.
  auto without = [](const char* claim) {
    nlohmann::json c = validClaims();
    c.erase(claim);
    return c;
  };
  auto with = [](const char* claim, nlohmann::json value) {
    nlohmann::json c = validClaims();
    c[claim] = std::move(value);
    return c;
  };
  // This token would be accepted on its own, so the header cases below fail only because of how it
  // is presented.
  const std::string good = sign(hs256, validClaims());
  struct Case {
    std::string name;
    std::string authorization;
  } cases[] = {
      {"alg none", segment(R"({"alg":"none"})") + "." + segment(validClaims().dump()) + ".e30"},
      {"RS256", sign({{"alg", "RS256"}}, validClaims())},
      {"another secret", sign(hs256, validClaims(), "another secret that is long enough!!")},
      {"no iat", sign(hs256, without("iat"))},
      {"no exp", sign(hs256, without("exp"))},
      {"expired", sign(hs256, with("exp", now() - 600))},
      {"nbf ahead", sign(hs256, with("nbf", now() + 600))},
      {"two audiences", sign(hs256, with("aud", {"dockhand", "other"}))},
      {"no audience", sign(hs256, without("aud"))},
      {"wrong issuer", sign(hs256, with("iss", "someone"))},
      {"wrong scope", sign(hs256, with("scope", "admin"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("halyard-bootstrap " + c.authorization);
    // Every fault gives the same status and code, so the answer does not tell a client which check
    // failed.
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(APICodeOf(r), 166);
  }
  // These vary the header: another scheme, a fourth segment, trailing text, a scheme without a
  // token, and nothing.
  for (const std::string& header : std::vector<std::string>{"Bearer " + good, "halyard-bootstrap " + good + ".x",
                                    "halyard-bootstrap " + good + " extra", std::string("halyard-bootstrap"), std::string()}) {
    SCOPED_TRACE(header);
    // An empty string stands for sending no Authorization header at all, which differs from
    // sending one without a value.
    Reply r = header.empty() ? server_->Do("POST", "/__api__/v1/bootstrap") : post(header);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(APICodeOf(r), 166);
    EXPECT_EQ(r.headers.count("x-deprecated-endpoint"), 0u);
  }
  // None of the refused requests may have created a user.
  EXPECT_EQ(ValueOf(store::CountUsers(*store_)), 0);
}

TEST_P(BootstrapTest, MakesOneAdministratorWithAKeyAndThenRefuses) {
  // The scheme in any case, and the longer HMAC digests.
  Reply made = post("HALYARD-Bootstrap " + sign({{"alg", "HS512"}}, validClaims()));
  ASSERT_EQ(made.status, 200) << made.body;
  nlohmann::json out = nlohmann::json::parse(made.body);
  // The answer holds the key and nothing else about the new account.
  ASSERT_EQ(out.size(), 1u);
  const std::string key = out["api_key"];

  store::UserRecord admin = ValueOf(store::GetUserByName(*store_, "__bootstrap_admin__"));
  EXPECT_EQ(admin.UserRole, "administrator");
  EXPECT_TRUE(admin.Confirmed);
  EXPECT_FALSE(admin.Locked);
  EXPECT_EQ(admin.PasswordHash, "");
  EXPECT_THAT(admin.ProviderKey.String(), MatchesRegex("p[0-9a-f]{16}"));
  auto keys = ValueOf(store::ListKeysByOwner(*store_, admin.Id));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Name, "initial_admin");
  EXPECT_EQ(keys[0].UserRole, "administrator");
  EXPECT_EQ(Audits("add_user"), 1);
  EXPECT_EQ(Audits("add_api_key"), 1);

  // Both paths lead to the same refusal. The tokens are valid, so 165 comes from the existing user
  // and not from the claims.
  for (const char* path : {"/__api__/v1/bootstrap", "/__api__/v1/experimental/bootstrap"}) {
    SCOPED_TRACE(path);
    Reply again = post("halyard-bootstrap " + sign({{"alg", "HS384"}}, validClaims()), path);
    EXPECT_EQ(again.status, 403) << again.body;
    EXPECT_EQ(APICodeOf(again), 165);
  }
  EXPECT_EQ(ValueOf(store::CountUsers(*store_)), 1);
  // The refused attempts must leave no audit entry, so the count stays at 1.
  EXPECT_EQ(Audits("add_user"), 1);
}

TEST_P(BootstrapTest, TheDeprecatedPathMarksOnlyTheAnswersOfItsHandleStep) {
  const std::string path = "/__api__/v1/experimental/bootstrap";
  // The wrong scheme is refused in CheckEnvironment, before Handle, so the reply carries no
  // deprecation header.
  Reply refused = post("Bearer x.y.z", path);
  EXPECT_EQ(APICodeOf(refused), 166);
  EXPECT_EQ(refused.headers.count("x-deprecated-endpoint"), 0u);
  Reply made = post("halyard-bootstrap " + sign({{"alg", "HS256"}}, validClaims()), path);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.headers["x-deprecated-endpoint"], "/__api__/v1/bootstrap");
  // This refusal is decided inside Handle, so it is marked like the success before it.
  Reply again = post("halyard-bootstrap " + sign({{"alg", "HS256"}}, validClaims()), path);
  EXPECT_EQ(APICodeOf(again), 165);
  EXPECT_EQ(again.headers["x-deprecated-endpoint"], "/__api__/v1/bootstrap");
}

TEST_P(BootstrapTest, OfTwoBootstrapsAtOnceOneMakesTheAdministrator) {
  const std::string auth = "halyard-bootstrap " + sign({{"alg", "HS256"}}, validClaims());
  Reply a, b;
  // Each thread writes only its own Reply, and both are read after the joins.
  std::thread first([&] { a = post(auth); });
  std::thread second([&] { b = post(auth); });
  first.join();
  second.join();
  // Either request may win, so the statuses are compared without regard to order.
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 403})) << a.body << b.body;
  // The winner's reply has no error code, so the larger of the two is the loser's.
  EXPECT_EQ(std::max(APICodeOf(a), APICodeOf(b)), 165);
  EXPECT_EQ(ValueOf(store::CountUsers(*store_)), 1);
  // A second key would mean that the losing request had got past the check made under the lock.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(BootstrapTest);

}  // namespace
}  // namespace halyard::api::bootstrap
