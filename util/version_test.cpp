/*
 * Checks splitting, the unset version, both parse failures and the ordering, mostly through V,
 * which turns a text into a Version.
 */
#include "util/version.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A text that fails to
// parse marks the test failed and yields an unset version, so the caller can carry on.
Version V(std::string_view s) {
  auto v = NewVersion(s);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : Version();
}

TEST(Version, SplitsAtDotsAndHyphens) {
  Version v = V("3.6.0-1");
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.Parts(), (std::vector<int64_t>{3, 6, 0, 1}));
  EXPECT_EQ(v.Major(), 3);
  EXPECT_EQ(v.Minor(), 6);
  EXPECT_EQ(v.Patch(), 0);
  EXPECT_EQ(v.Rev(), 1);
  EXPECT_EQ(v.Part(9), 0);
  EXPECT_EQ(v.String(), "3.6.0-1");
  EXPECT_EQ(V("1..2--3").Parts(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(V("+2.1").Parts(), (std::vector<int64_t>{2, 1}));
}

TEST(Version, EmptyTextIsUnset) {
  Version v = V("");
  EXPECT_FALSE(v.IsSet());
  EXPECT_EQ(v.Major(), 0);
  EXPECT_TRUE(v.Parts().empty());
}

TEST(Version, RejectsNonNumericComponents) {
  auto v = NewVersion("1.2.3-beta");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "Unable to parse version: '1.2.3-beta'");
}

TEST(Version, FailedParseKeepsEarlierComponents) {
  Version v(1, 3);
  ASSERT_TRUE(v.Parse("2.7"));
  auto count = v.Parse("1.2.3.4");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "Unable to parse version: '1.2.3.4'. Component count out of range.");
  ASSERT_FALSE(v.Parse("x"));
  EXPECT_EQ(v.Parts(), (std::vector<int64_t>{2, 7}));
  EXPECT_EQ(v.String(), "2.7");
}

// "2" against "10" and "1.10" against "1.9" would come out reversed if components were compared as
// text.
TEST(CompareVersions, OrdersNumericallyAndByLength) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0}, {"2", "10", -1}, {"1.10", "1.9", 1}, {"1.0", "1", 1},
      {"1", "1.0", -1},      {"", "", -1},    {"", "1", -1},      {"1", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(V(c.a), V(c.b)), c.want);
  }
}

}  // namespace
}  // namespace halyard::util
