#include "auth/oauth2/renderers.h"

#include <gtest/gtest.h>

#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::auth::oauth2 {
namespace {

class RenderersTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    auto t = std::make_shared<OAuthTemplate>();
    t->Id = "sealed";
    OAuthTemplateField secret;
    secret.Name = "token";
    secret.Secret = true;
    t->Fields = {secret};
    t->AuthType = "Environment Variables";
    t->Scopes = "";
    t->Env = {{"TOKEN", MustTemplate("TOKEN", "{{ .token }}")}};
    tmpl_ = t;
    templates_ = NewOAuthTemplateStore({tmpl_});
  }

  store::GUID integration(const std::string& templateId, ValueMap config) {
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString("i-" + templateId, true);
    r.Template = templateId;
    r.Config.Map = std::move(config);
    auto st = store::CreateOAuthIntegration(*store_, r, {});
    EXPECT_TRUE(st) << st.error().Message();
    return r.Guid;
  }

  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  std::shared_ptr<const OAuthTemplate> tmpl_;
  std::shared_ptr<const OAuthTemplateStore> templates_;
};

TEST_P(RenderersTest, RenderStoredIntegrationsAndPassLookupErrorsUnchanged) {
  auto sealed = tmpl_->EncryptSecretsAndStripRedundant({{"token", "t0ps3cret"}}, *crypter_);
  ASSERT_TRUE(sealed.has_value());
  const store::GUID good = integration("sealed", *sealed);
  const store::GUID gone = integration("gone", {});

  auto full = NewIntegrationRenderer(store_, templates_, crypter_);
  auto types = NewAuthTypeRenderer(store_, templates_);
  auto r = full->Render(good);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Env.at("TOKEN"), "t0ps3cret");
  auto t = types->Render(good);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, AuthType::EnvironmentVariables);

  auto noTemplate = full->Render(gone);
  ASSERT_FALSE(noTemplate.has_value());
  EXPECT_TRUE(errors::Is(noTemplate.error(), ErrorTemplateNotFound));
  auto noTemplateType = types->Render(gone);
  ASSERT_FALSE(noTemplateType.has_value());
  EXPECT_TRUE(errors::Is(noTemplateType.error(), ErrorTemplateNotFound));
  auto unknown = types->Render(store::NewGUID());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(errors::Is(unknown.error(), store::ErrorNotFound)) << unknown.error().Message();
}

HALYARD_INSTANTIATE_BACKENDS(RenderersTest);

}  // namespace
}  // namespace halyard::auth::oauth2
