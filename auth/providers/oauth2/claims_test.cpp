/*
 * Checks claim decoding, lookup by setting, the list readers and the choice of role, without a
 * store or an issuer. Each test starts from a default configuration, edits it and publishes it as
 * the global one, which the functions under test read at each call. Publishing therefore has to
 * come before the first call that needs settings.
 */
#include "auth/providers/oauth2/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/debug/regions.h"

namespace halyard::auth::providers::oauth2 {
namespace {

using Strings = std::optional<std::vector<std::string>>;

class OAuth2Claims : public ::testing::Test {
 protected:
  void SetUp() override { cfg_ = config::NewDefaultConfiguration().value(); }
  // The published configuration is global, so it is withdrawn to keep one test's edits out of the
  // next.
  void TearDown() override { config::SetConfig(nullptr); }
  // Shares the object rather than a snapshot: later edits to cfg_ show through without publishing
  // again, as the lookup test relies on.
  void publish() { config::SetConfig(cfg_); }

  std::shared_ptr<config::Configuration> cfg_;
  zqlog::DebugLogger debug_{zqlog::DefaultLogger(), logger::debug::OAuth2};
};

TEST_F(OAuth2Claims, ValuesBecomeTheirDefaultTexts) {
  // The numbers sit on both sides of each switch of form: 999999 against 1000000, and 0.0001
  // against 0.00001. The object lists "b" before "a" to show that its members come out in key
  // order.
  auto claims = DecodeClaims(R"({"s": "x", "t": true, "f": false, "n": null, "i": 42, "m": 1000000,
    "big": 1234567, "frac": 0.5, "tiny": 0.00001, "small": 0.0001, "neg": -3, "under": 999999,
    "obj": {"b": 1, "a": [1, "two"]}, "arr": ["p", "q"], "empty": ""})");
  ASSERT_TRUE(claims) << claims.error().Message();
  const Claims want = {{"s", "x"},           {"t", "true"},          {"f", "false"},    {"n", "<nil>"},
                       {"i", "42"},          {"m", "1e+06"},         {"big", "1.234567e+06"},
                       {"frac", "0.5"},      {"tiny", "1e-05"},      {"small", "0.0001"},
                       {"neg", "-3"},        {"under", "999999"},    {"obj", R"({"a":[1,"two"],"b":1})"},
                       {"arr", R"(["p","q"])"}, {"empty", ""}};
  EXPECT_EQ(*claims, want);
  EXPECT_EQ(DecodeClaims("[1]").error().Message(), "cannot decode claims: [1]");
}

TEST_F(OAuth2Claims, ClaimLookupFollowsTheCurrentSetting) {
  publish();
  const Claims claims = {{"sub", "u1"}, {"email", ""}};
  EXPECT_EQ(GetClaimValue(claims, UserClaim::UniqueId).value(), "u1");
  // A claim that is present but empty is a value, not a lookup error.
  EXPECT_EQ(GetClaimValue(claims, UserClaim::Email).value(), "");
  EXPECT_EQ(GetClaimValue(claims, UserClaim::FirstName).error().Message(),
            "could not find claim 'given_name' to use as FirstName");
  // The claim is still absent; with its setting cleared, the same lookup turns from an error into
  // empty text.
  cfg_->OAuth2.FirstNameClaim.clear();
  EXPECT_EQ(GetClaimValue(claims, UserClaim::FirstName).value(), "");

  EXPECT_EQ(arrayClaimToSlice(R"(["a","b"])").value(), Strings({"a", "b"}));
  EXPECT_EQ(arrayClaimToSlice("null").value(), std::nullopt);
  EXPECT_EQ(arrayClaimToSlice("[1]").error().Message(), "unknown array format: [1]");
}

TEST_F(OAuth2Claims, GroupsArriveInEveryForm) {
  struct Case {
    const char* name;
    std::string claim;  // "-" for absent
    std::string separator;
    Strings want;
  };
  // The array row has a separator set, to show that JSON is tried first. "[1,2]" holds no strings
  // and has no separator, so it ends as one group with that name.
  const Case cases[] = {
      {"absent", "-", "", std::nullopt},
      {"empty text is an empty list", "", ",", Strings(std::vector<std::string>{})},
      {"JSON whatever the separator", R"(["a b","c"])", ",", Strings({"a b", "c"})},
      {"separated and trimmed", "analysts, publishers", ",", Strings({"analysts", "publishers"})},
      {"no separator: one group", "analysts, publishers", "", Strings({"analysts, publishers"})},
      {"array of numbers is text", "[1,2]", "", Strings({"[1,2]"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->OAuth2.GroupsSeparator = c.separator;
    publish();
    Claims claims;
    if (c.claim != "-") claims["groups"] = c.claim;
    EXPECT_EQ(getGroupsClaimValue(debug_, claims), c.want);
  }
  cfg_->OAuth2.GroupsClaim.clear();
  // The claim is there, but without a setting to name it the result is no list rather than an
  // empty one.
  EXPECT_EQ(getGroupsClaimValue(debug_, Claims{{"groups", "a"}}), std::nullopt);
}

TEST_F(OAuth2Claims, RoleComesFromTheFirstValueOrTheMappings) {
  struct Case {
    const char* name;
    std::string claim;  // "-" for absent
    bool roleMapping;
    bool groupMapping;
    std::pair<std::string, bool> want;
  };
  // "owner" goes through role matching and ends at the default, unresolved. In the last row the
  // claim says publisher, yet the group "admins" decides and gives administrator.
  const Case cases[] = {
      {"first of an array", R"(["publisher","viewer"])", false, false, {"publisher", true}},
      {"raw text", "administrator", false, false, {"administrator", true}},
      {"empty text: default, unresolved", "", false, false, {"viewer", false}},
      {"absent: default, unresolved", "-", false, false, {"viewer", false}},
      {"unknown text: default", "owner", false, false, {"viewer", false}},
      {"mapped values", R"(["x","admins"])", true, false, {"administrator", true}},
      {"groups, not values, with group mapping", "publisher", false, true, {"administrator", true}},
  };
  cfg_->OAuth2.RoleClaim = "role";
  cfg_->Authorization.AdministratorRoleMapping = {"admins"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Authorization.UserRoleMapping = c.roleMapping;
    cfg_->Authorization.UserRoleGroupMapping = c.groupMapping;
    publish();
    Claims claims;
    if (c.claim != "-") claims["role"] = c.claim;
    // The groups are the same in each row, so they can affect the result just where groupMapping
    // is on.
    EXPECT_EQ(resolveRole(debug_, getRoleClaimValue(debug_, claims), Strings({"admins"})), c.want);
  }
}

}  // namespace
}  // namespace halyard::auth::providers::oauth2
