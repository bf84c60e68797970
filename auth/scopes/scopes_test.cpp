/*
 * Pins down exact scope matching, with empty and repeated lists passing.
 */
#include "auth/scopes/scopes.h"

#include <gtest/gtest.h>

namespace halyard::auth::scopes {
namespace {

TEST(ServiceTokenScopes, OnlyKnownScopesPass) {
  EXPECT_TRUE(ValidateAll({}));
  EXPECT_TRUE(ValidateAll({"nameservice:read", "nameservice:read"}));
  // Two entries are wrong; the error names the earlier, refused for its capitals.
  Status s = ValidateAll({"nameservice:read", "NameService:read", "other"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrInvalidScope));
  EXPECT_EQ(s.error().Message(), "invalid scope: NameService:read");
}

}  // namespace
}  // namespace halyard::auth::scopes
