/*
 * Runs the token cache, the refresh path and the directory search of AuthProvider against a real
 * HTTP issuer in a child process. The process is started once for the suite, while configuration,
 * log and provider are built anew for each test. Tests steer the issuer by posting to its control
 * paths, call the provider, then read the issuer's request log to see what was really sent. Since
 * the issuer outlives a test, its settings have to be posted again in SetUp and its log cleared
 * before requests are counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/providers/oauth2/oauth2.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "keysmith/crypt/crypter.h"
#include "store/cookies.h"
#include "store/testing/identity_test_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/url.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::providers::oauth2 {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The issuer and its directory are static and shared by the suite; the members below them belong
// to one test.
class OAuth2Tokens : public store::testing::IdentityTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new util::testing::TempDir();
    // The directory has to exist first, because the child process opens its log file inside it.
    issuer_ = new testing::TestIssuer(std::string(HALYARD_TESTDATA) + "/op.py", *dir_ / "op.log");
  }
  static void TearDownTestSuite() {
    // The issuer goes first: its destructor waits for the process that still writes to the log in
    // dir_.
    delete issuer_;
    delete dir_;
  }
  void SetUp() override {
    IdentityTest::SetUp();
    // The port stays 0 when the script ended or printed something other than a "PORT " line, so a
    // failed start shows up here and not as a refused connection later.
    ASSERT_NE(issuer_->port(), 0);
    // An earlier test may have left the token endpoint taking the form only, so both settings are
    // posted again before each test.
    ASSERT_TRUE(issuer_->Control("/control/token_auth", "{}"));
    ASSERT_TRUE(issuer_->Control("/control/next", "{}"));
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->OAuth2.OpenIDConnectIssuer = issuer_->issuer();
    cfg_->OAuth2.AllowedDomains = {"example.com"};
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
    cfg_->SetLogger(log_);
    // The provider code reads its settings through the global configuration, so this has to be in
    // place before it is used.
    config::SetConfig(cfg_);
    const std::string iss = issuer_->issuer();
    provider_ = std::make_shared<AuthProvider>(
        baseprovider::NewDatabaseLocalGroups(store_, true), store_, nullptr, nullptr,
        project::LoadHTMLTemplate("templates/login-oauth2.html").value(), true, ProviderMetadata{},
        ClientSettings{testing::kClientId, testing::kClientSecret, iss + "/authorize", iss + "/token"}, true, iss);
    provider_->updateAllowed(*cfg_);
  }
  void TearDown() override {
    // The provider holds the store, so it is released before the base class tears its part down.
    provider_.reset();
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  // Tokens of a completed code grant at the test issuer.
  Result<TokenData> codeGrant() {
    const std::string verifier = GenerateVerifier();
    // Nothing needs to listen here: the redirect is not followed, and the code is read from its
    // Location header.
    const std::string redirect = "http://127.0.0.1:1/__login__/callback";
    const std::string url = provider_->oauthClient().AuthCodeURL(
        redirect, {"openid"}, "st",
        {{"code_challenge", {S256Challenge(verifier)}}, {"code_challenge_method", {"S256"}}});
    auto back = util::ParseURL(testing::TestIssuer::Location(url)).value();
    auto q = util::ParseQuery(back.RawQuery).value();
    // The issuer was given only the S256 challenge, so the exchange must present the verifier it
    // was made from, along with the same redirect address.
    return provider_->oauthClient().Exchange(Context::Background(), q["code"].at(0), redirect, verifier);
  }
  // Gives the directory searches in the order they were logged, counted from the last clear_log.
  json directoryRequests() {
    json out = json::array();
    for (const json& r : json::parse(issuer_->RequestLog())) {
      if (r["path"] == "/admin/directory/v1/users") out.push_back(r);
    }
    return out;
  }

  static util::testing::TempDir* dir_;
  static testing::TestIssuer* issuer_;
  std::shared_ptr<config::Configuration> cfg_;
  // Tests compare the complete list of messages, so one unexpected line at info level or above
  // fails them.
  std::shared_ptr<zqlog::CapturingLogger> log_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<AuthProvider> provider_;
};

util::testing::TempDir* OAuth2Tokens::dir_ = nullptr;
testing::TestIssuer* OAuth2Tokens::issuer_ = nullptr;

TEST_P(OAuth2Tokens, CacheHoldsTokensUntilTheirExpiry) {
  accessTokenStore cache(zqlog::NewDebugLogger(3));
  cache.Set(1, TokenData{"live", "", std::chrono::system_clock::now() + 1h, {}});
  cache.Set(2, TokenData{"past", "", std::chrono::system_clock::now() - 1s, {}});
  // Without an expiry the entry counts as long expired, just like the one a second in the past;
  // user 4 was never set.
  cache.Set(3, TokenData{"no expiry", "", std::nullopt, {}});
  EXPECT_EQ(cache.Get(1), "live");
  EXPECT_EQ(cache.Get(2), std::nullopt);
  EXPECT_EQ(cache.Get(3), std::nullopt);
  EXPECT_EQ(cache.Get(4), std::nullopt);
}

TEST_P(OAuth2Tokens, RefreshTokensAreSealedAndAMissingOneAsksForAPrompt) {
  auto user = MakeUser("u1");
  // With an empty refresh token the outcome of storeToken depends on the store alone: refused now,
  // accepted further down once "refresh-1" has been saved.
  const TokenData noRefresh{"access", "", std::chrono::system_clock::now() + 1h, {}};
  Status first = provider_->storeToken(user.Id, noRefresh);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), rePromptError));

  ASSERT_TRUE(provider_->storeToken(user.Id, TokenData{"access", "refresh-1", std::nullopt, {}}));
  auto sealed = store::UseRefreshToken(*store_, user.Id).value();
  // The stored text must differ from the token and still decrypt to it with the configured key.
  EXPECT_NE(sealed, "refresh-1");
  EXPECT_EQ(cfg_->DecryptWithKey(sealed).value(), "refresh-1");
  EXPECT_TRUE(provider_->storeToken(user.Id, noRefresh));

  // A token sealed with another key is removed rather than tried again.
  ASSERT_TRUE(store::SetRefreshToken(*store_, user.Id, "not-sealed-here"));
  auto refreshed = provider_->refreshToken(Context::Background(), user.Id);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(), "No access token found");
  // The warning and the removal go together: a second attempt would find no token to decrypt.
  EXPECT_FALSE(store::HasRefreshToken(*store_, user.Id).value());
  EXPECT_THAT(log_->Messages(),
              ElementsAre(Sprintf("failed to decrypt refresh token for user %d; removing to prevent its use", user.Id)));
}

TEST_P(OAuth2Tokens, GrantsAuthenticateByBasicThenByTheFormAndRefreshKeepsTheOldToken) {
  auto tokens = codeGrant();
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_FALSE(tokens->AccessToken.empty());
  ASSERT_TRUE(tokens->IDToken.has_value());
  ASSERT_TRUE(tokens->Expiry.has_value());

  // The refresh token is sealed by hand here because refreshToken expects the stored value to be
  // encrypted.
  auto user = MakeUser("u1");
  ASSERT_TRUE(store::SetRefreshToken(*store_, user.Id, cfg_->EncryptWithKey(tokens->RefreshToken).value()));
  auto fresh = provider_->refreshToken(Context::Background(), user.Id);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->AccessToken, tokens->AccessToken);
  // The result must still carry a refresh token, since later refreshes depend on it.
  EXPECT_EQ(fresh->RefreshToken, tokens->RefreshToken);

  // An endpoint that takes the credentials only in the form: one refusal,
  // then the form, which the client keeps to.
  auto formOnly = std::make_shared<AuthProvider>(
      baseprovider::NewDatabaseLocalGroups(store_, true), store_, nullptr, nullptr,
      project::LoadHTMLTemplate("templates/login-oauth2.html").value(), true, ProviderMetadata{},
      provider_->client(), true);
  // codeGrant goes through provider_, so the new provider has to take its place; the old one has
  // already used Basic with success.
  provider_ = formOnly;
  ASSERT_TRUE(issuer_->Control("/control/token_auth", R"({"methods": ["form"]})"));
  // The first part of the test also called /token, and those requests would be counted below.
  ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
  ASSERT_TRUE(codeGrant());
  ASSERT_TRUE(codeGrant());
  std::vector<bool> basic;
  for (const json& r : json::parse(issuer_->RequestLog())) {
    if (r["path"] == "/token") basic.push_back(r["authorization"].get<std::string>().starts_with("Basic "));
  }
  // Two grants make three token requests: Basic is refused, the form is taken, and the second
  // grant starts with the form at once.
  EXPECT_THAT(basic, ElementsAre(true, false, false));
}

TEST_P(OAuth2Tokens, DirectorySearchOffersAllowedUsersWithFreeNames) {
  auto actor = MakeUser("me");
  actor.Email = "me@example.com";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, actor));
  // The token is valid for an hour, so the search takes it from the cache and never calls the
  // token endpoint.
  ASSERT_TRUE(provider_->storeToken(actor.Id, TokenData{"tok", "r", std::chrono::system_clock::now() + 1h, {}}));
  ASSERT_TRUE(issuer_->Control("/control/directory", R"({"body": {"users": [
      {"id": "g1", "primaryEmail": "ann@example.com", "name": {"givenName": "Ann", "familyName": "Smith"}},
      {"id": "g2", "primaryEmail": "ann@other.org"},
      {"id": "g3", "primaryEmail": "ann@example.com"}]}})"));
  ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
  // The limit of 1000 is above the cap, which is why the request below carries "500".
  auto found = provider_->SearchUsers(actor.Id, "ann smith", 1000);
  ASSERT_TRUE(found) << found.error().Message();
  // g1 and g3 remain; g2 is dropped because other.org is not in AllowedDomains.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].User.ProviderKey.String(), "g1");
  EXPECT_EQ((*found)[0].User.Username, "ann");
  EXPECT_EQ((*found)[0].User.FirstName, "Ann");
  EXPECT_EQ((*found)[0].User.UserRole, "viewer");
  EXPECT_GT((*found)[0].Score, 0);
  EXPECT_EQ((*found)[1].User.Username, "ann");  // checked against the store, not each other
  auto sent = directoryRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["authorization"], "Bearer tok");
  EXPECT_EQ(sent[0]["query"], json({{"domain", "example.com"},
                                    {"query", "ann smith"},
                                    {"maxResults", "500"},
                                    {"viewType", "domain_public"},
                                    {"orderBy", "givenName"}}));
  ASSERT_TRUE(provider_->SearchUsers(actor.Id, "ann", 20));
  // The log was not cleared between the searches, so the second request is at index 1.
  EXPECT_EQ(directoryRequests()[1]["query"]["maxResults"], "20");
}

// A refusal by the directory must not fail the search: the caller gets an empty list and the
// reason goes to the log.
TEST_P(OAuth2Tokens, DirectoryRefusalsAreLoggedAndGiveNoCandidates) {
  auto actor = MakeUser("me");
  actor.Email = "me@example.com";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, actor));
  ASSERT_TRUE(provider_->storeToken(actor.Id, TokenData{"tok", "r", std::chrono::system_clock::now() + 1h, {}}));
  const std::string endpoint = issuer_->issuer() + "/admin/directory/v1/users";
  struct Case {
    const char* name;
    std::string directory;
    std::string why;
  };
  // The first body has an error object whose message is passed on; the second is no JSON object,
  // so endpoint and status make up the text.
  const Case cases[] = {
      {"the API's message", R"({"status": 403, "body": {"error": {"code": 403, "message": "Not Authorized"}}})",
       "Not Authorized"},
      {"no JSON", R"({"status": 500, "body": "<html>oops</html>"})", endpoint + " returned HTTP status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(issuer_->Control("/control/directory", c.directory));
    // Without this the second case would also see the line logged by the first.
    log_->Clear();
    auto found = provider_->SearchUsers(actor.Id, "ann", 10);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_TRUE(found->empty());
    EXPECT_THAT(log_->Messages(), ElementsAre("Google refused to list users on domain example.com: " + c.why));
  }

  auto noDomain = MakeUser("nodomain");
  // The actor's own address yields no domain, so the search fails before any request is made.
  // Unlike a refusal, this error reaches the caller.
  EXPECT_EQ(provider_->SearchUsers(noDomain.Id, "ann", 10).error().Message(), "Malformed e-mail address");
}

// TEST_P bodies only run once they are given parameters, which here are the store backends.
HALYARD_INSTANTIATE_BACKENDS(OAuth2Tokens);

}  // namespace
}  // namespace halyard::auth::providers::oauth2
