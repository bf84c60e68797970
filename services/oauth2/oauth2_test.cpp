/*
 * Checks which redirect targets IsLocalRedirect accepts for one server address, and that one of
 * the service's own errors is a user error whose JSON body matches byte for byte.
 */
#include "services/oauth2/oauth2.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace halyard::services::oauth2 {
namespace {

TEST(SignInServiceTest, OnlyPlacesOnThisServerAreRedirectTargets) {
  // The address carries a port, and the port takes part in the comparison: the same host without
  // ":3939" is refused, and so is a longer host that merely starts with the same text.
  const std::string self = "https://halyard.test:3939/";
  struct Case {
    const char* target;
    bool want;
  } cases[] = {
      {"/connect/", true},
      {"/", true},
      {"//evil.test/", false},
      {"/\\evil.test", false},
      {"https://evil.test/", false},
      {"https://halyard.test:3939/content/1/", true},
      {"http://halyard.test:3939/content/1/", false},
      {"https://halyard.test/content/1/", false},
      {"https://halyard.test:3939.evil.test/", false},
      {"connect/", false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsLocalRedirect(c.target, self), c.want);
  }
}

TEST(SignInServiceTest, OwnErrorsAreUserErrorsOfCodeZero) {
  const api::ApiError* e = api::AsApiError(UserErrorInvalidOAuthState);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->IsUser);
  EXPECT_EQ(e->ResponseCode, 0);
  EXPECT_EQ(*e->MarshalJSON(), R"({"code":0,"error":"Invalid 'state' in request.","payload":null})");
}

}  // namespace
}  // namespace halyard::services::oauth2
