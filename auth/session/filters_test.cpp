/*
 * Runs the header filter, the cookie filter and their helpers directly, without a web server, and
 * checks the FilterOutcome and RequestEnv that each run leaves behind. The first tests need no
 * database: a scripted provider moves a fake clock forward while it answers, so that slow logins
 * and hold times are tested without waiting. The login tests run against a real store and password
 * provider, with a small cookie jar that carries each reply's cookies into the next request. There
 * the store's clock is under the test's control, while the filters' holds run on real time, so a
 * test must know which clock a value came from.
 */
#include "auth/session/filters.h"

#include <gtest/gtest.h>

#include "auth/authcontext/presented_key.h"
#include "auth/providers/keys/keys.h"
#include "auth/providers/password/password.h"
#include "config/configuration.h"
#include "store/apikeys.h"
#include "store/cookies.h"
#include "store/identity_config.h"
#include "store/instrumentation.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/blocking.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::session {
namespace {

using namespace std::chrono_literals;
using store::testing::ApiCode;

// Stands in for the network side of a reply. It keeps the status and body in memory; most tests
// look only at the FilterOutcome and let the writer go.
class RecordingWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int code) override { status = code; }
  // Reports the whole piece as written with no error, so a caller never sees a short write.
  io::IOResult Write(std::string_view p) override {
    body.append(p);
    return {p.size(), std::nullopt};
  }
  int status = 0;
  std::string body;
};

// A header provider whose answer and duration the test sets.
class ScriptedProvider final : public providers::baseprovider::ProviderBase {
 public:
  // The clock pointer is borrowed: the time_point it names must outlive the provider, and the
  // filter under test must read the same variable if it is to notice the time that passes.
  ScriptedProvider(std::chrono::system_clock::time_point* now) : ProviderBase(nullptr, nullptr), now_(now) {}
  authcontext::ProviderAttributes Attributes() override {
    authcontext::ProviderAttributes a;
    a.UsesHeaders = true;
    a.HandlesLogin = handlesLogin;
    return a;
  }
  // Time moves before the answer is given, so a filter that reads its clock before and after the
  // call sees exactly takes go by. failWith wins over user; with neither set the result is an
  // empty optional, which means an anonymous request rather than a failure.
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request&) override {
    *now_ += takes;
    if (failWith) return Unexpected(*failWith);
    return user;
  }
  // Answers through the result and not the writer, and names no user, so the filter has to copy
  // the body into its outcome. failWith has no effect here.
  Status HandleLogin(project::ResponseWriter&, const authcontext::Request&, authcontext::LoginResult& result) override {
    *now_ += takes;
    result.ResultBody = "{}";
    return Ok();
  }
  std::string Name() override { return name; }
  std::string name = "scripted";
  bool handlesLogin = false;
  std::chrono::milliseconds takes{0};
  std::optional<Error> failWith;
  std::optional<store::UserRecord> user;

 private:
  std::chrono::system_clock::time_point* now_;
};

// The hold is partly random, so one draw would prove little; 200 draws each have to fall within
// the bounds, counted from the start of the attempt and not from the 100 ms mark at which it is
// asked for.
TEST(FailedAuthDelay, HoldsBetweenTwoAndFiveSecondsFromTheStart) {
  const auto began = std::chrono::system_clock::from_time_t(1000);
  for (int i = 0; i < 200; ++i) {
    auto hold = FailedAuthHold(began, began + 100ms);
    ASSERT_TRUE(hold);
    EXPECT_GE(*hold - began, 2000ms);
    EXPECT_LT(*hold - began, 5000ms);
  }
  // The longest possible hold is 4999 ms, so after 6 s no draw can still lie ahead and the result
  // is empty every time.
  EXPECT_FALSE(FailedAuthHold(began, began + 6s));
}

TEST(HeaderFilterTest, FailuresAreHeldSuccessAndAnonymousAreNot) {
  // The provider changes this variable through a pointer and the filter's clock lambda reads it by
  // reference, which makes it the only time these runs know.
  auto now = std::chrono::system_clock::from_time_t(5000);
  auto provider = std::make_shared<ScriptedProvider>(&now);
  HeaderFilter filter(nullptr, nullptr, provider, users::NewSessionLockedUserEnforcer(), false, 15min, 1min,
                      [&] { return now; });
  authcontext::Request r;

  provider->failWith = api::NewApiUserError(30);
  provider->takes = 100ms;
  auto began = now;
  // One env serves every run in this test. That works only because refused and anonymous runs
  // leave no user in it; the successful run near the end does, and the last check depends on that.
  RequestEnv env;
  FilterOutcome failed = filter.Run(r, env);
  ASSERT_TRUE(failed.Err);
  EXPECT_FALSE(failed.Next);
  ASSERT_TRUE(failed.HoldUntil);
  EXPECT_GE(*failed.HoldUntil - began, 2s);
  EXPECT_LT(*failed.HoldUntil - began, 5s);

  // Longer than the longest hold, so the refusal has already taken its full time by the moment it
  // is ready.
  provider->takes = 6s;
  FilterOutcome slow = filter.Run(r, env);
  ASSERT_TRUE(slow.Err);
  EXPECT_FALSE(slow.HoldUntil) << "a failure after 6 s answers at once";

  provider->failWith.reset();
  provider->takes = 0ms;
  FilterOutcome anonymous = filter.Run(r, env);
  EXPECT_TRUE(anonymous.Next);
  EXPECT_FALSE(anonymous.HoldUntil);
  EXPECT_FALSE(env.UserAllowUnconfirmed());

  store::UserRecord u;
  u.Id = 9;
  // The provider accepts this user but the session enforcer does not. The error must come with no
  // user recorded in env, which holds because the enforcer runs before the user is stored.
  u.Locked = true;
  provider->user = u;
  FilterOutcome locked = filter.Run(r, env);
  ASSERT_TRUE(locked.Err);
  EXPECT_EQ(ApiCode(*locked.Err), 50);
  EXPECT_FALSE(env.UserAllowUnconfirmed());

  provider->user->Locked = false;
  FilterOutcome ok = filter.Run(r, env);
  EXPECT_TRUE(ok.Next);
  EXPECT_FALSE(ok.HoldUntil);
  ASSERT_TRUE(env.UserAllowUnconfirmed());
  EXPECT_EQ(env.AuthProvidedBy, "scripted");
  // A user already known passes straight on.
  provider->failWith = errors::New("not asked");
  // The provider would now fail if it were called, so Next shows that the filter stopped at the
  // user left in env by the previous run.
  EXPECT_TRUE(filter.Run(r, env).Next);
}

// A refusal's hold counts from when the server began on the request: a run
// that waited for the pool, or behind other requests, owes only the rest.
TEST(HeaderFilterTest, HoldsCountFromWhenTheServerBeganOnTheRequest) {
  // The filter's clock reads this constant and the provider moves a separate copy, so the only
  // elapsed time the filter can see is the age it derives from Received.
  const auto now = std::chrono::system_clock::from_time_t(5000);
  auto clock = now;
  auto provider = std::make_shared<ScriptedProvider>(&clock);
  provider->failWith = api::NewApiUserError(30);
  HeaderFilter filter(nullptr, nullptr, provider, nullptr, false, 15min, 1min, [&] { return now; });
  struct Case {
    std::chrono::milliseconds ago;
    bool held;
  };
  // At 1500 ms at least 500 ms of the shortest hold is still owed, so a hold must be set. At 6000
  // ms even the longest, 4999 ms, is over and none may be.
  for (const Case& c : std::vector<Case>{{0ms, true}, {1500ms, true}, {6000ms, false}}) {
    SCOPED_TRACE(c.ago.count());
    authcontext::Request r;
    // Received is on the steady clock while holds are on the system clock. The two cannot be
    // compared directly, so only the request's age carries over from one to the other.
    r.Received = std::chrono::steady_clock::now() - c.ago;
    RequestEnv env;
    FilterOutcome o = filter.Run(r, env);
    ASSERT_TRUE(o.Err);
    ASSERT_EQ(o.HoldUntil.has_value(), c.held);
    if (!c.held) continue;
    const auto began = now - c.ago;
    // A little real time passes between setting Received and the filter measuring it. The request
    // then looks slightly older than c.ago and the hold ends slightly earlier, so only the lower
    // bound needs slack.
    EXPECT_GE(*o.HoldUntil - began, 2s - 50ms);
    EXPECT_LT(*o.HoldUntil - began, 5s);
  }
}

TEST(SlowLogins, AreWarnedAboutNamingTheProvidersSection) {
  auto now = std::chrono::system_clock::from_time_t(5000);
  auto provider = std::make_shared<ScriptedProvider>(&now);
  // Without this the provider would not claim the login path and HandleLogin would not be the one
  // to answer.
  provider->handlesLogin = true;
  provider->name = "password";
  auto logger = zqlog::NewCapturingLogger({});
  // The store and the enforcer stay null. The scripted login signs nobody in, so this path has no
  // session to create or check.
  CookieFilterDeps d;
  d.logger = logger;
  d.provider = provider;
  d.cookieStore = std::make_shared<CookieStore>(std::string(64, 'k'), LoginCookieOptions(24h, false, "None"));
  d.now = [&] { return now; };
  CookieFilter filter(std::move(d));
  RecordingWriter w;
  authcontext::Request r;
  r.Method = "POST";
  r.Target = "/__login__";
  RequestEnv env;
  // The default warningDelay of 10 s applies because the deps leave it alone: 9 s stays silent
  // here and 11 s below logs one warning.
  provider->takes = 9s;
  EXPECT_EQ(filter.Run(w, r, env).Body, "{}");
  EXPECT_TRUE(logger->Messages().empty());
  provider->takes = 11s;
  EXPECT_EQ(filter.Run(w, r, env).Body, "{}");
  ASSERT_EQ(logger->Messages().size(), 1u);
  EXPECT_EQ(logger->Messages()[0],
            "Warning: Authentication took longer than 10 seconds, this may be indication of a problem with your "
            "authentication provider. Please review the logs. Enabling the Password.Logging configuration option may "
            "provide further details to diagnose this condition.");
  // The section is not simply the provider's name with a capital letter, so the names need a
  // mapping; a provider without a logging switch gives an empty result.
  EXPECT_EQ(providerSection("proxy"), "ProxyAuth");
  EXPECT_EQ(providerSection("key"), "");
}

TEST(Redirects, OnlyLocalPathsAndKnownOriginsAreFollowed) {
  // TLS with no port in Host makes the server's own origin https on halyard.test, port 443. The
  // targets below are judged against that.
  authcontext::Request r;
  r.Host = "halyard.test";
  r.TLS = true;
  r.Target = "/__login__";
  const std::vector<std::string> trusted = {"https://trusted.test"};
  struct Case {
    std::string target;
    bool ok;
  };
  // Browsers read "//evil" and "/\evil" as another host, so a leading slash alone is not enough.
  // An explicit :443 equals the https default and passes, while :8443 on a trusted host is a
  // different origin. The host must match as a whole: halyard.test.evil merely begins with the
  // right name.
  const std::vector<Case> cases = {
      {"/content/1/", true},
      {"/", true},
      {"/\\evil", false},
      {"//evil", false},
      {"javascript:alert(1)", false},
      {"evil", false},
      {"/a\\b", false},
      {"https://halyard.test/x", true},
      {"https://halyard.test:443/x", true},
      {"http://halyard.test/x", false},
      {"https://halyard.test.evil/x", false},
      {"https://trusted.test/x", true},
      {"https://trusted.test:8443/x", false},
      {"https://other.test/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Status s = CheckRedirect(c.target, r, trusted);
    EXPECT_EQ(bool(s), c.ok);
    if (!s) {
      EXPECT_EQ(ApiCode(s.error()), 97);
    }
  }
  // The space makes the trusted entry unparsable. That error is returned as it is, so the test
  // asks only for a failure and not for code 97.
  Status badEntry = CheckRedirect("https://x.test/", r, {"https://bad host/"});
  EXPECT_FALSE(badEntry);
}

// Gives each test a store with one confirmed user, ann, whose password is "right", and a cookie
// filter using the real password provider. Tests act as a browser through request, run and keep.
class LoginFlowTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    auto cfg = config::NewDefaultConfiguration().value();
    // 4 is the lowest cost bcrypt accepts and keeps each password check fast. The API key cost
    // comes from a separate settings source and is lowered on its own below.
    cfg->Password.BcryptCost = 4;
    config::SetConfig(cfg);
    store::SetIdentitySettingsSource([] {
      store::IdentitySettings s;
      s.APIKeyBcryptCost = 4;
      return s;
    });
    // Read before the override is installed; from then on the store's clock returns now_ itself,
    // and tests move time by changing it.
    now_ = store::IdentityNow();
    store::SetIdentityClockForTesting([this] { return now_; });
    provider_ = std::make_shared<providers::password::AuthProvider>(store_, users::NewLockedUserEnforcer(),
                                                                    std::make_shared<challenge::PassingEnforcer>());
    cookieStore_ = std::make_shared<CookieStore>(std::string(64, 's'), LoginCookieOptions(24h, false, "None"));
    makeFilter(8h);
    user_.ProviderKey = store::ProviderKey("k-ann");
    user_.Username = "ann";
    user_.Email = "ann@example.org";
    user_.UserRole = "publisher";
    user_.PasswordHash = util::GenerateFromPassword("right", 4).value();
    // The record's Id and Guid are used by the confirmation below and by later comparisons, so
    // user_ has to be the object passed to the create call.
    ASSERT_TRUE(store::CreateUserRecord(*store_, user_));
    ASSERT_TRUE(store::ConfirmUser(*store_, user_.Id));
  }
  void TearDown() override {
    // The clock lambda captures this fixture and the hooks are global, so they must be cleared
    // before the object goes away or a later test would call into a dead one.
    store::SetIdentityClockForTesting({});
    store::SetIdentitySettingsSource({});
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Can be called again in mid-test to change the inactivity limit or add a usage store. The
  // cookie store is kept, so sessions made before stay readable. No filter clock is set, so holds
  // follow real time while session ages follow now_.
  void makeFilter(Duration inactive, std::shared_ptr<store::InstrumentationStore> istore = nullptr) {
    CookieFilterDeps d;
    d.provider = provider_;
    d.store = store_;
    d.istore = std::move(istore);
    d.cookieStore = cookieStore_;
    d.sessionEnforcer = users::NewSessionLockedUserEnforcer();
    d.options = CookieFilterOptions{true, Duration(24h), inactive};
    filter_ = std::make_unique<CookieFilter>(std::move(d));
  }
  // Sends everything in the jar but not the XSRF header; a test that wants the request unflagged
  // adds that header itself.
  authcontext::Request request(const std::string& method, const std::string& target, std::optional<std::string> body = {}) {
    authcontext::Request r;
    r.Method = method;
    r.Target = target;
    r.Host = "halyard.test:3939";
    r.Body = std::move(body);
    for (const auto& [name, value] : jar_) r.Header.Add("Cookie", name + "=" + value);
    return r;
  }
  // Keeps the cookies a reply sets, as a browser would.
  void keep(const FilterOutcome& o) {
    for (const std::string& set : o.Headers.Values("Set-Cookie")) {
      // Takes the text between the first "=" and the first ";". For "HLX-XSRF=abc; Path=/" eq is 8
      // and semi is 12, so the value is 3 characters from position 9. Attributes are dropped: a
      // cookie is replaced by name but never expires or leaves the jar by itself.
      auto eq = set.find('='), semi = set.find(';');
      jar_[set.substr(0, eq)] = set.substr(eq + 1, semi - eq - 1);
    }
  }
  FilterOutcome run(const authcontext::Request& r, RequestEnv& env) {
    RecordingWriter w;
    FilterOutcome o = filter_->Run(w, r, env);
    keep(o);
    return o;
  }
  // Also sends whatever the jar holds, so a login after an earlier one runs over the existing
  // session. A test that needs a first-time login must start with an empty jar.
  FilterOutcome loginAs(const std::string& user, const std::string& password) {
    RequestEnv env;
    return run(request("POST", "/__login__", nlohmann::json{{"username", user}, {"password", password}}.dump()), env);
  }
  int64_t audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }
  store::TimePoint now_;
  std::shared_ptr<providers::password::AuthProvider> provider_;
  std::shared_ptr<CookieStore> cookieStore_;
  std::unique_ptr<CookieFilter> filter_;
  store::UserRecord user_;
  std::map<std::string, std::string> jar_;
};

TEST_P(LoginFlowTest, LoginSetsBothCookiesAndAudits) {
  // The stored name is "ann"; the capital shows that user names match without regard to case.
  FilterOutcome o = loginAs("Ann", "right");
  ASSERT_FALSE(o.Err) << o.Err->Message();
  EXPECT_EQ(o.Status, 200);
  EXPECT_EQ(o.Body, R"({"password_expired":false})");
  EXPECT_FALSE(o.HoldUntil);
  ASSERT_EQ(o.Headers.Values("Set-Cookie").size(), 2u);
  auto records = store::ListCookieRecords(*store_).value();
  ASSERT_EQ(records.size(), 1u);
  // The script-readable token and the one in the stored record must be equal, since the next
  // request proves itself by sending this value back in a header.
  EXPECT_EQ(jar_.at("HLX-XSRF"), records[0].XsrfToken);
  EXPECT_NE(o.Headers.Values("Set-Cookie")[1].find("HttpOnly"), std::string::npos);
  EXPECT_EQ(audits("user_login"), 1);
  auto desc = Count("SELECT COUNT(*) FROM audit_logs WHERE event_desc = 'New session by user: " +
                    user_.Guid.String() + " (ann@example.org)'");
  EXPECT_EQ(desc, 1);

  // The session authenticates the next request, with the XSRF header.
  RequestEnv env;
  auto r = request("GET", "/__api__/me");
  r.Header.Set("X-Hlx-Xsrf", jar_.at("HLX-XSRF"));
  FilterOutcome next = run(r, env);
  EXPECT_TRUE(next.Next);
  ASSERT_TRUE(env.UserAllowUnconfirmed());
  EXPECT_EQ(env.UserAllowUnconfirmed()->Id, user_.Id);
  EXPECT_EQ(env.AuthProvidedBy, "password");
  EXPECT_TRUE(env.RequestHasAuthCookie);
  EXPECT_FALSE(env.XSRFFailure);

  // Without the header it stays authenticated but is flagged.
  RequestEnv noHeader;
  // A missing XSRF header does not reject the request at this step. The filter only sets the flag,
  // and whoever handles the request afterwards has to act on it.
  run(request("GET", "/__api__/me"), noHeader);
  ASSERT_TRUE(noHeader.UserAllowUnconfirmed());
  EXPECT_TRUE(noHeader.XSRFFailure);

  // Logging in again over the session is a re-authentication.
  FilterOutcome again = loginAs("ann", "right");
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(audits("web_sudo"), 1);
  auto after = store::ListCookieRecords(*store_).value();
  // Still one record but with a new key: the second login replaces the session instead of adding
  // one, and the old cookie no longer names anything.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].CookieKey, records[0].CookieKey);
}

TEST_P(LoginFlowTest, LoginsAreRecordedInTheUsageStoreWhenThereIsOne) {
  auto istore = store::CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(istore) << istore.error().Message();
  makeFilter(Duration(8h), *istore);
  // The failed attempt comes first and against the same usage store, so the count of 1 below shows
  // that failures add no row there.
  ASSERT_TRUE(loginAs("ann", "wrong").Err);
  ASSERT_FALSE(loginAs("ann", "right").Err);
  int64_t logins = -1;
  ASSERT_TRUE((*istore)->Get(logins, (*istore)->Rebind("SELECT COUNT(*) FROM user_logins WHERE user_guid = ?"),
                             user_.Guid));
  EXPECT_EQ(logins, 1) << "one row, for the successful login only";
}

TEST_P(LoginFlowTest, WrongPasswordIsHeldAndAudited) {
  FilterOutcome o = loginAs("ann", "wrong");
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(ApiCode(*o.Err), 30);
  EXPECT_TRUE(o.HoldUntil);
  EXPECT_EQ(audits("user_login_failure"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE event_desc = 'Login failed for user: ann'"), 1);
  EXPECT_TRUE(store::ListCookieRecords(*store_).value().empty());

  // An unknown name gets the same code as a wrong password, so the code does not reveal which
  // names exist. It is audited as a failure too.
  FilterOutcome unknown = loginAs("nobody", "x");
  EXPECT_EQ(ApiCode(*unknown.Err), 30);
  EXPECT_EQ(audits("user_login_failure"), 2);

  RequestEnv env;
  // A body that is not JSON must end in an error and leave no session record behind.
  FilterOutcome junk = run(request("POST", "/__login__", std::string("not json")), env);
  ASSERT_TRUE(junk.Err);
  EXPECT_TRUE(store::ListCookieRecords(*store_).value().empty());
}

// As the header filter's, a refused login's hold counts from when the server
// began on the request: one that waited for its turn owes only the rest.
TEST_P(LoginFlowTest, ARefusedLoginIsHeldFromItsArrival) {
  struct Case {
    std::chrono::milliseconds ago;
    bool held;
  };
  for (const Case& c : std::vector<Case>{{0ms, true}, {1500ms, true}, {6000ms, false}}) {
    SCOPED_TRACE(c.ago.count());
    auto r = request("POST", "/__login__", nlohmann::json{{"username", "ann"}, {"password", "wrong"}}.dump());
    r.Received = std::chrono::steady_clock::now() - c.ago;
    // Real system time, because makeFilter gives the filter no clock; now_ would be the wrong
    // reference for a hold.
    const auto began = std::chrono::system_clock::now() - c.ago;
    RequestEnv env;
    FilterOutcome o = run(r, env);
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(ApiCode(*o.Err), 30);
    ASSERT_EQ(o.HoldUntil.has_value(), c.held);
    if (!c.held) continue;
    EXPECT_GE(*o.HoldUntil - began, 2s - 50ms);
    EXPECT_LT(*o.HoldUntil - began, 5s);
  }
}

TEST_P(LoginFlowTest, GetLoginRedirectsToTheDashboard) {
  RequestEnv env;
  FilterOutcome o = run(request("GET", "/__login__?url=%2Fcontent%2F3%2F"), env);
  ASSERT_FALSE(o.Err) << o.Err->Message();
  EXPECT_EQ(o.Status, 303);
  // The url parameter keeps its percent-encoding on the way into the dashboard's fragment, and the
  // address is built from the request's Host, port included, with http because TLS is not set.
  EXPECT_EQ(o.Headers.Get("Location"), "http://halyard.test:3939/halyard/#/login?url=%2Fcontent%2F3%2F");
}

TEST_P(LoginFlowTest, LogoutDeletesTheRecordOnlyOnTheLogoutPath) {
  ASSERT_FALSE(loginAs("ann", "right").Err);
  RequestEnv content;
  // The path contains the logout word but its last segment is longer, so it must be treated as
  // ordinary content and the session must survive.
  FilterOutcome notLogout = run(request("GET", "/content/x/__logout__x"), content);
  EXPECT_TRUE(notLogout.Next);
  EXPECT_EQ(store::ListCookieRecords(*store_).value().size(), 1u);

  RequestEnv env;
  FilterOutcome o = run(request("GET", "/__logout__"), env);
  EXPECT_EQ(o.Status, 302);
  EXPECT_EQ(o.Headers.Get("Location"), "/");
  EXPECT_TRUE(store::ListCookieRecords(*store_).value().empty());
  // The rewritten session names no record: nothing authenticates.
  RequestEnv later;
  EXPECT_TRUE(run(request("GET", "/__api__/me"), later).Next);
  EXPECT_FALSE(later.UserAllowUnconfirmed());

  jar_.clear();
  RequestEnv none;
  // Logout works below a path prefix and without any cookie: with no session to delete it still
  // redirects.
  EXPECT_EQ(run(request("GET", "/a/__logout__"), none).Status, 302);
}

TEST_P(LoginFlowTest, ExpiredInactiveAndForeignSessions) {
  ASSERT_FALSE(loginAs("ann", "right").Err);
  // A copy taken before time moves; the later checks compare the stored record with these original
  // times.
  auto record = store::ListCookieRecords(*store_).value()[0];

  // One second past the 8 h inactivity limit but well inside the 24 h lifetime, so inactivity is
  // the only thing that can end the session here.
  now_ += 8h + 1s;
  RequestEnv inactive;
  EXPECT_TRUE(run(request("GET", "/x"), inactive).Next);
  EXPECT_FALSE(inactive.UserAllowUnconfirmed());
  makeFilter(Duration(0));
  RequestEnv noInactivity;
  run(request("GET", "/x"), noInactivity);
  EXPECT_TRUE(noInactivity.UserAllowUnconfirmed()) << "inactivity 0: only expiry ends the session";
  EXPECT_EQ(store::GetCookieRecord(*store_, record.CookieKey)->UsedTime, record.UsedTime) << "and nothing is marked";

  // The filter now has inactivity switched off, so the lost login can only come from the expiry
  // time.
  now_ = record.ExpiresTime + 1s;
  RequestEnv expired;
  run(request("GET", "/x"), expired);
  EXPECT_FALSE(expired.UserAllowUnconfirmed());
  EXPECT_TRUE(store::GetCookieRecord(*store_, record.CookieKey)) << "an expired record waits for the sweeper";

  // A record of another provider logs the user out.
  now_ = record.CreatedTime + 1min;
  ASSERT_TRUE(store_->Exec("UPDATE cookies SET provider = 'ldap'"));
  RequestEnv foreign;
  FilterOutcome o = run(request("GET", "/x"), foreign);
  // Unlike an expired session, which passes on as anonymous, this one ends the chain with a reply
  // that rewrites the cookie, and its record is deleted at once.
  EXPECT_FALSE(o.Next);
  EXPECT_EQ(o.Status, 200);
  EXPECT_EQ(o.Headers.Values("Set-Cookie").size(), 1u);
  EXPECT_FALSE(foreign.UserAllowUnconfirmed());
  EXPECT_EQ(ApiCode(store::GetCookieRecord(*store_, record.CookieKey)), 4);
}

TEST_P(LoginFlowTest, ActivityIsMarkedOncePerInterval) {
  ASSERT_FALSE(loginAs("ann", "right").Err);
  auto record = store::ListCookieRecords(*store_).value()[0];
  now_ += 30s;
  RequestEnv a;
  run(request("GET", "/x"), a);
  EXPECT_EQ(store::GetCookieRecord(*store_, record.CookieKey)->UsedTime, record.UsedTime);
  // 30 s after login nothing was written; now 61 s have passed and the record takes the current
  // time. Spacing the marks out saves a database write on every request.
  now_ += 31s;
  RequestEnv b;
  run(request("GET", "/x"), b);
  EXPECT_EQ(store::GetCookieRecord(*store_, record.CookieKey)->UsedTime, now_);
}

TEST_P(LoginFlowTest, ConfirmedUsersFromHeadersKeepTheirSession) {
  ASSERT_FALSE(loginAs("ann", "right").Err);
  store::UserRecord other;
  other.Id = 4242;
  other.Confirmed = true;
  RequestEnv env;
  // Plays the part of an earlier header step that has already identified someone. The jar still
  // holds ann's valid session, so the two compete for the same request.
  env.SetUser(other);
  EXPECT_TRUE(run(request("GET", "/x"), env).Next);
  EXPECT_EQ(env.UserAllowUnconfirmed()->Id, 4242) << "the cookie is not consulted";
  other.Confirmed = false;
  RequestEnv unconfirmed;
  unconfirmed.SetUser(other);
  run(request("GET", "/x"), unconfirmed);
  EXPECT_EQ(unconfirmed.UserAllowUnconfirmed()->Id, user_.Id) << "the session replaces an unconfirmed user";
}

TEST_P(LoginFlowTest, KeyFilterTriesServiceTokensFirst) {
  store::APIKeyRecord svc;
  svc.Name = "robot";
  svc.Type = store::APIKeyTypeService;
  ASSERT_TRUE(store::CreateKey(*store_, svc));
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  auto scripted = std::make_shared<ScriptedProvider>(&t);
  // The scripted provider has neither a user nor a failure, so it would answer anonymous. A
  // service token, or an error, in the results below can therefore come only from the token step.
  HeaderFilter filter(nullptr, store_, scripted, users::NewSessionLockedUserEnforcer(), false, 15min, 1min,
                      [&] { return t; });
  authcontext::Request r;
  // This header carries the bare key, while the standard Authorization header further down needs
  // the "Key " prefix.
  r.Header.Set("X-Hlx-Authorization", svc.Key);
  RequestEnv env;
  FilterOutcome o = filter.Run(r, env);
  EXPECT_TRUE(o.Next);
  ASSERT_TRUE(env.ServiceToken());
  EXPECT_EQ(env.ServiceToken()->Name, "robot");
  EXPECT_FALSE(env.UserAllowUnconfirmed());

  authcontext::Request unknown;
  unknown.Header.Set("Authorization", "Key notakeynotakeynotakeynotakeynotakey");
  RequestEnv env2;
  FilterOutcome bad = filter.Run(unknown, env2);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(ApiCode(*bad.Err), 24);
  EXPECT_TRUE(bad.HoldUntil);
}

// The service-token step and the key provider share one lookup of the key
// a request presents. A key proven before is answered from the cache and
// the reply is held for one proof's time, on a timer: the thread does not
// wait. On the I/O thread the lookup is util::ErrWouldBlock, which the
// filter hands on as its error.
TEST_P(LoginFlowTest, AKeyIsLookedUpOnceAndACachedProofIsHeldNotSlept) {
  // Replaces the fixture's cost of 4 before the key is created, because the hash is made at
  // creation. Cost 10 is 64 times the work, which makes a proof long enough to tell apart from a
  // cache answer.
  store::SetIdentitySettingsSource([] {
    store::IdentitySettings s;
    s.APIKeyBcryptCost = 10;
    return s;
  });
  store::APIKeyRecord key;
  key.Name = "mine";
  key.UserId = user_.Id;
  key.UserRole = "publisher";
  ASSERT_TRUE(store::CreateKey(*store_, key));
  ASSERT_TRUE(store::InitAPIKeyCache(10, *zqlog::DefaultLogger()));
  HeaderFilter filter(nullptr, store_, providers::keys::NewAuthProvider(store_, Duration(15min), Duration(1min), nullptr),
                      users::NewSessionLockedUserEnforcer(), false, Duration(15min), Duration(1min));
  // Each call builds a new request with no remembered lookup, so only the cache can link one run
  // to the next.
  auto presenting = [&] {
    authcontext::Request r;
    r.Header.Set("Authorization", "Key " + key.Key);
    return r;
  };

  authcontext::Request cold = presenting();
  RequestEnv coldEnv;
  FilterOutcome first = filter.Run(cold, coldEnv);
  ASSERT_TRUE(first.Next) << (first.Err ? first.Err->Message() : "");
  // This run did the full proof itself and so has already spent the time; only cached answers need
  // a hold.
  EXPECT_FALSE(first.HoldUntil);
  ASSERT_TRUE(coldEnv.User());
  EXPECT_EQ(coldEnv.User()->Id, user_.Id);

  authcontext::Request warm = presenting();
  RequestEnv warmEnv;
  const auto began = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  FilterOutcome second = filter.Run(warm, warmEnv);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(second.Next);
  ASSERT_TRUE(warm.presentedKey);
  const auto pause = warm.presentedKey->pause;
  EXPECT_GT(pause, 5ms);
  // Finishing in under half of one proof's time rules out both a repeated proof and a sleeping
  // thread.
  EXPECT_LT(took, pause / 2);
  ASSERT_TRUE(second.HoldUntil);
  // The filter reads its start somewhere between began and began plus took, so the hold's end can
  // move by that much; the extra 1 ms absorbs rounding between the clocks.
  EXPECT_GE(*second.HoldUntil - began, pause - 1ms);
  EXPECT_LE(*second.HoldUntil - began, pause + took + 1ms);

  // The pause counts from when the server began on the request: one that
  // waited that long already leaves at once.
  authcontext::Request late = presenting();
  late.Received = std::chrono::steady_clock::now() - pause;
  RequestEnv lateEnv;
  const auto lateRun = std::chrono::system_clock::now();
  FilterOutcome third = filter.Run(late, lateEnv);
  ASSERT_TRUE(third.Next);
  ASSERT_TRUE(third.HoldUntil);
  EXPECT_LE(*third.HoldUntil, lateRun + 1ms);

  // The request's lookup stands for its later steps, even with the key gone.
  ASSERT_TRUE(store::RemoveKey(*store_, key.Id));
  // The answer comes from what warm remembered in its own run. A new lookup would miss, since the
  // key has just been removed.
  auto again = authcontext::LookUpPresentedKey(*store_, warm, key.Key);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Id, key.Id);

  authcontext::Request here = presenting();
  // Stays in force until the end of the test, so the direct lookup and the filter run below are
  // both refused any blocking work. Steps that need the store must come before it.
  util::NonBlockingScope nonBlocking;
  auto blocked = authcontext::LookUpPresentedKey(*store_, here, key.Key);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::Is(blocked.error(), util::ErrWouldBlock));
  // The refusal is not remembered on the request, so the same request can be looked up properly
  // once it runs on a thread that may block.
  EXPECT_FALSE(here.presentedKey);
  RequestEnv hereEnv;
  FilterOutcome hop = filter.Run(here, hereEnv);
  ASSERT_TRUE(hop.Err);
  EXPECT_TRUE(errors::Is(*hop.Err, util::ErrWouldBlock));
}

// Runs every LoginFlowTest case once per store backend; without an instantiation the parameterised
// tests would not run at all.
HALYARD_INSTANTIATE_BACKENDS(LoginFlowTest);

}  // namespace
}  // namespace halyard::auth::session
