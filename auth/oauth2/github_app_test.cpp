#include "auth/oauth2/github_app.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api_error.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "httpclient/httpclient.h"
#include "util/nlohmann_json.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"

namespace halyard::auth::oauth2 {
namespace {

using json = nlohmann::json;

class GitHubAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new util::testing::TempDir();
    const std::string d = dir_->path();
    // A private CA, a loopback server certificate it signs, and the app's
    // key in the PKCS#1 form GitHub hands out.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile san.ext"
        " -out server.pem"
        " && openssl genrsa -traditional -out app.pem 2048 && openssl rsa -in app.pem -pubout -out app.pub"
        " && openssl pkcs8 -topk8 -nocrypt -in app.pem -out app8.pem";
    ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    if (!ok_) return;
    fake_ = new providers::oauth2::testing::TestIssuer(
        std::string(HALYARD_TESTDATA) + "/github_fake.py", d + "/fake.log",
        {"--cert", d + "/server.pem", "--key", d + "/server.key", "--public-key", d + "/app.pub"});
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_GT(fake_->port(), 0);
    caEnv_ = std::make_unique<util::testing::ScopedEnv>("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str());
  }

  static std::string read(const std::string& name) { return util::testing::ReadFile(*dir_ / name); }

  GitHubAppClientConfig config(const std::string& kind) const {
    GitHubAppClientConfig c;
    c.ClientID = "Iv1.app-client";
    c.PrivateKeyPEM = read("app.pem");
    c.TokenURL = fake_->issuer() + "/app/installations/" + kind + "/access_tokens";
    return c;
  }

  static json lastRequest() {
    httpclient::Request req;
    req.URL = fake_->issuer() + "/log";
    req.TLS.CAFile = *dir_ / "ca.pem";
    auto r = httpclient::Do(std::move(req));
    if (!r) return json();
    auto body = httpclient::ReadAll((*r)->Body());
    (*r)->Close();
    return json::parse(body.value_or("null"));
  }

  static util::testing::TempDir* dir_;
  static providers::oauth2::testing::TestIssuer* fake_;
  static bool ok_;
  std::unique_ptr<util::testing::ScopedEnv> caEnv_;
};

util::testing::TempDir* GitHubAppTest::dir_ = nullptr;
providers::oauth2::testing::TestIssuer* GitHubAppTest::fake_ = nullptr;
bool GitHubAppTest::ok_ = false;

TEST_F(GitHubAppTest, MintsAnInstallationTokenWithASignedJWT) {
  auto client = NewGitHubAppClientWithConfig(config("ok"));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto t = (*client)->GetInstallationToken(Context::Background());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "ghs_installation");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_TRUE(t->RefreshToken.empty());
  ASSERT_TRUE(t->Expiry.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t->Expiry), 1893553445);

  json last = lastRequest();
  ASSERT_TRUE(last["jwt"].contains("claims")) << last.dump();
  const json& claims = last["jwt"]["claims"];
  EXPECT_EQ(claims["iss"], "Iv1.app-client");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 660);
  EXPECT_LE(claims["iat"].get<int64_t>(), std::time(nullptr) - 59);
  EXPECT_EQ(last["jwt"]["header"], json({{"alg", "RS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(last["headers"]["Accept"], "application/vnd.github+json");
  EXPECT_EQ(last["headers"]["X-GitHub-Api-Version"], "2022-11-28");
  // Neither repositories nor permissions: no body and no Content-Type.
  EXPECT_EQ(last["body"], "");
  EXPECT_FALSE(last["has_content_type"].get<bool>());

  GitHubAppClientConfig limited = config("ok");
  limited.Repositories = {"one", "two"};
  limited.Permissions = {{"contents", "read"}};
  limited.PrivateKeyPEM = read("app8.pem");
  auto scoped = NewGitHubAppClientWithConfig(limited);
  ASSERT_TRUE(scoped.has_value()) << scoped.error().Message();
  ASSERT_TRUE((*scoped)->GetInstallationToken(Context::Background()).has_value());
  last = lastRequest();
  EXPECT_EQ(json::parse(last["body"].get<std::string>()),
            json({{"repositories", {"one", "two"}}, {"permissions", {{"contents", "read"}}}}));
  EXPECT_EQ(last["headers"]["Content-Type"], "application/json");
}

TEST_F(GitHubAppTest, RefusalsNameTheStatusAndBody) {
  const std::string cut = "{\"message\": \"" + std::string(487, 'x') + "...";
  struct Case {
    const char* kind;
    bool scoped;
    std::string message;
  };
  const Case cases[] = {
      {"404", false,
       "GitHub API returned status 404. Verify the installation ID is correct and the app is installed. GitHub "
       "response: {\"message\": \"Not Found\"}"},
      {"422", true,
       "GitHub API returned status 422 (invalid request). This may indicate invalid repository names or permission "
       "values in the integration configuration. GitHub response: {\"message\": \"Invalid repository\"}"},
      {"422", false, "GitHub API returned status 422: {\"message\": \"Invalid repository\"}"},
      {"422html", false, "GitHub API returned status 422 (non-JSON response, Content-Type: text/html)"},
      {"big", false, "GitHub API returned status 500: " + cut},
      {"notype", false, "GitHub API returned status 500 (no Content-Type header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    GitHubAppClientConfig cfg = config(c.kind);
    if (c.scoped) cfg.Repositories = {"missing"};
    auto client = NewGitHubAppClientWithConfig(cfg);
    ASSERT_TRUE(client.has_value());
    auto t = (*client)->GetInstallationToken(Context::Background());
    ASSERT_FALSE(t.has_value());
    const api::ApiError* e = api::AsApiError(t.error());
    ASSERT_NE(e, nullptr) << t.error().Message();
    EXPECT_EQ(e->Code, 241);
    EXPECT_EQ(e->Message(), c.message);
  }
  EXPECT_EQ(cut.size(), 503u);
}

TEST_F(GitHubAppTest, ConstructionRepairsPastedKeysAndRefusesBadSettings) {
  std::string pasted;
  for (char ch : read("app.pem")) {
    if (ch == '\n') {
      pasted += "\\n\r";
    } else {
      pasted += ch;
    }
  }
  GitHubAppClientConfig repaired = config("ok");
  repaired.PrivateKeyPEM = pasted;
  auto client = NewGitHubAppClientWithConfig(repaired);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE((*client)->GetInstallationToken(Context::Background()).has_value());

  struct Case {
    const char* name;
    GitHubAppClientConfig cfg;
    const char* message;
  };
  GitHubAppClientConfig noID = config("ok"), noURL = config("ok"), notPEM = config("ok"), publicKey = config("ok");
  noID.ClientID = "";
  noURL.TokenURL = "";
  notPEM.PrivateKeyPEM = "MIIEowIBAAKCAQEA";
  publicKey.PrivateKeyPEM = read("app.pub");
  const Case cases[] = {
      {"no client id", noID, "GitHub App client ID is required"},
      {"no token URL", noURL, "GitHub App token URL is required"},
      {"not PEM", notPEM, "failed to parse GitHub App private key: invalid or malformed PEM"},
      {"a public key", publicKey, "failed to parse GitHub App private key: invalid or malformed PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = NewGitHubAppClientWithConfig(c.cfg);
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(api::AsApiError(bad.error()), nullptr);
    EXPECT_EQ(api::AsApiError(bad.error())->Code, 241);
    EXPECT_EQ(bad.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace halyard::auth::oauth2
