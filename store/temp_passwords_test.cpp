/*
 * Runs the temporary password and reset token operations on both back ends with the identity clock
 * frozen, so that expiries can be placed exactly on, before or after now. The fixture makes two
 * users, which lets the tests show what is limited to one user and what reaches across them. Row
 * counts by plain SQL stand beside the list functions because listing hides rows that have expired
 * but are still stored.
 */
#include "store/temp_passwords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using ::testing::UnorderedElementsAre;
using testing::ValueOf;

// At namespace scope, so the clock lambdas can read it without a capture.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

class TempPasswordsTest : public testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    SetIdentityClockForTesting([] { return kNow; });
    ann_ = MakeUser("ann");
    bob_ = MakeUser("bob");
  }
  void TearDown() override {
    // The test clock outlives the fixture object; left in place, it would hold later tests of this
    // process at kNow.
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  UserRecord ann_, bob_;
};

TEST_P(TempPasswordsTest, AUserKeepsTheTenThatExpireLatest) {
  // Added out of expiry order: the prune goes by expiry, not by age.
  for (int hours : {5, 1, 9, 3, 7, 10, 2, 8, 6, 4}) {
    ASSERT_TRUE(AddTempPassword(*store_, ann_.Id, Sprintf("h%d", hours), std::chrono::hours(hours)));
  }
  // Expires as early as ann's h1, yet must survive her next prune, which looks at one user's rows.
  ASSERT_TRUE(AddTempPassword(*store_, bob_.Id, "bob", std::chrono::hours(1)));
  // Ten rows exist by now. The prune keeps h10 down to h2 and drops h1; going by age it would have
  // dropped h5, the first one added.
  ASSERT_TRUE(AddTempPassword(*store_, ann_.Id, "h11", std::chrono::hours(11)));
  auto valid = ValueOf(ListValidTempPasswords(*store_, ann_.Id));
  EXPECT_EQ(valid.size(), 10u);
  EXPECT_THAT(valid, ::testing::Not(::testing::Contains("h1")));
  EXPECT_THAT(valid, ::testing::Contains("h11"));
  EXPECT_THAT(ValueOf(ListValidTempPasswords(*store_, bob_.Id)), UnorderedElementsAre("bob"));
}

TEST_P(TempPasswordsTest, ExpiryAtThisInstantIsNeitherValidNorExpired) {
  ASSERT_TRUE(AddTempPassword(*store_, ann_.Id, "now", Duration()));
  ASSERT_TRUE(AddTempPassword(*store_, ann_.Id, "later", std::chrono::seconds(1)));
  ASSERT_TRUE(AddTempPassword(*store_, bob_.Id, "past", -std::chrono::seconds(1)));
  EXPECT_THAT(ValueOf(ListValidTempPasswords(*store_, ann_.Id)), UnorderedElementsAre("later"));
  ASSERT_TRUE(DeleteExpiredTempPasswords(*store_));
  // "now" and "later" remain; "past" went although it belongs to the other user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 2);
  SetIdentityClockForTesting([] { return kNow + std::chrono::minutes(1); });
  ASSERT_TRUE(DeleteExpiredTempPasswords(*store_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 0);
}

TEST_P(TempPasswordsTest, DeletingOneMatchesTheUsersExactHash) {
  ASSERT_TRUE(AddTempPassword(*store_, ann_.Id, "hash", std::chrono::hours(1)));
  ASSERT_TRUE(AddTempPassword(*store_, bob_.Id, "bobs", std::chrono::hours(1)));
  // Neither a hash in another case nor another user's hash may match.
  EXPECT_FALSE(ValueOf(DeleteTempPassword(*store_, ann_.Id, "HASH")));
  EXPECT_FALSE(ValueOf(DeleteTempPassword(*store_, ann_.Id, "bobs")));
  EXPECT_TRUE(ValueOf(DeleteTempPassword(*store_, ann_.Id, "hash")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 1);
}

TEST_P(TempPasswordsTest, ResetTokensExpireForEveryUserAtOnce) {
  ASSERT_TRUE(AddResetPasswordToken(*store_, ann_.Id, "a1", std::chrono::hours(2)));
  ASSERT_TRUE(AddResetPasswordToken(*store_, ann_.Id, "a2", -std::chrono::hours(1)));
  ASSERT_TRUE(AddResetPasswordToken(*store_, bob_.Id, "b1", -std::chrono::minutes(1)));
  EXPECT_THAT(ValueOf(ListValidResetPasswordTokens(*store_, ann_.Id)), UnorderedElementsAre("a1"));
  EXPECT_TRUE(ValueOf(ListValidResetPasswordTokens(*store_, bob_.Id)).empty());
  ASSERT_TRUE(DeleteExpiredResetPasswordTokens(*store_));
  // One call without a user id removes a2 and b1, leaving a1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reset_password_tokens"), 1);
  EXPECT_FALSE(ValueOf(DeleteResetPasswordToken(*store_, bob_.Id, "a1")));
  EXPECT_TRUE(ValueOf(DeleteResetPasswordToken(*store_, ann_.Id, "a1")));
}

HALYARD_INSTANTIATE_BACKENDS(TempPasswordsTest);

}  // namespace
}  // namespace halyard::store
