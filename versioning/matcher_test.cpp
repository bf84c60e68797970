/*
 * Checks the sort order of installations, the choice each matching rule makes from a sorted list,
 * and the look-up of a rule by its name. The fixture's list has gaps around the 3.11 patches, so
 * one table can show an exact hit, a closest patch above or below, and a failure. Lists built
 * inside a test are sorted first where order matters, because the matchers do not sort.
 */
#include "versioning/matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "versioning/errors.h"
#include "versioning/installation.h"

namespace halyard::versioning {
namespace {

// Joins path and version into one text, so that a single comparison checks the order and the
// content of a list.
std::vector<std::string> executables(const std::vector<InstallationPtr>& ins) {
  std::vector<std::string> out;
  for (const auto& i : ins) out.push_back(i->Executable() + "@" + i->Version().String());
  return out;
}

TEST(InstallationSliceTest, SortsByVersionThenExecutable) {
  std::vector<InstallationPtr> ins = {
      NewInstallation("/b", Version(3, 10, 2)),
      NewInstallation("/c", Version(3, 9, 0)),
      NewInstallation("/a", Version(3, 10, 2)),
  };
  // The slice works on ins itself: Sort below reorders the vector that the last check reads. The
  // Less indexes refer to the order before sorting, so Less(2, 0) compares /a with /b at equal
  // version 3.10.2 and the path decides.
  InstallationSlice slice(ins);
  EXPECT_EQ(slice.Len(), 3u);
  EXPECT_TRUE(slice.Less(1, 0));
  EXPECT_TRUE(slice.Less(2, 0));
  EXPECT_FALSE(slice.Less(0, 2));
  slice.Sort();
  EXPECT_EQ(executables(ins), (std::vector<std::string>{"/c@3.9.0", "/a@3.10.2", "/b@3.10.2"}));
}

class MatcherTest : public ::testing::Test {
 protected:
  // Must stay in ascending order, as the tests pass it to the matchers unsorted.
  std::vector<InstallationPtr> ins_ = {
      NewInstallation("/py/3.10.2", Version(3, 10, 2)), NewInstallation("/py/3.11.1", Version(3, 11, 1)),
      NewInstallation("/py/3.11.6", Version(3, 11, 6)), NewInstallation("/py/3.11.9", Version(3, 11, 9)),
      NewInstallation("/py/3.12.0", Version(3, 12, 0)),
  };
};

TEST_F(MatcherTest, PicksTheInstallationOfEachRule) {
  struct Case {
    const Matcher* matcher;
    Version want;
    std::optional<std::string> found;  // executable, or nullopt for an error
    // Compared only when found is nullopt.
    std::string error;
  };
  // 3.11.10 tells numeric from text order: as text it would sort before 3.11.6. It also shows that
  // the nearest rule prefers a lower patch of the same minor, 3.11.9, to the higher 3.12.0.
  const std::vector<Case> cases = {
      {&ExactMatcher, Version(3, 11, 6), "/py/3.11.6", ""},
      {&ExactMatcher, Version(3, 11, 4), std::nullopt, "No known installation with version 3.11.4"},
      {&ExactMatcher, Version(), std::nullopt, "No known installation with version unknown"},
      {&MajorMinorMatcher, Version(3, 11, 6), "/py/3.11.6", ""},
      {&MajorMinorMatcher, Version(3, 11, 4), "/py/3.11.6", ""},
      {&MajorMinorMatcher, Version(3, 11, 0), "/py/3.11.1", ""},
      {&MajorMinorMatcher, Version(3, 11, 10), "/py/3.11.9", ""},
      {&MajorMinorMatcher, Version(3, 9, 1), std::nullopt,
       "No known installation matching major.minor version of 3.9.1"},
      {&NearestMatcher, Version(3, 11, 4), "/py/3.11.6", ""},
      {&NearestMatcher, Version(3, 11, 10), "/py/3.11.9", ""},
      {&NearestMatcher, Version(3, 9, 1), "/py/3.10.2", ""},
      {&NearestMatcher, Version(3, 13, 0), "/py/3.12.0", ""},
      {&NearestMatcher, Version(), "/py/3.10.2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matcher->Matching() + " " + c.want.String());
    auto got = c.matcher->Match(ins_, c.want);
    if (c.found) {
      // ASSERT ends the test here, so the dereference below is not reached with an error in got.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->Executable(), *c.found);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(MatcherTest, EqualVersionsGiveTheFirstInListOrder) {
  std::vector<InstallationPtr> ins = {NewInstallation("/opt/b", Version(4, 3, 1)),
                                      NewInstallation("/opt/a", Version(4, 3, 1))};
  // Sorting moves /opt/a to the front, and the front-to-back scan for an equal version then stops
  // there under all three rules.
  InstallationSlice(ins).Sort();
  for (const Matcher* m : {&ExactMatcher, &MajorMinorMatcher, &NearestMatcher}) {
    SCOPED_TRACE(m->Matching());
    auto got = m->Match(ins, Version(4, 3, 1));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->Executable(), "/opt/a");
  }
}

TEST_F(MatcherTest, EveryRuleFailsOnAnEmptyList) {
  for (const Matcher* m : {&ExactMatcher, &MajorMinorMatcher, &NearestMatcher}) {
    SCOPED_TRACE(m->Matching());
    auto got = m->Match({}, Version(3, 11, 6));
    ASSERT_FALSE(got.has_value());
    // The identity matters as well as the text: callers can tell an empty list from a version that
    // was not found.
    EXPECT_TRUE(errors::Is(got.error(), NoInstallationsError));
    EXPECT_EQ(got.error().Message(), "No available installations");
  }
}

TEST(GetVersionMatcherTest, ChoosesByExactName) {
  for (const std::string name : {"exact", "nearest", "major-minor"}) {
    SCOPED_TRACE(name);
    auto m = GetVersionMatcher("Server.PythonVersionMatching", name);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // The name must survive the round trip, which ties the look-up table to what each matcher
    // reports about itself.
    EXPECT_EQ((*m)->Matching(), name);
  }
  // A different letter case or an underscore for the hyphen is enough to be refused.
  for (const std::string name : {"Exact", "", "major_minor"}) {
    SCOPED_TRACE(name);
    auto m = GetVersionMatcher("R.VersionMatching", name);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "R.VersionMatching is configured as '" + name +
                                       "' which is not a known version matching algorithm");
  }
}

}  // namespace
}  // namespace halyard::versioning
