/*
 * Pins the names of auth types and token endpoint methods in both directions, and the text and
 * type of the error for an unsupported flow. Names that come close, by case or a trailing space,
 * must be refused with the offending text in the message.
 */
#include "auth/oauth2/auth_type.h"

#include <gtest/gtest.h>

#include <optional>

#include "util/fmt.h"

namespace halyard::auth::oauth2 {
namespace {

TEST(AuthTypeTest, NamesRoundTripExactlyAndOthersAreUnrecognized) {
  // Runs over the raw numbers 1 to 7, so changing an enumerator's number or leaving one out of the
  // lookup table shows up here.
  for (int v = 1; v <= 7; ++v) {
    SCOPED_TRACE(v);
    auto t = AuthTypeFromString(AuthTypeName(static_cast<AuthType>(v)));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(static_cast<int>(*t), v);
  }
  EXPECT_EQ(AuthTypeName(AuthType::ServiceAccount), "Service Account");
  EXPECT_EQ(AuthTypeName(AuthType::EnvironmentVariables), "Environment Variables");
  EXPECT_EQ(AuthTypeName(AuthType::Unrecognized), "Unrecognized");
  // 8 is one past the last enumerator and stands for any unknown number.
  EXPECT_EQ(AuthTypeName(static_cast<AuthType>(8)), "Unrecognized");
  // "Unrecognized" is a name that AuthTypeName returns, yet it must not be read back as a type.
  for (const char* text : {"viewer", "Viewer ", "", "Unrecognized"}) {
    SCOPED_TRACE(text);
    auto t = AuthTypeFromString(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), std::string("Unknown AuthType ") + text);
  }
}

TEST(AuthTypeTest, TokenEndpointAuthMethodNames) {
  using M = OAuthIntegrationTokenEndpointAuthMethod;
  struct Case {
    const char* text;
    // No value means the text must be refused, which differs from Unset, the accepted reading of
    // the empty text.
    std::optional<M> want;
  };
  const Case cases[] = {
      {"", M::Unset},
      {"client_secret_basic", M::ClientSecretBasic},
      {"client_secret_post", M::ClientSecretPost},
      {"Client_Secret_Post", std::nullopt},
      {"private_key_jwt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = OAuthIntegrationTokenEndpointAuthMethodFromString(c.text);
    if (c.want) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, *c.want);
      // Going back from the value must give the same text, including "" for Unset.
      EXPECT_EQ(OAuthIntegrationTokenEndpointAuthMethodName(*m), c.text);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), std::string("Unknown OAuthIntegrationTokenEndpointAuthMethod ") + c.text);
    }
  }
}

TEST(AuthTypeTest, AuthTypeErrorNamesGuidAndFlow) {
  auto guid = store::GUIDFromString("0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c");
  ASSERT_TRUE(guid.has_value());
  Error err = NewAuthTypeError(*guid, AuthType::ServiceAccount);
  EXPECT_EQ(err.Message(),
            "OAuth integration 0b5a2f7c-1d2e-4f3a-9b8c-7d6e5f4a3b2c does not support Service Account auth flows.");
  // The error is wrapped in another message first, so As has to look beneath the outer error to
  // find the typed one with its guid and flow.
  const AuthTypeError* typed = errors::As<AuthTypeError>(Errorf("refused: %w", err));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Type, AuthType::ServiceAccount);
  EXPECT_EQ(typed->Guid, *guid);
}

}  // namespace
}  // namespace halyard::auth::oauth2
