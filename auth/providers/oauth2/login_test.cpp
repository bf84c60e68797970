/*
 * Drives HandleLogin end to end against a scripted test issuer and a real store, once per store
 * backend. A typical login starts at __login__/oauth2, asks the issuer for its answer and hands
 * the resulting callback, with the browser's cookie, back to the provider. Requests under /control
 * shape what the issuer does next, so they have to come before the login they are meant for. Since
 * failures are reported by redirect, tests tell them apart by the captured log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/providers/oauth2/oauth2.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "config/defaults.h"
#include "keysmith/crypt/crypter.h"
#include "store/cookies.h"
#include "store/groups.h"
#include "store/oauth_sessions.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/url.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::providers::oauth2 {
namespace {

using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the last value set for each header, under the name exactly as written. A status of 0 means
// that no status was written, as on a callback, where the outcome is in the LoginResult.
class recordingWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int code) override { status = code; }
  io::IOResult Write(std::string_view p) override {
    body += p;
    return {p.size(), std::nullopt};
  }
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

// Holds two kinds of status: the handler's own is here, the HTTP code is in w.
struct Reply {
  recordingWriter w;
  authcontext::LoginResult result;
  Status status;
};

constexpr const char* kWelcomeLoginError = "/halyard/#/welcome?msg=loginError";

class OAuth2Login : public store::testing::IdentityTest {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the issuer logs into it, and the teardown removes them in
    // reverse.
    dir_ = new util::testing::TempDir();
    issuer_ = new testing::TestIssuer(std::string(HALYARD_TESTDATA) + "/op.py", *dir_ / "op.log");
  }
  static void TearDownTestSuite() {
    delete issuer_;
    delete dir_;
  }
  void SetUp() override {
    IdentityTest::SetUp();
    ASSERT_NE(issuer_->port(), 0);
    // The issuer is shared by the whole suite, so each control is put back to its defaults;
    // otherwise one test's override would leak into the next.
    for (const char* path : {"/control/next", "/control/discovery", "/control/pkce", "/control/silent"}) {
      ASSERT_TRUE(issuer_->Control(path, "{}"));
    }
    // Comes after the resets because building the provider reads the issuer's discovery document.
    configure();
  }
  void TearDown() override {
    // The provider uses the store and the settings, so it goes before either of them.
    provider_.reset();
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Applies the change, publishes the settings and builds a new provider, in that order, so the
  // provider starts from the changed values. Calling it again in mid-test is also how a changed
  // discovery document gets picked up.
  void configure(const std::function<void(config::Configuration&)>& change = {}) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->OAuth2.ClientId = testing::kClientId;
    cfg->OAuth2.ClientSecret.SetValue(testing::kClientSecret);
    cfg->OAuth2.OpenIDConnectIssuer = issuer_->issuer();
    cfg->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
    cfg->SetLogger(log_);
    if (change) change(*cfg);
    config::SetConfig(cfg);
    auto made = NewAuthProvider(store_, users::NewLockedUserEnforcer(), nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    provider_ = *made;
  }
  std::unique_ptr<Reply> call(const std::string& method, const std::string& target, const std::string& cookie = "",
                              const std::string& body = "") {
    authcontext::Request r;
    r.Method = method;
    r.Target = target;
    r.Host = "127.0.0.1:3939";
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    if (!body.empty()) {
      r.Body = body;
      r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    auto reply = std::make_unique<Reply>();
    reply->status = provider_->HandleLogin(reply->w, r, reply->result);
    return reply;
  }
  // The browser's state cookie ("name=value") out of a Set-Cookie value.
  static std::string cookieOf(const Reply& reply) {
    // at() throws when no cookie was set, which ends the test there. The cut at the first
    // semicolon drops the attributes, as a browser does when it sends the cookie back.
    const std::string set = reply.w.headers.at("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // Starts a login, lets the issuer answer, and gives the callback target
  // and the browser's cookie.
  std::pair<std::string, std::string> startLogin(const std::string& url = "/connect/") {
    auto started = call("GET", "/__login__/oauth2?url=" + util::QueryEscape(url));
    EXPECT_EQ(started->w.status, 302);
    int status = 0;
    // Plays the browser's visit to the issuer and takes the address it redirects to, without
    // following it.
    const std::string back = testing::TestIssuer::Location(started->w.headers["Location"], &status);
    EXPECT_EQ(status, 302) << started->w.headers["Location"];
    auto u = util::ParseURL(back).value();
    // Path and query are enough, since call() supplies the host itself.
    return {u.RequestURI(), cookieOf(*started)};
  }
  std::unique_ptr<Reply> login(const std::string& url = "/connect/") {
    auto [callback, cookie] = startLogin(url);
    return call("GET", callback, cookie);
  }
  void expectLoginError(const Reply& reply, const std::string& action) {
    // A refused login still returns success; the missing user, the redirect and the log line are
    // what mark it as refused.
    EXPECT_TRUE(reply.status);
    EXPECT_EQ(reply.result.AuthUserId, 0);
    EXPECT_EQ(reply.result.RedirectPath, kWelcomeLoginError);
    EXPECT_EQ(reply.result.ResultBody, "{}");
    EXPECT_THAT(log_->Messages(), Contains(StartsWith("OAuth2 handling error trying to " + action + ": ")));
  }

  static util::testing::TempDir* dir_;
  static testing::TestIssuer* issuer_;
  std::shared_ptr<zqlog::CapturingLogger> log_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<AuthProvider> provider_;
};

util::testing::TempDir* OAuth2Login::dir_ = nullptr;
testing::TestIssuer* OAuth2Login::issuer_ = nullptr;

TEST_P(OAuth2Login, LoginPageIsA401WithItsData) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // In the second row the target decodes to "/c/?embedded=1", so the page must carry the dashboard
  // login address in its place.
  const Case cases[] = {
      {"?err=Bad+thing&prompt=1&url=/content/3/",
       {"<p class=\"error\">Bad thing</p>", "value=\"/content/3/\"", "name=\"prompt\"",
        "action=\"./__login__/oauth2\""}},
      {"?prompt=0&url=/c/%3Fembedded%3D1", {"value=\"http://127.0.0.1:3939/halyard/#/login?url=%2Fc%2F%3Fembedded%3D1\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = call("GET", "/__login__" + c.query);
    ASSERT_TRUE(page->status);
    EXPECT_EQ(page->w.status, 401);
    EXPECT_EQ(page->w.headers["Cache-Control"], "no-cache, no-store, must-revalidate");
    for (const std::string& want : c.want) EXPECT_THAT(page->w.body, HasSubstr(want));
    // Prompt "0" counts as off, so the form must not have the field at all.
    if (c.query.find("prompt=0") != std::string::npos) {
      EXPECT_THAT(page->w.body, Not(HasSubstr("name=\"prompt\"")));
    }
  }
}

TEST_P(OAuth2Login, CodeFlowSignsTheUserInAndBringsGroupsInLine) {
  auto started = call("GET", "/__login__/oauth2?url=/connect/");
  ASSERT_EQ(started->w.status, 302);
  auto to = util::ParseURL(started->w.headers["Location"]).value();
  auto q = util::ParseQuery(to.RawQuery).value();
  EXPECT_EQ(q["scope"].at(0), "openid profile email");
  EXPECT_EQ(q["code_challenge_method"].at(0), "S256");
  // A SHA-256 digest has 256 bits, and at 6 bits per character that takes 43 characters of base64
  // without padding.
  EXPECT_EQ(q["code_challenge"].at(0).size(), 43u);
  EXPECT_EQ(q["redirect_uri"].at(0), "http://127.0.0.1:3939/__login__/callback");
  const std::string state = q["state"].at(0);
  // 32 random bytes in hex.
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The test address is plain http, so the cookie has no Secure attribute.
  EXPECT_EQ(started->w.headers["Set-Cookie"],
            "hlx-oidc-state=" + state + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
  auto stored = store::GetOAuthLoginState(*store_, state).value();
  // The callback makes the same comparison later, from the same stored verifier.
  EXPECT_EQ(q["nonce"].at(0), NonceFor(stored.Verifier));

  MakeUser("someone-else");
  int status = 0;
  auto back = util::ParseURL(testing::TestIssuer::Location(started->w.headers["Location"], &status)).value();
  ASSERT_EQ(status, 302);
  auto done = call("GET", back.RequestURI(), cookieOf(*started));
  ASSERT_TRUE(done->status) << done->status.error().Message();
  ASSERT_NE(done->result.AuthUserId, 0) << ::testing::PrintToString(log_->Messages());
  EXPECT_EQ(done->result.RedirectPath, "/connect/");
  EXPECT_EQ(done->w.headers["Set-Cookie"], "hlx-oidc-state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  auto ann = store::GetUserRecord(*store_, done->result.AuthUserId).value();
  EXPECT_EQ(ann.Username, "ann");
  EXPECT_EQ(ann.Email, "ann@example.com");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name IN ('analysts', 'publishers')"), 0);  // not provisioned
  // The exchange worked, so the state row must be gone.
  EXPECT_FALSE(store::GetOAuthLoginState(*store_, state));
  EXPECT_TRUE(store::HasRefreshToken(*store_, ann.Id).value());

  // The same callback again is refused, with or without the cookie.
  auto again = call("GET", back.RequestURI(), cookieOf(*started));
  // The cookie still matches here, so the refusal comes from the deleted row and not from the
  // browser check.
  expectLoginError(*again, "validate state");
  EXPECT_THAT(log_->Messages(), Contains(HasSubstr("invalid or expired state: ")));
}

TEST_P(OAuth2Login, GroupsClaimAddsAndRemovesMembershipsWithProvisioning) {
  configure([](auto& c) { c.OAuth2.GroupsAutoProvision = true; });
  auto first = login();
  ASSERT_NE(first->result.AuthUserId, 0);
  // The issuer's default claims name two groups; provisioning creates them and adds the user to
  // both.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 2);
  // The same user with one group fewer: the second login must drop the membership no longer
  // listed, taking the count from 2 to 1.
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"claims": {"sub": "user-1", "email": "ann@example.com",
      "preferred_username": "ann", "given_name": "Ann", "family_name": "Smith", "groups": ["analysts"]}})"));
  ASSERT_NE(login()->result.AuthUserId, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 1);
}

TEST_P(OAuth2Login, CallbackOfAnotherBrowserIsRefused) {
  auto [callback, cookie] = startLogin();
  // One browser with no state cookie, and one whose cookie has the right form but another value.
  for (const std::string& jar : {std::string(), std::string("hlx-oidc-state=") + std::string(64, 'a')}) {
    SCOPED_TRACE(jar);
    // Cleared in each round, so that the messages found below belong to this callback.
    log_->Clear();
    auto victim = call("GET", callback, jar);
    expectLoginError(*victim, "validate state");
    EXPECT_THAT(log_->Messages(), Contains(HasSubstr("state does not match this browser")));
  }
  // The real browser still completes it.
  EXPECT_NE(call("GET", callback, cookie)->result.AuthUserId, 0);
}

TEST_P(OAuth2Login, HostileIDTokensAreRefused) {
  struct Case {
    std::string hostile;
    std::string why;
  };
  // Each row has the issuer spoil one thing about the token, and the log must give that very
  // reason; a refusal on other grounds would not pass.
  const Case cases[] = {
      {"alg_none", "unexpected signing algorithm \"none\""},
      {"hs256_secret", "unexpected signing algorithm \"HS256\""},
      {"hs256_public_key", "unexpected signing algorithm \"HS256\""},
      {"unknown_kid", "no key \"op-key-unknown\" in the issuer's key set"},
      {"bad_signature", "token signature is invalid"},
      {"wrong_iss", "token issued by"},
      {"wrong_aud", "token audience \"another-client\" does not hold"},
      {"expired", "token expired at"},
      {"future_iat", "token issued in the future, at "},
      {"no_nonce", "nonce mismatch"},
      {"wrong_nonce", "nonce mismatch"},
      {"no_id_token", "no id_token in token response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostile);
    ASSERT_TRUE(issuer_->Control("/control/next", json{{"hostile", c.hostile}}.dump()));
    log_->Clear();
    // Each round needs a whole new login, because the code exchange uses up the state even when
    // the ID token is then refused.
    auto reply = login();
    expectLoginError(*reply, "obtain ID token");
    EXPECT_THAT(log_->Messages(), Contains(HasSubstr(c.why)));
  }
  // Discovery listing weak algorithms changes nothing.
  ASSERT_TRUE(issuer_->Control("/control/discovery",
                               R"({"override": {"id_token_signing_alg_values_supported": ["none", "HS256"]}})"));
  // Builds the provider again so that it reads the altered discovery document.
  configure();
  for (const char* hostile : {"alg_none", "hs256_secret"}) {
    ASSERT_TRUE(issuer_->Control("/control/next", json{{"hostile", hostile}}.dump()));
    expectLoginError(*login(), "obtain ID token");
  }
  // The token is checked before a user is looked up or created, so the refused logins leave no
  // account behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
}

TEST_P(OAuth2Login, IssuerWithoutUserInfoFailsAtTheUserRecordAndPkceCanBeOff) {
  ASSERT_TRUE(issuer_->Control("/control/discovery", R"({"no_userinfo": true})"));
  configure();
  // The ID token itself is accepted. The missing endpoint shows up when the profile getter is run,
  // and that happens while the user record is being obtained.
  expectLoginError(*login(), "obtain user record");

  ASSERT_TRUE(issuer_->Control("/control/discovery", "{}"));
  // The issuer must stop asking for PKCE as well, or it would turn down a login without a
  // challenge.
  ASSERT_TRUE(issuer_->Control("/control/pkce", R"({"required": false})"));
  configure([](auto& c) { c.OAuth2.UsePKCE = false; });
  auto started = call("GET", "/__login__/oauth2");
  EXPECT_THAT(started->w.headers["Location"], Not(HasSubstr("code_challenge")));
  int status = 0;
  auto back = util::ParseURL(testing::TestIssuer::Location(started->w.headers["Location"], &status)).value();
  // Empties the request log so that the /token entry read below is from this callback.
  ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
  auto done = call("GET", back.RequestURI(), cookieOf(*started));
  // The nonce check still holds with PKCE off, because the verifier is stored either way.
  ASSERT_NE(done->result.AuthUserId, 0) << ::testing::PrintToString(log_->Messages());
  // No url was given, so the target fell back to the server's own address.
  EXPECT_EQ(done->result.RedirectPath, "http://127.0.0.1:3939/");
  for (const json& r : json::parse(issuer_->RequestLog())) {
    if (r["path"] == "/token") {
      EXPECT_FALSE(r["form"].contains("code_verifier"));
    }
  }
}

TEST_P(OAuth2Login, AddressOutsideTheAllowListIsRefusedUntilAReloadAllowsIt) {
  configure([](auto& c) { c.OAuth2.AllowedDomains = {"corp.example"}; });
  expectLoginError(*login(), "obtain user record");
  auto next = std::make_shared<config::Configuration>(*config::Config());
  next->OAuth2.AllowedEmails = {"ann@example.com"};
  // The new settings go to the provider alone and are not published, which shows that
  // updateAllowed by itself changes the outcome. The domain limit stays; the single address is let
  // in beside it.
  provider_->updateAllowed(*next);
  EXPECT_NE(login()->result.AuthUserId, 0);
}

TEST_P(OAuth2Login, GoogleAsksForConsentAgainWhenNoRefreshTokenIsKept) {
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"omit_refresh": true})"));
  // Other issuers go on without one.
  auto plain = login();
  ASSERT_NE(plain->result.AuthUserId, 0);
  EXPECT_FALSE(plain->result.Logout);

  // The Google tests read the settings at each use; the discovered issuer
  // stays the test one.
  auto google = std::make_shared<config::Configuration>(*config::Config());
  google->OAuth2.OpenIDConnectIssuer = config::GoogleOIDCIssuer();
  // The provider is not rebuilt, so logins still go to the test issuer while the Google rules
  // apply.
  config::SetConfig(google);
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"omit_refresh": true, "claims": {"sub": "g-2",
      "email": "bo@example.com", "preferred_username": "bo", "given_name": "Bo", "family_name": "Li"}})"));
  log_->Clear();
  auto again = login("/content/9/");
  EXPECT_TRUE(again->status);
  // Nobody is signed in, although the account exists by now, as the lookup below shows: the user
  // record is made before the refresh token is stored.
  EXPECT_EQ(again->result.AuthUserId, 0);
  EXPECT_TRUE(again->result.Logout);
  EXPECT_EQ(again->result.RedirectPath,
            "http://127.0.0.1:3939/__login__?err=Sorry%2C+Google+periodically+requires+an+additional+confirmation.+"
            "Please+try+again.&prompt=1&url=%2Fcontent%2F9%2F");
  auto bo = store::GetUserByProviderKey(*store_, store::ProviderKey("g-2")).value();
  EXPECT_THAT(log_->Messages(),
              Contains(Sprintf("Unable to find refresh token for user %d, requesting login with prompt.", bo.Id)));

  // The posted form's prompt asks for consent and offline access; a
  // user_id becomes the login hint.
  auto consent = call("POST", "/__login__/oauth2?user_id=" + std::to_string(bo.Id), "", "prompt=1&url=%2Fx");
  auto q = util::ParseQuery(util::ParseURL(consent->w.headers["Location"]).value().RawQuery).value();
  EXPECT_EQ(q["prompt"].at(0), "consent");
  EXPECT_EQ(q["access_type"].at(0), "offline");
  EXPECT_EQ(q["login_hint"].at(0), "g-2");
  // The Google settings add one scope after the three standard ones.
  EXPECT_EQ(q["scope"].at(0), "openid profile email " + std::string(kGoogleDirectoryScope));
  EXPECT_EQ(store::GetOAuthLoginState(*store_, q["state"].at(0)).value().TargetURL, "/x");
}

TEST_P(OAuth2Login, NameConflictIsAPolicyErrorAndALockedUserALoginError) {
  auto ann = login();
  ASSERT_NE(ann->result.AuthUserId, 0);
  // Rebind turns the question marks into the placeholders of the backend under test.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ? WHERE id = ?"), true, ann->result.AuthUserId));
  log_->Clear();
  // A locked user is found first and refused afterwards, hence this action and not "obtain user
  // record".
  expectLoginError(*login(), "enforce email and group constraints");
  EXPECT_THAT(log_->Messages(), Contains(HasSubstr("This user is locked.")));

  // With Google's rule names must be unique: another account's name is
  // refused as a policy error.
  auto google = std::make_shared<config::Configuration>(*config::Config());
  google->OAuth2.OpenIDConnectIssuer = config::GoogleOIDCIssuer();
  config::SetConfig(google);
  // Another subject with the username ann already holds.
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"claims": {"sub": "other", "email": "x@example.com",
      "preferred_username": "ann", "given_name": "X", "family_name": "Y"}})"));
  auto taken = login();
  EXPECT_EQ(taken->result.AuthUserId, 0);
  EXPECT_EQ(taken->result.RedirectPath, "/halyard/#/welcome?msg=policyError");
}

TEST(OAuth2JoinClaims, UserInfoFillsButNeverEmptiesIdTokenClaims) {
  zqlog::DebugLogger debug(zqlog::DefaultLogger(), 3);
  // One entry for each outcome: a filled value met by an empty one, an empty one met by a filled
  // one, two that differ, two that are equal, and a name the base lacks.
  Claims base = {{"kept", "id"}, {"empty", ""}, {"changed", "old"}, {"same", "x"}};
  joinClaims(base, {{"kept", ""}, {"empty", "info"}, {"changed", "new"}, {"same", "x"}, {"added", ""}}, debug);
  EXPECT_EQ(base, (Claims{{"kept", "id"}, {"empty", "info"}, {"changed", "new"}, {"same", "x"}, {"added", ""}}));
}

// Parameterized tests run just for the values instantiated here, so each OAuth2Login test runs
// against each backend listed by the macro.
HALYARD_INSTANTIATE_BACKENDS(OAuth2Login);

}  // namespace
}  // namespace halyard::auth::providers::oauth2
