#include "auth/providers/providers.h"

#include <gtest/gtest.h>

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
  for (std::string_view live : {"password", "pam", "proxy"}) {
    SCOPED_TRACE(live);
    EXPECT_TRUE(IsAvailable(live));
    auto built = NewProvider(live, store_, nullptr, nullptr);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ((*built)->Name(), live);
  }
  for (std::string_view later : {"saml", "oauth2"}) {
    SCOPED_TRACE(later);
    EXPECT_FALSE(IsAvailable(later));
    EXPECT_EQ(NewProvider(later, store_, nullptr, nullptr).error().Message(),
              "authentication provider \"" + std::string(later) + "\" is not available in this build");
  }
  EXPECT_FALSE(IsAvailable("Pam"));
  EXPECT_FALSE(IsAvailable(""));
}

HALYARD_INSTANTIATE_BACKENDS(ProviderSelectionTest);

}  // namespace
}  // namespace halyard::auth::providers
