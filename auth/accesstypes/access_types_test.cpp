/*
 * Checks that Parse maps aliases to canonical types and reports rejected text, and that Allowed
 * and IsAllowed follow the openness order and take canonical names only.
 */
#include "auth/accesstypes/access_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::auth::accesstypes {
namespace {

TEST(AccessTypesTest, ParseAcceptsAliasesInAnyCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ACL", "acl"},
      {"list", "acl"},
      {"Access-Control-List", "acl"},
      {"all", "all"},
      {"Anyone", "all"},
      {"EVERYONE", "all"},
      {"Logged-In", "logged_in"},
      {"logged_in", "logged_in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    // The assertion leaves the test on failure, so *got below is read only when it holds a value.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AccessTypesTest, ParseNamesTheRejectedTextAsGiven) {
  // "Logged In" fails because a space is neither of the accepted separators, and its capitals must
  // survive into the message although Parse matches on a lowered copy.
  for (std::string in : {"public", "Logged In", ""}) {
    SCOPED_TRACE(in);
    auto got = Parse(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "'" + in + "' is not a known access type");
  }
}

TEST(AccessTypesTest, AllowedListsNoMoreOpenTypesMostOpenFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Allowed("all"), (V{"all", "logged_in", "acl"}));
  EXPECT_EQ(Allowed("logged_in"), (V{"logged_in", "acl"}));
  EXPECT_EQ(Allowed("acl"), (V{"acl"}));
  // Case is folded by Parse alone, so "ALL" has no rank here and admits nothing.
  EXPECT_EQ(Allowed("ALL"), V{});
  EXPECT_FALSE(IsAllowed("acl", "logged_in"));
  EXPECT_TRUE(IsAllowed("logged_in", "acl"));
  EXPECT_FALSE(IsAllowed("unknown", "acl"));
  EXPECT_FALSE(IsAllowed("all", "everyone"));  // aliases are not canonical
}

}  // namespace
}  // namespace halyard::auth::accesstypes
