#include "auth/oauth2/templates.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "api/api_error.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/oauth_integrations.h"

namespace halyard::auth::oauth2 {
namespace {

using visibility::Node;

// A Microsoft-like template: Viewer sign-in in a confidential or public
// mode, client credentials, or workload identity without scopes.
std::shared_ptr<const OAuthTemplate> directoryTemplate() {
  auto t = std::make_shared<OAuthTemplate>();
  t->Id = "directory";
  const Node viewer = Node::Leaf("auth_type", "Viewer");
  const Node workload = Node::Leaf("auth_type", "Workload Identity");
  const Node confidential = Node::Op(visibility::kOr, {Node::Op(visibility::kNot, {viewer}),
                                                       Node::Leaf("auth_mode", "Confidential")});

  OAuthTemplateOption authType;
  authType.Name = "auth_type";
  authType.Values = {"Viewer", "Service Account", "Workload Identity"};
  authType.Default = Value("Viewer");
  OAuthTemplateOption authMode;
  authMode.Name = "auth_mode";
  authMode.VisibilityExpression = viewer;
  authMode.Values = {"Confidential", "Public"};
  authMode.Default = Value("Confidential");
  OAuthTemplateOption pkce;
  pkce.Name = "use_pkce";
  pkce.Type = OAuthTemplateOptionType::Bool;
  pkce.VisibilityExpression = viewer;
  pkce.Default = Value(true);
  t->Options = {authType, authMode, pkce};

  OAuthTemplateField tenant;
  tenant.Name = "tenant_id";
  tenant.Validation = MustCompile("^[a-z0-9-]+$");
  OAuthTemplateField clientID;
  clientID.Name = "client_id";
  clientID.Validation = RegexpVSCHAR();
  OAuthTemplateField secret;
  secret.Name = "client_secret";
  secret.Secret = true;
  secret.VisibilityExpression = Node::Op(visibility::kAnd, {Node::Op(visibility::kNot, {workload}), confidential});
  OAuthTemplateField scopes;
  scopes.Name = "scopes";
  scopes.Default = "openid offline_access";
  scopes.VisibilityExpression = Node::Op(visibility::kNot, {workload});
  OAuthTemplateField notes;
  notes.Name = "notes";
  notes.Multiline = true;
  notes.VisibilityExpression = Node::Leaf("never", true);
  t->Fields = {tenant, clientID, secret, scopes, notes};

  t->AuthType = MustTemplate("AuthType", "{{ .auth_type }}");
  t->ClientID = MustTemplate("ClientID", "{{ .client_id }}");
  t->ClientSecret = MustTemplate("ClientSecret", "{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}");
  t->AuthorizationURI = MustTemplate("AuthorizationURI", "https://login.example/{{ .tenant_id }}/authorize");
  t->TokenURI = MustTemplate("TokenURI", "https://login.example/{{ .tenant_id }}/token");
  t->TokenEndpointAuthMethod = MustTemplate(
      "TokenEndpointAuthMethod", "{{ if eq .auth_type \"Service Account\" }}client_secret_post{{ end }}");
  t->Scopes = MustTemplate("Scopes", "{{ if ne .scopes nil }}{{ .scopes }}{{ end }}");
  t->UsePKCE = BoolOptionTemplate("use_pkce");
  t->Audience = MustTemplate("Audience", "api://{{ .client_id }}");
  t->Env = {{"DIRECTORY_TENANT", MustTemplate("DIRECTORY_TENANT", "{{ .tenant_id }}")},
            {"DIRECTORY_SECRET_SET", MustTemplate("DIRECTORY_SECRET_SET", "{{ if .client_secret }}yes{{ end }}")}};
  return t;
}

// A GitHub-App-like template rendering repositories, permissions and a
// fixed session length.
std::shared_ptr<const OAuthTemplate> appTemplate() {
  auto t = std::make_shared<OAuthTemplate>();
  t->Id = "app";
  for (const char* name : {"repositories", "permissions", "duration"}) {
    OAuthTemplateField f;
    f.Name = name;
    t->Fields.push_back(f);
  }
  t->AuthType = "GitHub App";
  t->Scopes = "";
  t->GitHubAppRepositories = MustTemplate("GitHubAppRepositories", "{{ .repositories }}");
  t->GitHubAppPermissions = MustTemplate("GitHubAppPermissions", "{{ .permissions }}");
  t->AwsSessionDuration = IntFieldTemplate("duration");
  return t;
}

void expectConfigInvalid(const Error& err, const std::string& message) {
  const api::ApiError* e = api::AsApiError(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->Code, 228);
  EXPECT_EQ(e->ResponseCode, 400);
  EXPECT_TRUE(e->IsUser);
  EXPECT_EQ(e->Message(), message);
}

TEST(TemplatesTest, ValidateConfigReportsTheFirstProblemInOrder) {
  auto t = directoryTemplate();
  const ValueMap viewer = {{"auth_type", "Viewer"}, {"auth_mode", "Public"}, {"use_pkce", true},
                           {"tenant_id", "t1"},     {"client_id", "c"},       {"scopes", "openid"}};
  auto with = [&](ValueMap m, const std::string& k, Value v) {
    m[k] = std::move(v);
    return m;
  };
  auto without = [&](ValueMap m, const std::string& k) {
    m.erase(k);
    return m;
  };
  struct Case {
    const char* name;
    ValueMap config;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"public viewer needs no secret", viewer, nullptr},
      {"confidential viewer needs the secret", with(viewer, "auth_mode", "Confidential"),
       "The config key client_secret is missing"},
      {"secret in public mode", with(viewer, "client_secret", "s"), "The config key client_secret must not be provided"},
      {"null secret in public mode is skipped", with(viewer, "client_secret", nullptr), nullptr},
      {"null counts as present", with(with(viewer, "auth_mode", "Confidential"), "client_secret", nullptr), nullptr},
      {"options are missing before fields", without(without(viewer, "client_id"), "use_pkce"),
       "The config key use_pkce is missing"},
      {"unknown keys in sorted order", with(with(viewer, "zz", "1"), "aa", "1"),
       "The config key aa is not valid for this template"},
      {"bad value found before a later unknown key", with(with(viewer, "tenant_id", "T!"), "zz", "1"),
       "The config key tenant_id contains invalid data"},
      {"select outside its list", with(viewer, "auth_mode", "Private"),
       "The config key auth_mode must be one of (Confidential, Public)"},
      {"select of another kind", with(viewer, "auth_mode", true), "The config key auth_mode must have type string"},
      {"bool option of another kind", with(viewer, "use_pkce", "true"), "The config key use_pkce must have type bool"},
      {"field of another kind", with(viewer, "client_id", 5.0), "The config key client_id must have type string"},
      {"empty field is present", with(viewer, "client_id", ""), nullptr},
      {"option that does not apply", with(with(viewer, "auth_type", "Service Account"), "client_secret", "s"),
       "The config key auth_mode must not be provided"},
      {"field that never applies", with(viewer, "notes", "x"), "The config key notes must not be provided"},
      {"workload without scopes", ValueMap{{"auth_type", "Workload Identity"}, {"tenant_id", "t"}, {"client_id", "c"}},
       nullptr},
      {"tab in a printable-only field", with(viewer, "client_id", "a\tb"), "The config key client_id contains invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = t->ValidateConfig(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      expectConfigInvalid(st.error(), c.error);
    }
  }
}

TEST(TemplatesTest, FieldValuesHaveLineAndLengthLimits) {
  OAuthTemplateField single;
  single.Name = "one";
  OAuthTemplateField multi;
  multi.Name = "many";
  multi.Multiline = true;
  OAuthTemplateField pattern = single;
  pattern.Validation = MustCompile("[0-9]");
  struct Case {
    const OAuthTemplateField& field;
    std::string value;
    const char* error;
  };
  const Case cases[] = {
      {single, std::string(1024, 'a'), nullptr},
      {single, std::string(1025, 'a'), "The config key one exceeds maximum length of 1024 characters"},
      {single, std::string(2000, 'a') + "\n", "The config key one contains invalid data"},
      {single, "a\rb", "The config key one contains invalid data"},
      {single, "a\fb", "The config key one contains invalid data"},
      {single, std::string(512, '\xc3') , nullptr},
      {multi, std::string(8096, 'a'), nullptr},
      {multi, std::string(8097, 'a'), "The config key many exceeds maximum length of 8096 characters"},
      {multi, "line\r\nline", nullptr},
      {pattern, "abc1def", nullptr},
      {pattern, "abc", "The config key one contains invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.Name + " of " + std::to_string(c.value.size()) + " bytes");
    Status st = ValidateFieldValue(c.field, Value(c.value));
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      expectConfigInvalid(st.error(), c.error);
    }
  }
}

TEST(TemplatesTest, SecretsAreSealedOpenedAndHiddenWithoutTouchingTheInput) {
  auto t = directoryTemplate();
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  const ValueMap plain = {{"client_id", "c"}, {"client_secret", "hunter2"}, {"scopes", nullptr}};
  const ValueMap before = plain;

  auto stored = t->EncryptSecretsAndStripRedundant(plain, *crypter);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_FALSE(stored->contains("scopes"));
  EXPECT_EQ(stored->at("client_id").AsString(), "c");
  ASSERT_EQ(stored->at("client_secret").kind(), Value::Kind::String);
  EXPECT_EQ(stored->at("client_secret").AsString().find("hunter2"), std::string::npos);

  auto opened = t->DecryptSecrets(*stored, *crypter);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->at("client_secret").AsString(), "hunter2");
  EXPECT_FALSE(t->HideSecrets(*stored).contains("client_secret"));
  EXPECT_TRUE(t->HideSecrets(*stored).contains("client_id"));
  EXPECT_EQ(plain.size(), before.size());
  EXPECT_TRUE(plain.at("scopes").IsNil());
  EXPECT_EQ(plain.at("client_secret").AsString(), "hunter2");

  auto badKind = t->EncryptSecretsAndStripRedundant(ValueMap{{"client_secret", true}}, *crypter);
  ASSERT_FALSE(badKind.has_value());
  expectConfigInvalid(badKind.error(), "The config key client_secret must have type string");
  auto nullSecret = t->DecryptSecrets(ValueMap{{"client_secret", nullptr}}, *crypter);
  ASSERT_FALSE(nullSecret.has_value());
  expectConfigInvalid(nullSecret.error(), "The config key client_secret must have type string");
  auto other = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  auto wrongKey = t->DecryptSecrets(*stored, *other);
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(api::AsApiError(wrongKey.error()), nullptr);
}

TEST(TemplatesTest, DefaultsApplyOnlyWhereVisibleAgainstTheDefaultedMap) {
  auto t = directoryTemplate();
  struct Case {
    const char* name;
    ValueMap config;
    ValueMap want;
  };
  const Case cases[] = {
      {"workload identity drops the defaulted scopes and options",
       {{"auth_type", "Workload Identity"}, {"tenant_id", "t"}, {"client_id", "c"}},
       {{"auth_type", "Workload Identity"}, {"tenant_id", "t"}, {"client_id", "c"}}},
      {"empty configuration takes every applicable default",
       {},
       {{"auth_type", "Viewer"}, {"auth_mode", "Confidential"}, {"use_pkce", true}, {"scopes", "openid offline_access"}}},
      {"given values are kept even where they do not apply",
       {{"auth_type", "Service Account"}, {"auth_mode", "Public"}, {"scopes", ""}},
       {{"auth_type", "Service Account"}, {"scopes", ""}}},
      {"fields without defaults are never removed",
       {{"auth_type", "Workload Identity"}, {"client_secret", "s"}},
       {{"auth_type", "Workload Identity"}, {"client_secret", "s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueMap got = t->InjectDefaults(c.config);
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [k, v] : c.want) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(got.contains(k));
      EXPECT_TRUE(visibility::SameKindAndEqual(got.at(k), v)) << got.at(k).String();
    }
  }
}

TEST(TemplatesTest, FieldChangesCompareFieldsOnly) {
  auto t = directoryTemplate();
  const ValueMap oldConfig = {{"client_id", "c"}, {"tenant_id", "t"}, {"scopes", "a"}, {"auth_type", "Viewer"}};
  const ValueMap newConfig = {{"tenant_id", "t"}, {"scopes", true}, {"client_secret", "s"}, {"auth_type", "Public"}};
  const std::map<std::string, bool> want = {
      {"client_id", true}, {"client_secret", true}, {"scopes", true}, {"tenant_id", false}};
  EXPECT_EQ(t->ConfigFieldsChanged(oldConfig, newConfig), want);
  EXPECT_EQ(t->GetEnvironmentVariableNames(), (std::vector<std::string>{"DIRECTORY_SECRET_SET", "DIRECTORY_TENANT"}));
}

TEST(TemplatesTest, RendersAStoredConfiguration) {
  auto t = directoryTemplate();
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  const ValueMap clear = {{"auth_type", "Viewer"}, {"auth_mode", "Confidential"}, {"tenant_id", "t1"},
                          {"client_id", "c"},      {"client_secret", "hunter2"}, {"scopes", " openid\tmail\u2003 "}};
  ASSERT_TRUE(t->ValidateConfig(t->InjectDefaults(clear)));
  auto stored = t->EncryptSecretsAndStripRedundant(t->InjectDefaults(clear), *crypter);
  ASSERT_TRUE(stored.has_value());

  auto r = t->Render(*stored, *crypter);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, AuthType::Viewer);
  EXPECT_EQ(r->ClientID, "c");
  EXPECT_EQ(r->ClientSecret, "hunter2");
  EXPECT_EQ(r->AuthorizationURI, "https://login.example/t1/authorize");
  EXPECT_EQ(r->TokenURI, "https://login.example/t1/token");
  EXPECT_EQ(r->TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::Unset);
  EXPECT_EQ(r->Scopes, (std::vector<std::string>{"openid", "mail"}));
  EXPECT_TRUE(r->UsePKCE);
  EXPECT_EQ(r->Audience, "api://c");
  EXPECT_EQ(r->Env, (std::map<std::string, std::string>{{"DIRECTORY_SECRET_SET", "yes"}, {"DIRECTORY_TENANT", "t1"}}));

  // Client credentials: the method renders, PKCE is never read, the empty
  // variable is left out and a missing secret renders empty.
  auto sa = t->RenderDecrypted(
      t->InjectDefaults({{"auth_type", "Service Account"}, {"tenant_id", "t2"}, {"client_id", "c"}, {"scopes", ""}}));
  ASSERT_TRUE(sa.has_value()) << sa.error().Message();
  EXPECT_EQ(sa->Type, AuthType::ServiceAccount);
  EXPECT_EQ(sa->TokenEndpointAuthMethod, OAuthIntegrationTokenEndpointAuthMethod::ClientSecretPost);
  EXPECT_FALSE(sa->UsePKCE);
  EXPECT_EQ(sa->ClientSecret, "");
  EXPECT_TRUE(sa->Scopes.empty());
  EXPECT_EQ(sa->Env, (std::map<std::string, std::string>{{"DIRECTORY_TENANT", "t2"}}));
}

TEST(TemplatesTest, RenderFailuresNameTheMember) {
  auto t = directoryTemplate();
  auto app = appTemplate();
  struct Case {
    const char* name;
    std::shared_ptr<const OAuthTemplate> tmpl;
    ValueMap config;
    const char* error;
  };
  const Case cases[] = {
      {"unknown auth type", t, {{"auth_type", "viewer"}, {"use_pkce", true}},
       "OAuth template failed to parse auth type: Unknown AuthType viewer"},
      {"auth type of another kind prints", t, {{"auth_type", true}},
       "OAuth template failed to parse auth type: Unknown AuthType true"},
      {"pkce of another kind", t, {{"auth_type", "Viewer"}, {"use_pkce", "yes"}},
       "OAuth template render failed: non-bool config use_pkce = yes (type string)"},
      {"permission without level", app, {{"permissions", "contents:read metadata"}, {"duration", "1"}},
       "Invalid GitHub App permission format \"metadata\": expected name:value (e.g., contents:read)"},
      {"session length not an integer", app, {{"duration", "1h"}},
       "OAuth template failed to parse session duration: OAuth template render failed: non-int config duration = 1h "
       "(type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.tmpl->RenderDecrypted(c.config);
    ASSERT_FALSE(r.has_value());
    expectConfigInvalid(r.error(), c.error);
  }

  auto tokenMethod = std::make_shared<OAuthTemplate>(*t);
  tokenMethod->TokenEndpointAuthMethod = "client_secret_jwt";
  auto bad = tokenMethod->RenderDecrypted({{"auth_type", "Service Account"}});
  ASSERT_FALSE(bad.has_value());
  expectConfigInvalid(bad.error(), "OAuth template failed to parse auth method: client_secret_jwt");

  auto kinds = std::make_shared<OAuthTemplate>(*t);
  kinds->Env["BAD"] = MustTemplate("BAD", "{{ if eq .auth_type true }}x{{ end }}");
  auto env = kinds->RenderDecrypted({{"auth_type", "Service Account"}});
  ASSERT_FALSE(env.has_value());
  expectConfigInvalid(env.error(),
                      "OAuth template failed to render environment variable BAD: OAuth template BAD render failed: "
                      "template: BAD:1:6: executing \"BAD\" at <eq .auth_type true>: error calling eq: "
                      "incompatible types for comparison");

  auto missing = std::make_shared<OAuthTemplate>(*t);
  missing->AuthType = std::shared_ptr<const util::TextTemplate>();
  auto none = missing->GetAuthType({});
  ASSERT_FALSE(none.has_value());
  expectConfigInvalid(none.error(), "Unknown type <nil>");
}

TEST(TemplatesTest, CatalogueTextsPrintMissingKeysAndCallTheAccountFunction) {
  struct Case {
    const char* text;
    ValueMap config;
    std::string want;
  };
  const Case cases[] = {
      {"{{ .client_id }}", {}, "<no value>"},
      {"{{ snowflakeAccountFromURL .account_url }}", {{"account_url", "https://acme-eu.snowflakecomputing.com"}},
       "acme-eu"},
      {"{{ snowflakeAccountFromURL .account_url }}", {},
       "template: T:1:3: executing \"T\" at <snowflakeAccountFromURL .account_url>: error calling "
       "snowflakeAccountFromURL: argument is not a string"},
      {"{{ snowflakeAccountFromURL }}", {},
       "template: T:1:3: executing \"T\" at <snowflakeAccountFromURL>: error calling snowflakeAccountFromURL: wrong "
       "number of args: want 1 got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = MustTemplate("T", c.text)->Execute(c.config);
    EXPECT_EQ(out ? *out : out.error().Message(), c.want);
  }
  EXPECT_EQ(MustTemplate("good", "x")->Name(), "good");
  EXPECT_THROW(MustTemplate("bad", "{{ if .a }}"), std::logic_error);
}

TEST(TemplatesTest, GitHubAppListsAndMaps) {
  auto app = appTemplate();
  auto r = app->RenderDecrypted(
      {{"repositories", "one  two\nthree"}, {"permissions", "contents:read issues:write x:a:b"}, {"duration", "-5"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, AuthType::GitHubApp);
  EXPECT_EQ(r->GitHubAppRepositories, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r->GitHubAppPermissions,
            (std::map<std::string, std::string>{{"contents", "read"}, {"issues", "write"}, {"x", "a:b"}}));
  EXPECT_EQ(r->AwsSessionDuration, -5);
  auto empty = app->RenderDecrypted({{"repositories", ""}, {"permissions", ""}, {"duration", "0"}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->GitHubAppRepositories.empty());
  EXPECT_TRUE(empty->GitHubAppPermissions.empty());
}

TEST(TemplatesTest, StoreFindsExactIdsInOrderAndSanitizeDropsConfig) {
  auto store = NewOAuthTemplateStore({directoryTemplate(), appTemplate()});
  ASSERT_EQ(store->ListAllOAuthTemplates().size(), 2u);
  EXPECT_EQ(store->ListAllOAuthTemplates()[0]->Id, "directory");
  auto found = store->GetOAuthTemplate("app");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->Id, "app");
  for (const char* id : {"App", "apps", ""}) {
    SCOPED_TRACE(id);
    auto got = store->GetOAuthTemplate(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ErrorTemplateNotFound));
  }

  store::OAuthIntegrationRecord r;
  r.Template = "app";
  r.Config.Map = ValueMap{{"k", "v"}};
  store::OAuthIntegrationRecord clean = SanitizeOAuthIntegrationRecord(r);
  EXPECT_EQ(clean.Template, "app");
  EXPECT_FALSE(clean.Config.Map.has_value());
  EXPECT_TRUE(r.Config.Map.has_value());
}

}  // namespace
}  // namespace halyard::auth::oauth2
