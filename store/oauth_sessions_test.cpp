/*
 * Runs the session and login state functions against real stores, with a clock the tests move by
 * hand. The fixture creates two users and two integrations and makes the store's time come from
 * now_, so expiry is tested by adding to now_ instead of waiting. Most session tests start from
 * the GetOrCreate helper, change the record or the clock, and read the row back to prove that the
 * change reached the database. The boundary checks depend on the order in which the clock is
 * moved.
 */
#include "store/oauth_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "store/identity_config.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

class OAuthSessionsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // ASSERT stops the setup here, since the inserts below dereference the store.
    ASSERT_NE(store_, nullptr);
    // Whole seconds, so times read back can be compared exactly even where a column keeps less
    // precision than the system clock.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The lambda holds a pointer to this fixture, so TearDown has to unset the clock before the
    // fixture is destroyed.
    SetIdentityClockForTesting([this] { return now_.load(); });
    alice_ = testing::InsertUser(*store_, "alice").Guid;
    bob_ = testing::InsertUser(*store_, "bob").Guid;
    github_ = testing::InsertIntegration(*store_, "github").Guid;
    drive_ = testing::InsertIntegration(*store_, "drive").Guid;
  }
  void TearDown() override {
    SetIdentityClockForTesting(nullptr);
    BackendTest::TearDown();
  }
  // A null redirect is passed on as a null column value. On failure the test is marked failed but
  // goes on with an empty record, whose Id is 0.
  OAuthSessionRecord GetOrCreate(const GUID& user, const GUID& integration, const char* redirect) {
    auto r = GetOrCreateOAuthSessionForUser(*store_, user, integration,
                                            redirect ? NewNullString(redirect, true) : NullString{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : OAuthSessionRecord{};
  }
  std::shared_ptr<Store> store_;
  // Atomic, so that code reading the clock on another thread does not race with a test moving it.
  std::atomic<TimePoint> now_;
  GUID alice_, bob_, github_, drive_;
};

TEST_P(OAuthSessionsTest, APendingSignInIsKeptUntilClearedOrExpired) {
  auto first = GetOrCreate(alice_, github_, "/content/1/");
  EXPECT_GT(first.Id, 0);
  EXPECT_FALSE(first.Guid.IsNil());
  EXPECT_EQ(first.UserGuid, NullGUIDFromGUID(alice_));
  EXPECT_THAT(first.State.String, MatchesRegex("[0-9a-f]{64}"));
  // 43 characters are 32 bytes in base64 without padding; the class admits the URL alphabet only,
  // so a plus, a slash or an equals sign would fail.
  EXPECT_THAT(first.Verifier.String, MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_TRUE(first.StateExpiry.Valid);
  EXPECT_EQ(first.StateExpiry.Time, now_.load() + 1h);
  EXPECT_EQ(first.RedirectUrl.String, "/content/1/");

  // One minute short of the hour, so the first sign-in is still live and the new redirect must be
  // ignored.
  now_ = now_.load() + 59min;
  auto again = GetOrCreate(alice_, github_, "/other/");
  EXPECT_EQ(again.Guid, first.Guid);
  EXPECT_EQ(again.State.String, first.State.String);
  EXPECT_EQ(again.Verifier.String, first.Verifier.String);
  EXPECT_EQ(again.RedirectUrl.String, "/content/1/");

  again.ClearState();
  // GetOrCreate reads the row from the store, so clearing the record alone would change nothing.
  ASSERT_TRUE(UpdateOAuthSession(*store_, again));
  auto fresh = GetOrCreate(alice_, github_, "/other/");
  EXPECT_EQ(fresh.Guid, first.Guid);
  EXPECT_NE(fresh.State.String, first.State.String);
  EXPECT_NE(fresh.Verifier.String, first.Verifier.String);
  EXPECT_EQ(fresh.StateExpiry.Time, now_.load() + 1h);
  EXPECT_EQ(fresh.RedirectUrl.String, "/other/");
  // The new state was written, not just returned.
  EXPECT_EQ(testing::ValueOf(GetOAuthSession(*store_, first.Guid)).State.String, fresh.State.String);
}

TEST_P(OAuthSessionsTest, AStateWithoutALiveExpiryIsReplaced) {
  struct Case {
    const char* name;
    // Applied to the record before it is written back, so each case can damage the stored sign-in
    // in its own way.
    std::function<void(OAuthSessionRecord&)> change;
    std::chrono::seconds later;
  };
  const std::vector<Case> cases = {
      {"no expiry", [](OAuthSessionRecord& s) { s.StateExpiry = {}; }, 0s},
      {"expired", [](OAuthSessionRecord&) {}, 3601s},
  };
  // Both rounds use the same row: the second starts from the live state the first one left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GetOrCreate(alice_, github_, "/a/");
    c.change(s);
    ASSERT_TRUE(UpdateOAuthSession(*store_, s));
    now_ = now_.load() + c.later;
    auto next = GetOrCreate(alice_, github_, "/b/");
    // Compared with the state held before the change, so a reused sign-in fails here.
    EXPECT_NE(next.State.String, s.State.String);
    EXPECT_EQ(next.RedirectUrl.String, "/b/");
    EXPECT_EQ(next.StateExpiry.Time, now_.load() + 1h);
  }
}

TEST_P(OAuthSessionsTest, ASessionForNilGUIDHasNoUser) {
  auto s = GetOrCreate(NilGUID, github_, nullptr);
  EXPECT_FALSE(s.UserGuid.Valid);
  EXPECT_FALSE(s.RedirectUrl.Valid);
  // Read again by GUID to show that the null user was stored, not just set in the returned record.
  auto stored = testing::ValueOf(GetOAuthSession(*store_, s.Guid));
  EXPECT_FALSE(stored.UserGuid.Valid);
}

TEST_P(OAuthSessionsTest, TokensAreStoredAndFoundByUserAndState) {
  auto s = GetOrCreate(alice_, github_, "/x/");
  // Copied first, as the lookups below need the value that is stored with the tokens.
  const std::string state = s.State.String;
  s.IdToken = NewNullString("id-token", true);
  s.AccessToken = NewNullString("access", true);
  s.RefreshToken = NewNullString("encrypted-refresh", true);
  s.TokenType = NewNullString("Bearer", true);
  s.AccessTokenExpiry = NewNullTime(now_.load() + 2h, true);
  // Moves the clock between create and update, so the two times differ by a minute and a wrongly
  // rewritten CreatedTime would show.
  now_ = now_.load() + 1min;
  ASSERT_TRUE(UpdateOAuthSession(*store_, s));

  auto byState = testing::ValueOf(GetOAuthSessionForUserByState(*store_, alice_, state));
  EXPECT_EQ(byState.Id, s.Id);
  EXPECT_EQ(byState.RefreshToken.String, "encrypted-refresh");
  EXPECT_EQ(byState.TokenType.String, "Bearer");
  EXPECT_TRUE(byState.AccessTokenExpiry.Equal(s.AccessTokenExpiry));
  EXPECT_EQ(byState.UpdatedTime, now_.load());
  EXPECT_EQ(byState.CreatedTime, now_.load() - 1min);
  // The state exists but belongs to alice, so bob's lookup must fail as if it did not.
  EXPECT_TRUE(errors::Is(GetOAuthSessionForUserByState(*store_, bob_, state).error(), ErrorNotFound));

  byState.ClearTokens();
  ASSERT_TRUE(UpdateOAuthSession(*store_, byState));
  auto cleared = testing::ValueOf(GetOAuthSessionForUserByIntegration(*store_, alice_, github_));
  EXPECT_FALSE(cleared.IdToken.Valid || cleared.AccessToken.Valid || cleared.RefreshToken.Valid ||
               cleared.TokenType.Valid || cleared.AccessTokenExpiry.Valid);
  // Clearing the tokens must not end the pending sign-in, which sits in the same row.
  EXPECT_TRUE(cleared.State.Valid);
}

TEST_P(OAuthSessionsTest, OneSessionPerUserAndIntegration) {
  GetOrCreate(alice_, github_, nullptr);
  // Inserted directly, because GetOrCreate would find alice's session and never reach the
  // constraint.
  OAuthSessionRecord dup;
  dup.UserGuid = NullGUIDFromGUID(alice_);
  dup.OAuthIntegrationGuid = github_;
  Status s = CreateOAuthSession(*store_, dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorUniqueConstraint));
}

TEST_P(OAuthSessionsTest, ListingsAndRemovals) {
  auto a1 = GetOrCreate(alice_, github_, nullptr);
  auto a2 = GetOrCreate(alice_, drive_, nullptr);
  auto b1 = GetOrCreate(bob_, github_, nullptr);
  auto ids = [](const std::vector<OAuthSessionRecord>& l) {
    std::vector<int64_t> out;
    for (const auto& s : l) out.push_back(s.Id);
    return out;
  };
  // Compared without order, as the list queries have no ORDER BY.
  EXPECT_THAT(ids(testing::ValueOf(ListAllOAuthSessions(*store_))), UnorderedElementsAre(a1.Id, a2.Id, b1.Id));
  EXPECT_THAT(ids(testing::ValueOf(ListOAuthSessionsForUser(*store_, alice_))), UnorderedElementsAre(a1.Id, a2.Id));

  // Takes both alice's and bob's github sessions, leaving only alice's one with drive.
  ASSERT_TRUE(DeleteOAuthSessionsForIntegration(*store_, github_));
  EXPECT_THAT(ids(testing::ValueOf(ListAllOAuthSessions(*store_))), UnorderedElementsAre(a2.Id));
  ASSERT_TRUE(DeleteOAuthSessionForUserByIntegration(*store_, alice_, drive_));
  EXPECT_TRUE(testing::ValueOf(ListAllOAuthSessions(*store_)).empty());

  // By now the table is empty, so once this session is deleted too, the calls in the table below
  // have no row to hit.
  auto c = GetOrCreate(bob_, drive_, nullptr);
  ASSERT_TRUE(DeleteOAuthSession(*store_, c.Guid));
  struct Case {
    const char* name;
    Status got;
    const Error& want;
  };
  OAuthSessionRecord unknown;
  // A fresh GUID that no row has, so the update matches nothing.
  unknown.Guid = NewGUID();
  // The calls run while this list is being built, in order; the loop below only checks their
  // results.
  const std::vector<Case> cases = {
      {"update unknown", UpdateOAuthSession(*store_, unknown), ErrorNoRowsAffected},
      {"delete by guid", DeleteOAuthSession(*store_, c.Guid), ErrorNotFound},
      {"delete by user", DeleteOAuthSessionForUserByIntegration(*store_, bob_, drive_), ErrorNotFound},
      {"delete for integration", DeleteOAuthSessionsForIntegration(*store_, drive_), ErrorNoRowsAffected},
      {"get", Status(Unexpected(GetOAuthSession(*store_, c.Guid).error())), ErrorNotFound},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.got);
    EXPECT_TRUE(errors::Is(k.got.error(), k.want)) << k.got.error().Message();
  }
}

TEST_P(OAuthSessionsTest, LoginStatesLiveForOneHour) {
  ASSERT_TRUE(CreateOAuthLoginState(*store_, "k1", "https://halyard.example/app/", "verifier-1"));
  Status dup = CreateOAuthLoginState(*store_, "k1", "x", "y");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));
  auto got = testing::ValueOf(GetOAuthLoginState(*store_, "k1"));
  EXPECT_EQ(got.TargetURL, "https://halyard.example/app/");
  EXPECT_EQ(got.Verifier, "verifier-1");
  EXPECT_EQ(got.ExpiresAt, now_.load() + 1h);
  // The state has a full hour left, so the cleanup must remove nothing and still succeed.
  EXPECT_EQ(testing::ValueOf(DeleteExpiredOAuthLoginStates(*store_)), 0);

  // With the start as minute 0, k1 expires at minute 60 and k2, made at minute 30, at minute 90.
  // At minute 60 the two must therefore be treated differently.
  now_ = now_.load() + 30min;
  ASSERT_TRUE(CreateOAuthLoginState(*store_, "k2", "/", "v"));
  // The exact expiry instant, at which the state already no longer reads.
  now_ = got.ExpiresAt;
  EXPECT_TRUE(errors::Is(GetOAuthLoginState(*store_, "k1").error(), ErrorNotFound));
  now_ = got.ExpiresAt + 1s;
  EXPECT_TRUE(errors::Is(GetOAuthLoginState(*store_, "k1").error(), ErrorNotFound));
  // Back from one second past to the exact instant, to show that the cleanup includes the
  // boundary. It removes k1 alone, as k2 has 30 minutes left.
  now_ = got.ExpiresAt;
  EXPECT_EQ(testing::ValueOf(DeleteExpiredOAuthLoginStates(*store_)), 1);
  EXPECT_TRUE(GetOAuthLoginState(*store_, "k2"));

  ASSERT_TRUE(DeleteOAuthLoginState(*store_, "k2"));
  // The second delete finds no row, which is reported and not passed over.
  EXPECT_TRUE(errors::Is(DeleteOAuthLoginState(*store_, "k2").error(), ErrorNotFound));
}

TEST_P(OAuthSessionsTest, RemovingTheUserRemovesItsSessions) {
  GetOrCreate(alice_, github_, nullptr);
  // Only the user's row is deleted here, with no call to a session function, so the sessions have
  // to disappear through the database itself.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE guid = ?"), alice_));
  EXPECT_TRUE(testing::ValueOf(ListAllOAuthSessions(*store_)).empty());
}

// TEST_P cases run only through an instantiation; the store each one uses comes from the backend
// parameter.
HALYARD_INSTANTIATE_BACKENDS(OAuthSessionsTest);

}  // namespace
}  // namespace halyard::store
