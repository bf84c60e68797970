#include "auth/providers/providers.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::auth::providers {
namespace {

class ProviderSelectionTest : public store::testing::IdentityTest {};

TEST_P(ProviderSelectionTest, NamesAreComparedExactly) {
  auto password = NewProvider("password", store_, nullptr, nullptr);
  ASSERT_TRUE(password) << password.error().Message();
  EXPECT_EQ((*password)->Name(), "password");
  EXPECT_EQ(NewProvider("LDAP", store_, nullptr, nullptr).error().Message(), "unsupported authentication provider: LDAP");
  EXPECT_EQ(NewProvider("Password", store_, nullptr, nullptr).error().Message(),
            "unsupported authentication provider: Password");
  // Built, but refused without a directory section to use.
  EXPECT_TRUE(IsAvailable("ldap"));
  EXPECT_EQ(NewProvider("ldap", store_, nullptr, nullptr).error().Message(), "There were LDAP configuration errors");
  // Resolution reads the proxy's secret; the proxy provider needs one.
  auto cfg = config::NewDefaultConfiguration().value();
  cfg->SetProxyAuthSecret(std::string(40, 's'));
  config::SetConfig(cfg);
  for (std::string_view live : {"password", "pam", "proxy"}) {
    SCOPED_TRACE(live);
    EXPECT_TRUE(IsAvailable(live));
    auto built = NewProvider(live, store_, nullptr, nullptr);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ((*built)->Name(), live);
  }
  config::SetConfig(nullptr);
  // Built, but it needs an issuer to discover: the default one is out of
  // reach here, so only availability is checked.
  EXPECT_TRUE(IsAvailable("oauth2"));
  // The SAML provider is built but refuses the default settings (no IdP).
  EXPECT_TRUE(IsAvailable("saml"));
  auto saml = NewProvider("saml", store_, nullptr, nullptr);
  ASSERT_FALSE(saml);
  EXPECT_EQ(saml.error().Message(), "either a username or email attribute name must be configured");
  EXPECT_TRUE(IsAvailable("ldap"));
  EXPECT_EQ(NewProvider("nosuch", store_, nullptr, nullptr).error().Message(),
            "unsupported authentication provider: nosuch");
  EXPECT_FALSE(IsAvailable("Pam"));
  EXPECT_FALSE(IsAvailable(""));
}

HALYARD_INSTANTIATE_BACKENDS(ProviderSelectionTest);

}  // namespace
}  // namespace halyard::auth::providers
