/*
 * Checks the token store against a real database through the identity fixture, and the audit
 * identity of a record without one. The database tests register tokens with fixed times, change
 * them through the store calls and read them back to see what was written. Audit rows are inserted
 * directly, and the identity clock is replaced where a use time must be known.
 */
#include "store/client_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;

class ClientTokensTest : public testing::IdentityTest {
 protected:
  // The clock is set through a free function and would outlast the test object, so it is put back
  // even for tests that did not replace it.
  void TearDown() override {
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  // Creation and use time start equal, so a later change of the use time shows. The returned
  // record carries the id the insert gave it.
  TokenRecord Register(const std::string& text) {
    TokenRecord t;
    t.Token = text;
    t.PublicKey = "-----BEGIN PUBLIC KEY-----";
    t.CreatedTime = TimePoint(std::chrono::seconds(1'800'000'000));
    t.UsedTime = t.CreatedTime;
    EXPECT_TRUE(CreateToken(*store_, t));
    return t;
  }
  static std::vector<std::string> Texts(const std::vector<TokenRecord>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) out.push_back(t.Token);
    return out;
  }
  // Takes action and description as free text, so that tests can write entries that match a token
  // only in part.
  void Audit(const std::string& action, const std::string& desc) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO audit_logs (time, action, event_desc) VALUES (?, ?, ?)"),
                             SqlValue::Time(IdentityNow()), action, desc));
  }
};

TEST_P(ClientTokensTest, TokensStartUnclaimedAndInactive) {
  TokenRecord t;
  t.Token = "T1";
  // User and flag are set on purpose: the insert must override them both in the row and in this
  // record.
  t.UserId = 7;
  t.Active = true;
  t.CreatedTime = TimePoint(std::chrono::seconds(1'800'000'000));
  t.UsedTime = t.CreatedTime;
  ASSERT_TRUE(CreateToken(*store_, t));
  EXPECT_GT(t.Id, 0);
  EXPECT_EQ(t.UserId, 0);
  EXPECT_FALSE(t.Active);
  TokenRecord back = ValueOf(GetTokenByName(*store_, "T1"));
  EXPECT_EQ(back.Id, t.Id);
  EXPECT_EQ(back.UserId, 0);
  EXPECT_FALSE(back.Active);
  EXPECT_EQ(back.CreatedTime, t.CreatedTime);
  EXPECT_EQ(ValueOf(GetToken(*store_, t.Id)).Token, "T1");
  // One text names one token.
  TokenRecord again;
  // Only the text is repeated; id, key and times differ or are unset, so the failure comes from
  // the text alone.
  again.Token = "T1";
  EXPECT_TRUE(isUniqueConstraintError(CreateToken(*store_, again).error()));
}

TEST_P(ClientTokensTest, ClaimDeactivateAndTheToolListings) {
  UserRecord u = MakeUser("u");
  Register("claimed");
  Register("audited");
  Register("other");
  Register("idle");
  // These assertions look only at whether the Result holds an error, not at the flag inside. That
  // is why the claim of "unregistered" passes here, while its value is checked to be false further
  // down.
  ASSERT_TRUE(ClaimToken(*store_, u.Id, "claimed"));
  ASSERT_TRUE(ClaimToken(*store_, u.Id, "audited"));
  ASSERT_TRUE(ClaimToken(*store_, u.Id, "other"));
  ASSERT_TRUE(ClaimToken(*store_, u.Id, "unregistered"));
  // Of the three entries only the first matches a token in both action and text. The second names
  // another token and the third has another action, so "claimed" and "other" remain unaudited.
  Audit("activate_token", "Activated token audited");
  Audit("activate_token", "Activated token someone-else");
  Audit("other_action", "Activated token other");

  TokenRecord claimed = ValueOf(GetTokenByName(*store_, "claimed"));
  EXPECT_EQ(claimed.UserId, u.Id);
  EXPECT_TRUE(claimed.Active);
  // A claimed token stays with its first claimer.
  UserRecord late = MakeUser("late");
  EXPECT_FALSE(ValueOf(ClaimToken(*store_, late.Id, "claimed")));
  EXPECT_EQ(ValueOf(GetTokenByName(*store_, "claimed")).UserId, u.Id);
  EXPECT_FALSE(ValueOf(ClaimToken(*store_, u.Id, "unregistered")));
  EXPECT_EQ(Texts(ValueOf(ListUnauditedTokens(*store_))), (std::vector<std::string>{"claimed", "other"}));

  ASSERT_TRUE(DeactivateToken(*store_, "claimed"));
  TokenRecord off = ValueOf(GetTokenByName(*store_, "claimed"));
  EXPECT_FALSE(off.Active);
  EXPECT_EQ(off.UserId, u.Id);
  // "idle" is inactive as well but still has user 0, so it is not listed.
  EXPECT_EQ(Texts(ValueOf(ListAssignedInactiveTokens(*store_))), (std::vector<std::string>{"claimed"}));
  EXPECT_EQ(Texts(ValueOf(ListTokens(*store_))), (std::vector<std::string>{"claimed", "audited", "other", "idle"}));
}

TEST_P(ClientTokensTest, UpdatesUsesRemovalsAndMissingTokens) {
  TokenRecord t = Register("T");
  t.UserId = 3;
  t.Active = true;
  t.UsedTime = TimePoint(std::chrono::seconds(1'800'000'500));
  // The update finds its row by id, so a changed text neither misdirects it nor gets stored.
  t.Token = "ignored";
  ASSERT_TRUE(UpdateToken(*store_, t));
  TokenRecord back = ValueOf(GetToken(*store_, t.Id));
  EXPECT_EQ(back.UserId, 3);
  EXPECT_TRUE(back.Active);
  EXPECT_EQ(back.Token, "T");
  EXPECT_EQ(back.UsedTime, t.UsedTime);

  // A fixed clock makes the stamp exact: the use time moves from 1,800,000,500 to 1,900,000,000
  // seconds.
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'900'000'000)); });
  ASSERT_TRUE(MarkTokenUse(*store_, t.Id));
  EXPECT_EQ(ValueOf(GetToken(*store_, t.Id)).UsedTime, TimePoint(std::chrono::seconds(1'900'000'000)));

  TokenRecord missing = t;
  // Everything but the id is valid, so error 18 can only come from the update matching no row.
  missing.Id = 999;
  EXPECT_EQ(ApiCode(UpdateToken(*store_, missing).error()), 18);
  EXPECT_EQ(ApiCode(GetToken(*store_, 999)), 4);
  EXPECT_EQ(ApiCode(GetTokenByName(*store_, "nope")), 4);
  EXPECT_TRUE(MarkTokenUse(*store_, 999));
  EXPECT_TRUE(RemoveToken(*store_, 999));
  EXPECT_TRUE(DeactivateToken(*store_, "nope"));
  // Removing an existing row succeeds just like the missing one above, so the lookup that follows
  // is what proves the deletion.
  ASSERT_TRUE(RemoveToken(*store_, t.Id));
  EXPECT_EQ(ApiCode(GetToken(*store_, t.Id)), 4);
}

HALYARD_INSTANTIATE_BACKENDS(ClientTokensTest);

TEST(TokenRecordValues, AuditIdentity) {
  TokenRecord t;
  t.Id = 5;
  t.Token = "T";
  EXPECT_EQ(t.AsAuditObject().ObjectType, "token");
  EXPECT_EQ(t.AsAuditObject().ObjectDesc, "T");
  EXPECT_EQ(t.AsAuditObject().ObjectId, 5);
}

}  // namespace
}  // namespace halyard::store
