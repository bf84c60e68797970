/*
 * Checks cookies and refresh tokens on each configured backend with a clock frozen at a fixed
 * instant, so stored times can be compared exactly. The fixture provides one user and a helper
 * that stores a cookie with a chosen key and expiry. The tests then cover key collisions, the
 * expiry boundary and the replacement of a token.
 */
#include "store/cookies.h"

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;

const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

class CookiesTest : public testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    SetIdentityClockForTesting([] { return kNow; });
    user_ = MakeUser("u");
  }
  void TearDown() override {
    // The clock is set through a free function and would outlive this fixture, so it is cleared
    // for the tests that follow.
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  CookieRecord Save(const std::string& key, TimePoint expires) {
    CookieRecord c;
    c.CookieKey = key;
    c.UserId = user_.Id;
    c.Provider = "password";
    c.XsrfToken = "xsrf";
    c.ExpiresTime = expires;
    // EXPECT is needed here because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(CreateCookieRecord(*store_, c));
    return c;
  }
  UserRecord user_;
};

TEST_P(CookiesTest, UniqueCreationRetriesOnlyOnCollisions) {
  Save("taken", kNow + std::chrono::hours(1));
  int calls = 0;
  auto stuck = CreateUniqueCookieRecord(*store_, [&]() -> Result<std::string> {
    calls++;
    return std::string("taken");
  }, 42, "password", "x", kNow + std::chrono::hours(1));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "Could not find an unused cookie key for userId 42");
  // One first attempt and ten retries, each asking for a new key.
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(ValueOf(ListCookieRecords(*store_)).size(), 1u);

  calls = 0;
  auto third = ValueOf(CreateUniqueCookieRecord(*store_, [&]() -> Result<std::string> {
    // The count is raised before the comparison: calls 1 and 2 give the taken key, and call 3
    // gives the free one.
    return ++calls < 3 ? std::string("taken") : std::string("fresh");
  }, user_.Id, "oauth2", "tok", kNow + std::chrono::hours(2)));
  EXPECT_EQ(calls, 3);
  EXPECT_GT(third.Id, 0);
  EXPECT_EQ(third.CookieKey, "fresh");
  EXPECT_EQ(third.CreatedTime, kNow);
  EXPECT_EQ(third.UsedTime, kNow);
  CookieRecord back = ValueOf(GetCookieRecord(*store_, "fresh"));
  EXPECT_EQ(back.Provider, "oauth2");
  EXPECT_EQ(back.XsrfToken, "tok");
  EXPECT_EQ(back.ExpiresTime, kNow + std::chrono::hours(2));

  Error broken = errors::New("no entropy");
  calls = 0;
  auto failed = CreateUniqueCookieRecord(*store_, [&]() -> Result<std::string> {
    calls++;
    return Unexpected(broken);
  }, user_.Id, "p", "x", kNow);
  EXPECT_TRUE(errors::Is(failed.error(), broken));
  // A failing key maker is not asked again, unlike one whose key collides.
  EXPECT_EQ(calls, 1);
}

TEST_P(CookiesTest, LookupsUseAndExpiry) {
  // Three cookies lie one second before the cutoff, exactly on it and one second after, so the
  // comparison used by the deletion is pinned down.
  Save("past", kNow - std::chrono::seconds(1));
  Save("edge", kNow);
  CookieRecord later = Save("later", kNow + std::chrono::seconds(1));
  EXPECT_EQ(ApiCode(GetCookieRecord(*store_, "never")), 4);

  // Creation stamped the use time with kNow, so the clock must move for the update to be visible.
  SetIdentityClockForTesting([] { return kNow + std::chrono::minutes(5); });
  ASSERT_TRUE(UpdateCookieLastUsedTime(*store_, later.Id));
  ASSERT_TRUE(UpdateCookieLastUsedTime(*store_, 999));
  EXPECT_EQ(ValueOf(GetCookieRecord(*store_, "later")).UsedTime, kNow + std::chrono::minutes(5));

  // The cutoff is the argument and not the clock. With the clock now five minutes ahead, a
  // deletion by current time would also remove "edge" and "later".
  ASSERT_TRUE(DeleteExpiredCookies(*store_, kNow));
  auto left = ValueOf(ListCookieRecords(*store_));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].CookieKey, "edge");
  EXPECT_EQ(left[1].CookieKey, "later");
  ASSERT_TRUE(DeleteCookieRecordByKey(*store_, "edge"));
  // The second deletion finds nothing and still succeeds.
  ASSERT_TRUE(DeleteCookieRecordByKey(*store_, "edge"));
  EXPECT_EQ(ValueOf(ListCookieRecords(*store_)).size(), 1u);
}

TEST_P(CookiesTest, OneRefreshTokenPerUser) {
  auto none = UseRefreshToken(*store_, user_.Id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));
  EXPECT_FALSE(ValueOf(HasRefreshToken(*store_, user_.Id)));

  ASSERT_TRUE(SetRefreshToken(*store_, user_.Id, "first"));
  ASSERT_TRUE(SetRefreshToken(*store_, user_.Id, "second"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM refresh_tokens"), 1);
  EXPECT_TRUE(ValueOf(HasRefreshToken(*store_, user_.Id)));
  EXPECT_EQ(ValueOf(UseRefreshToken(*store_, user_.Id)), "second");
  TimePoint used{};
  ASSERT_TRUE(store_->Get(used, "SELECT used_time FROM refresh_tokens"));
  // SetRefreshToken writes no use time, so this value comes from the UseRefreshToken call above.
  EXPECT_EQ(used, kNow);
  ASSERT_TRUE(ClearRefreshToken(*store_, user_.Id));
  EXPECT_FALSE(ValueOf(HasRefreshToken(*store_, user_.Id)));
}

HALYARD_INSTANTIATE_BACKENDS(CookiesTest);

}  // namespace
}  // namespace halyard::store
