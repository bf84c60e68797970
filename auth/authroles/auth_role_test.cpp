/*
 * Checks user role parsing, the minimum over a list, the comparisons, the assignment rules and the
 * cap on content roles, then the texts and inclusion lists of the content roles. Most tests walk a
 * table whose rows hold the input and the expected answer, and a SCOPED_TRACE names the row that
 * failed. In the parsing loops an ASSERT comes before the result is read, so an unexpected error
 * ends the test instead of reading a value that is not there.
 */
#include "auth/authroles/auth_role.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::auth::authroles {
namespace {

TEST(AuthRoleTest, ParsesExactTextsAndTreatsEmptyAsViewer) {
  // Matching is exact, so a capital letter, a leading space and a shortened name must each fail
  // rather than fall back to viewer.
  struct Case {
    std::string in;
    std::string want;  // empty: an error is expected
  } cases[] = {
      {"", "viewer"},
      {"viewer", "viewer"},
      {"publisher", "publisher"},
      {"administrator", "administrator"},
      {"Administrator", ""},
      {" viewer", ""},
      {"admin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = AuthRoleFromString(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrUnrecognizedAuthRole));
      EXPECT_EQ(got.error().Message(), "Unrecognized auth role.");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(AuthRoleTest, MinimumIsLeastRankedAndStopsAtFirstUnknown) {
  struct Case {
    // The unknown text stands once after a valid role and once before one, so an error is expected
    // wherever it occurs in the list.
    std::vector<std::string> in;
    std::string want;  // empty: an error is expected
  } cases[] = {
      {{}, "viewer"},
      {{"administrator"}, "administrator"},
      {{"administrator", "publisher"}, "publisher"},
      {{"administrator", ""}, "viewer"},
      {{"publisher", "Admin"}, ""},
      {{"Admin", "viewer"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // A vector converts to the span overload; the calls with braces further down take the
    // initializer_list one.
    auto got = MinimumAuthRole(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrUnrecognizedAuthRole));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->String(), c.want);
    }
  }
  // Texts held elsewhere, as a key's and its owner's are compared.
  const std::string owner = "administrator";
  // The list holds views that borrow owner's characters, so owner has to live until the call
  // returns.
  EXPECT_EQ(MinimumAuthRole({owner, "publisher"})->String(), "publisher");
  EXPECT_FALSE(MinimumAuthRole({owner, "Admin"}));
}

TEST(AuthRoleTest, ComparisonsRankOnlyTheThreeRoleTexts) {
  // Built directly instead of parsed, so the empty text stays unranked here.
  const AuthRole empty{""};
  const AuthRole custom{"custom"};
  struct Case {
    AuthRole a, b;
    bool less, moreOrEqual;
  } cases[] = {
      {AuthRolePublisher, AuthRoleAdministrator, true, false},
      {AuthRoleViewer, AuthRolePublisher, true, false},
      {AuthRoleViewer, AuthRoleViewer, false, true},
      {AuthRoleAdministrator, AuthRoleViewer, false, true},
      {empty, AuthRolePublisher, false, false},  // empty is not viewer here
      {custom, custom, false, true},
      {custom, AuthRoleViewer, false, false},
      {AuthRoleAdministrator, custom, false, false},
  };
  // Both answers are checked for each pair because they are not opposites: custom against viewer
  // is false for both, as custom has no rank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.LessThan(c.b), c.less);
    EXPECT_EQ(c.a.MoreThanOrEqual(c.b), c.moreOrEqual);
  }
}

TEST(AuthRoleTest, AssignmentRules) {
  const AuthRole roles[] = {AuthRoleViewer, AuthRolePublisher, AuthRoleAdministrator};
  // want[holder][target] for CanAssignRole and CanSelfAssignRole.
  const bool assign[3][3] = {{false, false, false}, {true, true, false}, {true, true, true}};
  // Only the first cell differs from the table above: a viewer may keep viewer for itself but
  // gives nothing to others.
  const bool self[3][3] = {{true, false, false}, {true, true, false}, {true, true, true}};
  for (int h = 0; h < 3; ++h) {
    for (int t = 0; t < 3; ++t) {
      SCOPED_TRACE(roles[h].String() + " gives " + roles[t].String());
      EXPECT_EQ(roles[h].CanAssignRole(roles[t]), assign[h][t]);
      EXPECT_EQ(roles[h].CanSelfAssignRole(roles[t]), self[h][t]);
    }
  }
  EXPECT_TRUE(AuthRoleViewer.AllowedDefault());
  EXPECT_TRUE(AuthRolePublisher.AllowedDefault());
  EXPECT_FALSE(AuthRoleAdministrator.AllowedDefault());
  // The raw empty text is not viewer until it has been parsed, so it is refused as a default.
  EXPECT_FALSE(AuthRole{""}.AllowedDefault());
}

TEST(AuthRoleTest, ViewersAreCappedAtTheViewerContentRole) {
  struct Case {
    AuthRole role;
    AppRole in, effective;
    bool allowed;
  } cases[] = {
      {AuthRoleViewer, AppRole::Owner, AppRole::Viewer, false},
      {AuthRoleViewer, AppRole::Editor, AppRole::Viewer, false},
      {AuthRoleViewer, AppRole::Viewer, AppRole::Viewer, true},
      {AuthRoleViewer, AppRole::None, AppRole::None, false},
      {AuthRolePublisher, AppRole::Owner, AppRole::Owner, true},
      {AuthRoleAdministrator, AppRole::Editor, AppRole::Editor, true},
  };
  // The two answers can disagree: a viewer with none keeps none as the effective role, yet none is
  // not an allowed role for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.String() + " with " + AppRoleAsString(c.in));
    EXPECT_EQ(c.role.EffectiveAppRole(c.in), c.effective);
    EXPECT_EQ(c.role.AllowedAppRole(c.in), c.allowed);
  }
}

TEST(AppRoleTest, NamesRoundTripAndUnknownsAreReported) {
  // Runs over 0 to 3, the numbers of the four enumerators.
  for (int n = 0; n < 4; ++n) {
    const auto role = static_cast<AppRole>(n);
    auto back = AppRoleFromString(AppRoleAsString(role));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, role);
  }
  // The round trip would also pass if two names were swapped in both directions, so these fix the
  // actual texts.
  EXPECT_EQ(AppRoleAsString(AppRole::Owner), "owner");
  EXPECT_EQ(AppRoleAsString(AppRole::None), "none");
  // 4 and -1 lie just outside the range on either side; the enum's fixed int type makes both casts
  // valid.
  EXPECT_EQ(AppRoleAsString(static_cast<AppRole>(4)), "");
  EXPECT_EQ(AppRoleAsString(static_cast<AppRole>(-1)), "");
  EXPECT_FALSE(AppRoleFromString("Owner").has_value());
  EXPECT_FALSE(AppRoleFromString("").has_value());
}

TEST(AppRoleTest, InclusionListRunsFromTheRoleUpToOwner) {
  using V = std::vector<std::string>;
  EXPECT_EQ(MinRoleInclusionList(AppRole::Viewer), (V{"viewer", "editor", "owner"}));
  EXPECT_EQ(MinRoleInclusionList(AppRole::Owner), (V{"owner"}));
  // None is the weakest role, so every role is at least as strong and all four texts are expected.
  EXPECT_EQ(MinRoleInclusionList(AppRole::None), (V{"none", "viewer", "editor", "owner"}));
  EXPECT_EQ(MinRoleInclusionList(static_cast<AppRole>(7)), V{});
}

}  // namespace
}  // namespace halyard::auth::authroles
