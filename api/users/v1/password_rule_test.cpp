/*
 * Checks the score bands alone, then the estimator on known weak and strong passwords, then the
 * complete rule with a user's names and the length floor.
 */
#include "api/users/v1/password_rule.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halyard::api::users::v1 {
namespace {

TEST(PasswordRuleTest, ScoreBandsSplitAtPowersOfTenGuesses) {
  // The values sit on both sides of each limit: 999 guesses score 0 and 1000 score 1, so a limit
  // belongs to the higher band.
  struct Case {
    double guesses;
    int want;
  } cases[] = {
      {1, 0}, {999, 0}, {1e3, 1}, {999'999, 1}, {1e6, 2}, {9.9e7, 2}, {1e8, 3}, {9.9e9, 3}, {1e10, 4}, {1e30, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guesses);
    // A hair above the exact logarithm, so that a band's own boundary is
    // not lost to rounding in pow.
    EXPECT_EQ(scoreFromEntropy(std::log2(c.guesses) + 1e-9), c.want);
  }
}

TEST(PasswordRuleTest, CommonPasswordsAreWeakAndLongRandomOnesStrong) {
  for (const char* weak : {"password", "abcdef", "123456789", "qwerty"}) {
    SCOPED_TRACE(weak);
    EXPECT_EQ(passwordScore(weak, {}), 0);
  }
  for (const char* strong : {"correct horse battery staple", "xK#9vQ!2mZ@7pL"}) {
    SCOPED_TRACE(strong);
    EXPECT_EQ(passwordScore(strong, {}), 4);
  }
}

TEST(PasswordRuleTest, UsersOwnNamesWeakenThePassword) {
  const std::string pw = "zanzibarquokka";
  int alone = passwordScore(pw, {});
  EXPECT_GE(alone, 3);
  // The empty word comes first to show that skipping it does not lose the word after it.
  EXPECT_LT(passwordScore(pw, {"", "zanzibarquokka"}), alone);

  store::UserRecord user;
  user.Username = "zanzibarquokka";
  // The same password fails or passes at minimum 3 by the username alone.
  EXPECT_FALSE(IsPasswordAcceptable(pw, user, 3));
  user.Username = "ann";
  EXPECT_TRUE(IsPasswordAcceptable(pw, user, 3));
}

TEST(PasswordRuleTest, FiveBytesFailEvenAtScoreZeroAndSixPass) {
  store::UserRecord user;
  // Minimum 0 accepts whatever score results, so here the length alone can refuse.
  EXPECT_FALSE(IsPasswordAcceptable("x9#Qz", user, 0));
  EXPECT_FALSE(IsPasswordAcceptable("", user, 0));
  EXPECT_TRUE(IsPasswordAcceptable("aaaaaa", user, 0));
  // Bytes, not characters: three two-byte letters make six.
  EXPECT_TRUE(IsPasswordAcceptable("\xc3\xa9\xc3\xa9\xc3\xa9", user, 0));
  // Six equal letters pass the length floor but score below 1.
  EXPECT_FALSE(IsPasswordAcceptable("aaaaaa", user, 1));
}

}  // namespace
}  // namespace halyard::api::users::v1
