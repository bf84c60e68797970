#include "api/oauth/credentials/v1/handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/oauth/credentials/v1/credentials_test_fixture.h"
#include "auth/aws/sts.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/templates.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "caches/keys.h"
#include "store/apikeys.h"
#include "store/oauth_integrations.h"
#include "store/oauth_sessions.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/testing/env.h"
#include "util/url.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::providers::oauth2::testing::TestIssuer;
using nlohmann::json;
namespace op = auth::providers::oauth2::testing;
using R = RequestedTokenType;
using S = SubjectTokenType;

// What a handler answered: the status it asks for, the API error code and
// message, and the JSON body of a success.
struct Answer {
  int status = 0;
  int code = 0;
  std::string message;
  json body;
  std::string raw;
};

Answer answerOf(const ApiResult& r) {
  Answer a;
  a.status = r.Response;
  if (r.Err) {
    const ApiError* e = AsApiError(*r.Err);
    a.code = e == nullptr ? -1 : e->Code;
    a.message = r.Err->Message();
    if (e != nullptr && e->Payload.kind() == Value::Kind::String) a.raw = e->Payload.AsString();
    return a;
  }
  a.raw = r.JsonText;
  a.body = json::parse(r.JsonText);
  return a;
}

class HandlersTest : public testing::CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    const std::string op = std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py";
    issuer_ = std::make_unique<TestIssuer>(op, TempDir() + "/op.log");
    sts_ = std::make_unique<TestIssuer>(std::string(HALYARD_SOURCE_ROOT) + "/auth/aws/testdata/fake_sts.py",
                                        TempDir() + "/sts.log");
    ASSERT_GT(issuer_->port(), 0);
    ASSERT_GT(sts_->port(), 0);
    stsEnv_ = std::make_unique<util::testing::ScopedEnv>("AWS_ENDPOINT_URL_STS", (sts_->issuer() + "/").c_str());
    templates_ = auth::oauth2::BuiltInOAuthTemplateStore();
    renderer_ = auth::oauth2::NewIntegrationRenderer(store_, templates_, crypter_);
    clients_ = auth::oauth2::NewDefaultOAuthClientCreator(renderer_, testing::kServerAddress, crypter_);
    factory_ = newCredentialTokenHandlerFactory(
        store_, clients_, crypter_, auth::aws::NewDefaultAwsStsClientCreator(renderer_), renderer_,
        auth::jwt::NewContentSessionTokenCreator(testing::kServerAddress, std::make_shared<testing::HostKey>(key_)));
  }
  void TearDown() override {
    stsEnv_.reset();
    sts_.reset();
    issuer_.reset();
    CredentialsTest::TearDown();
  }

  store::GUID integration(const std::string& templateId, ValueMap config) {
    auto t = templates_->GetOAuthTemplate(templateId);
    EXPECT_TRUE(t.has_value());
    auto sealed = (*t)->EncryptSecretsAndStripRedundant((*t)->InjectDefaults(config), *crypter_);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().Message();
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString(templateId + " " + store::NewGUID().String(), true);
    r.Template = templateId;
    r.Config.Map = *sealed;
    auto st = store::CreateOAuthIntegration(*store_, r, {});
    EXPECT_TRUE(st) << st.error().Message();
    return r.Guid;
  }
  ValueMap onIssuer(const std::string& authType, const std::string& secret = op::kClientSecret) {
    return {{"auth_type", authType},
            {"authorization_uri", issuer_->issuer() + "/authorize"},
            {"token_uri", issuer_->issuer() + "/token"},
            {"client_id", op::kClientId},
            {"client_secret", secret},
            {"scopes", "openid profile"}};
  }

  // The user's session after a sign-in at the issuer, its access token
  // already due for a refresh.
  store::OAuthSessionRecord signIn(const store::UserRecord& user, const store::GUID& integration) {
    auto client = clients_->Create(integration);
    EXPECT_TRUE(client.has_value());
    const std::string verifier = "verifier-0123456789-0123456789-0123456789";
    const std::string location = TestIssuer::Location((*client)->AuthCodeURL("st", verifier));
    auto q = util::ParseQuery(location.substr(location.find('?') + 1));
    auto t = (*client)->Exchange(Context::Background(), (*q)["code"].front(), verifier);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    store::OAuthSessionRecord s;
    s.UserGuid = store::NullGUID{user.Guid, true};
    s.OAuthIntegrationGuid = integration;
    s.AccessToken = store::NewNullString(t->AccessToken, true);
    s.RefreshToken = store::NewNullString(*crypter_->Encrypt(t->RefreshToken), true);
    s.TokenType = store::NewNullString(t->TokenType, true);
    s.AccessTokenExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::seconds(1), true);
    s.IdToken = store::NewNullString(t->IDToken ? t->IDToken->AsString() : "", true);
    EXPECT_TRUE(store::CreateOAuthSession(*store_, s));
    return s;
  }

  ParsedClaims claimsFor(const store::GUID& sub) {
    ParsedClaims c;
    c.App = app_.Id;
    c.Job = job_.Key;
    c.Iss = testing::kServerAddress;
    c.Sub = sub;
    return c;
  }

  Answer run(S subject, R requested, const ParsedClaims& claims, const store::GUID& integration,
             const std::string& subjectToken = "") {
    auto h = factory_->Handler(subjectToken, subject, requested, claims, integration);
    if (!h) {
      ApiResult r;
      r.Err = h.error();
      return answerOf(r);
    }
    return answerOf((*h)->Handle(Context::Background()));
  }

  int refreshGrants() {
    int n = 0;
    for (const json& r : json::parse(issuer_->RequestLog())) {
      if (r["path"] == "/token" && r["form"].value("grant_type", "") == "refresh_token") n++;
    }
    return n;
  }

  std::unique_ptr<TestIssuer> issuer_;
  std::unique_ptr<TestIssuer> sts_;
  std::unique_ptr<util::testing::ScopedEnv> stsEnv_;
  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates_;
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer_;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> clients_;
  std::shared_ptr<CredentialTokenHandlerFactory> factory_;
};

TEST_P(HandlersTest, UserAccessTokensComeFromTheRefreshedSessionUntilTheServiceRevokesIt) {
  const store::GUID viewer = integration("custom", onIssuer("Viewer"));
  const ParsedClaims claims = claimsFor(owner_.Guid);
  Answer none = run(S::UserSessionToken, R::AccessToken, claims, viewer);
  EXPECT_EQ(none.code, 220);
  EXPECT_EQ(none.status, 400);

  const store::OAuthSessionRecord before = signIn(owner_, viewer);
  Answer got = run(S::UserSessionToken, R::AccessToken, claims, viewer);
  ASSERT_EQ(got.code, 0) << got.message;
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body["access_token"], before.AccessToken.String);
  EXPECT_EQ(got.body["issued_token_type"], "urn:ietf:params:oauth:token-type:access_token");
  EXPECT_EQ(got.body["token_type"], "Bearer");
  EXPECT_GE(got.body["expires_in"].get<int>(), 3590);
  auto stored = store::GetOAuthSession(*store_, before.Guid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AccessToken.String, got.body["access_token"]);
  // A token still good is answered without asking the service again.
  EXPECT_EQ(run(S::UserSessionToken, R::AccessToken, claims, viewer).body["access_token"], got.body["access_token"]);
  EXPECT_EQ(refreshGrants(), 1);

  stored->AccessTokenExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::seconds(1), true);
  ASSERT_TRUE(store::UpdateOAuthSession(*store_, *stored));
  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error":"invalid_grant"})"));
  Answer revoked = run(S::UserSessionToken, R::AccessToken, claims, viewer);
  EXPECT_EQ(revoked.code, 235);
  stored = store::GetOAuthSession(*store_, before.Guid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->RefreshToken.Valid && !stored->RefreshToken.String.empty());
  EXPECT_FALSE(stored->AccessToken.Valid && !stored->AccessToken.String.empty());
}

TEST_P(HandlersTest, ConcurrentRefreshesOfOneSessionAtARotatingServiceKeepTheSession) {
  const store::GUID viewer = integration("custom", onIssuer("Viewer"));
  const store::OAuthSessionRecord session = signIn(owner_, viewer);
  ASSERT_TRUE(issuer_->Control("/control/refresh", R"({"rotate":true,"revoke_used":true,"delay":0.3})"));
  const ParsedClaims claims = claimsFor(owner_.Guid);
  Answer a, b;
  std::thread first([&] { a = run(S::UserSessionToken, R::AccessToken, claims, viewer); });
  std::thread second([&] { b = run(S::UserSessionToken, R::AccessToken, claims, viewer); });
  first.join();
  second.join();
  ASSERT_EQ(a.code, 0) << a.message;
  ASSERT_EQ(b.code, 0) << b.message;
  EXPECT_EQ(a.body["access_token"], b.body["access_token"]);
  EXPECT_EQ(refreshGrants(), 1);

  // The rotated refresh token was kept: the next due refresh works.
  auto stored = store::GetOAuthSession(*store_, session.Guid);
  ASSERT_TRUE(stored.has_value());
  stored->AccessTokenExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::seconds(1), true);
  ASSERT_TRUE(store::UpdateOAuthSession(*store_, *stored));
  Answer later = run(S::UserSessionToken, R::AccessToken, claims, viewer);
  ASSERT_EQ(later.code, 0) << later.message;
  EXPECT_NE(later.body["access_token"], a.body["access_token"]);
}

TEST_P(HandlersTest, ApiKeysAreEphemeralAndCappedByTheIntegrationsRole) {
  const store::GUID viewerCap = integration("halyard", {{"max_role", "Viewer"}});
  const store::GUID adminCap = integration("halyard", {{"max_role", "Admin"}});
  struct Case {
    const char* name;
    S subject;
    store::GUID integration;
    ParsedClaims claims;
    std::string wantRole;
    std::string wantName;
    bool wantJob;
  } cases[] = {
      {"publisher through Viewer", S::UserSessionToken, viewerCap, claimsFor(owner_.Guid), "viewer",
       "Ephemeral Visitor API Key", true},
      {"publisher through Admin", S::UserSessionToken, adminCap, claimsFor(owner_.Guid), "publisher",
       "Ephemeral Visitor API Key", true},
      {"federated", S::IDToken, store::NilGUID, [&] {
         ParsedClaims c;
         c.UserId = owner_.Id;
         c.Role = auth::authroles::AuthRole("viewer");
         return c;
       }(),
       "viewer", "Federated API Key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = run(c.subject, R::ApiKey, c.claims, c.integration);
    ASSERT_EQ(got.code, 0) << got.message;
    EXPECT_EQ(got.raw.find("expires_in"), std::string::npos);
    EXPECT_EQ(got.body["token_type"], "Key");
    EXPECT_EQ(got.body["issued_token_type"], "urn:orvane:halyard:api-key");
    auto key = store::GetKeyByKey(*store_, got.body["access_token"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->UserRole, c.wantRole);
    EXPECT_EQ(key->Name, c.wantName);
    EXPECT_EQ(key->Type, store::APIKeyTypeEphemeral);
    EXPECT_EQ(int64_t(key->UserId), owner_.Id);
    EXPECT_EQ(key->JobKey.Valid, c.wantJob);
    if (c.wantJob) {
      EXPECT_EQ(key->JobKey.String, job_.Key.String());
    }
  }
  EXPECT_EQ(run(S::UserSessionToken, R::ApiKey, claimsFor(store::NewGUID()), viewerCap).code, 4);
}

TEST_P(HandlersTest, ServiceTokensNameTheOutsideRefusalWithoutItsBody) {
  const store::GUID service = integration("custom", onIssuer("Service Account"));
  const store::GUID wrongSecret = integration("custom", onIssuer("Service Account", "not-the-secret"));
  const store::GUID viewer = integration("custom", onIssuer("Viewer"));
  const ParsedClaims claims = claimsFor(app_.Guid);

  Answer got = run(S::ContentSessionToken, R::AccessToken, claims, service);
  ASSERT_EQ(got.code, 0) << got.message;
  EXPECT_FALSE(got.body["access_token"].get<std::string>().empty());
  EXPECT_EQ(got.body["token_type"], "Bearer");

  Answer refused = run(S::ContentSessionToken, R::AccessToken, claims, wrongSecret);
  EXPECT_EQ(refused.code, 241);
  EXPECT_EQ(refused.message, "Unable to retrieve OAuth token for integration. invalid_client");

  // The refusal names the flow that was asked of the Viewer integration.
  Answer mismatch = run(S::ContentSessionToken, R::AccessToken, claims, viewer);
  EXPECT_EQ(mismatch.code, 238);
  EXPECT_EQ(mismatch.message, "OAuth integration " + viewer.String() + " does not support Service Account auth flows.");

  // A GitHub App integration gets the installation-token handler: here its
  // host does not answer, which is the server's own failure, not 238.
  const store::GUID app = integration("github", {{"auth_type", "GitHub App"},
                                                 {"client_id", "Iv1abcdefghij0123456"},
                                                 {"installation_id", "1"},
                                                 {"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"},
                                                 {"github_host", "127.0.0.1"}});
  EXPECT_EQ(run(S::ContentSessionToken, R::AccessToken, claims, app).code, 1);
}

TEST_P(HandlersTest, AwsCredentialsComeFromTheWebIdentityExchange) {
  ValueMap service = {{"auth_type", "Service Account"},
                      {"role_arn", "arn:aws:iam::123456789012:role/content"},
                      {"sts_region", "eu-west-1"},
                      {"session_duration", "900"}};
  const store::GUID aws = integration("aws", service);
  const ParsedClaims claims = claimsFor(app_.Guid);

  Answer got = run(S::ContentSessionToken, R::AwsCredentials, claims, aws, ContentSessionToken());
  ASSERT_EQ(got.code, 0) << got.message;
  EXPECT_EQ(got.body["token_type"], "aws_credentials");
  EXPECT_EQ(got.body["issued_token_type"], "urn:ietf:params:aws:token-type:credentials");
  auto decoded = util::Base64Decode(got.body["access_token"].get<std::string>(), util::Base64Alphabet::kStandard, true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "{\"accessKeyId\":\"ASIA-" + app_.Guid.String() +
                          "\",\"secretAccessKey\":\"secret-900\",\"sessionToken\":\"session-for-arn:aws:iam::"
                          "123456789012:role/content\",\"expiration\":\"2030-01-02T03:04:05.5Z\"}");
  EXPECT_GT(got.body["expires_in"].get<int64_t>(), 0);

  Answer refused = run(S::ContentSessionToken, R::AwsCredentials, claims, aws, "refuse");
  EXPECT_EQ(refused.code, 248);
  EXPECT_EQ(refused.message, "Error exchanging web identity token for AWS credentials");
  EXPECT_NE(refused.raw.find("error assuming iam role: operation error STS"), std::string::npos) << refused.raw;
  EXPECT_NE(refused.raw.find("InvalidIdentityToken: token refused by the test"), std::string::npos);
  EXPECT_EQ(run(S::ContentSessionToken, R::AwsCredentials, claims, aws, "").message,
            "The ID Token is empty or missing from the request.");

  // For a user, the web identity is the ID token of the user's session.
  ValueMap viewerConfig = onIssuer("Viewer");
  viewerConfig.insert(service.begin(), service.end());
  viewerConfig["auth_type"] = "Viewer";
  const store::GUID awsViewer = integration("aws", viewerConfig);
  Answer none = run(S::UserSessionToken, R::AwsCredentials, claimsFor(owner_.Guid), awsViewer);
  EXPECT_EQ(none.code, 220);
  const store::OAuthSessionRecord session = signIn(owner_, awsViewer);
  Answer user = run(S::UserSessionToken, R::AwsCredentials, claimsFor(owner_.Guid), awsViewer);
  ASSERT_EQ(user.code, 0) << user.message;
  const json forms = json::parse(sts_->RequestLog());
  const json& last = forms.back()["form"];
  EXPECT_EQ(last["RoleSessionName"], owner_.Guid.String());
  EXPECT_EQ(last["WebIdentityToken"], session.IdToken.String);
}

TEST_P(HandlersTest, WorkloadTokensAreSignedForTheIntegrationsAudienceForAnHour) {
  const store::GUID named = integration("custom", {{"auth_type", "Workload Identity"},
                                                   {"audience", "https://outside.test"},
                                                   {"subject", "svc-reports"}});
  const store::GUID unnamed = integration(
      "custom", {{"auth_type", "Workload Identity"}, {"audience", "https://outside.test"}, {"subject", ""}});
  const store::GUID noAudience = integration("custom", {{"auth_type", "Workload Identity"}});
  const ParsedClaims claims = claimsFor(app_.Guid);

  for (auto [guid, wantSub] : {std::pair{named, std::string("svc-reports")}, {unnamed, unnamed.String()}}) {
    SCOPED_TRACE(wantSub);
    Answer got = run(S::ContentSessionToken, R::IDTokenType, claims, guid);
    ASSERT_EQ(got.code, 0) << got.message;
    EXPECT_EQ(got.body["expires_in"], 3600);
    EXPECT_EQ(got.body["token_type"], "Bearer");
    const std::string token = got.body["access_token"];
    const auto d1 = token.find('.');
    const auto d2 = token.find('.', d1 + 1);
    const json header = json::parse(*util::Base64Decode(token.substr(0, d1), util::Base64Alphabet::kURL, false));
    const json payload =
        json::parse(*util::Base64Decode(token.substr(d1 + 1, d2 - d1 - 1), util::Base64Alphabet::kURL, false));
    EXPECT_EQ(header["kid"], key_->GuidString());
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_EQ(payload["sub"], wantSub);
    EXPECT_EQ(payload["aud"], "https://outside.test");
    EXPECT_EQ(payload["iss"], testing::kServerAddress);
    EXPECT_EQ(payload["app"], app_.Id);
    EXPECT_EQ(payload["job"], job_.Key.String());
    EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 3600);
  }
  Answer missing = run(S::ContentSessionToken, R::IDTokenType, claims, noAudience);
  EXPECT_EQ(missing.code, 242);
  EXPECT_EQ(missing.message, "Integration does not have an audience claim configured");
}

TEST_P(HandlersTest, PairsWithoutAHandlerAreNamed) {
  const store::GUID service = integration("custom", onIssuer("Service Account"));
  struct Case {
    S subject;
    R requested;
    std::string want;
  } cases[] = {
      {S::UserSessionToken, R::IDTokenType,
       "SubjectTokenType: urn:orvane:halyard:user-session-token, RequestedTokenType: "
       "urn:ietf:params:oauth:token-type:id_token"},
      {S::ContentSessionToken, R::ApiKey,
       "SubjectTokenType: urn:orvane:halyard:content-session-token, RequestedTokenType: urn:orvane:halyard:api-key"},
      {S::IDToken, R::AccessToken,
       "SubjectTokenType: unrecognized, RequestedTokenType: urn:ietf:params:oauth:token-type:access_token"},
      {S::UserSessionToken, R::UnsetRequestedTokenType,
       "SubjectTokenType: urn:orvane:halyard:user-session-token, RequestedTokenType: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto h = factory_->Handler("", c.subject, c.requested, claimsFor(owner_.Guid), service);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(IsApiErrorCode(h.error(), 250));
    EXPECT_EQ(h.error().Message(),
              "No supported handler for the specified subject_token_type and requested_token_type combination. " +
                  c.want);
  }
  auto unknown = factory_->Handler("", S::ContentSessionToken, R::AccessToken, claimsFor(app_.Guid), store::NewGUID());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsApiErrorCode(unknown.error(), 1));
}

HALYARD_INSTANTIATE_BACKENDS(HandlersTest);

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
