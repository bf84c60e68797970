/*
 * Tests the key provider with keys created in the store, a tracker whose clock moves only when a
 * test moves it, and a marker that notes its calls instead of writing them. The requests carry the
 * key in the Authorization header, and the checks cover the role cap, the error codes, how often a
 * use is marked and the behaviour inherited from the base class. One test also runs the
 * service-token step, to show which of the two answers for which type of key.
 */
#include "auth/providers/keys/keys.h"

#include <gtest/gtest.h>

#include "auth/servicetoken/servicetoken.h"
#include "store/apikeys.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"

namespace halyard::auth::providers::keys {
namespace {

using store::testing::ApiCode;

class CountingMarker final : public util::ActivityMarker {
 public:
  // The id is noted before the failure is returned, so failed attempts count as marks too.
  Status Mark(int64_t id) override {
    marks.push_back(id);
    return failWith ? Status(Unexpected(*failWith)) : Ok();
  }
  std::vector<int64_t> marks;
  std::optional<Error> failWith;
};

class KeyAuthTest : public store::testing::IdentityTest {
 protected:
  // The base goes first because it provides the store that the provider is built on.
  void SetUp() override {
    IdentityTest::SetUp();
    // Cheap hashes keep the many key checks fast.
    store::SetIdentitySettingsSource([] {
      store::IdentitySettings s;
      s.APIKeyBcryptCost = 4;
      return s;
    });
    marker_ = std::make_shared<CountingMarker>();
    // The clock lambda reads now_ on each call, so adding to now_ moves the tracker's time without
    // sleeping.
    tracker_ = util::NewActivityTracker(marker_, std::chrono::minutes(15), std::chrono::minutes(1), [this] { return now_; });
    provider_ = std::make_shared<AuthProvider>(std::make_shared<baseprovider::DatabaseUsers>(store_), store_, tracker_,
                                               users::NewLockedUserEnforcer());
  }
  // The settings source is global; resetting it keeps the low hash cost out of other tests.
  void TearDown() override {
    store::SetIdentitySettingsSource({});
    IdentityTest::TearDown();
  }
  std::string makeKey(const store::UserRecord& owner, const std::string& role, const std::string& type = "user") {
    store::APIKeyRecord k;
    k.Name = "k-" + role + type;
    k.UserId = owner.Id;
    k.UserRole = role;
    k.Type = store::APIKeyType(type);
    // Creating the key fills in its text and id, which are read only after this call.
    Status s = store::CreateKey(*store_, k);
    EXPECT_TRUE(s) << s.error().Message();
    keyIds_[k.Key] = k.Id.Int64();
    return k.Key;
  }
  authcontext::Request withKey(const std::string& key) {
    authcontext::Request r;
    r.Method = "GET";
    r.Target = "/__api__/v1/user";
    r.Header.Set("Authorization", "Key " + key);
    return r;
  }
  std::shared_ptr<CountingMarker> marker_;
  std::shared_ptr<util::ActivityTracker> tracker_;
  std::shared_ptr<AuthProvider> provider_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::map<std::string, int64_t> keyIds_;
};

TEST_P(KeyAuthTest, RoleIsCappedByTheKey) {
  store::UserRecord pub = MakeUser("pub", "publisher1", "publisher");
  struct Case {
    std::string keyRole, want;
  };
  // The lower role wins: viewer limits the publisher, administrator doesn't raise it, and equal
  // roles take the path that shares the cached record.
  for (const Case& c : std::vector<Case>{{"viewer", "viewer"}, {"administrator", "publisher"}, {"publisher", "publisher"}}) {
    SCOPED_TRACE(c.keyRole);
    auto got = provider_->AuthenticatedUser(withKey(makeKey(pub, c.keyRole)));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Id, pub.Id);
    EXPECT_EQ((*got)->UserRole, c.want);
  }
}

TEST_P(KeyAuthTest, FailuresAreAllError30ExceptEnforcers) {
  // A request without a key succeeds with no user; a key nobody has is an error.
  EXPECT_FALSE(provider_->AuthenticatedUser(authcontext::Request{}).value().has_value());
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(withKey("abcdefghijklmnopqrstuvwxyz0123456789"))), 30);

  store::UserRecord locked = MakeUser("lk", "locked1", "publisher");
  std::string key = makeKey(locked, "viewer");
  ASSERT_TRUE(store::ChangeUserLock(*store_, locked.Id, true));
  // The enforcer's own code comes through instead of the general 30.
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(withKey(key))), 50);

  store::UserRecord ok = MakeUser("ok", "okuser", "viewer");
  std::string okKey = makeKey(ok, "viewer");
  marker_->failWith = errors::New("disk full");
  // Moves the clock far past the marking period, so a mark is surely due and its failure is met.
  now_ += std::chrono::hours(1);
  auto got = provider_->AuthenticatedUser(withKey(okKey));
  EXPECT_EQ(ApiCode(got), 30);
  // The client gets the general text; "disk full" must not appear in it.
  EXPECT_EQ(got.error().Message(),
            "We couldn't log you in with the provided credentials. Please ask your administrator for assistance.");
}

TEST_P(KeyAuthTest, UseIsMarkedOncePerPeriod) {
  store::UserRecord u = MakeUser("m", "marked", "viewer");
  std::string key = makeKey(u, "viewer");
  ASSERT_TRUE(provider_->AuthenticatedUser(withKey(key)));
  // The first use is marked at minute 0. Minute 14 is below the 15-minute frequency, so nothing is
  // written; minute 17 is past 15 plus the 1-minute jitter, so the second mark is due whatever
  // jitter was drawn.
  now_ += std::chrono::minutes(14);
  ASSERT_TRUE(provider_->AuthenticatedUser(withKey(key)));
  EXPECT_EQ(marker_->marks.size(), 1u);
  now_ += std::chrono::minutes(3);
  ASSERT_TRUE(provider_->AuthenticatedUser(withKey(key)));
  EXPECT_EQ(marker_->marks.size(), 2u);
}

TEST_P(KeyAuthTest, ServiceTokensAreLeftToTheServiceTokenStep) {
  store::UserRecord owner = MakeUser("svc", "svcowner", "administrator");
  store::APIKeyRecord svc;
  svc.Name = "robot";
  svc.Type = store::APIKeyTypeService;
  ASSERT_TRUE(store::CreateKey(*store_, svc));
  ASSERT_TRUE(store::SetKeyScopes(*store_, svc.Id, {"nameservice:read"}));

  // A valid service key gives a success without a user, which leaves it to the next authenticator
  // instead of refusing the request.
  auto fromKeys = provider_->AuthenticatedUser(withKey(svc.Key));
  ASSERT_TRUE(fromKeys) << fromKeys.error().Message();
  EXPECT_FALSE(fromKeys->has_value());

  auto tokens = servicetoken::NewAuthenticator(store_, std::chrono::minutes(15), std::chrono::minutes(1));
  auto info = tokens->Authenticate(withKey(svc.Key));
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(**info, (servicetoken::Info{svc.Id.Int64(), "robot", {"nameservice:read"}}));
  auto marked = store::GetKey(*store_, svc.Id);
  ASSERT_TRUE(marked);
  // The fixture's marker writes nothing to the database, so this time can only come from the
  // service-token step.
  EXPECT_NE(marked->LastUsedTime, store::TimePoint{});

  // A user key passes the service-token step untouched.
  auto user = tokens->Authenticate(withKey(makeKey(owner, "viewer")));
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->has_value());
  EXPECT_FALSE(tokens->Authenticate(authcontext::Request{}).value().has_value());

  // The same kind of wrong key gets code 24 here, where the key provider answers 30.
  auto unknown = tokens->Authenticate(withKey("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ApiCode(unknown.error()), 24);
  EXPECT_EQ(unknown.error().Message(), "Invalid API key. Provide a valid API key to authenticate.");
}

// Apart from the name and the header flag, these answers come from the base class.
TEST_P(KeyAuthTest, HeaderProviderSlots) {
  EXPECT_EQ(provider_->Name(), "key");
  EXPECT_EQ(provider_->LogoutUrl(), "__logout__");
  EXPECT_TRUE(provider_->Attributes().UsesHeaders);
  EXPECT_FALSE(provider_->Attributes().HandlesLogin);
  auto v = provider_->UsernameValidator();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "This provider does not provide a username validator");
  // The provider hands its base no group source, so a search finds nothing but does not fail.
  EXPECT_TRUE(provider_->SearchGroups("x", 5).value().empty());
  EXPECT_TRUE(provider_->SeedUsers());
}

HALYARD_INSTANTIATE_BACKENDS(KeyAuthTest);

}  // namespace
}  // namespace halyard::auth::providers::keys
