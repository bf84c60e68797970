#include "auth/oauth2/catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "api/api_error.h"
#include "auth/oauth2/outside_hosts.h"

namespace halyard::auth::oauth2 {
namespace {

std::shared_ptr<const OAuthTemplate> byId(const std::string& id) {
  auto t = BuiltInOAuthTemplateStore()->GetOAuthTemplate(id);
  EXPECT_TRUE(t.has_value()) << id;
  return t ? *t : nullptr;
}

// Defaults filled in, checked and rendered, as the API does on create.
OAuthTemplateRender render(const std::string& id, const ValueMap& config) {
  auto t = byId(id);
  const ValueMap full = t->InjectDefaults(config);
  Status st = t->ValidateConfig(full);
  EXPECT_TRUE(st.has_value()) << id << ": " << st.error().Message();
  auto r = t->RenderDecrypted(full);
  EXPECT_TRUE(r.has_value()) << id << ": " << r.error().Message();
  return r ? *r : OAuthTemplateRender{};
}

std::string validationError(const std::string& id, const ValueMap& config) {
  auto t = byId(id);
  Status st = t->ValidateConfig(t->InjectDefaults(config));
  return st ? "" : st.error().Message();
}

TEST(CatalogueTest, TwentyOneTemplatesInOrderWithOneOrderSequenceEach) {
  const std::vector<std::string> want = {
      "azure",     "azure-openai",     "sharepoint",      "msgraph",         "bigquery", "sheets",
      "drive",     "vertex-ai",        "databricks",      "github",          "salesforce", "snowflake",
      "halyard",   "aws",              "palantir-foundry", "oidc-federation", "quillon-federation",
      "openai",    "anthropic",        "vault",           "custom"};
  const auto& all = BuiltInOAuthTemplateStore()->ListAllOAuthTemplates();
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const OAuthTemplate& t = *all[i];
    SCOPED_TRACE(t.Id);
    EXPECT_EQ(t.Id, want[i]);
    EXPECT_FALSE(t.Name.empty());
    EXPECT_TRUE(t.Description.ends_with("\" style=\"font-weight:600\" target=\"_blank\">Admin Guide</a> to learn more."));
    EXPECT_TRUE(t.Sections.empty());
    std::set<uint32_t> orders;
    uint32_t last = 0;
    for (const auto& o : t.Options) {
      EXPECT_GT(o.Order, last) << o.Name;
      last = o.Order;
      orders.insert(o.Order);
      EXPECT_EQ(o.Type == OAuthTemplateOptionType::Bool, o.Values.empty()) << o.Name;
    }
    last = 0;
    for (const auto& f : t.Fields) {
      EXPECT_GT(f.Order, last) << f.Name;
      last = f.Order;
      orders.insert(f.Order);
    }
    ASSERT_EQ(orders.size(), t.Options.size() + t.Fields.size());
    if (!orders.empty()) {
      EXPECT_EQ(*orders.rbegin(), orders.size());
    }
    // Every template renders from its defaults alone or reports a missing key.
    ValueMap defaults = t.InjectDefaults({});
    Status st = t.ValidateConfig(defaults);
    if (!st) {
      EXPECT_TRUE(st.error().Message().ends_with(" is missing")) << st.error().Message();
    }
  }
  auto wrongCase = BuiltInOAuthTemplateStore()->GetOAuthTemplate("Azure");
  ASSERT_FALSE(wrongCase.has_value());
  EXPECT_TRUE(errors::Is(wrongCase.error(), ErrorTemplateNotFound));
}

TEST(CatalogueTest, MicrosoftTemplates) {
  const std::string login = "https://" + std::string(kMicrosoftLoginHost) + "/t-1/oauth2/v2.0/";
  auto viewer = render("azure", {{"tenant_id", "t-1"}, {"client_id", "c-1"}, {"client_secret", "s"}});
  EXPECT_EQ(viewer.Type, AuthType::Viewer);
  EXPECT_EQ(viewer.AuthorizationURI, login + "authorize");
  EXPECT_EQ(viewer.TokenURI, login + "token");
  EXPECT_EQ(viewer.ClientSecret, "s");
  EXPECT_EQ(viewer.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::ClientSecretPost);
  EXPECT_EQ(viewer.Scopes, (std::vector<std::string>{"offline_access", "openid", "profile", "email"}));
  EXPECT_TRUE(viewer.UsePKCE);
  EXPECT_TRUE(viewer.Env.empty());
  EXPECT_EQ(viewer.Audience, "");
  EXPECT_EQ(viewer.Subject, "");

  const ValueMap workloadConfig = {{"auth_type", "Workload Identity"}, {"tenant_id", "t-1"}, {"client_id", "c-1"}};
  EXPECT_EQ(byId("azure")->InjectDefaults(workloadConfig).size(), workloadConfig.size());
  auto workload = render("azure", workloadConfig);
  EXPECT_EQ(workload.Type, AuthType::WorkloadIdentity);
  EXPECT_EQ(workload.Subject, "halyard");
  EXPECT_EQ(workload.Audience, kAzureWorkloadIdentityAudience);
  EXPECT_EQ(workload.Env, (std::map<std::string, std::string>{{"AZURE_CLIENT_ID", "c-1"}, {"AZURE_TENANT_ID", "t-1"}}));

  struct Case {
    const char* id;
    ValueMap config;
    std::string error;
  };
  const Case cases[] = {
      {"azure", {{"auth_mode", "Public"}, {"tenant_id", "t"}, {"client_id", "c"}}, ""},
      {"azure", {{"tenant_id", "t"}, {"client_id", "c"}}, "The config key client_secret is missing"},
      {"azure", {{"auth_mode", "Public"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}},
       "The config key client_secret must not be provided"},
      {"azure", {{"auth_mode", "Public"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", nullptr}}, ""},
      {"sharepoint", {{"auth_mode", "Shared"}, {"tenant_id", "t"}, {"client_id", "c"}},
       "The config key auth_mode must be one of (Confidential, Public)"},
      {"msgraph", {{"auth_type", "Workload Identity"}, {"tenant_id", "t"}, {"client_id", "c"}},
       "The config key auth_type must be one of (Viewer, Service Account)"},
      {"azure-openai", {{"auth_mode", "Public"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}},
       "The config key auth_mode must be one of (Confidential)"},
      {"azure", {{"tenant_id", "t_1"}, {"client_id", "c"}, {"client_secret", "s"}},
       "The config key tenant_id contains invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (" " + Value(c.config).String()));
    EXPECT_EQ(validationError(c.id, c.config), c.error);
  }
  auto openai = render("azure-openai", {{"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}});
  EXPECT_EQ(openai.Scopes,
            (std::vector<std::string>{std::string(kAzureCognitiveServicesResource) + "/.default", "offline_access"}));
}

TEST(CatalogueTest, GoogleTemplates) {
  const std::string clientID = "123-abc." + std::string(kGoogleClientIDSuffix);
  auto sheets = render("sheets", {{"client_id", clientID}, {"client_secret", "GOCSPX-a_b"}});
  EXPECT_EQ(sheets.Type, AuthType::Viewer);
  EXPECT_EQ(sheets.AuthorizationURI, kGoogleAuthorizationURL);
  EXPECT_EQ(sheets.TokenURI, kGoogleTokenURL);
  EXPECT_EQ(sheets.Scopes, (std::vector<std::string>{std::string(kGoogleScopeBase) + "/auth/spreadsheets",
                                                     std::string(kGoogleScopeBase) + "/auth/drive"}));
  EXPECT_EQ(validationError("drive", {{"client_id", "123.example.com"}, {"client_secret", "s"}}),
            "The config key client_id contains invalid data");
  EXPECT_EQ(validationError("bigquery", {{"client_id", clientID}, {"client_secret", "s!"}}),
            "The config key client_secret contains invalid data");
  EXPECT_EQ(validationError("vertex-ai", {{"client_id", clientID}}), "The config key client_secret is missing");
}

TEST(CatalogueTest, GitHubEndpointsFollowTheHostAndFlow) {
  const std::string id(20, 'a');
  struct Case {
    const char* name;
    ValueMap config;
    std::string authorize, token;
  };
  const Case cases[] = {
      {"public app",
       {{"auth_type", "GitHub App"}, {"client_id", id}, {"installation_id", "42"}, {"github_host", ""},
        {"private_key", "-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\n"},
        {"repositories", ""}, {"permissions", ""}},
       std::string(kGitHubWebURL) + "/login/oauth/authorize",
       std::string(kGitHubAPIURL) + "/app/installations/42/access_tokens"},
      {"enterprise app",
       {{"auth_type", "GitHub App"}, {"client_id", id}, {"installation_id", "42"}, {"github_host", "ghe.example.com"},
        {"private_key", "-----BEGIN PRIVATE KEY-----\nMII\n"}, {"repositories", ""}, {"permissions", ""}},
       "https://ghe.example.com/login/oauth/authorize", "https://ghe.example.com/api/v3/app/installations/42/access_tokens"},
      {"public viewer", {{"client_id", id}, {"client_secret", std::string(40, 'b')}, {"github_host", ""}},
       std::string(kGitHubWebURL) + "/login/oauth/authorize", std::string(kGitHubWebURL) + "/login/oauth/access_token"},
      {"enterprise viewer", {{"client_id", id}, {"client_secret", std::string(40, 'b')}, {"github_host", "g.example"}},
       "https://g.example/login/oauth/authorize", "https://g.example/login/oauth/access_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render("github", c.config);
    EXPECT_EQ(r.AuthorizationURI, c.authorize);
    EXPECT_EQ(r.TokenURI, c.token);
    EXPECT_TRUE(r.Scopes.empty());
  }
  auto app = render("github", {{"auth_type", "GitHub App"}, {"client_id", id}, {"installation_id", "7"},
                               {"private_key", "-----BEGIN PRIVATE KEY-----\nx\n"}, {"repositories", "one two"},
                               {"permissions", "contents:read issues:write"}, {"github_host", ""}});
  EXPECT_EQ(app.Type, AuthType::GitHubApp);
  EXPECT_EQ(app.PrivateKey, "-----BEGIN PRIVATE KEY-----\nx\n");
  EXPECT_EQ(app.GitHubAppRepositories, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(app.GitHubAppPermissions,
            (std::map<std::string, std::string>{{"contents", "read"}, {"issues", "write"}}));
  EXPECT_FALSE(app.UsePKCE);

  const ValueMap viewer = {{"client_id", id}, {"client_secret", std::string(40, 'b')}, {"github_host", ""}};
  EXPECT_EQ(validationError("github", {{"client_id", id}, {"client_secret", std::string(40, 'b')}}),
            "The config key github_host is missing");
  for (const char* host : {"https://ghe.example.com", "ghe.example.com/path", "-bad.example", "a..b"}) {
    SCOPED_TRACE(host);
    ValueMap c = viewer;
    c["github_host"] = host;
    EXPECT_EQ(validationError("github", c), "The config key github_host contains invalid data");
  }
  EXPECT_EQ(validationError("github", {{"auth_type", "GitHub App"}, {"client_id", id}, {"installation_id", "1"},
                                       {"private_key", "MII-----BEGIN PRIVATE KEY-----"}, {"repositories", ""},
                                       {"permissions", ""}, {"github_host", ""}}),
            "The config key private_key contains invalid data");
}

TEST(CatalogueTest, AwsChecksItsSessionDurationAndRendersRoleSettings) {
  const ValueMap base = {{"auth_type", "Service Account"}, {"role_arn", "arn:aws:iam::123456789012:role/r"}};
  for (const char* ok : {"900", "3600", "43200", "10000", "43199"}) {
    SCOPED_TRACE(ok);
    ValueMap c = base;
    c["session_duration"] = ok;
    EXPECT_EQ(validationError("aws", c), "");
  }
  for (const char* bad : {"899", "43201", "0900", "-900", "3600s", ""}) {
    SCOPED_TRACE(bad);
    ValueMap c = base;
    c["session_duration"] = bad;
    EXPECT_EQ(validationError("aws", c), "The config key session_duration contains invalid data");
  }
  ValueMap gov = base;
  gov["role_arn"] = "arn:aws-us-gov:iam::1:role/r and more";
  EXPECT_EQ(validationError("aws", gov), "");
  gov["role_arn"] = "arn:aws:s3:::bucket";
  EXPECT_EQ(validationError("aws", gov), "The config key role_arn contains invalid data");

  auto sa = render("aws", base);
  EXPECT_EQ(sa.Type, AuthType::ServiceAccount);
  EXPECT_EQ(sa.AwsRoleArn, "arn:aws:iam::123456789012:role/r");
  EXPECT_EQ(sa.AwsStsRegion, "us-east-1");
  EXPECT_EQ(sa.AwsSessionDuration, 3600);
  EXPECT_EQ(sa.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::Unset);

  auto viewer = render("aws", {{"authorization_uri", "https://idp/authorize"}, {"token_uri", "https://idp/token"},
                               {"client_id", "c"}, {"client_secret", "s"}, {"use_pkce", false},
                               {"token_endpoint_auth_method", "client_secret_basic"}, {"sts_region", "eu-west-2"},
                               {"role_arn", "arn:aws:iam::1:role/r"}});
  EXPECT_EQ(viewer.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::ClientSecretBasic);
  EXPECT_FALSE(viewer.UsePKCE);
  EXPECT_EQ(viewer.AwsStsRegion, "eu-west-2");
  EXPECT_EQ(viewer.Scopes, (std::vector<std::string>{"offline_access", "openid"}));
}

TEST(CatalogueTest, TemplatesWithoutClients) {
  auto api = render("halyard", {});
  EXPECT_EQ(api.Type, AuthType::VisitorAPIKey);
  EXPECT_EQ(api.Scopes, (std::vector<std::string>{"Viewer"}));
  EXPECT_EQ(api.ClientID, "");
  EXPECT_EQ(api.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::Unset);

  auto fed = render("oidc-federation", {{"issuer", "https://idp.example"}, {"match_claim", ""}});
  EXPECT_EQ(fed.Type, AuthType::OpenIDConnectFederation);
  EXPECT_EQ(fed.Scopes, (std::vector<std::string>{"Publisher"}));
  EXPECT_EQ(fed.Audience, "orvane-halyard");
  EXPECT_EQ(fed.Issuer, "https://idp.example");
  EXPECT_EQ(fed.MatchClaim, "");
  EXPECT_EQ(validationError("oidc-federation", {{"issuer", "idp.example"}, {"match_claim", "email"}}), "The config key issuer contains invalid data");

  auto quillon = render("quillon-federation", {{"issuer", "http://q.example/path"}, {"client_id", "qc"}});
  EXPECT_EQ(quillon.Audience, "qc");
  EXPECT_EQ(quillon.Scopes, (std::vector<std::string>{"Publisher"}));

  auto openai = render("openai", {{"api_key", "sk-1"}});
  EXPECT_EQ(openai.Type, AuthType::EnvironmentVariables);
  EXPECT_EQ(openai.Env, (std::map<std::string, std::string>{{"OPENAI_API_KEY", "sk-1"}}));
  EXPECT_EQ(render("anthropic", {{"api_key", "k"}}).Env.at("ANTHROPIC_API_KEY"), "k");
  EXPECT_EQ(validationError("anthropic", {{"api_key", "k\tk"}}), "The config key api_key contains invalid data");
}

TEST(CatalogueTest, ContentVariablesOfDatabricksSnowflakeAndVault) {
  auto dbViewer = render("databricks", {{"workspace_host", "w.example"}, {"client_id", "c"}, {"client_secret", "s"}});
  EXPECT_EQ(dbViewer.Env, (std::map<std::string, std::string>{{"DATABRICKS_HOST", "https://w.example"}}));
  EXPECT_EQ(dbViewer.TokenURI, "https://w.example/oidc/oauth2/v2.0/token");
  auto dbWorkload = render("databricks", {{"auth_type", "Workload Identity"}, {"workspace_host", "w.example"},
                                          {"client_id", "c"}});
  EXPECT_EQ(dbWorkload.Env, (std::map<std::string, std::string>{{"DATABRICKS_AUTH_TYPE", "file-oidc"},
                                                                {"DATABRICKS_CLIENT_ID", "c"},
                                                                {"DATABRICKS_HOST", "https://w.example"}}));
  EXPECT_TRUE(dbWorkload.Scopes.empty());

  auto snow = render("snowflake", {{"account_url", "https://acme" + std::string(kSnowflakeAccountDomainSuffix)},
                                   {"client_id", "abc+/="}, {"client_secret", "s"}});
  EXPECT_EQ(snow.Env.at("SNOWFLAKE_ACCOUNT"), "acme");
  EXPECT_EQ(snow.TokenURI, "https://acme" + std::string(kSnowflakeAccountDomainSuffix) + "/oauth/token-request");

  auto vault = render("vault", {{"vault_addr", "https://v.example:8200"}, {"vault_namespace", ""}, {"role", "r"},
                                {"subject", ""}});
  EXPECT_EQ(vault.Type, AuthType::WorkloadIdentity);
  EXPECT_EQ(vault.Subject, "halyard");
  EXPECT_EQ(vault.Audience, "vault");
  EXPECT_EQ(vault.TokenURI, "https://v.example:8200/v1/auth/jwt-orvane-halyard/login");
  EXPECT_EQ(vault.Scopes, (std::vector<std::string>{"r"}));
  EXPECT_EQ(vault.Env, (std::map<std::string, std::string>{{"VAULT_ADDR", "https://v.example:8200"}}));
  auto ns = render("vault", {{"vault_addr", "http://v"}, {"vault_namespace", "team"}, {"role", "r"}, {"subject", "me"}});
  EXPECT_EQ(ns.Subject, "me");
  EXPECT_EQ(ns.Env.at("VAULT_NAMESPACE"), "team");
  EXPECT_EQ(validationError("vault", {{"vault_addr", "https://v/"}, {"vault_namespace", ""}, {"role", "r"}}),
            "The config key vault_addr contains invalid data");
}

TEST(CatalogueTest, CustomTemplateFollowsItsFlow) {
  auto sa = render("custom", {{"auth_type", "Service Account"}, {"authorization_uri", "https://a"},
                              {"token_uri", "https://t"}, {"client_id", "c"}, {"client_secret", "s"},
                              {"token_endpoint_auth_method", "client_secret_basic"}});
  EXPECT_EQ(sa.Type, AuthType::ServiceAccount);
  EXPECT_EQ(sa.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::ClientSecretBasic);
  EXPECT_EQ(sa.Scopes, (std::vector<std::string>{"offline_access", "openid", "profile", "email"}));
  EXPECT_FALSE(sa.UsePKCE);

  auto publicViewer = render("custom", {{"auth_mode", "Public"}, {"authorization_uri", "https://a"},
                                        {"token_uri", "https://t"}, {"client_id", "c"}});
  EXPECT_TRUE(publicViewer.UsePKCE);
  EXPECT_EQ(publicViewer.ClientSecret, "");
  EXPECT_EQ(publicViewer.TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::Unset);

  auto workload = render("custom", {{"auth_type", "Workload Identity"}, {"audience", "svc"}});
  EXPECT_EQ(workload.Type, AuthType::WorkloadIdentity);
  EXPECT_EQ(workload.Audience, "svc");
  EXPECT_EQ(workload.Subject, "halyard");
  EXPECT_EQ(workload.ClientID, "");
  EXPECT_EQ(workload.TokenURI, "");
  EXPECT_TRUE(workload.Scopes.empty());

  EXPECT_EQ(validationError("custom", {{"auth_type", "Workload Identity"}, {"client_id", "c"}}),
            "The config key audience is missing");
  EXPECT_EQ(validationError("custom", {{"auth_type", "Workload Identity"}, {"audience", "a"}, {"client_id", "c"}}),
            "The config key client_id must not be provided");
}

TEST(CatalogueTest, SalesforceAndFoundryHosts) {
  auto sf = render("salesforce", {{"sf_host_domain", "https://login.example.com"}, {"client_id", "c"},
                                  {"client_secret", "s"}});
  EXPECT_EQ(sf.AuthorizationURI, "https://login.example.com/services/oauth2/authorize");
  EXPECT_EQ(sf.Scopes, (std::vector<std::string>{"refresh_token", "offline_access", "api", "web"}));
  auto sfService = render("salesforce", {{"auth_type", "Service Account"}, {"sf_host_domain", "https://l"},
                                         {"client_id", "c"}, {"client_secret", "s"}});
  EXPECT_TRUE(sfService.Scopes.empty());
  auto pf = render("palantir-foundry", {{"foundry_hostname", "https://f.example"}, {"client_id", "c"},
                                        {"client_secret", "s"}});
  EXPECT_EQ(pf.TokenURI, "https://f.example/multipass/api/oauth2/token");
  EXPECT_EQ(pf.Scopes, (std::vector<std::string>{"offline_access"}));
}

}  // namespace
}  // namespace halyard::auth::oauth2
