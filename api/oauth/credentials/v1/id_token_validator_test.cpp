#include "api/oauth/credentials/v1/id_token_validator.h"

#include <gtest/gtest.h>

#include "api/oauth/credentials/v1/credentials_test_fixture.h"
#include "auth/oauth2/templates.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "httpclient/httpclient.h"
#include "store/oauth_integrations.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::providers::oauth2::testing::TestIssuer;
using nlohmann::json;
using store::testing::ApiCode;

TEST(EffectiveRoleTest, TheScopeCapsTheUsersRole) {
  using auth::authroles::AuthRole;
  struct Case {
    const char* scope;
    const char* role;
    std::string want;
    int wantCode;
  } cases[] = {
      {"Viewer", "publisher", "viewer", 0},   {"Publisher", "administrator", "publisher", 0},
      {"Admin", "viewer", "viewer", 0},       {"Admin", "administrator", "administrator", 0},
      {"Publisher", "", "viewer", 0},         {"admin", "administrator", "", 244},
      {"", "viewer", "", 244},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + "/" + c.role);
    auto got = determineEffectiveRole(c.scope, AuthRole(c.role));
    if (c.wantCode != 0) {
      EXPECT_EQ(ApiCode(got), c.wantCode);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->String(), c.want);
  }
  auto unknown = determineEffectiveRole("Viewer", AuthRole("superuser"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(errors::Is(unknown.error(), auth::authroles::ErrUnrecognizedAuthRole));
}

class IDTokenValidatorTest : public testing::CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    issuer_ = std::make_unique<TestIssuer>(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                                           TempDir() + "/op.log");
    ASSERT_GT(issuer_->port(), 0);
    templates_ = auth::oauth2::BuiltInOAuthTemplateStore();
    renderer_ = auth::oauth2::NewIntegrationRenderer(store_, templates_, crypter_);
    // Federation is off unless configured.
    useSwitches(true, true);
  }
  void TearDown() override {
    issuer_.reset();
    CredentialsTest::TearDown();
  }

  store::GUID federation(const std::string& audience, const std::string& maxRole, const std::string& matchClaim = "",
                         const std::string& issuer = "") {
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString("federation " + audience + " " + maxRole, true);
    r.Template = "oidc-federation";
    ValueMap config{{"issuer", issuer.empty() ? issuer_->issuer() : issuer},
                    {"audience", audience},
                    {"max_role", maxRole}};
    if (!matchClaim.empty()) config["match_claim"] = matchClaim;
    r.Config.Map = config;
    auto st = store::CreateOAuthIntegration(*store_, r, {});
    EXPECT_TRUE(st) << st.error().Message();
    return r.Guid;
  }

  // An ID token of the test issuer for the request (claims, alg, kid,
  // foreign_key).
  std::string mint(const json& request) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = issuer_->issuer() + "/control/mint";
    req.Body = request.dump();
    req.Headers.Set("Content-Type", "application/json");
    auto r = httpclient::Do(std::move(req));
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    auto body = httpclient::ReadAll((*r)->Body());
    (*r)->Close();
    return json::parse(*body)["id_token"].get<std::string>();
  }

  struct Outcome {
    int code = 0;
    std::string username;
    std::string role;
  };
  Outcome validate(const std::string& token) {
    auto got = NewIDTokenValidator(store_, renderer_)->Validate(Context::Background(), token);
    if (!got) {
      const int code = ApiCode(got.error());
      EXPECT_NE(code, 0) << got.error().Message();
      return {code, "", ""};
    }
    return {0, got->User.Username, got->Role.String()};
  }

  void useSwitches(bool federation, bool acl) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->SetCrypter(crypter_);
    cfg->EarlyAccess.IdentityFederation = federation;
    cfg->EarlyAccess.IntegrationACL = acl;
    cfg_ = cfg;
    config::SetConfig(cfg_);
  }

  std::unique_ptr<TestIssuer> issuer_;
  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates_;
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer_;
};

TEST_P(IDTokenValidatorTest, MapsTheIssuersTokenToAUserWithACappedRole) {
  MakeUser("user-1", "ann", "publisher");
  MakeUser("user-2", "bob", "administrator");
  MakeUser("ann@example.com", "ann-by-mail", "publisher");
  federation("aud-viewer", "Viewer");
  federation("aud-publisher", "Publisher");
  federation("aud-admin", "Admin");
  federation("aud-dup", "Viewer");
  federation("aud-dup", "Admin");
  federation("aud-mail", "Publisher", "email");
  // The same audience at another issuer must not take the token.
  federation("aud-other-issuer", "Admin", "", "http://127.0.0.1:1");

  auto token = [&](const std::string& sub, const json& aud, const json& extra = json::object()) {
    json claims = {{"sub", sub}, {"aud", aud}};
    claims.update(extra);
    json req = {{"claims", claims}};
    return mint(req);
  };
  struct Case {
    const char* name;
    std::string token;
    Outcome want;
  } cases[] = {
      {"publisher through Viewer", token("user-1", "aud-viewer"), {0, "ann", "viewer"}},
      {"administrator through Publisher", token("user-2", "aud-publisher"), {0, "bob", "publisher"}},
      {"publisher through Admin", token("user-1", "aud-admin"), {0, "ann", "publisher"}},
      {"audience among several", token("user-2", json::array({"x", "aud-admin"})), {0, "bob", "administrator"}},
      {"lowest id of two alike", token("user-2", "aud-dup"), {0, "bob", "viewer"}},
      {"match claim", token("user-9", "aud-mail", {{"email", "ann@example.com"}}), {0, "ann-by-mail", "publisher"}},
      {"match claim missing", token("user-1", "aud-mail", {{"email", nullptr}}), {215, "", ""}},
      {"unknown user", token("user-nobody", "aud-viewer"), {4, "", ""}},
      {"another audience", token("user-1", "aud-elsewhere"), {212, "", ""}},
      {"another issuer", token("user-1", "aud-viewer", {{"iss", issuer_->issuer() + "/other"}}), {212, "", ""}},
      {"alg none", mint({{"claims", {{"sub", "user-1"}, {"aud", "aud-viewer"}}}, {"alg", "none"}}), {251, "", ""}},
      {"HS256 with the client secret", mint({{"claims", {{"sub", "user-1"}, {"aud", "aud-viewer"}}}, {"alg", "HS256"}}),
       {251, "", ""}},
      {"another key", mint({{"claims", {{"sub", "user-1"}, {"aud", "aud-viewer"}}}, {"foreign_key", true}}),
       {251, "", ""}},
      {"expired", token("user-1", "aud-viewer", {{"exp", testing::UnixNow() - 60}}), {251, "", ""}},
      {"no audience", token("user-1", nullptr), {215, "", ""}},
      {"not a token", "not-a-token", {215, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = validate(c.token);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.username, c.want.username);
    EXPECT_EQ(got.role, c.want.role);
  }
}

TEST_P(IDTokenValidatorTest, PermissionListsAndSwitchesDecide) {
  const store::UserRecord ann = MakeUser("user-1", "ann", "publisher");
  const store::UserRecord bob = MakeUser("user-2", "bob", "publisher");
  const store::GroupRecord analysts = MakeGroup("analysts", ann);
  const store::GUID forBob = federation("aud-bob", "Publisher");
  const store::GUID forAnalysts = federation("aud-analysts", "Publisher");
  for (auto [integration, user, group] : {std::tuple{forBob, &bob, (const store::GroupRecord*)nullptr},
                                          std::tuple{forAnalysts, (const store::UserRecord*)nullptr, &analysts}}) {
    store::OAuthIntegrationPermissionRecord p;
    p.OAuthIntegrationGuid = integration;
    if (user) p.UserGuid = store::NullGUID{user->Guid, true};
    if (group) p.GroupGuid = store::NullGUID{group->Guid, true};
    ASSERT_TRUE(store::CreateOAuthIntegrationPermission(*store_, p));
  }
  const std::string annForBob = mint({{"claims", {{"sub", "user-1"}, {"aud", "aud-bob"}}}});
  EXPECT_EQ(validate(annForBob).code, 22);
  EXPECT_EQ(validate(mint({{"claims", {{"sub", "user-2"}, {"aud", "aud-bob"}}}})).username, "bob");
  EXPECT_EQ(validate(mint({{"claims", {{"sub", "user-1"}, {"aud", "aud-analysts"}}}})).username, "ann");
  EXPECT_EQ(validate(mint({{"claims", {{"sub", "user-2"}, {"aud", "aud-analysts"}}}})).code, 22);

  useSwitches(true, false);
  EXPECT_EQ(validate(annForBob).username, "ann");
  useSwitches(false, true);
  EXPECT_EQ(validate(annForBob).code, 242);
}

TEST_P(IDTokenValidatorTest, AnIssuerThatCannotBeDiscoveredIsTheServersFailure) {
  MakeUser("user-1", "ann", "publisher");
  const std::string silent = "http://127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
  federation("aud-gone", "Publisher", "", silent);
  // Discovery comes before any signature check, so the token need not be signed.
  const std::string claims = json{{"iss", silent}, {"aud", "aud-gone"}, {"sub", "user-1"}}.dump();
  const std::string token = testing::Segment(R"({"alg":"RS256"})") + "." + testing::Segment(claims) + ".c2ln";
  auto got = NewIDTokenValidator(store_, renderer_)->Validate(Context::Background(), token);
  ASSERT_FALSE(got.has_value());
  const ApiError* e = AsApiError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 1);
  EXPECT_FALSE(e->IsUser);
}

HALYARD_INSTANTIATE_BACKENDS(IDTokenValidatorTest);

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
