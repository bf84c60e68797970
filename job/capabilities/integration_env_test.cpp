/*
 * These tests run IntegrationEnvHelper against a real store, once per backend, with a small
 * template catalogue of their own. The fixture seals a secret, stores it in an integration and
 * associates that with an app; Setup then has to find, decrypt and render it. Between them the
 * tests cover the merge order, the workload identity variables, the cases that yield nothing and
 * the two ways a template or secret can fail.
 */
#include "job/capabilities/integration_env.h"

#include <gtest/gtest.h>

#include "auth/oauth2/templates.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::job::capabilities {
namespace {

using auth::oauth2::AuthType;

// A template rendering "secret" (sealed) into SECRET_<id> and "shared" into
// SHARED, so the tests see both decryption and which integration won a name.
std::shared_ptr<const auth::oauth2::OAuthTemplate> variablesTemplate(const std::string& id, AuthType type) {
  // The id is part of the secret's variable name, so two templates never collide there, while
  // SHARED is the same in both and collides on purpose. The two scopes let a test see that only
  // the first one is used as the role.
  auto t = std::make_shared<auth::oauth2::OAuthTemplate>();
  t->Id = id;
  t->AuthType = std::string(auth::oauth2::AuthTypeName(type));
  t->TokenURI = auth::oauth2::MustTemplate("TokenURI", "https://vault.example/token");
  t->Scopes = "reader writer";
  auth::oauth2::OAuthTemplateField secret;
  secret.Name = "secret";
  secret.Secret = true;
  auth::oauth2::OAuthTemplateField shared;
  shared.Name = "shared";
  t->Fields = {secret, shared};
  t->Env = {{"SECRET_" + id, auth::oauth2::MustTemplate("SECRET", "{{ .secret }}")},
            {"SHARED", auth::oauth2::MustTemplate("SHARED", "{{ .shared }}")}};
  return t;
}

// Holds one app and a catalogue of two templates: "vault" is of the workload identity type and so
// gets extra variables, "plain" is not and gets none. Tests add integrations and associations
// themselves, and pass crypter_ to Setup when the secrets are meant to open.
class IntegrationEnvTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the owner and the app below are made with its helpers.
    IdentityTest::SetUp();
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    cfg_.Applications.OAuthIntegrationsEnabled = true;
    templates_ = auth::oauth2::NewOAuthTemplateStore(
        {variablesTemplate("vault", AuthType::WorkloadIdentity),
         variablesTemplate("plain", AuthType::EnvironmentVariables)});
    store::UserRecord owner = MakeUser("o", "o", "publisher");
    app_ = MakeApp(owner.PrincipalId, "a");
  }

  // Stores an integration whose secret is "s3cret-" plus its name, sealed with crypter_, so a
  // rendered "s3cret-v" proves both the decryption and the source. The GUID is read from the
  // record after the insert. A failed insert uses EXPECT, since ASSERT needs a function that
  // returns void.
  store::GUID integration(const std::string& name, const std::string& tmpl, const std::string& shared) {
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString(name, true);
    r.Template = tmpl;
    r.Config.Map = ValueMap{{"secret", Value(*crypter_->Encrypt("s3cret-" + name))}, {"shared", Value(shared)}};
    auto st = store::CreateOAuthIntegration(*store_, r, {});
    EXPECT_TRUE(st) << st.error().Message();
    return r.Guid;
  }

  // A failed ASSERT leaves only this helper; the calling test carries on.
  void associate(const store::GUID& g) {
    store::OAuthAssociationRecord a;
    a.OAuthIntegrationGuid = g;
    a.AppGuid = app_.Guid;
    auto st = store::CreateOAuthAssociation(*store_, a);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  config::Configuration cfg_;
  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates_;
  store::AppRecord app_;
};

TEST_P(IntegrationEnvTest, AssociatedIntegrationsInOrderWithWorkloadIdentityVariables) {
  store::GUID vault = integration("v", "vault", "from-vault");
  store::GUID plain = integration("p", "plain", "from-plain");
  // The order of these two calls decides the outcome: both integrations define SHARED, and "plain"
  // is associated last.
  associate(vault);
  associate(plain);
  IntegrationEnvHelper h(templates_);
  ASSERT_TRUE(h.Setup(cfg_, *store_, app_.Guid.String(), *crypter_));
  const std::map<std::string, std::string> want = {
      {"HALYARD_VAULT_INTEGRATION_GUID", vault.String()},
      {"HALYARD_VAULT_ROLE", "reader"},
      {"HALYARD_VAULT_TOKEN_URL", "https://vault.example/token"},
      {"SECRET_plain", "s3cret-p"},
      {"SECRET_vault", "s3cret-v"},
      {"SHARED", "from-plain"},  // the later association wins
  };
  EXPECT_EQ(h.Values(), want);
}

TEST_P(IntegrationEnvTest, NothingWhenSwitchedOffOrUnassociated) {
  IntegrationEnvHelper h(templates_);
  ASSERT_TRUE(h.Setup(cfg_, *store_, app_.Guid.String(), *crypter_));
  EXPECT_TRUE(h.Values().empty());

  // With an association in place, an empty result can only come from the switch turned off on the
  // next line.
  associate(integration("v", "vault", "x"));
  cfg_.Applications.OAuthIntegrationsEnabled = false;
  ASSERT_TRUE(h.Setup(cfg_, *store_, app_.Guid.String(), *crypter_));
  EXPECT_TRUE(h.Values().empty());

  // An unreadable GUID is the nil one, which nothing is associated with.
  cfg_.Applications.OAuthIntegrationsEnabled = true;
  ASSERT_TRUE(h.Setup(cfg_, *store_, "not-a-guid", *crypter_));
  EXPECT_TRUE(h.Values().empty());
}

TEST_P(IntegrationEnvTest, UnknownTemplateAndUnopenableSecretFail) {
  // An integration may be stored under a template name that the catalogue lacks; the error appears
  // only when Setup looks the template up.
  associate(integration("g", "gone", "x"));
  IntegrationEnvHelper h(templates_);
  auto st = h.Setup(cfg_, *store_, app_.Guid.String(), *crypter_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "oauth template does not exist");

  // The server's own catalogue has no such template either.
  IntegrationEnvHelper builtIn;
  EXPECT_FALSE(builtIn.Setup(cfg_, *store_, app_.Guid.String(), *crypter_));

  auto other = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  // The association with the missing template has to go first, otherwise Setup would still fail on
  // it and the test would say nothing about the secret sealed under a different key.
  ASSERT_TRUE(store::DeleteOAuthAssociationsForApp(*store_, app_.Guid));
  associate(integration("v", "vault", "x"));
  EXPECT_FALSE(h.Setup(cfg_, *store_, app_.Guid.String(), *other));
}

HALYARD_INSTANTIATE_BACKENDS(IntegrationEnvTest);

}  // namespace
}  // namespace halyard::job::capabilities
