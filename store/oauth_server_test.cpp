/*
 * Runs the OAuth store operations against a real database, once for each backend instantiated at
 * the end. The fixture opens the store, registers the client "client-1" and inserts three users,
 * which the helpers and tests then refer to. It also replaces the identity clock with now_, so a
 * test reaches an expiry or an age by assigning a time instead of waiting. Results are checked
 * through the store's own lookups and, where a row must be gone or untouched, through plain SQL.
 */
#include "store/oauth_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store/apikeys.h"
#include "store/identity_config.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;

// The helpers Client, Code and Token only build records; a test still has to store them. Key both
// builds and stores.
class OAuthServerTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    // Whole seconds, so that a time compares equal after it has been written to the database and
    // read back at a coarser precision than the system clock's.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The clock is replaced before the first insert, so that client_ is stamped with now_. The
    // lambda holds this, so TearDown has to take it out before the fixture is destroyed.
    SetIdentityClockForTesting([this] { return now_.load(); });
    // The assignment yields client_ itself, which CreateOAuthClient then fills with the stored Id
    // and CreatedAt for later comparisons.
    ASSERT_TRUE(CreateOAuthClient(*store_, client_ = Client("client-1", "Desktop")));
    for (const char* name : {"u1", "u2", "u3"}) users_.push_back(testing::InsertUser(*store_, name).Id);
  }
  void TearDown() override {
    SetIdentityClockForTesting(nullptr);
    BackendTest::TearDown();
  }
  static OAuthClientRecord Client(std::string id, std::string name) {
    OAuthClientRecord c;
    c.ClientID = std::move(id);
    // An empty name is stored as NULL, not as an empty string.
    c.ClientName = NewNullString(name, !name.empty());
    c.RedirectURIs.Items = std::vector<std::string>{"http://127.0.0.1:8765/callback"};
    return c;
  }
  OAuthAuthorizationCodeRecord Code(std::string code) {
    OAuthAuthorizationCodeRecord c;
    c.Code = std::move(code);
    c.UserGuid = "6f1d3c0e-8a47-4b7a-9d4c-2f0b1e5a7c91";
    c.ClientID = "client-1";
    c.RedirectURI = "http://127.0.0.1:8765/callback";
    c.CodeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    // Counted from the clock at the time of the call, so a test that moves now_ first gets a later
    // expiry.
    c.ExpiresAt = now_.load() + 5min;
    return c;
  }
  OAuthRefreshTokenRecord Token(std::string hash, int64_t user, std::chrono::hours life, std::string grant = "g") {
    OAuthRefreshTokenRecord t;
    t.TokenHash = std::move(hash);
    t.UserID = user;
    t.ClientID = "client-1";
    // A negative life makes a token that has expired already: -1h puts its expiry an hour before
    // now_. Tokens built without a grant all share the grant "g".
    t.ExpiresAt = now_.load() + life;
    t.GrantID = std::move(grant);
    return t;
  }
  // An API key of user; its id.
  int64_t Key(int64_t user, const APIKeyType& type) {
    APIKeyRecord k;
    k.Name = "OAuth Client: client-1";
    k.UserId = user;
    k.UserRole = "viewer";
    k.Type = type;
    // EXPECT and not ASSERT, here and in the helpers below, because ASSERT returns without a value
    // and cannot be used in a function that returns one.
    EXPECT_TRUE(CreateKey(*store_, k));
    return k.Id.Int64();
  }
  std::vector<int64_t> KeyIds() {
    std::vector<int64_t> ids;
    // Ordered by id, so that the result can be compared with a list written in the order the keys
    // were created.
    EXPECT_TRUE(store_->Select(ids, "SELECT id FROM api_keys ORDER BY id"));
    return ids;
  }
  int64_t Count(const std::string& table) {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM " + table));
    return n;
  }
  std::shared_ptr<Store> store_;
  // Atomic because the concurrency test redeems on a second thread, which reads the clock as well.
  std::atomic<TimePoint> now_;
  OAuthClientRecord client_;
  std::vector<int64_t> users_;
};

TEST_P(OAuthServerTest, RegisteringAClientAgainLeavesTheStoredOneUntouched) {
  const auto stored = testing::ValueOf(GetOAuthClient(*store_, "client-1"));
  EXPECT_GT(stored.Id, 0);
  EXPECT_EQ(stored.Id, client_.Id);
  EXPECT_EQ(stored.ClientName.String, "Desktop");
  EXPECT_EQ(stored.RedirectURIs.Items, client_.RedirectURIs.Items);
  EXPECT_EQ(stored.CreatedAt, now_.load());
  EXPECT_FALSE(stored.LastUsedAt.Valid);

  // An hour later, a CreatedAt rewritten by the second registration would differ from the stored
  // one.
  now_ = now_.load() + 1h;
  auto again = Client("client-1", "Renamed");
  again.RedirectURIs.Items = std::vector<std::string>{"http://elsewhere/"};
  // Inside a transaction too, which stays usable afterwards.
  auto tx = testing::ValueOf(store_->BeginTransaction());
  ASSERT_TRUE(CreateOAuthClient(*tx, again));
  // No row came back from the insert, so the record was not filled.
  EXPECT_EQ(again.Id, 0);
  // PostgreSQL refuses further statements in a transaction after one has failed, so this succeeds
  // only if the repeated insert raised no error.
  ASSERT_TRUE(UpdateOAuthClientLastUsed(*tx, "client-1"));
  Status done = Ok();
  // An Ok status commits; the checks below read through store_, outside the transaction.
  tx->CompleteTransaction(&done);
  ASSERT_TRUE(done);

  const auto after = testing::ValueOf(GetOAuthClient(*store_, "client-1"));
  EXPECT_EQ(after.ClientName.String, "Desktop");
  EXPECT_EQ(after.RedirectURIs.Items, client_.RedirectURIs.Items);
  EXPECT_EQ(after.CreatedAt, stored.CreatedAt);
  EXPECT_TRUE(after.LastUsedAt.Valid);
  EXPECT_EQ(after.LastUsedAt.Time, now_.load());
}

TEST_P(OAuthServerTest, MissingKeysAreNotFoundOnReadAndHarmlessOnWrite) {
  auto client = GetOAuthClient(*store_, "nobody");
  ASSERT_FALSE(client);
  EXPECT_TRUE(errors::Is(client.error(), ErrorNotFound));
  auto token = GetOAuthRefreshTokenByHash(*store_, "00");
  ASSERT_FALSE(token);
  EXPECT_TRUE(errors::Is(token.error(), ErrorNotFound));
  EXPECT_TRUE(UpdateOAuthClientLastUsed(*store_, "nobody"));
  EXPECT_TRUE(DeleteOAuthClient(*store_, "nobody"));
  EXPECT_TRUE(DeleteOAuthRefreshToken(*store_, 12345));
  EXPECT_TRUE(DeleteOAuthRefreshTokensByUser(*store_, 12345));
  // Deleting "nobody" left the fixture's client in place.
  EXPECT_EQ(Count("oauth_clients"), 1);
}

TEST_P(OAuthServerTest, UnusedClientsAreSweptByLastUseOrRegistration) {
  const TimePoint start = now_.load();
  // Registration and last use are stamped from the clock, so the clock is set back to give the
  // clients their ages, then brought forward step by step.
  now_ = start - 100 * 24h;
  for (const char* id : {"old-unused", "old-used-yesterday", "used-91-days-ago"}) {
    auto c = Client(id, "");
    ASSERT_TRUE(CreateOAuthClient(*store_, c));
  }
  now_ = start - 91 * 24h;
  ASSERT_TRUE(UpdateOAuthClientLastUsed(*store_, "used-91-days-ago"));
  now_ = start - 24h;
  ASSERT_TRUE(UpdateOAuthClientLastUsed(*store_, "old-used-yesterday"));
  now_ = start;
  // The cutoff is 90 days before start. "old-unused" goes by its registration 100 days ago and
  // "used-91-days-ago" by its last use. "old-used-yesterday" is as old as they are but stays for
  // its recent use, and "client-1" was registered only at start.
  ASSERT_TRUE(DeleteUnusedOAuthClients(*store_, Duration(90 * 24h)));

  std::vector<std::string> left;
  ASSERT_TRUE(store_->Select(left, "SELECT client_id FROM oauth_clients ORDER BY client_id"));
  EXPECT_EQ(left, (std::vector<std::string>{"client-1", "old-used-yesterday"}));
}

TEST_P(OAuthServerTest, ACodeIsConsumedOnce) {
  auto code = Code(std::string(64, 'a'));
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, code));
  EXPECT_GT(code.Id, 0);
  EXPECT_EQ(code.CreatedAt, now_.load());
  auto dup = Code(std::string(64, 'a'));
  Status s = CreateOAuthAuthorizationCode(*store_, dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorUniqueConstraint));

  auto first = ConsumeOAuthAuthorizationCode(*store_, code.Code);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Id, code.Id);
  EXPECT_EQ(first->UserGuid, code.UserGuid);
  EXPECT_EQ(first->CodeChallenge, code.CodeChallenge);
  EXPECT_EQ(first->ExpiresAt, code.ExpiresAt);
  EXPECT_TRUE(first->ConsumedAt.Valid);
  // Moved on by a second so that a second redemption that overwrote the mark would show in
  // ConsumedAt below.
  now_ = now_.load() + 1s;
  auto second = ConsumeOAuthAuthorizationCode(*store_, code.Code);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrorNotFound));
  // The row stays, marked at the first redemption, so that a second use is
  // recognised.
  auto spent = testing::ValueOf(GetOAuthAuthorizationCode(*store_, code.Code));
  EXPECT_TRUE(spent.ConsumedAt.Valid);
  EXPECT_EQ(spent.ConsumedAt.Time, now_.load() - 1s);
  EXPECT_TRUE(errors::Is(GetOAuthAuthorizationCode(*store_, "never issued").error(), ErrorNotFound));
}

TEST_P(OAuthServerTest, AnExpiredCodeIsNotFoundAndRemoved) {
  auto code = Code("expired");
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, code));
  auto live = Code("live");
  live.ExpiresAt = now_.load() + 10min;
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, live));
  // The clock now stands 5 minutes and 1 second after the start: "expired" ran out a second ago,
  // while "live" has 4 minutes 59 seconds left.
  now_ = code.ExpiresAt + 1s;
  auto r = ConsumeOAuthAuthorizationCode(*store_, "expired");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrorNotFound));
  // The refused redemption removed the row itself; no sweep has run yet.
  EXPECT_EQ(Count("oauth_authorization_codes"), 1);

  auto other = Code("expired-too");
  // Stored already expired, since the store does not check ExpiresAt on insert. No one tries to
  // redeem it, so only the sweep can remove it.
  other.ExpiresAt = now_.load() - 1s;
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, other));
  ASSERT_TRUE(DeleteExpiredOAuthAuthorizationCodes(*store_));
  std::vector<std::string> left;
  ASSERT_TRUE(store_->Select(left, "SELECT code FROM oauth_authorization_codes"));
  EXPECT_EQ(left, std::vector<std::string>{"live"});
}

TEST_P(OAuthServerTest, RefreshTokensAreFoundByDigestWhateverTheirExpiry) {
  auto expired = Token(std::string(64, '1'), users_[0], -1h);
  auto live = Token(std::string(64, '2'), users_[0], 720h);
  auto otherUser = Token(std::string(64, '3'), users_[1], 720h);
  for (auto* t : {&expired, &live, &otherUser}) ASSERT_TRUE(CreateOAuthRefreshToken(*store_, *t));
  // The lookup returns a token that expired an hour ago; judging the expiry is left to the caller.
  auto found = testing::ValueOf(GetOAuthRefreshTokenByHash(*store_, expired.TokenHash));
  EXPECT_EQ(found.Id, expired.Id);
  EXPECT_EQ(found.UserID, users_[0]);
  EXPECT_EQ(found.ExpiresAt, expired.ExpiresAt);

  ASSERT_TRUE(DeleteExpiredOAuthRefreshTokens(*store_));
  EXPECT_TRUE(errors::Is(GetOAuthRefreshTokenByHash(*store_, expired.TokenHash).error(), ErrorNotFound));
  auto consumed = ConsumeOAuthRefreshToken(*store_, live.TokenHash);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->Id, live.Id);
  EXPECT_EQ(consumed->GrantID, "g");
  EXPECT_TRUE(errors::Is(ConsumeOAuthRefreshToken(*store_, live.TokenHash).error(), ErrorNotFound));
  // A spent token is still found, marked.
  auto spent = testing::ValueOf(GetOAuthRefreshTokenByHash(*store_, live.TokenHash));
  EXPECT_TRUE(spent.SpentAt.Valid);
  EXPECT_EQ(spent.SpentAt.Time, now_.load());
  ASSERT_TRUE(DeleteOAuthRefreshTokensByUser(*store_, users_[1]));
  // Of the three tokens one was swept and one went with its user. What is left is the spent token
  // of the first user, which shows that spending does not remove a row.
  EXPECT_EQ(Count("oauth_refresh_tokens"), 1);
}

TEST_P(OAuthServerTest, RevokingAGrantTakesItsTokensAndTheirAccessKeysOnly) {
  // The first two keys belong to grant "g" through its tokens, the third to another grant, and the
  // last is a personal key that no revocation may remove.
  const int64_t first = Key(users_[0], APIKeyTypeEphemeral), second = Key(users_[0], APIKeyTypeEphemeral),
                elsewhere = Key(users_[0], APIKeyTypeEphemeral), personal = Key(users_[0], APIKeyTypeUser);
  auto spent = Token("spent", users_[0], 1h), current = Token("current", users_[0], 1h),
       other = Token("other", users_[0], 1h, "h"), wrong = Token("wrong", users_[0], 1h, "h2");
  spent.AccessKeyID = NullInt64{first, true};
  current.AccessKeyID = NullInt64{second, true};
  other.AccessKeyID = NullInt64{elsewhere, true};
  // Only the ephemeral keys of this server's grants go, whatever a row says.
  wrong.AccessKeyID = NullInt64{personal, true};
  for (auto* t : {&spent, &current, &other, &wrong}) ASSERT_TRUE(CreateOAuthRefreshToken(*store_, *t));
  // One token of the grant is spent before the revocation, so that the test covers the key issued
  // with a spent token as well.
  ASSERT_TRUE(ConsumeOAuthRefreshToken(*store_, "spent"));

  // Inside a transaction that rolls back, nothing goes.
  Status rolledBack = InNewTransaction(*store_, [&](Store& tx) -> Status {
    HY_TRY(RevokeOAuthGrant(tx, "g"));
    return Unexpected(errors::New("roll back"));
  });
  // RevokeOAuthGrant has to join the open transaction; had it committed on its own, its deletes
  // would have outlived the rollback and fewer than four tokens would be left.
  ASSERT_FALSE(rolledBack);
  EXPECT_EQ(Count("oauth_refresh_tokens"), 4);

  ASSERT_TRUE(RevokeOAuthGrant(*store_, "g"));
  EXPECT_EQ(KeyIds(), (std::vector<int64_t>{elsewhere, personal}));
  std::vector<std::string> left;
  ASSERT_TRUE(store_->Select(left, "SELECT token_hash FROM oauth_refresh_tokens ORDER BY token_hash"));
  EXPECT_EQ(left, (std::vector<std::string>{"other", "wrong"}));
  // The token of "h2" names the personal key. Its row is removed, but the key stays because it is
  // not ephemeral.
  ASSERT_TRUE(RevokeOAuthGrant(*store_, "h2"));
  EXPECT_EQ(KeyIds(), (std::vector<int64_t>{elsewhere, personal}));
  EXPECT_TRUE(RevokeOAuthGrant(*store_, "no such grant"));
  EXPECT_EQ(Count("oauth_refresh_tokens"), 1);
}

// A database of the version before grants: its refresh tokens become
// grants of their own, and its codes are unredeemed.
TEST_P(OAuthServerTest, TheUpgradeMakesEachEarlierTokenAGrant) {
  auto code = Code("earlier");
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, code));
  // The token created last, which has the highest id, is deleted before the upgrade, so that its
  // id could be given out again if numbering restarted from the rows still present.
  auto a = Token("a", users_[0], 1h), b = Token("b", users_[1], 1h), removed = Token("removed", users_[1], 1h);
  for (auto* t : {&a, &b, &removed}) ASSERT_TRUE(CreateOAuthRefreshToken(*store_, *t));
  ASSERT_TRUE(DeleteOAuthRefreshToken(*store_, removed.Id));
  // The index goes first, as SQLite refuses to drop a column that an index still uses.
  ASSERT_TRUE(store_->Exec("DROP INDEX oauth_refresh_tokens_grant"));
  for (const char* column : {"grant_id", "access_key_id", "spent_at"}) {
    ASSERT_TRUE(store_->Exec(Sprintf("ALTER TABLE oauth_refresh_tokens DROP COLUMN %s", column)));
  }
  ASSERT_TRUE(store_->Exec("ALTER TABLE oauth_authorization_codes DROP COLUMN consumed_at"));
  // With the recorded version set back, opening the store again runs the upgrade over the columns
  // just dropped.
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 5"));
  store_.reset();
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);

  // The grant is named after the row: a token with id 7 becomes grant "token-7". Distinct names
  // matter because revoking one grant must not take another user's token, as checked next.
  EXPECT_EQ(testing::ValueOf(GetOAuthRefreshTokenByHash(*store_, "a")).GrantID, "token-" + std::to_string(a.Id));
  EXPECT_EQ(testing::ValueOf(GetOAuthRefreshTokenByHash(*store_, "b")).GrantID, "token-" + std::to_string(b.Id));
  ASSERT_TRUE(RevokeOAuthGrant(*store_, "token-" + std::to_string(a.Id)));
  EXPECT_TRUE(GetOAuthRefreshTokenByHash(*store_, "b"));
  // The restored consumed_at is NULL for earlier codes, otherwise this redemption would find
  // nothing.
  EXPECT_TRUE(ConsumeOAuthAuthorizationCode(*store_, "earlier"));
  // Ids go on from the highest ever given.
  auto next = Token("next", users_[0], 1h);
  ASSERT_TRUE(CreateOAuthRefreshToken(*store_, next));
  EXPECT_GT(next.Id, removed.Id);
}

TEST_P(OAuthServerTest, RemovingAClientTakesItsCodesAndTokens) {
  auto code = Code("c");
  auto token = Token("t", users_[0], 1h);
  ASSERT_TRUE(CreateOAuthAuthorizationCode(*store_, code));
  ASSERT_TRUE(CreateOAuthRefreshToken(*store_, token));
  // Only the client is deleted here; its code and token have to follow through the schema.
  ASSERT_TRUE(DeleteOAuthClient(*store_, "client-1"));
  EXPECT_EQ(Count("oauth_authorization_codes"), 0);
  EXPECT_EQ(Count("oauth_refresh_tokens"), 0);
}

// A second connection tries to redeem while the first holds its redemption
// uncommitted: it waits, and gets the value only if the first rolls back.
TEST_P(OAuthServerTest, ConcurrentRedemptionsHandTheValueToOneCaller) {
  // A second store on the same database, so that the two redemptions run on separate connections.
  auto other = OpenStore();
  ASSERT_NE(other, nullptr);
  using Consume = std::function<Result<int64_t>(StatementRunner&)>;
  // Makes every value distinct, as each case is issued twice: the codes get "concurrent-0" and
  // "concurrent-1", the refresh tokens "concurrent-2" and "concurrent-3".
  int n = 0;
  struct Case {
    std::string name;
    std::function<Result<Consume>()> issue;
  };
  const std::vector<Case> cases = {
      {"code",
       [&]() -> Result<Consume> {
         auto c = Code("concurrent-" + std::to_string(n++));
         HY_TRY(CreateOAuthAuthorizationCode(*store_, c));
         // The record is captured by value because the returned function outlives the local c.
         return Consume([c](StatementRunner& db) -> Result<int64_t> {
           HY_TRY_ASSIGN(auto r, ConsumeOAuthAuthorizationCode(db, c.Code));
           return r.Id;
         });
       }},
      {"refresh token",
       [&]() -> Result<Consume> {
         auto t = Token("concurrent-" + std::to_string(n++), users_[2], 1h);
         HY_TRY(CreateOAuthRefreshToken(*store_, t));
         return Consume([t](StatementRunner& db) -> Result<int64_t> {
           HY_TRY_ASSIGN(auto r, ConsumeOAuthRefreshToken(db, t.TokenHash));
           return r.Id;
         });
       }},
  };
  for (const auto& c : cases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(c.name + (commit ? " committed" : " rolled back"));
      auto consume = testing::ValueOf(c.issue());
      auto tx = testing::ValueOf(store_->BeginTransaction());
      auto mine = consume(*tx);
      ASSERT_TRUE(mine) << mine.error().Message();
      // The launch policy forces a thread of its own; a deferred call would run only at get() and
      // never compete for the row.
      auto theirs = std::async(std::launch::async, [&] { return consume(*other); });
      // Still waiting after 300 ms means the second redemption is held up by the uncommitted
      // first. EXPECT lets the test go on to end the transaction: returning here would destroy the
      // future first, and its destructor waits for a call that the open transaction is blocking.
      EXPECT_EQ(theirs.wait_for(300ms), std::future_status::timeout);
      Status end = commit ? Ok() : Status(Unexpected(errors::New("roll back")));
      // Has to come before get(), which would otherwise wait for a redemption that is itself
      // waiting for this transaction.
      tx->CompleteTransaction(&end);
      auto second = theirs.get();
      // After a commit the second caller finds the mark set and matches no row. After a rollback
      // the mark is gone, so it redeems the same row and gets the same id.
      if (commit) {
        ASSERT_FALSE(second);
        EXPECT_TRUE(errors::Is(second.error(), ErrorNotFound)) << second.error().Message();
      } else {
        ASSERT_TRUE(second) << second.error().Message();
        EXPECT_EQ(*second, *mine);
      }
    }
  }
}

TEST_P(OAuthServerTest, ClientAuditDescriptionNamesTheClientWhenItHasAName) {
  struct Case {
    NullString name;
    std::string desc;
  };
  // A name, an empty but valid name, and a null one: the last two must give the client id alone,
  // without empty brackets.
  for (const auto& c : std::vector<Case>{{NewNullString("Desktop", true), "Desktop (client-1)"},
                                         {NewNullString("", true), "client-1"},
                                         {NullString{}, "client-1"}}) {
    SCOPED_TRACE(c.desc);
    auto rec = client_;
    rec.ClientName = c.name;
    auto o = rec.AsAuditObject();
    EXPECT_EQ(o.ObjectType, "oauth_client");
    EXPECT_EQ(o.ObjectId, client_.Id);
    EXPECT_EQ(o.ObjectDesc, c.desc);
  }
  auto f = client_.AuditLogFields();
  // Compared as text through Sprint, so the check does not depend on the type a log field holds.
  EXPECT_EQ(Sprint(f.at("oauth_client_id")), std::to_string(client_.Id));
  EXPECT_EQ(Sprint(f.at("oauth_client_name")), "Desktop");
  EXPECT_EQ(Sprint(f.at("client_id")), "client-1");
}

// An access token's digest finds its key and goes with it; only an OAuth
// access key kept without one makes a presented token that shares its
// identity need a bcrypt.
TEST_P(OAuthServerTest, AnAccessTokensDigestFindsItsKeyAndGoesWithIt) {
  const auto key = [&](const std::string& name, const APIKeyType& type, const std::string& last) {
    APIKeyRecord k;
    k.Name = name;
    k.UserId = users_[0];
    k.UserRole = "viewer";
    k.Type = type;
    // The keys are 32 characters long and differ only in their last four, so those alone tell them
    // apart in the checks below.
    k.Key = std::string(28, 'k') + last;
    EXPECT_TRUE(CreateKey(*store_, k));
    return k;
  };
  // Four keys, each failing a different condition of HasUndigestedOAuthAccessKey except "bbbb":
  // "aaaa" has a digest, "cccc" is not ephemeral and "dddd" lacks the name prefix.
  const APIKeyRecord digested = key("OAuth Client: client-1", APIKeyTypeEphemeral, "aaaa");
  ASSERT_TRUE(CreateOAuthAccessToken(*store_, digested.Id.Int64(), "digest-a"));
  key("OAuth Client: client-1", APIKeyTypeEphemeral, "bbbb");
  key("OAuth Client: client-1", APIKeyTypeUser, "cccc");
  key("Scripts", APIKeyTypeEphemeral, "dddd");

  auto found = GetOAuthAccessKeyByHash(*store_, "digest-a");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Id, digested.Id);
  // The key ends in "aaaa" and HashedKey reads the same, so the stored form has been turned back
  // by the lookup.
  EXPECT_EQ(found->HashedKey, "aaaa");
  EXPECT_TRUE(errors::Is(GetOAuthAccessKeyByHash(*store_, "digest-b").error(), ErrorNotFound));
  const struct {
    std::string token;
    bool undigested;
  } cases[] = {
      {"guess-aaaa", false}, {"guess-bbbb", true}, {"guess-cccc", false}, {"guess-dddd", false}, {"guess-eeee", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(HasUndigestedOAuthAccessKey(*store_, c.token, "OAuth Client: ").value(), c.undigested);
  }
  // Only the key is removed; its digest row has to go with it, or the count would stay at 1.
  ASSERT_TRUE(RemoveKey(*store_, digested.Id));
  EXPECT_EQ(Count("oauth_access_tokens"), 0);
}

// TEST_P only defines the tests; this line makes them run, once for each backend.
HALYARD_INSTANTIATE_BACKENDS(OAuthServerTest);

}  // namespace
}  // namespace halyard::store
