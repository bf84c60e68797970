/*
 * Looks up the profiles of a newly opened store on the instantiated backends and checks that
 * letter case does not matter and that an unknown name is no error.
 */
#include "store/saml_profiles.h"

#include <gtest/gtest.h>

#include "store/testing/backend.h"

namespace halyard::store {
namespace {

class SAMLProfilesTest : public testing::BackendTest {};

TEST_P(SAMLProfilesTest, ProfilesAreFoundInAnyLetterCase) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (const char* kind : {"default", "Okta", "ONELOGIN", "azure", "JumpCloud"}) {
    SCOPED_TRACE(kind);
    auto profile = testing::ValueOf(GetSAMLAttrProfile(*store, kind));
    ASSERT_TRUE(profile.has_value());
    EXPECT_FALSE(profile->UniqueIDAttribute.empty());
    EXPECT_FALSE(profile->UsernameAttribute.empty());
    EXPECT_EQ(profile->NameIDFormat, "persistent");
  }
  // The returned Name is the stored spelling, "okta", not the spelling the caller asked with.
  EXPECT_EQ(testing::ValueOf(GetSAMLAttrProfile(*store, "Okta"))->Name, "okta");
  // The result and the optional inside it are checked apart, because a missing profile is a
  // success that holds nothing.
  auto unknown = GetSAMLAttrProfile(*store, "keycloak");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

HALYARD_INSTANTIATE_BACKENDS(SAMLProfilesTest);

}  // namespace
}  // namespace halyard::store
