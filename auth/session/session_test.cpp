/*
 * Exercises signed session cookies at two levels. CookieStoreTest checks a CookieStore alone:
 * saving, reading back, refusing changed or stale values, and formatting Set-Cookie.
 * CookieServiceTest runs serverCookieService on an identity store, where a session carries a
 * cookie_key that leads to a stored record; login() makes both and the tests then alter the
 * record, the user or the time. Both fixtures keep time in now_, read through a lambda, so a test
 * moves time by assigning now_ and nothing sleeps.
 */
#include <gtest/gtest.h>

#include "auth/cookie_sweeper/cookie_sweeper.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/session/cookie_service.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"

namespace halyard::auth::session {
namespace {

using namespace std::chrono_literals;
using store::testing::ApiCode;

// A provider that only has a name.
class NamedProvider final : public providers::baseprovider::ProviderBase {
 public:
  explicit NamedProvider(std::string name) : ProviderBase(nullptr, nullptr), name_(std::move(name)) {}
  authcontext::ProviderAttributes Attributes() override { return {}; }
  // Success with an empty optional: no user was found, which differs from an error. The optional
  // is spelled out so that the Result holds a value.
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const authcontext::Request&, authcontext::LoginResult&) override {
    return Ok();
  }
  // This name reaches record.Provider at login and is compared again when a cookie is validated,
  // so two services differing only here refuse each other's records.
  std::string Name() override { return name_; }

 private:
  std::string name_;
};

// Cuts the value out of a Set-Cookie line: for "n=abc; Path=/" eq is 1 and semi is 5, so it takes
// 3 characters from index 2. Only the first '=' counts, so padding at the end of a value survives.
// Without a ';' the count is huge and substr stops at the end of the string.
std::string cookieValue(const std::string& setCookie) {
  auto eq = setCookie.find('=');
  auto semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

class CookieStoreTest : public ::testing::Test {
 protected:
  std::string key_ = std::string(64, 'k');
  // Friday 19 December 2025, 10:26:40 GMT. The round-trip test expects an Expires exactly 24 hours
  // later, so changing this value means changing that string too.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1766140000);
  // Declared after key_ and now_ because members are initialised in that order and the store is
  // built from them. The lambda reads now_ at each call, so later changes to it are seen.
  CookieStore store_{key_, LoginCookieOptions(24h, false, "None"), [this] { return now_; }};
  util::Header requestWith(const std::string& name, const std::string& value) {
    util::Header h;
    h.Add("Cookie", name + "=" + value);
    return h;
  }
};

TEST_F(CookieStoreTest, SignedSessionsRoundTrip) {
  Session s = store_.Get({}, "dockhand");
  EXPECT_TRUE(s.IsNew);
  s.Values["cookie_key"] = "abc";
  std::string set = store_.Save(s).value();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(set.rfind("dockhand=", 0), 0u);
  EXPECT_NE(set.find("; Path=/; Expires=Sat, 20 Dec 2025 10:26:40 GMT; Max-Age=86400; SameSite=None"),
            std::string::npos)
      << set;
  // The second read is answered from what the first proved.
  for (int read = 0; read < 2; read++) {
    Session back = store_.Get(requestWith("dockhand", cookieValue(set)), "dockhand");
    EXPECT_FALSE(back.IsNew);
    EXPECT_EQ(back.Values, s.Values);
  }
}

TEST_F(CookieStoreTest, ForgedStaleOrForeignSessionsReadAsNew) {
  Session s = store_.Get({}, "dockhand");
  s.Values["cookie_key"] = "abc";
  std::string value = cookieValue(store_.Save(s).value());
  // Read once, so that each refusal below is made with the proven value
  // remembered by this thread.
  ASSERT_EQ(store_.Get(requestWith("dockhand", value), "dockhand").Values["cookie_key"], "abc");

  // A change of any one byte: some of these share the remembered value's
  // slot, where only the comparison of the whole value refuses them. Not the
  // last: its lowest bits pad the encoding, and decoding drops them.
  for (size_t at = 0; at + 1 < value.size(); at++) {
    for (char c : std::string_view("ABCDEFGH")) {
      // Putting the same character back would leave the value intact, and it would rightly be
      // accepted.
      if (value[at] == c) continue;
      std::string tampered = value;
      tampered[at] = c;
      EXPECT_TRUE(store_.Get(requestWith("dockhand", tampered), "dockhand").IsNew) << c << " at " << at;
    }
  }
  // Another cookie name does not accept the value.
  EXPECT_TRUE(store_.Get(requestWith("other", value), "other").IsNew);
  // Another key does not verify it.
  CookieStore otherKey(std::string(64, 'z'), store_.Options(), [this] { return now_; });
  // Name, options, clock and value are those that were accepted above, so the refusal can come
  // only from the key.
  EXPECT_TRUE(otherKey.Get(requestWith("dockhand", value), "dockhand").IsNew);
  // Older than Max-Age.
  now_ += 24h + 1s;
  // The clock now stands 86401 seconds after the save, one more than Max-Age. Having been proven
  // earlier does not extend a value's life.
  EXPECT_TRUE(store_.Get(requestWith("dockhand", value), "dockhand").IsNew);
}

TEST_F(CookieStoreTest, SharedValuesStayAsProvenWhileSessionsChange) {
  Session s = store_.Get({}, "dockhand");
  s.Values["cookie_key"] = "abc";
  const util::Header h = requestWith("dockhand", cookieValue(store_.Save(s).value()));
  // Find answers null where Get would hand out a new session, both for a missing cookie and for a
  // value that does not verify.
  EXPECT_EQ(store_.Find({}, "dockhand"), nullptr);
  EXPECT_EQ(store_.Find(requestWith("dockhand", "forged"), "dockhand"), nullptr);
  // Read twice, the second from what the first proved; a session made from
  // the values is the caller's to change.
  for (int read = 0; read < 2; read++) {
    const auto values = store_.Find(h, "dockhand");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(*values, s.Values);
    Session changed = store_.Get(h, "dockhand");
    EXPECT_FALSE(changed.IsNew);
    // If these writes reached the values Find shares, the comparison with s.Values would fail on
    // the second pass.
    changed.Values["cookie_key"] = "other";
    changed.Values["more"] = "1";
  }
  EXPECT_TRUE(store_.SessionOf("dockhand", nullptr).IsNew);
  now_ += 24h + 1s;
  EXPECT_EQ(store_.Find(h, "dockhand"), nullptr);
}

TEST(LoginCookieOptionsTest, MaxAgeDropsFractions) {
  // 5400.5 seconds becomes 5400, and the next line's 5430.9 becomes 5430: the fraction is cut off,
  // not rounded.
  EXPECT_EQ(LoginCookieOptions(90min + 500ms, true, "Lax").MaxAge, 5400);
  EXPECT_EQ(LoginCookieOptions(90min + 30900ms, true, "Lax").MaxAge, 5430);
  CookieOptions o = LoginCookieOptions(1h, true, "");
  o.HttpOnly = true;
  // The whole line is compared, so the order of the attributes counts as well. Expires is the
  // given time plus Max-Age: 0 + 3600 seconds is 01:00:00.
  EXPECT_EQ(FormatSetCookie("n", "v", o, std::chrono::system_clock::from_time_t(0)),
            "n=v; Path=/; Expires=Thu, 01 Jan 1970 01:00:00 GMT; Max-Age=3600; HttpOnly; Secure");
}

class CookieServiceTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // Read before the clock is replaced: afterwards the clock would answer with now_ itself, which
    // has no starting value yet.
    now_ = store::IdentityNow();
    store::SetIdentityClockForTesting([this] { return now_; });
    cookieStore_ = std::make_shared<CookieStore>(std::string(64, 'k'), LoginCookieOptions(24h, false, "None"));
    service_ = make("password", 8h);
  }
  void TearDown() override {
    // The installed lambda holds this fixture's address, so it must be gone before the fixture is
    // destroyed, or later clock reads would use a dangling pointer.
    store::SetIdentityClockForTesting({});
    IdentityTest::TearDown();
  }
  // Services made here share cookieStore_ and store_, so a session created through one can be
  // presented to another that differs in provider, inactivity limit or XSRF enforcement.
  std::shared_ptr<serverCookieService> make(const std::string& provider, Duration inactive, bool enforce = true) {
    return std::make_shared<serverCookieService>(nullptr, std::make_shared<NamedProvider>(provider),
                                                 users::NewSessionLockedUserEnforcer(),
                                                 CookieFilterOptions{enforce, Duration(24h), inactive}, cookieStore_,
                                                 store_);
  }
  // A logged-in session and its record.
  std::pair<Session, store::CookieRecord> login(int64_t userId) {
    Session s = cookieStore_->Get({}, kSessionCookie);
    // CreateCookie also fills s.Values with the cookie_key, which the LoadCookie call below needs
    // to find the record.
    auto set = service_->CreateCookie(s, userId);
    EXPECT_TRUE(set) << set.error().Message();
    lastSetCookies_ = set ? *set : std::vector<std::string>{};
    auto rec = service_->LoadCookie(s.Values);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return. On failure the caller gets an empty record.
    EXPECT_TRUE(rec && *rec != nullptr);
    return {s, rec && *rec ? **rec : store::CookieRecord{}};
  }
  store::TimePoint now_;
  std::shared_ptr<CookieStore> cookieStore_;
  std::shared_ptr<serverCookieService> service_;
  std::vector<std::string> lastSetCookies_;
};

TEST_P(CookieServiceTest, CreateWritesBothCookiesAndTheRecord) {
  store::UserRecord u = MakeUser("u1", "ursula");
  auto [session, record] = login(u.Id);
  ASSERT_EQ(lastSetCookies_.size(), 2u);
  EXPECT_EQ(lastSetCookies_[0].rfind("HLX-XSRF=" + record.XsrfToken + ";", 0), 0u);
  // The page's script has to read this token to send it back in a header, and HttpOnly would hide
  // it.
  EXPECT_EQ(lastSetCookies_[0].find("HttpOnly"), std::string::npos);
  EXPECT_EQ(lastSetCookies_[1].rfind("dockhand=", 0), 0u);
  EXPECT_EQ(record.XsrfToken.size(), 44u);
  EXPECT_EQ(record.CookieKey.size(), 44u);
  EXPECT_EQ(record.Provider, "password");
  // Exact equality holds because now_ stands still between login and this check.
  EXPECT_EQ(record.ExpiresTime, now_ + 24h);
  EXPECT_EQ(session.Values.at("cookie_key"), record.CookieKey);

  auto auth = service_->LoadAuthFromCookie(record, record.XsrfToken, "/x");
  ASSERT_TRUE(auth) << auth.error().Message();
  ASSERT_TRUE(auth->User);
  EXPECT_EQ(auth->User->Id, u.Id);
  EXPECT_EQ(auth->ProvidedBy, "password");
  EXPECT_FALSE(auth->XSRFFailure);
  EXPECT_EQ(auth->CookieCreationTime,
            std::chrono::duration_cast<std::chrono::seconds>(record.CreatedTime.time_since_epoch()).count());
}

TEST_P(CookieServiceTest, ValidationOutcomes) {
  store::UserRecord u = MakeUser("u2", "victor");
  auto [session, record] = login(u.Id);
  struct Case {
    std::string name;
    std::function<void(store::CookieRecord&)> change;
    std::string header;
    int want;
  };
  // The outcomes are bits: a wrong header adds kCookieXSRFMismatch to kCookieValid instead of
  // replacing it. The "other header" case swaps just the first character, keeping the length, so
  // that the bytes themselves must be compared.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, record.XsrfToken, kCookieValid},
      {"missing header", [](auto&) {}, "", kCookieValid | kCookieXSRFMismatch},
      {"other header", [](auto&) {}, (record.XsrfToken[0] == 'x' ? "y" : "x") + record.XsrfToken.substr(1), kCookieValid | kCookieXSRFMismatch},
      {"no id", [](auto& r) { r.Id = 0; }, record.XsrfToken, kCookieNoRecordId},
      {"no user", [](auto& r) { r.UserId = 0; }, record.XsrfToken, kCookieNoUser},
      {"other provider", [](auto& r) { r.Provider = "ldap"; }, record.XsrfToken, kCookieLogout},
      {"no token", [](auto& r) { r.XsrfToken.clear(); }, "", kCookieLogout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy, so neither the stored record nor the next case is affected.
    store::CookieRecord r = record;
    c.change(r);
    EXPECT_EQ(service_->ValidateCookie(r, c.header, "/x"), c.want);
  }
  // The mismatch is flagged only while XSRF is enforced.
  EXPECT_TRUE(service_->LoadAuthFromCookie(record, "", "/x")->XSRFFailure);
  // Without enforcement the same mismatch still yields the user, only with the flag unset.
  auto relaxed = make("password", 8h, false);
  auto auth = relaxed->LoadAuthFromCookie(record, "", "/x");
  ASSERT_TRUE(auth && auth->User);
  EXPECT_FALSE(auth->XSRFFailure);
}

TEST_P(CookieServiceTest, AnotherProvidersCookieLogsOut) {
  store::UserRecord u = MakeUser("u3", "wanda");
  auto [session, record] = login(u.Id);
  auto ldap = make("ldap", 8h);
  auto auth = ldap->LoadAuthFromCookie(record, record.XsrfToken, "/x");
  // A foreign provider's cookie is no error: the call succeeds, with Logout set and no user.
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Logout);
  EXPECT_FALSE(auth->User);
  auto rewritten = ldap->DeleteCookie(session, true);
  ASSERT_TRUE(rewritten && rewritten->has_value());
  EXPECT_TRUE(session.Values.empty());
  EXPECT_EQ(ApiCode(store::GetCookieRecord(*store_, record.CookieKey)), 4);
  // The rewritten cookie verifies but names no record.
  util::Header h;
  // The first star opens the Result, the second the optional Set-Cookie line inside it.
  h.Add("Cookie", "dockhand=" + cookieValue(**rewritten));
  Session back = cookieStore_->Get(h, kSessionCookie);
  EXPECT_FALSE(back.IsNew);
  EXPECT_FALSE(ldap->LoadCookie(back.Values).value() != nullptr);
}

TEST_P(CookieServiceTest, LockedUsersAreRefused) {
  store::UserRecord u = MakeUser("u4", "xena");
  auto [session, record] = login(u.Id);
  // The lock comes after the login, so the refusal shows that the user is checked when a cookie is
  // loaded, not just when it is created.
  ASSERT_TRUE(store::ChangeUserLock(*store_, u.Id, true));
  EXPECT_EQ(ApiCode(service_->LoadAuthFromCookie(record, record.XsrfToken, "/x")), 50);
}

TEST_P(CookieServiceTest, ExpiryInactivityAndTheMarker) {
  store::UserRecord u = MakeUser("u5", "yusuf");
  auto [session, record] = login(u.Id);
  now_ = record.ExpiresTime;
  EXPECT_FALSE(service_->IsCookieExpired(record)) << "equal is not expired";
  now_ += 1us;
  EXPECT_TRUE(service_->IsCookieExpired(record));

  // Assigned from UsedTime, not added to the previous time, so this limit is tested independently
  // of the expiry above. Again the limit itself still passes and one microsecond more does not.
  now_ = record.UsedTime + 8h;
  EXPECT_FALSE(service_->IsCookieInactive(record));
  now_ += 1us;
  EXPECT_TRUE(service_->IsCookieInactive(record));

  // Default inactivity: marked at most every 60 s; 5 minutes: every 30 s.
  now_ = record.UsedTime + 60s;
  EXPECT_FALSE(service_->NeedsActivityMarker(record));
  now_ += 1us;
  EXPECT_TRUE(service_->NeedsActivityMarker(record));
  auto five = make("password", 5min);
  now_ = record.UsedTime + 30s;
  EXPECT_FALSE(five->NeedsActivityMarker(record));
  now_ += 1us;
  EXPECT_TRUE(five->NeedsActivityMarker(record));

  // Only 30 s and 1 us have passed since UsedTime, too little for service_ to ask for a marker,
  // yet the update writes it. The interval is therefore the caller's to check, through
  // NeedsActivityMarker.
  ASSERT_TRUE(service_->UpdateCookieActivityMarker(record));
  EXPECT_EQ(store::GetCookieRecord(*store_, record.CookieKey)->UsedTime, now_);
}

TEST_P(CookieServiceTest, LoadingWithoutARecord) {
  Session empty = cookieStore_->Get({}, kSessionCookie);
  // A session without a key and one with an unknown key both load successfully as a null record,
  // so callers must test the pointer as well as the result.
  EXPECT_FALSE(service_->LoadCookie(empty.Values).value() != nullptr);
  empty.Values["cookie_key"] = "no such key";
  EXPECT_FALSE(service_->LoadCookie(empty.Values).value() != nullptr);
  // Logging out without a session deletes nothing and fails nowhere.
  Session none = cookieStore_->Get({}, kSessionCookie);
  EXPECT_TRUE(service_->DeleteCookie(none, true));
}

TEST_P(CookieServiceTest, SweeperDeletesOnlyExpiredRecords) {
  store::UserRecord u = MakeUser("u6", "zora");
  auto [s1, first] = login(u.Id);
  now_ += 12h;
  auto [s2, second] = login(u.Id);
  // With the first login at T, its record expires at T+24h and the second at T+36h. The clock is
  // now at T+24h+1s, between the two.
  now_ = first.ExpiresTime + 1s;
  cookie_sweeper::Sweeper sweeper(store_);
  util::Channel<std::chrono::system_clock::time_point> ticks(1);
  // Closed before Run starts, so that Run returns on this thread instead of waiting. No tick is
  // ever sent, so the deletion checked below must come from a sweep that needs none.
  ticks.Close();
  sweeper.Run(ticks);
  EXPECT_EQ(ApiCode(store::GetCookieRecord(*store_, first.CookieKey)), 4);
  EXPECT_TRUE(store::GetCookieRecord(*store_, second.CookieKey));
}

// TEST_P only defines the tests; this line gives them the backends to run on.
HALYARD_INSTANTIATE_BACKENDS(CookieServiceTest);

}  // namespace
}  // namespace halyard::auth::session
