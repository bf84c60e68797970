#include "auth/oauth2/oauth_client.h"

#include <gtest/gtest.h>

#include <memory>

#include "api/api_error.h"
#include "auth/oauth2/outside_hosts.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/oauth_sessions.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/url.h"

namespace halyard::auth::oauth2 {
namespace {

namespace op = providers::oauth2::testing;
using json = nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Integrations rendered from the catalogue, found by GUID.
class catalogueRenderer final : public IntegrationRenderer {
 public:
  store::GUID Add(const std::string& templateId, const ValueMap& config) {
    auto t = BuiltInOAuthTemplateStore()->GetOAuthTemplate(templateId);
    EXPECT_TRUE(t.has_value());
    const ValueMap full = (*t)->InjectDefaults(config);
    Status st = (*t)->ValidateConfig(full);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto r = (*t)->RenderDecrypted(full);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    const store::GUID g = store::NewGUID();
    renders_[g] = *r;
    return g;
  }
  Result<OAuthTemplateRender> Render(const store::GUID& integration) const override {
    auto it = renders_.find(integration);
    if (it == renders_.end()) return Unexpected(errors::New("no such integration"));
    return it->second;
  }

 private:
  std::map<store::GUID, OAuthTemplateRender> renders_;
};

class OAuthClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new util::testing::TempDir();
    issuer_ = new op::TestIssuer(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                                 *dir_ / "op.log");
  }
  static void TearDownTestSuite() {
    delete issuer_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_GT(issuer_->port(), 0);
    ASSERT_TRUE(issuer_->Control("/control/token_error", "{}"));
    ASSERT_TRUE(issuer_->Control("/control/refresh", "{}"));
    ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    renderer_ = std::make_shared<catalogueRenderer>();
    creator_ = NewDefaultOAuthClientCreator(renderer_, "https://halyard.example/", crypter_);
  }

  // A "custom" integration against the test issuer.
  store::GUID custom(const std::string& authType, const std::string& method) {
    ValueMap c = {{"auth_type", authType},
                  {"authorization_uri", issuer_->issuer() + "/authorize"},
                  {"token_uri", issuer_->issuer() + "/token"},
                  {"client_id", op::kClientId},
                  {"client_secret", op::kClientSecret},
                  {"scopes", "openid profile"}};
    if (!method.empty()) c["token_endpoint_auth_method"] = method;
    return renderer_->Add("custom", c);
  }

  json requests(const std::string& path) const {
    json out = json::array();
    for (const json& r : json::parse(issuer_->RequestLog())) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // A session signed in through the issuer's code grant.
  store::OAuthSessionRecord signedIn(const OAuthClient& client) {
    const std::string location = op::TestIssuer::Location(client.AuthCodeURL("st", "verifier-0123456789-0123456789-0123456789"));
    auto q = util::ParseQuery(location.substr(location.find('?') + 1));
    EXPECT_TRUE(q.has_value());
    auto t = client.Exchange(Context::Background(), (*q)["code"].front(), "verifier-0123456789-0123456789-0123456789");
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    store::OAuthSessionRecord s;
    s.AccessToken = store::NewNullString(t->AccessToken, true);
    s.RefreshToken = store::NewNullString(*crypter_->Encrypt(t->RefreshToken), true);
    s.TokenType = store::NewNullString(t->TokenType, true);
    s.AccessTokenExpiry = store::NewNullTime(system_clock::now() - seconds(1), true);
    s.IdToken = store::NewNullString(t->IDToken ? t->IDToken->AsString() : "", true);
    return s;
  }

  static util::testing::TempDir* dir_;
  static op::TestIssuer* issuer_;
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  std::shared_ptr<catalogueRenderer> renderer_;
  std::shared_ptr<const OAuthClientCreator> creator_;
};

util::testing::TempDir* OAuthClientTest::dir_ = nullptr;
op::TestIssuer* OAuthClientTest::issuer_ = nullptr;

TEST_F(OAuthClientTest, ViewerClientSignsInWithPKCEAndTheChosenClientAuthentication) {
  for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
    auto client = creator_->Create(custom("Viewer", method));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_TRUE((*client)->UsePKCE());
    const std::string url = (*client)->AuthCodeURL("the-state", "v");
    auto q = util::ParseQuery(url.substr(url.find('?') + 1));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)["code_challenge"].front(), tokenendpoint::S256Challenge("v"));
    EXPECT_EQ((*q)["code_challenge_method"].front(), "S256");
    EXPECT_EQ((*q)["redirect_uri"].front(), "https://halyard.example/__oauth__/integrations/callback");
    EXPECT_EQ((*q)["scope"].front(), "openid profile");
    EXPECT_EQ((*q)["state"].front(), "the-state");
    EXPECT_FALSE(q->contains("access_type"));

    store::OAuthSessionRecord s = signedIn(**client);
    EXPECT_FALSE(s.IdToken.String.empty());
    json grants = requests("/token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["client_auth"], method == "client_secret_basic" ? "basic" : "form");
    EXPECT_FALSE(grants[0]["form"]["code_verifier"].get<std::string>().empty());
  }
}

TEST_F(OAuthClientTest, GoogleAuthorisationAsksForOfflineAccessAndConsent) {
  auto client = creator_->Create(renderer_->Add(
      "drive", {{"client_id", "1-a.apps.googleusercontent.com"}, {"client_secret", "s_1"}}));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const std::string url = (*client)->AuthCodeURL("s", "v");
  EXPECT_TRUE(url.starts_with(std::string(kGoogleAuthorizationURL) + "?"));
  auto q = util::ParseQuery(url.substr(url.find('?') + 1));
  EXPECT_EQ((*q)["access_type"].front(), "offline");
  EXPECT_EQ((*q)["prompt"].front(), "consent");
}

TEST_F(OAuthClientTest, RefreshHonoursTheMarginAndStoredTokens) {
  auto client = creator_->Create(custom("Viewer", "client_secret_post"));
  ASSERT_TRUE(client.has_value());
  store::OAuthSessionRecord s = signedIn(**client);
  const std::string first = s.AccessToken.String;
  ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));

  s.AccessTokenExpiry = store::NewNullTime(system_clock::now() + seconds(11), true);
  auto kept = RefreshSession(Context::Background(), **client, s, *crypter_);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(*kept, RefreshResult::NoChange);
  EXPECT_TRUE(requests("/token").empty());

  // Without a new refresh token in the answer the old one is sealed anew.
  const std::string sealedBefore = s.RefreshToken.String;
  const std::string plainBefore = *crypter_->Decrypt(sealedBefore);
  s.AccessTokenExpiry = store::NewNullTime(system_clock::now() + seconds(9), true);
  auto updated = RefreshSession(Context::Background(), **client, s, *crypter_);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(*updated, RefreshResult::TokenUpdated);
  EXPECT_NE(s.AccessToken.String, first);
  EXPECT_NE(s.RefreshToken.String, sealedBefore);
  EXPECT_EQ(*crypter_->Decrypt(s.RefreshToken.String), plainBefore);
  EXPECT_GT(s.AccessTokenExpiry.Time, system_clock::now() + seconds(3000));
  EXPECT_FALSE(s.IdToken.String.empty());
  ASSERT_EQ(requests("/token").size(), 1u);

  ASSERT_TRUE(issuer_->Control("/control/refresh", R"({"rotate": true})"));
  s.AccessTokenExpiry = store::NewNullTime(system_clock::now(), true);
  ASSERT_EQ(RefreshSession(Context::Background(), **client, s, *crypter_).value_or(RefreshResult::NoChange),
            RefreshResult::TokenUpdated);
  EXPECT_NE(*crypter_->Decrypt(s.RefreshToken.String), plainBefore);

  // No expiry: the access token stands as long as a refresh token exists.
  store::OAuthSessionRecord open = s;
  open.AccessTokenExpiry = store::NullTime{};
  auto stands = RefreshSession(Context::Background(), **client, open, *crypter_);
  ASSERT_TRUE(stands.has_value());
  EXPECT_EQ(*stands, RefreshResult::NoChange);
  open.RefreshToken = store::NullString{};
  auto none = RefreshSession(Context::Background(), **client, open, *crypter_);
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(api::AsApiError(none.error()), nullptr);
  EXPECT_EQ(api::AsApiError(none.error())->Code, 218);
  EXPECT_EQ(none.error().Message(), "Invalid OAuth session. No refresh token found.");
}

TEST_F(OAuthClientTest, RefusedRefreshClearsOnlyForInvalidGrant) {
  auto client = creator_->Create(custom("Viewer", "client_secret_basic"));
  ASSERT_TRUE(client.has_value());
  store::OAuthSessionRecord s = signedIn(**client);

  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error": "invalid_client"})"));
  const store::OAuthSessionRecord before = s;
  auto refused = RefreshSession(Context::Background(), **client, s, *crypter_);
  ASSERT_FALSE(refused.has_value());
  const api::ApiError* e = api::AsApiError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 219);
  EXPECT_EQ(e->ResponseCode, 400);
  EXPECT_EQ(e->Message(), "invalid_client");
  EXPECT_EQ(e->Payload.AsString(), "refused by the test issuer");
  EXPECT_EQ(s.AccessToken.String, before.AccessToken.String);
  EXPECT_EQ(s.RefreshToken.String, before.RefreshToken.String);

  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error": "invalid_grant"})"));
  auto revoked = RefreshSession(Context::Background(), **client, s, *crypter_);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  EXPECT_EQ(*revoked, RefreshResult::TokenRevoked);
  EXPECT_FALSE(s.AccessToken.Valid);
  EXPECT_FALSE(s.RefreshToken.Valid);
  EXPECT_FALSE(s.IdToken.Valid);
  EXPECT_FALSE(s.TokenType.Valid);
  EXPECT_FALSE(s.AccessTokenExpiry.Valid);
}

TEST_F(OAuthClientTest, ClientCredentialsAndAuthTypeErrors) {
  for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
    auto client = creator_->CreateClientCredentials(custom("Service Account", method));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto t = (*client)->Token(Context::Background());
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_FALSE(t->AccessToken.empty());
    EXPECT_TRUE(t->Expiry.has_value());
    ASSERT_TRUE((*client)->Token(Context::Background()).has_value());
    json grants = requests("/token");
    ASSERT_EQ(grants.size(), 2u);  // asked anew every time
    EXPECT_EQ(grants[0]["form"]["grant_type"], "client_credentials");
    EXPECT_EQ(grants[0]["form"]["scope"], "openid profile");
    EXPECT_EQ(grants[0]["client_auth"], method == "client_secret_basic" ? "basic" : "form");
  }

  const store::GUID sa = custom("Service Account", "");
  const store::GUID viewer = custom("Viewer", "");
  auto notViewer = creator_->Create(sa);
  ASSERT_FALSE(notViewer.has_value());
  EXPECT_EQ(notViewer.error().Message(), "OAuth integration " + sa.String() + " does not support Viewer auth flows.");
  auto notService = creator_->CreateClientCredentials(viewer);
  ASSERT_FALSE(notService.has_value());
  ASSERT_NE(errors::As<AuthTypeError>(notService.error()), nullptr);
  EXPECT_EQ(errors::As<AuthTypeError>(notService.error())->Type, AuthType::ServiceAccount);
  auto notApp = creator_->CreateGitHubApp(viewer);
  ASSERT_FALSE(notApp.has_value());
  EXPECT_EQ(notApp.error().Message(),
            "OAuth integration " + viewer.String() + " does not support GitHub App auth flows.");
  EXPECT_FALSE(creator_->Create(store::NewGUID()).has_value());
}

}  // namespace
}  // namespace halyard::auth::oauth2
