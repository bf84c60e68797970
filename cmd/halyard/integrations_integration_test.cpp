// OAuth integrations on the real server, on SQLite and PostgreSQL: the
// templates an administrator defines integrations from, the integrations
// API with its roles, permission lists and early-access switches, hostile
// bodies, and secrets that never leave the server in the clear.

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;

enum class Backend { SQLite, Postgres };

constexpr const char* kSecret = "s3cr3t-value-that-must-stay-hidden-7781";

class Integrations : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = cluster.value()->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      url_ = *url;
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
    }
  }
  void TearDown() override {
    stop();
    ResolvedServer::TearDown();
  }
  void stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Output();
    log_ += server_->Output();
    server_.reset();
  }
  // Starts the server with the early-access settings given; the users are
  // made on the first start only.
  void start(const std::string& earlyAccess = "") {
    const std::string settings = kPublishingConfig + database_ + "[EarlyAccess]\n" + earlyAccess;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(settings)});
    if (!pub_) {
      pub_ = SetUpPublishing(*server_, root_);
      ASSERT_TRUE(pub_);
      pamJar_ = (root_ / "pam-cookies").string();
      const std::string pam = pub_->PostJSON("/__api__/v1/users", R"({"username":"pam","email":"pam@example.com",)"
                                                                  R"("password":")" + kPassword +
                                                                      R"(","user_role":"publisher","__confirmed":true})");
      pamGuid_ = jsonField(bodyOf(pam), "guid");
      ASSERT_FALSE(pamGuid_.empty()) << pam;
      pub_->Login("pam", pamJar_);
      return;
    }
    const std::string port = httpPort(*server_);
    ASSERT_FALSE(port.empty()) << server_->Output();
    ASSERT_TRUE(server_->WaitFor(kReachedTheEnd)) << server_->Output();
    pub_->base = "http://127.0.0.1:" + port;
  }

  struct Reply {
    int status = 0;
    std::string raw;
    json body;
  };
  // A request as the administrator (auth empty) or with curl's own auth
  // arguments; the body goes through a file so that no shell quoting
  // touches it.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& auth = "") {
    std::string cmd = "curl -s -i -X " + method + (auth.empty() ? pub_->byKey : auth) + "-H 'Expect:' ";
    if (!body.empty()) {
      const fs::path file = root_ / "body.json";
      std::ofstream(file, std::ios::trunc) << body;
      cmd += "-H 'Content-Type: application/json' --data-binary @" + file.string() + " ";
    }
    Reply r;
    r.raw = capture(cmd + "'" + pub_->base + path + "'");
    r.status = r.raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(r.raw.c_str() + 9) : 0;
    r.body = json::parse(bodyOf(r.raw), nullptr, false);
    answers_ += r.raw;
    return r;
  }
  static int code(const Reply& r) { return r.body.is_object() && r.body.contains("code") ? r.body["code"].get<int>() : 0; }
  std::string pam() const { return WithXSRF(pamJar_); }
  std::string viewer() const { return WithXSRF(pub_->viewerJar); }

  std::string sql(const std::string& query) const {
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Every byte the database holds: the SQLite files, or a dump.
  std::string databaseBytes() const {
    if (url_.empty()) return capture("cat " + (root_ / "data/db").string() + "/halyard.db* 2>/dev/null");
    return capture("pg_dump '" + url_ + "' 2>&1");
  }

  static std::string customBody(const std::string& name, const std::string& permissions = "") {
    json b = {{"name", name},
              {"template", "custom"},
              {"config",
               {{"auth_type", "Viewer"},
                {"authorization_uri", "https://idp.example/authorize"},
                {"token_uri", "https://idp.example/token"},
                {"client_id", "client-1"},
                {"client_secret", kSecret}}}};
    if (!permissions.empty()) b["permissions"] = json::parse(permissions);
    return b.dump();
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  std::string url_, database_, pamJar_, pamGuid_, answers_, log_;
};

TEST_P(Integrations, TemplatesAreListedInCatalogueOrderForPublishers) {
  start();
  Reply list = request("GET", "/__api__/v1/oauth/templates", "", pam());
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_TRUE(list.body.is_array());
  ASSERT_EQ(list.body.size(), 21u);
  EXPECT_EQ(list.body.front()["id"], "azure");
  EXPECT_EQ(list.body.back()["id"], "custom");
  EXPECT_EQ(list.raw.find("{{"), std::string::npos);
  Reply one = request("GET", "/__api__/v1/oauth/templates/vault", "", pam());
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body["environment_variables"], json({"VAULT_ADDR", "VAULT_NAMESPACE"}));
  Reply otherCase = request("GET", "/__api__/v1/oauth/templates/Vault", "", pam());
  EXPECT_EQ(otherCase.status, 404);
  EXPECT_EQ(code(otherCase), 4);
  Reply refused = request("GET", "/__api__/v1/oauth/templates", "", viewer());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code(refused), 22);
}

TEST_P(Integrations, SecretsAreKeptSealedAndNeverShown) {
  start();
  Reply created = request("POST", "/__api__/v1/oauth/integrations", customBody("idp"));
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["auth_type"], "Viewer");
  EXPECT_EQ(created.body["template"], "custom");
  EXPECT_EQ(created.body["description"], "");
  EXPECT_FALSE(created.body["config"].contains("client_secret"));
  // The template's applicable defaults are stored with the configuration.
  EXPECT_EQ(created.body["config"]["auth_mode"], "Confidential");
  EXPECT_EQ(created.body["config"]["use_pkce"], true);
  EXPECT_EQ(created.body["config"]["scopes"], "offline_access openid profile email");
  EXPECT_EQ(created.body["permissions"], json::array());
  EXPECT_FALSE(created.body.contains("environment_variables"));
  const std::string guid = created.body["guid"].get<std::string>();
  const std::string path = "/__api__/v1/oauth/integrations/" + guid;

  const std::string byId = " FROM oauth_integrations WHERE id = " + created.body["id"].get<std::string>();
  const json sealed = json::parse(sql("SELECT CAST(config AS TEXT)" + byId), nullptr, false);
  ASSERT_TRUE(sealed.is_object() && sealed.contains("client_secret")) << sealed.dump();

  Reply patched = request("PATCH", path, R"({"config":{"scopes":"openid"}})");
  ASSERT_EQ(patched.status, 200) << patched.raw;
  EXPECT_EQ(patched.body["config"]["scopes"], "openid");
  EXPECT_EQ(patched.body["config"]["client_id"], "client-1");
  EXPECT_FALSE(patched.body["config"].contains("client_secret"));
  // The secret is kept: the audit compares it in clear with the stored one.
  const json resealed = json::parse(sql("SELECT CAST(config AS TEXT)" + byId), nullptr, false);
  ASSERT_TRUE(resealed.is_object() && resealed.contains("client_secret")) << resealed.dump();
  const std::string audit = sql("SELECT event_desc FROM audit_logs WHERE action = 'update_oauth_integration'");
  // Fields absent from both configurations (audience, subject) are not named.
  EXPECT_NE(audit.find("Updated OAuth integration " + guid + ": (config_fields_changed: (authorization_uri: false), "
                       "(client_id: false), (client_secret: false), (scopes: true), (token_uri: false)), "
                       "permissions_added: [], permissions_removed: [], updated_time: "),
            std::string::npos)
      << audit;

  // A null entry passes the checks and removes the key from storage.
  Reply removed = request("PATCH", path, R"({"config":{"client_id":null}})");
  EXPECT_EQ(removed.status, 200) << removed.raw;
  EXPECT_FALSE(removed.body["config"].contains("client_id"));
  EXPECT_FALSE(json::parse(sql("SELECT CAST(config AS TEXT)" + byId)).contains("client_id"));

  EXPECT_EQ(request("GET", path).status, 200);
  EXPECT_EQ(request("GET", "/__api__/v1/oauth/integrations").status, 200);
  Reply gone = request("DELETE", path);
  EXPECT_EQ(gone.status, 204) << gone.raw;
  EXPECT_EQ(bodyOf(gone.raw), "");
  Reply again = request("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(code(again), 4);

  stop();
  EXPECT_EQ(answers_.find(kSecret), std::string::npos);
  EXPECT_EQ(log_.find(kSecret), std::string::npos);
  EXPECT_EQ(databaseBytes().find(kSecret), std::string::npos);
}

TEST_P(Integrations, PublishersSeeOnlyOpenIntegrationsWhileTheListIsOn) {
  start();
  Reply open = request("POST", "/__api__/v1/oauth/integrations", customBody("open"));
  ASSERT_EQ(open.status, 200) << open.raw;
  Reply closed = request("POST", "/__api__/v1/oauth/integrations",
                         customBody("closed", R"([{"user_guid":")" + pub_->viewerGuid + R"("},{"user_guid":")" +
                                                  pub_->adminGuid + R"("}])"));
  ASSERT_EQ(closed.status, 200) << closed.raw;
  ASSERT_EQ(closed.body["permissions"].size(), 2u);
  EXPECT_EQ(closed.body["permissions"][0]["user_guid"], pub_->viewerGuid);
  EXPECT_EQ(closed.body["permissions"][0]["group_guid"], nullptr);
  const std::string closedGuid = closed.body["guid"].get<std::string>();
  EXPECT_EQ(sql("SELECT event_desc FROM audit_logs WHERE action = 'create_oauth_integration' ORDER BY id DESC LIMIT 1"),
            "Created OAuth integration " + closedGuid + ", permissions_granted: [user:" + pub_->viewerGuid + " user:" +
                pub_->adminGuid + "]");

  Reply seen = request("GET", "/__api__/v1/oauth/integrations", "", pam());
  ASSERT_EQ(seen.status, 200) << seen.raw;
  ASSERT_EQ(seen.body.size(), 1u);
  EXPECT_EQ(seen.body[0]["name"], "open");
  Reply refused = request("GET", "/__api__/v1/oauth/integrations/" + closedGuid, "", pam());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code(refused), 19);
  EXPECT_EQ(request("GET", "/__api__/v1/oauth/integrations").body.size(), 2u);
  Reply viewerList = request("GET", "/__api__/v1/oauth/integrations", "", viewer());
  EXPECT_EQ(viewerList.status, 403);
  EXPECT_EQ(code(viewerList), 22);
  Reply publisherWrite = request("POST", "/__api__/v1/oauth/integrations", customBody("mine"), pam());
  EXPECT_EQ(publisherWrite.status, 403);
  EXPECT_EQ(code(publisherWrite), 22);

  // A replacement that fails leaves the record as it was, and unaudited.
  const std::string audits = sql("SELECT COUNT(*) FROM audit_logs");
  Reply twice = request("PATCH", "/__api__/v1/oauth/integrations/" + closedGuid,
                        R"({"name":"renamed","permissions":[{"user_guid":")" + pamGuid_ + R"("},{"user_guid":")" +
                            pamGuid_ + R"("}]})");
  EXPECT_EQ(twice.status, 500) << twice.raw;
  EXPECT_EQ(sql("SELECT name FROM oauth_integrations WHERE id = " + closed.body["id"].get<std::string>()), "closed");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM oauth_integration_permissions"), "2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs"), audits);

  // An empty list opens it to every publisher.
  Reply opened = request("PATCH", "/__api__/v1/oauth/integrations/" + closedGuid, R"({"permissions":[]})");
  ASSERT_EQ(opened.status, 200) << opened.raw;
  EXPECT_EQ(opened.body["permissions"], json::array());
  EXPECT_EQ(request("GET", "/__api__/v1/oauth/integrations", "", pam()).body.size(), 2u);
  ASSERT_EQ(request("PATCH", "/__api__/v1/oauth/integrations/" + closedGuid,
                    R"({"permissions":[{"user_guid":")" + pub_->viewerGuid + R"("}]})")
                .status,
            200);

  stop();
  start("IntegrationACL = false\n");
  Reply all = request("GET", "/__api__/v1/oauth/integrations", "", pam());
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body.size(), 2u);
  for (const json& i : all.body) EXPECT_EQ(i["permissions"], json::array());
  EXPECT_EQ(request("GET", "/__api__/v1/oauth/integrations/" + closedGuid, "", pam()).status, 200);
}

TEST_P(Integrations, IdentityFederationSwitchHidesFederationIntegrations) {
  start("IdentityFederation = true\n");
  const std::string body =
      R"({"name":"fed","template":"oidc-federation","config":{"issuer":"https://idp.example","match_claim":""}})";
  Reply fed = request("POST", "/__api__/v1/oauth/integrations", body);
  ASSERT_EQ(fed.status, 200) << fed.raw;
  EXPECT_EQ(fed.body["auth_type"], "OpenID Connect Federation");
  EXPECT_EQ(fed.body["config"]["audience"], "orvane-halyard");
  const std::string path = "/__api__/v1/oauth/integrations/" + fed.body["guid"].get<std::string>();
  stop();
  start("IdentityFederation = false\n");
  Reply refused = request("POST", "/__api__/v1/oauth/integrations", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "identity federation templates are disabled");
  EXPECT_EQ(request("GET", "/__api__/v1/oauth/integrations").body, json::array());
  Reply patched = request("PATCH", path, R"({"name":"x"})");
  EXPECT_EQ(patched.status, 404);
  EXPECT_EQ(code(patched), 4);
  EXPECT_EQ(request("GET", path).status, 200);
  EXPECT_EQ(request("DELETE", path).status, 204);
}

TEST_P(Integrations, HostileBodiesAreRefusedWithTheirCodes) {
  start();
  Reply made = request("POST", "/__api__/v1/oauth/integrations", customBody("target"));
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string path = "/__api__/v1/oauth/integrations/" + made.body["guid"].get<std::string>();
  auto withName = [](const std::string& name) {
    json b = json::parse(customBody("x"));
    b["name"] = name;
    return b.dump();
  };
  auto withConfig = [](const std::string& key, const json& value) {
    json b = json::parse(customBody("x"));
    b["config"][key] = value;
    return b.dump();
  };
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(8097, 'A');
  const json app = {{"name", "app"},
                    {"template", "github"},
                    {"config",
                     {{"auth_type", "GitHub App"},
                      {"client_id", std::string(20, 'a')},
                      {"installation_id", "1"},
                      {"private_key", pem},
                      {"repositories", ""},
                      {"permissions", ""},
                      {"github_host", ""}}}};
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    int code;
    std::string error;  // empty: not compared
  };
  const std::string base = "/__api__/v1/oauth/integrations";
  const Case cases[] = {
      {"unknown key", "POST", base, R"({"name":"n","template":"custom","config":{},"color":"red"})", 400, 121, ""},
      {"template in a PATCH", "PATCH", path, R"({"template":"azure"})", 400, 121, ""},
      {"name of the wrong kind", "POST", base, R"({"name":5,"template":"custom","config":{}})", 400, 121, ""},
      {"config of the wrong kind", "POST", base, R"({"name":"n","template":"custom","config":"all"})", 400, 121, ""},
      {"not JSON", "POST", base, "{", 400, 121, ""},
      {"name of 1025 bytes", "POST", base, withName(std::string(1025, 'n')), 400, 225, ""},
      {"name with a tab", "POST", base, withName("a\tb"), 400, 225, ""},
      {"null name", "PATCH", path, R"({"name":null})", 400, 225, ""},
      {"description of 4097 bytes", "PATCH", path, json({{"description", std::string(4097, 'd')}}).dump(), 400, 226,
       ""},
      {"empty template", "POST", base, R"({"name":"n","template":"","config":{}})", 400, 228, "invalid template"},
      {"template in another case", "POST", base, R"({"name":"n","template":"Custom","config":{}})", 400, 228,
       "template does not exist"},
      {"no config", "POST", base, R"({"name":"n","template":"custom"})", 400, 228,
       "OAuth template configuration invalid."},
      {"carriage return in a single-line field", "POST", base, withConfig("client_id", "a\rb"), 400, 228,
       "The config key client_id contains invalid data"},
      {"value of the wrong kind", "POST", base, withConfig("use_pkce", "yes"), 400, 228,
       "The config key use_pkce must have type bool"},
      {"key the template lacks", "POST", base, withConfig("color", "red"), 400, 228,
       "The config key color is not valid for this template"},
      {"multiline value of 8097 bytes", "POST", base, app.dump(), 400, 228,
       "The config key private_key exceeds maximum length of 8096 characters"},
      {"permission with both", "POST", base,
       customBody("p", R"([{"user_guid":")" + pamGuid_ + R"(","group_guid":")" + pamGuid_ + R"("}])"), 400, 25,
       "Each permission must specify either user_guid or group_guid, not both"},
      {"permission with neither", "POST", base, customBody("p", R"([{"user_guid":null}])"), 400, 25,
       "Each permission must specify either user_guid or group_guid"},
      {"unknown user", "POST", base,
       customBody("p", R"([{"user_guid":"0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c"}])"), 400, 261, ""},
      {"nil user", "POST", base, customBody("p", R"([{"user_guid":"00000000-0000-0000-0000-000000000000"}])"), 400,
       261, ""},
      {"unknown group", "POST", base,
       customBody("p", R"([{"group_guid":"0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c"}])"), 400, 262, ""},
      {"nil GUID", "GET", base + "/00000000-0000-0000-0000-000000000000", "", 400, 3, ""},
      {"unreadable GUID", "DELETE", base + "/not-a-guid", "", 400, 3, ""},
      {"unknown GUID", "PATCH", base + "/0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c", R"({"name":"x"})", 404, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(code(r), c.code) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error) << r.raw;
    }
  }
  // Nothing the refused requests carried was stored.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM oauth_integrations"), "1");
  EXPECT_EQ(request("GET", path).body["name"], "target");
  EXPECT_TRUE(::kill(server_->Pid(), 0) == 0);
}

TEST_P(Integrations, ContentAssociationsFollowTheAuthTypeRule) {
  start();
  json serviceBody = json::parse(customBody("service"));
  serviceBody["config"]["auth_type"] = "Service Account";
  Reply service = request("POST", "/__api__/v1/oauth/integrations", serviceBody.dump());
  ASSERT_EQ(service.status, 200) << service.raw;
  EXPECT_EQ(service.body["auth_type"], "Service Account");
  Reply viewerIntegration = request("POST", "/__api__/v1/oauth/integrations", customBody("viewer"));
  ASSERT_EQ(viewerIntegration.status, 200) << viewerIntegration.raw;
  Reply closed = request("POST", "/__api__/v1/oauth/integrations",
                         json::parse(customBody("closed", R"([{"user_guid":")" + pub_->viewerGuid + R"("}])")).dump());
  ASSERT_EQ(closed.status, 200) << closed.raw;
  const std::string sa = service.body["guid"].get<std::string>();
  const std::string vi = viewerIntegration.body["guid"].get<std::string>();
  const std::string cl = closed.body["guid"].get<std::string>();
  auto set = [](const std::vector<std::string>& guids) {
    json b = json::array();
    for (const auto& g : guids) b.push_back({{"oauth_integration_guid", g}});
    return b.dump();
  };

  const auto app = pub_->Deploy(R"({"name":"api","access_type":"acl"})", UpArchive(root_));
  ASSERT_EQ(app.guid.size(), 36u) << app.last;
  const std::string path = "/__api__/v1/content/" + app.guid + "/oauth/integrations/associations";
  Reply put = request("PUT", path, set({sa, vi}));
  EXPECT_EQ(put.status, 204) << put.raw;
  Reply listed = request("GET", path);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body.size(), 2u);
  EXPECT_EQ(listed.body[0]["oauth_integration_guid"], sa);
  EXPECT_EQ(listed.body[0]["oauth_integration_auth_type"], "Service Account");
  EXPECT_EQ(listed.body[0]["app_guid"], app.guid);
  EXPECT_EQ(listed.body[0]["content_guid"], app.guid);
  EXPECT_EQ(listed.body[1]["oauth_integration_auth_type"], "Viewer");
  Reply byIntegration = request("GET", "/__api__/v1/oauth/integrations/" + sa + "/associations");
  ASSERT_EQ(byIntegration.status, 200) << byIntegration.raw;
  EXPECT_EQ(byIntegration.body.size(), 1u);
  EXPECT_EQ(code(request("GET", "/__api__/v1/oauth/integrations/" + sa + "/associations", "", pam())), 22);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_oauth_associations'"), "2");

  struct Case {
    const char* name;
    std::string body;
    int status;
    int code;
  };
  const Case cases[] = {
      {"the same integration twice", set({sa, sa}), 400, 258},
      {"the nil GUID", set({"00000000-0000-0000-0000-000000000000"}), 400, 207},
      {"an unknown integration", set({"0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c"}), 400, 207},
      {"an object without the GUID", "[{}]", 400, 207},
      {"an extra key", R"([{"oauth_integration_guid":")" + sa + R"(","x":1}])", 400, 121},
      {"an empty body", "", 400, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(code(r), c.code) << r.raw;
  }
  EXPECT_EQ(request("GET", path).body.size(), 2u);

  // Public content takes no Viewer integration, but a service account.
  const auto open = pub_->Deploy(R"({"name":"open","access_type":"all"})", UpArchive(root_));
  ASSERT_EQ(open.guid.size(), 36u) << open.last;
  const std::string openPath = "/__api__/v1/content/" + open.guid + "/oauth/integrations/associations";
  Reply publicViewer = request("PUT", openPath, set({vi}));
  EXPECT_EQ(publicViewer.status, 400) << publicViewer.raw;
  EXPECT_EQ(code(publicViewer), 237);
  EXPECT_EQ(request("PUT", openPath, set({sa})).status, 204);

  // A publisher who owns the content may not add an integration closed to
  // them, but may keep one that is already there.
  ASSERT_EQ(request("PUT", path, set({cl})).status, 204);
  Reply owned = request("POST", "/__api__/v1/content/" + app.guid + "/permissions",
                        R"({"principal_guid":")" + pamGuid_ + R"(","principal_type":"user","role":"owner"})");
  ASSERT_EQ(owned.status, 201) << owned.raw;
  EXPECT_EQ(request("PUT", path, set({cl, sa}), pam()).status, 204);
  ASSERT_EQ(request("PUT", path, set({sa})).status, 204);
  Reply refused = request("PUT", path, set({sa, cl}), pam());
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(code(refused), 22);
  EXPECT_EQ(refused.body["error"], "You do not have access to the selected OAuth integration: " + cl);
  EXPECT_EQ(request("GET", path).body.size(), 1u);

  Reply emptied = request("PUT", path, "[]");
  EXPECT_EQ(emptied.status, 204);
  EXPECT_EQ(request("GET", path).body, json::array());

  // Opened to everyone, through the v1 and the legacy update alike, content
  // loses its Viewer integrations and keeps its service account.
  const std::string id = request("GET", "/__api__/v1/content/" + open.guid).body["id"].get<std::string>();
  struct Opening {
    const char* name;
    std::string guid, method, path;
  } openings[] = {
      {"v1", app.guid, "PATCH", "/__api__/v1/content/" + app.guid},
      {"legacy", open.guid, "POST", "/__api__/applications/" + id},
  };
  const std::string removals = "SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_oauth_association'";
  for (const Opening& o : openings) {
    SCOPED_TRACE(o.name);
    const std::string associations = "/__api__/v1/content/" + o.guid + "/oauth/integrations/associations";
    ASSERT_EQ(request("PATCH", "/__api__/v1/content/" + o.guid, R"({"access_type":"acl"})").status, 200);
    ASSERT_EQ(request("PUT", associations, set({vi, sa})).status, 204);
    const int before = std::stoi(sql(removals));
    Reply opened = request(o.method, o.path, R"({"access_type":"all"})");
    EXPECT_EQ(opened.status, 200) << opened.raw;
    EXPECT_EQ(request("GET", "/__api__/v1/content/" + o.guid).body["access_type"], "all");
    Reply left = request("GET", associations);
    ASSERT_EQ(left.body.size(), 1u) << left.raw;
    EXPECT_EQ(left.body[0]["oauth_integration_guid"], sa);
    EXPECT_EQ(sql(removals), std::to_string(before + 1));
  }
}

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Backends, Integrations, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
