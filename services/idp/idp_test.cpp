/*
 * Drives the provider service through its factory against a real store and checks the exact
 * contents of both documents. One test walks through the states in order: no keys, then two keys
 * and a changed address, then requests that must be refused. The later checks depend on the
 * earlier steps, since the store and the address variable carry over.
 */
#include "services/idp/idp.h"

#include <gtest/gtest.h>

#include "services/testing/response_recorder.h"
#include "store/signing_keys.h"
#include "store/testing/backend.h"
#include "util/nlohmann_json.h"
#include "zqlog/capturing_logger.h"

namespace halyard::services::idp {
namespace {

using nlohmann::json;

// Opens a store for each test on the backend the suite is instantiated with. The logger keeps
// messages from info level up, so the start-up line can be compared.
class IdpTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_P(IdpTest, DiscoveryAndKeysNameTheIssuerOfTheTokens) {
  std::string address = "https://halyard.example";
  // Captured by reference, so assigning to address later looks to the service like a changed
  // configuration.
  auto factory = NewServiceFactory(*logger_, store_, [&address] { return address; });
  // The line is logged when the factory is made, before any request.
  EXPECT_EQ(logger_->Messages(), std::vector<std::string>{"Hosting OpenID Connect configuration at /.well-known/openid-configuration"});
  // Asks the factory anew each time, as a server would, and calls CanHandle and HandleRequest
  // directly without Authorize. The body must end in a newline after the closing brace.
  auto get = [&](const std::string& target) {
    auto r = services::testing::NewRequest("GET", target);
    RequestEnv env;
    auto s = factory();
    EXPECT_TRUE(s->CanHandle(r, env));
    services::testing::ResponseRecorder w;
    EXPECT_TRUE(s->HandleRequest(w, r, env));
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
    EXPECT_TRUE(w.Body().ends_with("}\n"));
    return json::parse(w.Body());
  };
  // json in this test is the sorting type, unlike the ordered one in the service, so the dumps
  // compare contents and not the order sent.
  EXPECT_EQ(get("/.well-known/openid-configuration").dump(),
            json::parse(R"({"issuer":"https://halyard.example/","jwks_uri":"https://halyard.example/openid/v1/jwks",
              "response_types_supported":["id_token"],"subject_types_supported":["public"],
              "id_token_signing_alg_values_supported":["RS256"],
              "claims_supported":["kid","sub","iss","aud","exp","iat","jti"]})")
                .dump());
  EXPECT_EQ(get("/openid/v1/jwks"), (json{{"keys", json::array()}}));

  // Two processes' keys, as two servers publish them.
  ASSERT_TRUE(store::RegisterSigningKey(*store_, "host-a"));
  // The reset between registrations lets one test process act as two servers; the expected size of
  // 2 below rests on it.
  store::ResetHostSigningKey();
  ASSERT_TRUE(store::RegisterSigningKey(*store_, "host-b"));
  store::ResetHostSigningKey();
  auto published = store::ListSigningKeys(*store_);
  ASSERT_TRUE(published);
  ASSERT_EQ(published->size(), 2u);
  // References into published, which has to stay alive and unchanged until the last comparison.
  const store::SigningKeyRecord& one = (*published)[0];
  const store::SigningKeyRecord& two = (*published)[1];
  // A reload's address shows in the keys at once; the discovery document
  // keeps the one it started with.
  address = "https://renamed.example/";
  const json keys = get("/openid/v1/jwks");
  ASSERT_EQ(keys["keys"].size(), 2u);
  EXPECT_EQ(keys["keys"][0].dump(), (json::parse("{\"issuer\":\"https://renamed.example/\",\"kty\":\"RSA\",\"use\":\"sig\","
                                                 "\"alg\":\"RS256\",\"kid\":\"" + one.Guid.String() +
                                                 "\",\"n\":\"" + one.N + "\",\"e\":\"" + one.E + "\"}"))
                                        .dump());
  // Comparing by index relies on the store listing the keys in the same order both times.
  EXPECT_EQ(keys["keys"][1]["kid"], two.Guid.String());
  EXPECT_FALSE(keys["keys"][1].contains("x5t"));
  EXPECT_EQ(get("/.well-known/openid-configuration")["issuer"], "https://halyard.example/");

  // Near misses: a wrong method on each path, then the right method with one slash too many.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/openid/v1/jwks"}, {"HEAD", "/.well-known/openid-configuration"}, {"GET", "/openid/v1/jwks/"}}) {
    SCOPED_TRACE(method + " " + path);
    RequestEnv env;
    EXPECT_FALSE(factory()->CanHandle(services::testing::NewRequest(method, path), env));
  }
}

HALYARD_INSTANTIATE_BACKENDS(IdpTest);

}  // namespace
}  // namespace halyard::services::idp
