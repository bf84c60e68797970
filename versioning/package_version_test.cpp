/*
 * Checks how package version texts are read, printed, ordered and rejected. Tables of texts go
 * through mustParse, or straight to NewPackageVersion where failure is the expected result, and
 * the answers are held against literal strings and signs. The ordering tests rest on parsing, so a
 * fault there can surface in them too.
 */
#include "versioning/package_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versioning/errors.h"

namespace halyard::versioning {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A text that fails
// to parse is reported and replaced by version 0, so the caller carries on and later failures in
// that test may only follow from the first.
PackageVersion mustParse(std::string_view text) {
  auto v = NewPackageVersion(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : *NewPackageVersion("0");
}

TEST(PackageVersionTest, ParsesEverySpellingIntoTheNormalForm) {
  struct Case {
    std::string in;
    std::string normal;
    std::string canonical;
    bool pre;
    bool post;
  };
  // The normal form drops leading zeros (01.02.003 gives 1.2.3) and writes 0 for a missing number
  // (1.0-r gives post0). The canonical form also drops the zeros that end a release but keeps a
  // lone one: 1.0.0 gives 1, 0.0 gives 0. A dev piece alone makes a pre-release.
  const std::vector<Case> cases = {
      {"1.0-1", "1.0.post1", "1.post1", false, true},
      {"1.0-r", "1.0.post0", "1.post0", false, true},
      {"V1.0.ALPHA_1", "1.0a1", "1a1", true, false},
      {"1.0c2", "1.0rc2", "1rc2", true, false},
      {"1.0-preview.3", "1.0rc3", "1rc3", true, false},
      {"1.0pre", "1.0rc0", "1rc0", true, false},
      {"1.0-beta.2-rev-3.DEV_4", "1.0b2.post3.dev4", "1b2.post3.dev4", true, true},
      {" \t1.0 \n", "1.0", "1", false, false},
      {"1.0.0", "1.0.0", "1", false, false},
      {"0.0", "0.0", "0", false, false},
      {"01.02.003", "1.2.3", "1.2.3", false, false},
      {"1!2.0rc1.post2.dev3+abc.1", "1!2.0rc1.post2.dev3+abc.1", "1!2rc1.post2.dev3+abc.1", true, true},
      {"1.0+Ubuntu-01_x", "1.0+Ubuntu.1.x", "1+Ubuntu.1.x", false, false},
      {"1.0.dev1", "1.0.dev1", "1.dev1", true, false},
      {"1.0.post1", "1.0.post1", "1.post1", false, true},
      {"1.0.post1.dev1", "1.0.post1.dev1", "1.post1.dev1", true, true},
      // A pre-release number too large for 64 bits drops the pre-release.
      {"1.0a99999999999999999999", "1.0", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const PackageVersion v = mustParse(c.in);
    EXPECT_EQ(v.String(), c.normal);
    EXPECT_EQ(v.CanonicalForm(), c.canonical);
    EXPECT_EQ(v.IsPreRelease(), c.pre);
    EXPECT_EQ(v.IsPostRelease(), c.post);
  }
}

TEST(PackageVersionTest, LocalItemsKeepTheirCaseAndNumbersBecomeIntegers) {
  const PackageVersion v = mustParse("1.0+Ubuntu.1");
  ASSERT_TRUE(v.Local().has_value());
  // The typed values make the kind part of the check: an item kept as the text "1" would not equal
  // the integer 1.
  const std::vector<LocalItem> want = {std::string("Ubuntu"), int64_t{1}};
  EXPECT_EQ(*v.Local(), want);
}

TEST(PackageVersionTest, PublicAndBaseDropTheLaterPieces) {
  // Public loses only +local.7; Base loses rc1.post3 as well. Both keep the epoch and the
  // release's closing zeros, unlike the canonical form.
  const PackageVersion v = mustParse("1!2.0.0rc1.post3+local.7");
  EXPECT_EQ(v.Public(), "1!2.0.0rc1.post3");
  EXPECT_EQ(v.PublicVersion().String(), "1!2.0.0rc1.post3");
  EXPECT_FALSE(v.PublicVersion().Local().has_value());
  EXPECT_EQ(v.Base(), "1!2.0.0");
  EXPECT_EQ(v.BaseVersion().String(), "1!2.0.0");
  EXPECT_FALSE(v.BaseVersion().IsPreRelease());
  EXPECT_FALSE(v.BaseVersion().IsPostRelease());
  EXPECT_EQ(mustParse("3.1").Base(), "3.1");
}

TEST(PackageVersionTest, RejectsTextsOutsideTheGrammarNamingTheFault) {
  // A text outside the grammar is quoted whole in the message. One that fits the grammar but has a
  // release or epoch number beyond 64 bits names just that piece, as with "release
  // 99999999999999999999".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ": invalid version"},
      {"1.0 beta", "1.0 beta: invalid version"},
      {"1.0+", "1.0+: invalid version"},
      {"1.0+a..b", "1.0+a..b: invalid version"},
      {"a1.0", "a1.0: invalid version"},
      {"1.0_1", "1.0_1: invalid version"},
      {"1..0", "1..0: invalid version"},
      {"1.99999999999999999999", "release 99999999999999999999: invalid version"},
      {"99999999999999999999!1.0", "epoch 99999999999999999999: invalid version"},
      // Letters are ASCII: no Unicode case folding lets U+017F stand for "s"
      // or U+212A for "k".
      {"1.0.po\u017Ft1", "1.0.po\u017Ft1: invalid version"},
      {"1.0+\u212A", "1.0+\u212A: invalid version"},
      {"1.0+\u212Ab", "1.0+\u212Ab: invalid version"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    const auto v = NewPackageVersion(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(errors::Is(v.error(), ErrInvalidVersion));
    EXPECT_EQ(v.error().Message(), msg);
  }
}

TEST(PackageVersionTest, OrdersReleasesPreDevPostAndLocal) {
  // Each version sorts strictly before every later one.
  const std::vector<std::string> ordered = {
      "1.0.dev0",    "1.0.dev1",  "1.0a1.dev0", "1.0a1",    "1.0a2",     "1.0b1", "1.0b2",
      "1.0b2.post3", "1.0rc1",    "1.0",        "1.0+abc",  "1.0+abc.1", "1.0+1", "1.0.post1.dev0",
      "1.0.post1",   "1.0.post2", "1.0.1",      "1.1.dev1", "2.0",       "1!0.5",
  };
  std::vector<PackageVersion> vs;
  for (const auto& s : ordered) vs.push_back(mustParse(s));
  // Tries each pair in both directions, not just neighbours, so an order that is inconsistent
  // between distant entries also fails.
  for (size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(vs[i].Compare(vs[i]), 0) << ordered[i];
    for (size_t j = i + 1; j < vs.size(); ++j) {
      EXPECT_LT(vs[i].Compare(vs[j]), 0) << ordered[i] << " < " << ordered[j];
      EXPECT_GT(vs[j].Compare(vs[i]), 0) << ordered[j] << " > " << ordered[i];
    }
  }
}

TEST(PackageVersionTest, ComparesEqualAcrossSpellingsAndLocalItemsByKind) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Closing zeros count for nothing in a release but do count in a local list: 1.0.0 equals 1,
  // while 1.0+1.0 is above 1.0+1.
  const std::vector<Case> cases = {
      {"1.0.0", "1", 0},
      {"0.0", "0", 0},
      {"1.0A1", "1.0alpha1", 0},
      {"v1.0-1", "1.0.post1", 0},
      {"0!1.0", "1.0", 0},
      {"1.0+Ubuntu.1", "1.0+ubuntu.1", -1},  // byte order: capitals first
      {"1.0+Ubuntu.1", "1.0+1", -1},         // a text item before an integer
      {"1.0+2", "1.0+10", -1},               // integers numerically
      {"1.0+abc", "1.0+abc.1", -1},          // the shorter list first
      {"1.0+1.0", "1.0+1", 1},
      {"1.10", "1.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const int got = mustParse(c.a).Compare(mustParse(c.b));
    // Reduces the result to -1, 0 or 1, so only the sign of Compare is tested.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

}  // namespace
}  // namespace halyard::versioning
