#include "session/workload_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <filesystem>
#include <map>
#include <sstream>

#include "util/io.h"

namespace halyard::session {
namespace {

// A sender answering from a table by URL, recording what it was sent.
struct Recorded {
  std::vector<OutboundRequest> sent;
  std::map<std::string, OutboundAnswer> answers;
  Sender sender() {
    return [this](const OutboundRequest& r) -> Result<OutboundAnswer> {
      sent.push_back(r);
      auto it = answers.find(r.url);
      if (it == answers.end()) return Unexpected(errors::New("connection refused"));
      return it->second;
    };
  }
};

const std::vector<std::string> kBase = {"HALYARD_SERVER=https://halyard.example/prefix/", "HALYARD_API_KEY=k1",
                                        "HALYARD_CONTENT_SESSION_TOKEN=sess token"};
const std::string kExchange = "https://halyard.example/prefix/__api__/v1/oauth/integrations/credentials";

TEST(WorkloadIdentity, TheExchangeSendsTheFormAndReadsItsAnswers) {
  struct Case {
    OutboundAnswer answer;
    std::string want;  // the token, or the error
  } cases[] = {
      {{200, R"({"access_token":"id1","token_type":"Bearer","expires_in":3600})"}, "id1"},
      {{200, R"({"access_token":"id1","expires_in":0})"}, "unexpected token exchange response"},
      {{200, R"({"access_token":"id1"})"}, "unexpected token exchange response"},
      {{200, "not json"}, "unexpected token exchange response"},
      {{403, R"({"code":3,"error":"not allowed"})"}, "token exchange failed: not allowed"},
      {{500, R"({"code":3,"error":""})"}, "token exchange returned status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    Recorded r;
    r.answers[kExchange] = c.answer;
    auto client = NewHalyardClient(kBase, r.sender());
    ASSERT_TRUE(client);
    auto t = (*client)->GetIdentityToken("guid-1");
    EXPECT_EQ(t ? t->token : t.error().Message(), c.want);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].body,
              "audience=guid-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
              "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token&subject_token=sess+token"
              "&subject_token_type=urn%3Aorvane%3Ahalyard%3Acontent-session-token");
    EXPECT_EQ(r.sent[0].headers[0], (std::pair<std::string, std::string>{"Authorization", "Key k1"}));
  }
  // No session token: nothing is sent.
  Recorded none;
  auto client = NewHalyardClient({"HALYARD_SERVER=http://h", "HALYARD_API_KEY=k"}, none.sender());
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->GetIdentityToken("g").error().Message(), "no content session token available to exchange");
  EXPECT_TRUE(none.sent.empty());
  EXPECT_EQ(NewHalyardClient({"HALYARD_API_KEY=k"}, none.sender()).error().Message(),
            "\"HALYARD_SERVER\" is missing or empty");
  EXPECT_EQ(NewHalyardClient({"HALYARD_SERVER=http://h", "HALYARD_API_KEY="}, none.sender()).error().Message(),
            "\"HALYARD_API_KEY\" is missing or empty");
}

TEST(WorkloadIdentity, VaultAndFileTokensInTheirOrder) {
  char dir[] = "/tmp/halyard-test-wiXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  SessionLogger logger(std::make_shared<io::StringWriter>(), true);
  Recorded r;
  r.answers[kExchange] = {200, R"({"access_token":"idtok","expires_in":3600})"};
  r.answers["https://vault.example/v1/auth/jwt/login"] = {200, R"({"auth":{"client_token":"vtok"}})"};
  std::vector<std::string> env = kBase;
  env.insert(env.end(), {"HALYARD_VAULT_INTEGRATION_GUID=vg", "HALYARD_VAULT_TOKEN_URL=https://vault.example/v1/auth/jwt/login",
                         "HALYARD_VAULT_ROLE=r\"q", "VAULT_NAMESPACE=ns", "HALYARD_AZURE_INTEGRATION_GUID=ag",
                         "HALYARD_DATABRICKS_INTEGRATION_GUID=dg", std::string("TMPDIR=") + dir});
  auto client = NewHalyardClient(env, r.sender());
  ASSERT_TRUE(client);
  auto vars = SetupWorkloadIdentity(logger, *client, env, r.sender());
  ASSERT_TRUE(vars) << vars.error().Message();
  const std::string d(dir);
  EXPECT_EQ(*vars, (std::vector<std::string>{"VAULT_TOKEN=vtok", "DATABRICKS_OIDC_TOKEN_FILEPATH=" + d + "/databricks/id_token",
                                             "AZURE_FEDERATED_TOKEN_FILE=" + d + "/azure/id_token"}));
  EXPECT_EQ(r.sent[1].body, R"({"jwt":"idtok","role":"r\"q"})");
  EXPECT_EQ(r.sent[1].headers.back(), (std::pair<std::string, std::string>{"X-Vault-Namespace", "ns"}));
  for (const char* kind : {"databricks", "azure"}) {
    const std::string file = d + "/" + kind + "/id_token";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "idtok") << kind;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((d + "/" + kind).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  std::filesystem::remove_all(d);

  // Vault's errors, joined; a missing setting named.
  r.answers["https://vault.example/v1/auth/jwt/login"] = {400, R"({"errors":["role not found","bad jwt"]})"};
  const std::vector<std::string> vaultOnly = {kBase[0], kBase[1], kBase[2], "HALYARD_VAULT_INTEGRATION_GUID=vg",
                                              "HALYARD_VAULT_TOKEN_URL=https://vault.example/v1/auth/jwt/login",
                                              "HALYARD_VAULT_ROLE=r"};
  EXPECT_EQ(SetupWorkloadIdentity(logger, *client, vaultOnly, r.sender()).error().Message(),
            "failed to authenticate to Vault: role not found; bad jwt");
  EXPECT_EQ(SetupWorkloadIdentity(logger, *client, {kBase[0], "HALYARD_VAULT_INTEGRATION_GUID=vg"}, r.sender())
                .error()
                .Message(),
            "\"HALYARD_VAULT_TOKEN_URL\" is missing or empty");
  // Without a client nothing is set up, whatever is asked.
  EXPECT_TRUE(SetupWorkloadIdentity(logger, nullptr, vaultOnly, r.sender())->empty());
}

TEST(WorkloadIdentity, RefreshWaitsNeverSpin) {
  using std::chrono::seconds;
  EXPECT_EQ(RefreshWait(3600), seconds(3300));
  EXPECT_EQ(RefreshWait(300), seconds(150));
  EXPECT_EQ(RefreshWait(40), seconds(30));
  EXPECT_EQ(RefreshWait(0), seconds(30));
}

}  // namespace
}  // namespace halyard::session
