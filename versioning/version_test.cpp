/*
 * Checks how version texts are parsed, printed and ordered, then how a version is paired with the
 * requirement it was asked for with. The parsing tests settle which numbers are read and which
 * error comes back, and the constraint tests rely on the same errors. A constraint comes back
 * together with a status, so a failure still leaves a value to inspect.
 */
#include "versioning/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versioning/constraint.h"
#include "versioning/errors.h"

namespace halyard::versioning {
namespace {

TEST(RuntimeVersionTest, ReadsTheFirstThreeNumberRunAnywhereInTheText) {
  struct Case {
    std::string in;
    Version want;
  };
  // A run needs three numbers joined by single dots. In "1..2.3.4" the double dot breaks the first
  // attempt, so reading starts again at 2; in "v1.2 and then 10.20.30" the first pair is passed
  // over for lack of a third number.
  const std::vector<Case> cases = {
      {"R version 4.3.1 (2023-06-16)", Version(4, 3, 1)},
      {"1.2.3.4", Version(1, 2, 3)},
      {"3.11.4rc1", Version(3, 11, 4)},
      {"Python 3.12.10", Version(3, 12, 10)},
      {"v1.2 and then 10.20.30", Version(10, 20, 30)},
      {"1..2.3.4", Version(2, 3, 4)},
      {"0.0.0", Version()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseVersion(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(RuntimeVersionTest, FailsWithoutThreeNumbersOrWhenOneIsTooLarge) {
  // The last text does have three numbers, but its third exceeds 64 bits, so it must fail rather
  // than wrap.
  for (const std::string in : {"3.11", "", "version one", "1.2.99999999999999999999"}) {
    SCOPED_TRACE(in);
    auto v = ParseVersion(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(errors::Is(v.error(), ErrInvalidVersion));
    EXPECT_EQ(v.error().Message(), in + ": invalid version");
  }
}

TEST(RuntimeVersionTest, PrintsUnknownOnlyForTheZeroValue) {
  EXPECT_EQ(Version().String(), "unknown");
  EXPECT_TRUE(Version().IsZero());
  EXPECT_EQ(Version(0, 0, 1).String(), "0.0.1");
  EXPECT_FALSE(Version(0, 0, 1).IsZero());
  EXPECT_EQ(Version(4, 3, 1).String(), "4.3.1");
}

TEST(RuntimeVersionTest, ComparesMajorThenMinorThenPatch) {
  struct Case {
    Version a, b;
    int want;
  };
  // Parts compare as numbers: 3.10.0 is above 3.9.12, though as text "3.10" would sort before
  // "3.9".
  const std::vector<Case> cases = {
      {Version(3, 10, 0), Version(3, 9, 12), 1},
      {Version(3, 9, 12), Version(4, 0, 0), -1},
      {Version(3, 9, 1), Version(3, 9, 2), -1},
      {Version(3, 9, 2), Version(3, 9, 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

TEST(VersionConstraintTest, EmptyTextsAskForNothing) {
  auto [c, st] = NewVersionConstraint("", "");
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(c.Required());
  EXPECT_FALSE(c.Valid());
  EXPECT_TRUE(c.Legacy());
  EXPECT_TRUE(c.IsZero());
  EXPECT_EQ(c.String(), "unknown");
}

TEST(VersionConstraintTest, PairsTheVersionWithItsRequirement) {
  auto [c, st] = NewVersionConstraint("3.11.4", ">=3.8");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(c.Required());
  EXPECT_TRUE(c.Valid());
  EXPECT_FALSE(c.Legacy());
  EXPECT_EQ(c.Major(), 3);
  EXPECT_EQ(c.Minor(), 11);
  EXPECT_EQ(c.Patch(), 4);
  EXPECT_EQ(c.VersionText(), "3.11.4");
  EXPECT_EQ(c.RequiresText(), ">=3.8");
  EXPECT_EQ(c.String(), "3.11.4 (>=3.8)");
  ASSERT_TRUE(c.Requires().has_value());
  EXPECT_TRUE(c.Requires()->Matches("3.12.1"));
  // Requirements never admit pre-release interpreters.
  EXPECT_FALSE(c.Requires()->Matches("3.13.0rc1"));
}

TEST(VersionConstraintTest, KeepsWhatParsedBeforeAFailure) {
  {
    auto [c, st] = NewVersionConstraint("3.11.4", "python3");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidVersionSpecifier));
    EXPECT_EQ(st.error().Message(), "python3: invalid package specifier");
    // The version half survives a bad requirement, and the rejected text stays readable through
    // RequiresText().
    EXPECT_EQ(c.Version(), Version(3, 11, 4));
    EXPECT_TRUE(c.Legacy());
    EXPECT_EQ(c.RequiresText(), "python3");
  }
  {
    auto [c, st] = NewVersionConstraint("3.11", ">=3.8");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidVersion));
    EXPECT_EQ(st.error().Message(), "3.11: invalid version");
    // A bad version does not discard the requirement, so Required() holds while Valid() does not.
    // Legacy() is false only in the case where both halves parsed.
    EXPECT_TRUE(c.Required());
    EXPECT_FALSE(c.Valid());
    EXPECT_TRUE(c.Legacy());
    EXPECT_EQ(c.String(), "unknown");
  }
}

}  // namespace
}  // namespace halyard::versioning
