/*
 * Checks single specifiers first and then comma-separated sets of them. Most tests are tables
 * whose rows are parsed and then either matched against a candidate or compared with the expected
 * text or error. Rows give the pre-release flag explicitly where it matters, because it can change
 * an answer that the operator alone would give. The set tests build on the same parser and add
 * splitting, joining and the rule that each member must agree.
 */
#include "versioning/specifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versioning/errors.h"

namespace halyard::versioning {
namespace {

TEST(SpecifierTest, MatchesCandidatesByOperator) {
  struct Case {
    std::string spec;
    bool prereleases;
    std::string candidate;
    bool want;
  };
  // For ~=2.2.post3 the release is 2.2 and the prefix 2, so 2.3 passes, while 2.2 has the prefix
  // but ranks below the post-release. For "=== 1.0" the blank belongs to the compared text, so
  // even the candidate 1.0 differs from it.
  const std::vector<Case> cases = {
      // Prefix match: other pieces ignored, short releases filled with zeros.
      {"==1.2.*", false, "1.2", true},
      {"==1.2.*", false, "1.2.9", true},
      {"==1.2.*", false, "1.2.post1+local", true},
      {"==1.2.*", false, "1.3", false},
      {"==1.2.*", false, "1.2rc1", false},
      {"==1.2.*", true, "1.2rc1", true},
      {"==1.0.*", false, "1", true},
      {"==1.2.3.4.*", false, "1.2", false},
      {"==1.*", false, "1.9.post1", true},
      {"==1.*", false, "2.0", false},
      {"== 1.2.*", false, "1.2.1", true},
      {"==1!1.*", false, "1.5", false},
      // Plain equality ignores the candidate's local piece unless the
      // specifier has one.
      {"==1.0", false, "1.0+abc", true},
      {"==1.0", false, "1.0.0", true},
      {"==1.0", false, "1.0.post1", false},
      {"==1.0+abc", false, "1.0+abc", true},
      {"==1.0+abc", false, "1.0", false},
      {"==1.0+abc", false, "1.0+abd", false},
      {"!=1.0", false, "1.0.0", false},
      {"!=1.0", false, "1.1", true},
      {"!=1.2.*", false, "1.2.5", false},
      {"!=1.2.*", false, "1.3", true},
      {"!=1.0", false, "1.1rc1", false},
      // Compatible release.
      {"~=2.2", false, "2.9", true},
      {"~=2.2", false, "2.2+local", true},
      {"~=2.2", false, "3.0", false},
      {"~=2.2", false, "2.1", false},
      {"~=1.4.5", false, "1.4.9", true},
      {"~=1.4.5", false, "1.5.0", false},
      {"~=1.4.5", false, "1.4.4", false},
      {"~=1.4.5a4", true, "1.4.5a5", true},
      {"~=2.2.post3", false, "2.3", true},
      {"~=2.2.post3", false, "2.2", false},
      {"~=1.4.5.0", false, "1.4.5.1", true},
      {"~=1.4.5.0", false, "1.4.6", false},
      {"~=1!1.0", false, "1.5", false},
      // Inclusive bounds ignore the candidate's local piece.
      {"<=1.0", false, "1.0+local", true},
      {">=1.0", false, "1.0+local", true},
      {">=1.0", false, "0.9", false},
      {">=1.0", false, "2.0rc1", false},
      {">=1.0", true, "2.0rc1", true},
      // Exclusive bounds leave out pre-, post- and local releases of the bound.
      {"<2.0", false, "1.9", true},
      {"<2.0", true, "2.0rc1", false},
      {"<2", true, "2.0.0rc1", false},
      {"<2.0rc2", true, "2.0rc1", true},
      {"<2.0rc2", false, "2.0rc1", false},
      {"<2.0", false, "2.0+local", false},
      {">1.7", false, "1.7.post2", false},
      {">1.7", false, "1.7+local", false},
      {">1.7", false, "1.7.1", true},
      {">1.7.post2", false, "1.7.post3", true},
      {">1.7.post2", false, "1.7.post2+local", false},
      // Arbitrary equality compares texts, ignoring case.
      {"===1.0", false, "1.0", true},
      {"===1.0", false, "1.0.0", false},
      {"=== 1.0", false, "1.0", false},
      {"=== 1.0", false, "1.0.0", false},
      {"===foobar", false, "FooBar", true},
      {"===1.0a1", false, "1.0a1", false},
      {"===1.0a1", true, "1.0A1", true},
      // A candidate that is not a version never matches an ordered operator.
      {">=1.0", true, "not a version", false},
      {"!=1.0", true, "not a version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + " " + c.candidate + (c.prereleases ? " (pre)" : ""));
    auto s = NewSpecifier(c.spec, c.prereleases);
    // Stops at a row that fails to parse, since the next line dereferences the result.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Matches(c.candidate), c.want);
  }
}

TEST(SpecifierTest, KeepsTheVersionTextAsWritten) {
  struct Case {
    std::string in, op, versionStr, version;
  };
  // Two texts are followed here, the one kept and the one parsed. "  ~=V2.2-1  " loses its outer
  // blanks and keeps V2.2-1, which parses to 2.2.post1; "== 1.2.*" keeps the blank and the ".*" in
  // its text, though the parsed version is just 1.2.
  const std::vector<Case> cases = {
      {">= 1.0", ">=", " 1.0", "1.0"},
      {"== 1.2.*", "==", " 1.2.*", "1.2"},
      {"  ~=V2.2-1  ", "~=", "V2.2-1", "2.2.post1"},
      {"===1.0", "===", "1.0", "1.0"},
      {"<=1!2.0rc1", "<=", "1!2.0rc1", "1!2.0rc1"},
      {"==1.0.POST1+ABC", "==", "1.0.POST1+ABC", "1.0.post1+ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = NewSpecifier(c.in, false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Operator(), c.op);
    EXPECT_EQ(s->VersionStr(), c.versionStr);
    EXPECT_EQ(s->String(), c.op + c.versionStr);
    // Must be fatal: the optional is dereferenced right after.
    ASSERT_TRUE(s->Version().has_value());
    EXPECT_EQ(s->Version()->String(), c.version);
  }
}

TEST(SpecifierTest, ArbitraryEqualityAcceptsTextsThatAreNotVersions) {
  for (const std::string in : {"===foo-bar_1", "==="}) {
    SCOPED_TRACE(in);
    auto s = NewSpecifier(in, false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_FALSE(s->Version().has_value());
  }
  // The empty candidate is no version, so the two texts are compared directly, and empty equals
  // empty.
  EXPECT_TRUE(NewSpecifier("===", false)->Matches(""));
}

TEST(SpecifierTest, RejectsTextsOutsideTheGrammar) {
  // Nearly all rows fail the grammar and are quoted as they stand. ==99999999999999999999 fits the
  // grammar but overflows when its version is parsed, which puts "version " in front of the
  // message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~=1.0.*", "~=1.0.*: invalid package specifier"},
      {"==1.0.*+abc", "==1.0.*+abc: invalid package specifier"},
      {"~=1", "~=1: invalid package specifier"},
      {">=1.0+local", ">=1.0+local: invalid package specifier"},
      {"<1.0.*", "<1.0.*: invalid package specifier"},
      {">=1.0 beta", ">=1.0 beta: invalid package specifier"},
      {"1.0", "1.0: invalid package specifier"},
      {"=>1.0", "=>1.0: invalid package specifier"},
      {"===1.0;x", "===1.0;x: invalid package specifier"},
      {"", ": invalid package specifier"},
      {"==99999999999999999999", "version ==99999999999999999999: invalid package specifier"},
      {"==1.0.po\u017Ft1", "==1.0.po\u017Ft1: invalid package specifier"},
      {"~=1.0.po\u017Ft1", "~=1.0.po\u017Ft1: invalid package specifier"},
      {"==1.0+\u212A", "==1.0+\u212A: invalid package specifier"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    auto s = NewSpecifier(in, false);
    ASSERT_FALSE(s.has_value());
    // Checks the wrapped error apart from the wording, so callers can test for its kind without
    // reading the message.
    EXPECT_TRUE(errors::Is(s.error(), ErrInvalidVersionSpecifier));
    EXPECT_EQ(s.error().Message(), msg);
  }
}

TEST(SpecifierSetTest, RequiresEverySpecifierAndPrintsThemBack) {
  // Numbers compare as integers, so 3.11.4 is above 3.8. 4.0 equals the bound 4 and is not below
  // it, and 3.13.0rc1 lies within the range but is refused as a pre-release.
  auto set = NewSpecifierSet(">=3.8, <4", false);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->String(), ">=3.8, <4");
  EXPECT_TRUE(set->Matches("3.11.4"));
  EXPECT_FALSE(set->Matches("4.0"));
  EXPECT_FALSE(set->Matches("3.7"));
  EXPECT_FALSE(set->Matches("3.13.0rc1"));

  // Splits into four pieces, two of them blank and skipped, and the remaining two are printed with
  // a uniform ", ". 1.5.2 satisfies >=1.0, so the refusal below comes from !=1.5.* alone.
  auto spaced = NewSpecifierSet("  >=1.0 ,,!=1.5.*,  ", false);
  ASSERT_TRUE(spaced.has_value()) << spaced.error().Message();
  EXPECT_EQ(spaced->String(), ">=1.0, !=1.5.*");
  EXPECT_FALSE(spaced->Matches("1.5.2"));
}

TEST(SpecifierSetTest, PassesPrereleasesToEverySpecifier) {
  auto set = NewSpecifierSet(">=1.0, <3", true);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // Passes only if both specifiers received the flag, as either one without it would refuse
  // 2.0rc1.
  EXPECT_TRUE(set->Matches("2.0rc1"));
}

TEST(SpecifierSetTest, EmptyTextGivesASetThatMatchesEverything) {
  for (const std::string in : {"", ",", " , ,, "}) {
    SCOPED_TRACE(in);
    auto set = NewSpecifierSet(in, false);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_TRUE(set->Specs().empty());
    EXPECT_EQ(set->String(), "");
    // No specifier is asked, so the candidate is never parsed; a single >=1.0 would refuse this
    // text.
    EXPECT_TRUE(set->Matches("not a version"));
  }
}

TEST(SpecifierSetTest, ReturnsTheFirstItemErrorUnchanged) {
  // The first item parses and the second fails, so ==x is never reached. The message carries
  // nothing about the set or the item's position.
  auto set = NewSpecifierSet(">=1.0, ~=1, ==x", false);
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(errors::Is(set.error(), ErrInvalidVersionSpecifier));
  EXPECT_EQ(set.error().Message(), "~=1: invalid package specifier");
}

}  // namespace
}  // namespace halyard::versioning
