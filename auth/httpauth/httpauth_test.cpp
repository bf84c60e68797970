/*
 * Tests the header, cookie and activity filters in two ways. Some cases send real curl requests to
 * a loopback server and measure the time a reply takes; others call a filter chain directly with a
 * recording response writer, where a requeue, its wake time and a hold can be read without waiting
 * for them. The fixture's two password filters share one gate, so form logins and Basic requests
 * at the user ann meet in the same lines, and a turn a test takes itself makes them wait. A
 * waiting request is then run a second time by hand, as the listener would. The last test checks
 * by itself which requests the cookie filter applies to.
 */
#include "auth/httpauth/httpauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>

#include "auth/providers/keys/keys.h"
#include "auth/providers/password/password.h"
#include "config/configuration.h"
#include "http/server.h"
#include "logger/debug/regions.h"
#include "services/filter.h"
#include "services/testing/response_recorder.h"
#include "store/apikeys.h"
#include "store/cookies.h"
#include "store/password_checks.h"
#include "store/users.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/blocking.h"
#include "util/password_hash.h"
#include "util/testing/shell.h"

namespace halyard::auth::httpauth {
namespace {

using namespace std::chrono_literals;

// The status stays 0 when no HTTP/1.1 status line could be read, so a failed connection never
// looks like an answer. The seconds are wall-clock time and include starting the shell and curl.
struct CurlReply {
  int status = 0;
  std::string head, body;
  double seconds = 0;
};

// One curl call; the cookie jar carries the session between calls.
CurlReply curl(const std::string& args) {
  auto start = std::chrono::steady_clock::now();
  const std::string out = util::testing::RunShell("curl -s -i " + args).output;
  CurlReply r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first empty line ends the head. Without one, find gives npos: the whole output becomes the
  // head and the body stays empty.
  auto split = out.find("\r\n\r\n");
  r.head = out.substr(0, split);
  r.body = split == std::string::npos ? "" : out.substr(split + 4);
  std::smatch m;
  if (std::regex_search(r.head, m, std::regex("^HTTP/1.1 (\\d+)"))) r.status = std::stoi(m[1]);
  return r;
}

// The login path of the real HTTP layer over loopback: the header filter
// (with Basic credentials on) and the session-cookie filter in front of a
// handler that names the user.
class LoginOverHTTPTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    auto cfg = config::NewDefaultConfiguration().value();
    // 4 is the lowest cost bcrypt accepts. Hashing then takes next to no time, and the durations
    // the tests measure are those of the holds.
    cfg->Password.BcryptCost = 4;
    config::SetConfig(cfg);
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey("k-ann");
    u.Username = "ann";
    u.UserRole = "viewer";
    u.PasswordHash = util::GenerateFromPassword("right", 4).value();
    ASSERT_TRUE(store::CreateUserRecord(*store_, u));
    ASSERT_TRUE(store::ConfirmUser(*store_, u.Id));

    auto provider = std::make_shared<providers::password::AuthProvider>(
        store_, users::NewLockedUserEnforcer(), std::make_shared<challenge::PassingEnforcer>());
    header_ = std::make_shared<session::HeaderFilter>(nullptr, nullptr, provider, users::NewSessionLockedUserEnforcer(),
                                                      true, Duration(15min), Duration(1min));
    session::CookieFilterDeps d;
    d.provider = provider;
    d.store = store_;
    // The session cookies and the device tokens are made from the same key source and differ in
    // cookie name and lifetime, 24 hours here against 90 days for the token.
    d.cookieStore = std::make_shared<session::CookieStore>(std::string(64, 'h'),
                                                           session::LoginCookieOptions(24h, false, "Lax"));
    d.sessionEnforcer = users::NewSessionLockedUserEnforcer();
    d.options = session::CookieFilterOptions{true, Duration(24h), Duration(8h)};
    cookie_ = std::make_shared<session::CookieFilter>(std::move(d));

    runtime_ = http::NewRuntime(2);
    auto listener = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    terminal_ = std::make_unique<services::RequestHandlerFunc>(
        [](http::ResponseWriter& w, http::Request& r, services::RequestEnv& env) -> Status {
          // Shows the handler's view of the headers after both filters have lent them to their
          // steps and taken them back. Repeated X-Probe lines are joined in order, each followed
          // by a semicolon.
          if (r.URL.Path == "/echo") {
            std::string seen;
            for (const std::string& v : r.Header.Values("X-Probe")) seen += v + ";";
            (void)w.Write(seen + r.Header.Get("Authorization"));
            return Ok();
          }
          // A request without a user gets this handler's 401 with the body "anonymous", while a
          // refused sign-in is answered by a filter with an error body holding code 30. Tests that
          // care which of the two happened must look at the body.
          w.WriteHeader(env.User() ? 200 : 401);
          (void)w.Write(env.User() ? "user=" + env.User()->Username : "anonymous");
          return Ok();
        });
    chain_ = services::NewFilterChain(zqlog::NewDebugLogger(logger::debug::Session), "primary", *terminal_);
    // The order matters: the activity filter reads the user id that an earlier filter put into
    // env, so it has to come last. Both password filters get the same gate and tokens; with a gate
    // each, a form login would not wait behind a Basic attempt.
    chain_->Add("passwordAuthSessionHeader", NewAuthHeaderFilter(header_, {gate_, devices_}));
    chain_->Add("passwordAuthSessionCookie", NewAuthCookieFilter(cookie_, {gate_, devices_}));
    chain_->Add("UserActivity", NewUserActivityFilter(users::NewActivityTracker(store::NewUserActivityStore(store_), Duration(15min), Duration(0))));
    auto served = http::Serve(runtime_, std::move(*listener), [this](http::ResponseWriter& w, http::Request& r) {
      services::RequestEnv env;
      // An error the chain returns, as opposed to a refusal it has already written, becomes a 500
      // here, so it cannot pass for the 401 that the tests expect.
      if (Status st = chain_->HandleRequest(w, r, env); !st) {
        w.WriteHeader(500);
        (void)w.Write(st.error().Message());
      }
    });
    ASSERT_TRUE(served) << served.error().Message();
    server_ = *served;
    base_ = "http://" + server_->Address();
    jar_ = TempDir() + "/jar";
  }
  void TearDown() override {
    // The server stops first, with up to five seconds for running requests, because its handlers
    // use the configuration and the store that the next lines take away. It is null when SetUp
    // stopped at a failed assertion.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // The same jar is read and written, so a login replaces the cookies of the one before. The body
  // stands in single quotes in a shell command and must not contain one.
  CurlReply login(const std::string& body) {
    return curl("-c " + jar_ + " -b " + jar_ + " -X POST --data-raw '" + body + "' " + base_ + "/__login__");
  }
  std::shared_ptr<AccountGate> gate_ = NewAccountGate();
  // Made without an account state, these tokens are bound to the name alone: a changed password or
  // a lock does not end them. The tests that need that build their own from the store.
  std::shared_ptr<const DeviceTokens> devices_ =
      std::make_shared<const DeviceTokens>(std::string(64, 'h'), session::LoginCookieOptions(90 * 24h, false, "Lax"));
  std::shared_ptr<session::HeaderFilter> header_;
  std::shared_ptr<session::CookieFilter> cookie_;
  // The members are destroyed in reverse order: the server goes before the runtime and the chain
  // it calls into, and the chain before the terminal handler it refers to. Keep that order when
  // adding members.
  std::unique_ptr<services::RequestHandler> terminal_;
  std::unique_ptr<services::FilterChain> chain_;
  std::shared_ptr<http::Runtime> runtime_;
  std::shared_ptr<http::Server> server_;
  std::string base_, jar_;
};

// Follows one session from login to logout through the cookie jar, checking the stored record
// beside what the client sees, so that a logout which merely cleared the cookie would fail.
TEST_P(LoginOverHTTPTest, LoginSessionAndLogout) {
  CurlReply ok = login(R"({"username":"ann","password":"right"})");
  EXPECT_EQ(ok.status, 200) << ok.head;
  EXPECT_EQ(ok.body, R"({"password_expired":false})");
  EXPECT_LT(ok.seconds, 2.0);
  auto records = store::ListCookieRecords(*store_).value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(ok.head.find("Set-Cookie: HLX-XSRF=" + records[0].XsrfToken + ";"), std::string::npos) << ok.head;
  EXPECT_NE(ok.head.find("Set-Cookie: dockhand="), std::string::npos) << ok.head;

  // The login was answered inside the cookie filter, which does not call the next filter then, so
  // the activity filter has not run yet. The first request that reaches the handler marks the
  // user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE active_time IS NOT NULL"), 0);
  CurlReply me = curl("-b " + jar_ + " -H 'X-Hlx-Xsrf: " + records[0].XsrfToken + "' " + base_ + "/whoami");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "user=ann");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE active_time IS NOT NULL"), 1) << "the session's user is active";

  // The last segment merely begins like the logout path. The 200 shows that the session still
  // names a user, since the handler answers 401 without one, and the record must still be there.
  CurlReply notLogout = curl("-b " + jar_ + " " + base_ + "/content/x/__logout__x");
  EXPECT_EQ(notLogout.status, 200);
  EXPECT_EQ(store::ListCookieRecords(*store_).value().size(), 1u);

  CurlReply out = curl("-c " + jar_ + " -b " + jar_ + " " + base_ + "/__logout__");
  EXPECT_EQ(out.status, 302);
  EXPECT_NE(out.head.find("Location: /\r"), std::string::npos) << out.head;
  EXPECT_TRUE(store::ListCookieRecords(*store_).value().empty());
  EXPECT_EQ(curl("-b " + jar_ + " " + base_ + "/whoami").status, 401);
}

TEST_P(LoginOverHTTPTest, FailuresAnswerAfterTheHold) {
  CurlReply wrong = login(R"({"username":"ann","password":"wrong"})");
  EXPECT_EQ(wrong.status, 401) << wrong.head;
  EXPECT_NE(wrong.body.find("\"code\":30"), std::string::npos) << wrong.body;
  EXPECT_GE(wrong.seconds, 2.0);
  // The tests take a hold to last two to five seconds; the extra half second covers starting curl
  // and the check itself.
  EXPECT_LT(wrong.seconds, 5.5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), 1);

  CurlReply basic = curl("-u ann:wrong " + base_ + "/whoami");
  EXPECT_EQ(basic.status, 401);
  EXPECT_NE(basic.body.find("\"code\":30"), std::string::npos) << basic.body;
  EXPECT_GE(basic.seconds, 2.0);

  // The failure before was answered when its hold ended, and the line is normally free from that
  // moment too, so the right password is neither held nor made to wait.
  CurlReply basicOk = curl("-u ann:right " + base_ + "/whoami");
  EXPECT_EQ(basicOk.status, 200);
  EXPECT_EQ(basicOk.body, "user=ann");
  EXPECT_LT(basicOk.seconds, 2.0);

  CurlReply junk = login("not json");
  EXPECT_GE(junk.status, 400);
  EXPECT_TRUE(store::ListCookieRecords(*store_).value().empty());
}

// A body the connection hands over once, as the listener's reader does.
class onceBody final : public io::Reader {
 public:
  explicit onceBody(std::string body) : body_(std::move(body)) {}
  // The last bytes come without an end mark; the call after them reports EOF, which is what ends
  // the filter's reading loop. What was read is erased, so a second run of the handler finds
  // nothing here unless the filter has put the body back.
  io::IOResult Read(std::span<char> buf) override {
    if (body_.empty()) return {0, io::ErrEOF};
    const size_t n = std::min(buf.size(), body_.size());
    std::copy_n(body_.data(), n, buf.data());
    body_.erase(0, n);
    return {n, std::nullopt};
  }

 private:
  std::string body_;
};

http::Request loginRequest(const std::string& body) {
  http::Request r = services::testing::NewRequest("POST", "/__login__");
  // The length has to be set: the filter does not read the body of a request whose ContentLength
  // is 0, and the login would arrive without credentials.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.body = std::make_shared<onceBody>(body);
  return r;
}

TEST_P(LoginOverHTTPTest, WaitingLoginIsRequeuedThenCheckedOnceInItsTurn) {
  http::Request holder = services::testing::NewRequest("POST", "/__login__");
  services::testing::ResponseRecorder holderW;
  // The test takes the turn itself, so the login below finds its line busy. No credential is
  // given, as for a form login.
  std::shared_ptr<AccountTurn> held = gate_->Enter("ann", {}, holderW, holder).value();
  const auto failures = [&] { return Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"); };

  // Handler runs as the listener makes them: once, then again when woken.
  // This one has waited four seconds by its turn.
  http::Request wrong = loginRequest(R"({"username":"ANN","password":"wrong"})");
  // Back-dating the arrival stands in for four seconds of waiting. With a hold of two to five
  // seconds counted from arrival, the reply's hold ends between two seconds ago and one second
  // from now.
  const auto arrived = std::chrono::steady_clock::now() - 4s;
  wrong.Received = arrived;
  services::testing::ResponseRecorder queued;
  services::RequestEnv env;
  ASSERT_TRUE(chain_->HandleRequest(queued, wrong, env));
  // The holder entered as ann and this login says ANN; that it waits shows that both spellings
  // share one line.
  EXPECT_TRUE(queued.Requeued());
  EXPECT_FALSE(queued.Wrote());
  EXPECT_EQ(failures(), 0) << "nothing is checked while waiting";

  const auto heldUntil = std::chrono::steady_clock::now() + 1s;
  // Ending the turn wakes the waiting login for the moment the hold ends. The recorder just notes
  // that time, so the test runs the handler again at once without sleeping the second.
  held->End(heldUntil);
  ASSERT_TRUE(queued.WokenAt());
  EXPECT_EQ(*queued.WokenAt(), heldUntil);

  services::testing::ResponseRecorder checked;
  services::RequestEnv again;
  const auto began = std::chrono::steady_clock::now();
  // This has to be the same request object: its first reader is drained, and the first run
  // replaced it with one that returns the body already read. The env is new, as for any run of the
  // handler.
  ASSERT_TRUE(chain_->HandleRequest(checked, wrong, again));
  EXPECT_FALSE(checked.Requeued());
  EXPECT_EQ(checked.Code(), 401) << checked.Body();
  EXPECT_NE(checked.Body().find("\"code\":30"), std::string::npos) << "the body read before was kept: " << checked.Body();
  EXPECT_LT(checked.Hold() - arrived, 5s) << "its own hold counts from its arrival, the wait included";
  EXPECT_EQ(failures(), 1);

  http::Request right = loginRequest(R"({"username":"ann","password":"right"})");
  services::testing::ResponseRecorder next;
  services::RequestEnv env3;
  ASSERT_TRUE(chain_->HandleRequest(next, right, env3));
  EXPECT_TRUE(next.Requeued());
  ASSERT_TRUE(next.WokenAt()) << "woken at once for the end of the line's hold";
  const auto lineFree = *next.WokenAt();
  // The reply's hold, counted from an arrival four seconds back, has at most about a second left.
  // That is less than the shortest hold after the check, so nextInLine draws a fresh one from the
  // time of the check; using the reply's hold would free the line too early.
  EXPECT_GE(lineFree - began, 2s) << "the line's next attempt waits a whole hold after the check";
  EXPECT_LT(lineFree - began, 5s + 100ms);
  services::testing::ResponseRecorder ok;
  services::RequestEnv env4;
  ASSERT_TRUE(chain_->HandleRequest(ok, right, env4));
  EXPECT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(ok.Body(), R"({"password_expired":false})");
  EXPECT_EQ(failures(), 1);

  // HTTP Basic credentials take the same turns: the last failure's hold
  // still runs after the success.
  http::Request basic = services::testing::NewRequest("GET", "/whoami");
  basic.Header.Set("Authorization", "Basic YW5uOndyb25n");  // ann:wrong
  services::testing::ResponseRecorder basicQueued, basicChecked;
  services::RequestEnv env5, env6;
  ASSERT_TRUE(chain_->HandleRequest(basicQueued, basic, env5));
  ASSERT_TRUE(basicQueued.WokenAt());
  // The success ended its turn with a free time of now, which is earlier than the end of the
  // failure's hold. The line must keep the later of the two, so a right password does not shorten
  // the wait that a wrong one left.
  EXPECT_EQ(*basicQueued.WokenAt(), lineFree);
  ASSERT_TRUE(chain_->HandleRequest(basicChecked, basic, env6));
  EXPECT_EQ(basicChecked.Code(), 401) << basicChecked.Body();
  // A whole hold is at least two seconds; the 100 ms allow for the time that passes between the
  // check and this line.
  EXPECT_GE(basicChecked.Hold() - std::chrono::steady_clock::now(), 1900ms);
}

// A line with all its places taken turns the next attempt away at once, as
// a failed login after its own hold, unchecked; another address's line is
// not full.
TEST_P(LoginOverHTTPTest, AFullLineRefusesAtOnceWithoutACheck) {
  // The writers outlive the requests: a turn that a request's end passes on
  // wakes the next writer.
  std::vector<std::unique_ptr<services::testing::ResponseRecorder>> writers;
  std::vector<std::unique_ptr<http::Request>> inLine;
  std::shared_ptr<AccountTurn> held;
  // One call more than there are waiting places: the first takes the turn and the rest wait. If
  // maxWaiting were 3, four calls would leave one turn held and three places taken. Just the first
  // call returns a turn; a null one means waiting.
  for (size_t i = 0; i <= AccountGateLimits{}.maxWaiting; ++i) {
    inLine.push_back(std::make_unique<http::Request>(services::testing::NewRequest("POST", "/__login__")));
    writers.push_back(std::make_unique<services::testing::ResponseRecorder>());
    auto turn = gate_->Enter("ann", {}, *writers.back(), *inLine.back()).value();
    if (i == 0) held = turn;
  }
  const struct {
    std::string remote;
    int code;
    bool requeued;
  } cases[] = {{"127.0.0.1:40000", 401, false}, {"127.0.0.2:40000", 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    http::Request r = loginRequest(R"({"username":"ann","password":"right"})");
    r.RemoteAddr = c.remote;
    services::testing::ResponseRecorder w;
    services::RequestEnv env;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(chain_->HandleRequest(w, r, env));
    EXPECT_EQ(w.Requeued(), c.requeued);
    EXPECT_EQ(w.Code(), c.code) << w.Body();
    if (c.code == 401) {
      EXPECT_NE(w.Body().find("\"code\":30"), std::string::npos) << w.Body();
      // A refusal draws its hold from the moment it is refused, so it lasts at least as long as
      // the hold of a checked failure although no password was checked.
      EXPECT_GE(w.Hold() - began, 2s);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), 0) << "nothing checked";
  // Passes the turn on while the waiting requests and their writers still exist, since this wakes
  // the next writer in line.
  held->End(std::chrono::steady_clock::now());
}

// Basic credentials that passed last time need no turn while their line is
// idle, so one account's scripts run side by side; a guess still waits, a
// known credential waits too behind an attempt in its line (or it would be
// answered ahead of the guesses sent with it), and a credential that stops
// passing goes back in line.
TEST_P(LoginOverHTTPTest, BasicCredentialsThatPassedSkipOnlyAnIdleLine) {
  http::Request holder = services::testing::NewRequest("POST", "/__login__");
  services::testing::ResponseRecorder holderW;
  auto basic = [](const char* value, std::string remote = "127.0.0.1:50000") {
    http::Request r = services::testing::NewRequest("GET", "/whoami");
    r.Header.Set("Authorization", value);
    r.RemoteAddr = std::move(remote);
    return r;
  };
  // Takes the request by value, so a request that was requeued is gone after the statement and
  // does not keep its place in line for the steps that follow.
  auto handle = [&](http::Request r) {
    auto w = std::make_unique<services::testing::ResponseRecorder>();
    services::RequestEnv env;
    EXPECT_TRUE(chain_->HandleRequest(*w, r, env));
    return w;
  };
  constexpr const char* kRight = "Basic YW5uOnJpZ2h0";  // ann:right
  constexpr const char* kWrong = "Basic YW5uOndyb25n";  // ann:wrong

  {
    std::shared_ptr<AccountTurn> held = gate_->Enter("ann", {}, holderW, holder).value();
    EXPECT_TRUE(handle(basic(kRight))->Requeued()) << "never seen: it takes a turn";
  }
  // This check runs in line and passes, which is when the gate remembers the credential for the
  // account. The same request right after it can then skip the line.
  EXPECT_EQ(handle(basic(kRight))->Code(), 200);
  auto known = handle(basic(kRight));
  EXPECT_EQ(known->Code(), 200) << known->Body();
  EXPECT_EQ(gate_->Size(), 0u) << "known, it took no place in line";

  {
    std::shared_ptr<AccountTurn> held = gate_->Enter("ann", {}, holderW, holder).value();
    EXPECT_TRUE(handle(basic(kRight))->Requeued()) << "behind an attempt of its own address";
    EXPECT_TRUE(handle(basic(kWrong))->Requeued());
    // The credential is remembered for the account, not for an address. What decides is whether
    // the caller's own line is idle, and nobody has an attempt running from 127.0.0.2.
    auto elsewhere = handle(basic(kRight, "127.0.0.2:50000"));
    EXPECT_FALSE(elsewhere->Requeued());
    EXPECT_EQ(elsewhere->Code(), 200) << "another address's line is idle";
    held->End(std::chrono::steady_clock::now());
  }

  // The password changes: the known credential fails once outside the
  // line, then is checked in line and leaves its hold there.
  ASSERT_TRUE(store_->Exec("UPDATE users SET password = ? WHERE username = 'ann'",
                           util::GenerateFromPassword("other", 4).value()));
  // An address not used before has an idle line, so the remembered credential is checked outside
  // it. The failure makes the gate forget the credential but leaves no hold in a line, hence the
  // size of 0; the next attempt goes in line and leaves one.
  auto changed = handle(basic(kRight, "127.0.0.3:1"));
  EXPECT_FALSE(changed->Requeued());
  EXPECT_EQ(changed->Code(), 401) << changed->Body();
  EXPECT_EQ(gate_->Size(), 0u);
  EXPECT_EQ(handle(basic(kRight, "127.0.0.3:1"))->Code(), 401);
  EXPECT_EQ(gate_->Size(), 1u) << "forgotten, it was checked in line";
}

// On the I/O thread a password to prove moves the request off it before it
// takes a turn or reads anything: nothing is written, nobody waits.
TEST_P(LoginOverHTTPTest, PasswordsOnTheIOThreadMoveOffItBeforeTakingATurn) {
  http::Request form = loginRequest(R"({"username":"ann","password":"wrong"})");
  http::Request basic = services::testing::NewRequest("GET", "/whoami");
  basic.Header.Set("Authorization", "Basic YW5uOndyb25n");  // ann:wrong
  // The two take different ways to the same rule: the Basic request stops in the header filter,
  // the form login passes that one and stops in the cookie filter.
  for (http::Request* r : {&form, &basic}) {
    SCOPED_TRACE(r->URL.Path);
    services::testing::ResponseRecorder w;
    services::RequestEnv env;
    util::NonBlockingScope nonBlocking;
    Status st = chain_->HandleRequest(w, *r, env);
    // The step's error must come back from the chain instead of being written as a reply, or the
    // request could not be run again off the I/O thread. An empty gate shows that it stopped
    // before entering a line.
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), util::ErrWouldBlock));
    EXPECT_FALSE(w.Wrote());
    EXPECT_FALSE(w.Requeued());
    EXPECT_EQ(gate_->Size(), 0u);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), 0);
}

TEST_P(LoginOverHTTPTest, GetLoginRedirectsToTheDashboardOnTheServersAddress) {
  CurlReply r = curl(base_ + "/__login__?url=%2Fcontent%2F1%2F");
  EXPECT_EQ(r.status, 303);
  // The url parameter is handed on still percent-encoded, so that its slashes do not become part
  // of the dashboard's own address.
  EXPECT_NE(r.head.find("Location: " + base_ + "/halyard/#/login?url=%2Fcontent%2F1%2F"), std::string::npos) << r.head;
}

TEST_P(LoginOverHTTPTest, HandlerSeesTheRequestHeadersTheFiltersRead) {
  CurlReply r = curl("-u ann:right -H 'X-Probe: a' -H 'X-Probe: b' " + base_ + "/echo");
  EXPECT_EQ(r.status, 200) << r.head;
  // Both probe values in their order, then the credentials: the filters move the header out of the
  // request while a step runs, and all of it has to be back before the handler is called.
  EXPECT_EQ(r.body, "a;b;Basic YW5uOnJpZ2h0");
}

// A sign-in leaves a device token; with it the owner's right password is
// checked at once while her address's line for the account is full, by
// form and by Basic, from any address. A token of another account, or none,
// helps nobody.
TEST_P(LoginOverHTTPTest, ADeviceTokenSignsItsOwnerInPastHerAddresssFullLine) {
  CurlReply first = login(R"({"username":"ann","password":"right"})");
  ASSERT_EQ(first.status, 200) << first.head;
  std::smatch set;
  ASSERT_TRUE(std::regex_search(first.head, set, std::regex("Set-Cookie: halyard-device=([^;]+)(;[^\r]*)")))
      << first.head;
  const std::string token = set[1];
  EXPECT_NE(set[2].str().find("; HttpOnly"), std::string::npos) << set[2];
  EXPECT_NE(set[2].str().find("; SameSite=Lax"), std::string::npos) << set[2];
  EXPECT_EQ(set[2].str().find("Secure"), std::string::npos) << "as the session cookie, on plain HTTP";
  // The tokens are made without an account state, so one is issued for bob although the fixture
  // creates no such user. Its signature is valid; just the account differs.
  auto bobs = devices_->Issue("bob");
  ASSERT_TRUE(bobs);
  // Cuts the value out between the first "=" and the first ";". In "halyard-device=abc; Path=/"
  // these stand at 14 and 18, which gives 18 - 14 - 1 = 3 characters from position 15.
  const std::string bobToken = bobs->substr(bobs->find('=') + 1, bobs->find(';') - bobs->find('=') - 1);

  std::vector<std::unique_ptr<services::testing::ResponseRecorder>> writers;
  std::vector<std::unique_ptr<http::Request>> inLine;
  std::shared_ptr<AccountTurn> held;
  for (size_t i = 0; i <= AccountGateLimits{}.maxWaiting; ++i) {
    inLine.push_back(std::make_unique<http::Request>(services::testing::NewRequest("POST", "/__login__")));
    writers.push_back(std::make_unique<services::testing::ResponseRecorder>());
    auto turn = gate_->Enter("ann", {}, *writers.back(), *inLine.back()).value();
    if (i == 0) held = turn;
  }
  const struct {
    std::string name, token;
    bool basic;
    std::string remote;
    int code;
  } cases[] = {
      {"form, no token", "", false, "127.0.0.1:40000", 401},
      {"form, her token", token, false, "127.0.0.1:40000", 200},
      {"Basic, her token", token, true, "127.0.0.1:40000", 200},
      {"Basic, her token elsewhere", token, true, "127.0.0.9:40000", 200},
      {"form, another account's token", bobToken, false, "127.0.0.1:40000", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = c.basic ? services::testing::NewRequest("GET", "/whoami")
                              : loginRequest(R"({"username":"ann","password":"right"})");
    if (c.basic) r.Header.Set("Authorization", "Basic YW5uOnJpZ2h0");  // ann:right
    // Another cookie goes first, so the token has to be found by its name among several.
    if (!c.token.empty()) r.Header.Set("Cookie", "other=1; halyard-device=" + c.token);
    r.RemoteAddr = c.remote;
    services::testing::ResponseRecorder w;
    services::RequestEnv env;
    ASSERT_TRUE(chain_->HandleRequest(w, r, env));
    EXPECT_FALSE(w.Requeued());
    EXPECT_EQ(w.Code(), c.code) << w.Body();
    for (const std::string& setCookie : w.Header().Values("Set-Cookie")) {
      // A new token is due when none was found, when the one found is past half its lifetime (45
      // of 90 days here) or when it did not give the attempt its line. None of that holds for her
      // token, and the refused cases sign nobody in.
      EXPECT_FALSE(setCookie.starts_with("halyard-device=")) << "a fresh token is kept: " << setCookie;
    }
  }
  held->End(std::chrono::steady_clock::now());
}

// A client that keeps no cookies is sent a device token at its first
// Basic sign-in from its address only, not at every request; one that sends
// cookies gets one.
TEST_P(LoginOverHTTPTest, ABasicClientWithoutCookiesIsSentATokenOnce) {
  // The order of the cases matters, as the gate remembers which address has been sent a token. The
  // calls use no jar, so the first two look alike and differ in that memory alone. The third binds
  // curl to another loopback address, and in the fourth a Cookie line, whatever it holds, stands
  // for a client that keeps cookies.
  const struct {
    std::string name, extra;
    bool token;
  } cases[] = {
      {"first sign-in", "", true},
      {"the same client again", "", false},
      {"another client", "--interface 127.0.0.2 ", true},
      {"again, from a client that keeps cookies", "-H 'Cookie: a=1' ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = curl(c.extra + "-u ann:right " + base_ + "/whoami");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.head.find("Set-Cookie: halyard-device=") != std::string::npos, c.token) << r.head;
  }
}

// Past a spent budget (here spent by checks on another server sharing the
// database) no password of the account is checked, right or wrong, by the
// login or by HTTP Basic, from any address: each is told the same pause.
// The owner still gets in with her device token, her open session or her
// API key.
TEST_P(LoginOverHTTPTest, PastASpentBudgetNoPasswordIsCheckedButTheOwnersOtherWaysStayOpen) {
  // The gate is given the store, so it sees checks counted in the database by others. The tokens
  // are bound to the stored account as well, which shows that a spent budget, unlike a lock, does
  // not end them.
  auto gate = NewAccountGate({}, {}, store_);
  auto devices = std::make_shared<const DeviceTokens>(
      std::string(64, 'h'), session::LoginCookieOptions(90 * 24h, false, "Lax"), StoredAccountState(store_));
  auto keys = std::make_shared<session::HeaderFilter>(
      nullptr, store_,
      providers::keys::NewAuthProvider(store_, Duration(15min), Duration(1min), users::NewLockedUserEnforcer()),
      users::NewSessionLockedUserEnforcer(), true, Duration(15min), Duration(1min));
  auto chain = services::NewFilterChain(zqlog::NewDebugLogger(logger::debug::Session), "primary", *terminal_);
  // Added without a guard, this filter has no gate and runs its step directly: API keys neither
  // wait in a line nor meet the pause.
  chain->Add("keyAuthSession", NewAuthHeaderFilter(keys));
  chain->Add("passwordAuthSessionHeader", NewAuthHeaderFilter(header_, {gate, devices}));
  chain->Add("passwordAuthSessionCookie", NewAuthCookieFilter(cookie_, {gate, devices}));
  const auto run = [&](http::Request r, const std::string& remote) {
    r.RemoteAddr = remote;
    auto w = std::make_unique<services::testing::ResponseRecorder>();
    services::RequestEnv env;
    EXPECT_TRUE(chain->HandleRequest(*w, r, env));
    EXPECT_FALSE(w->Requeued());
    return w;
  };
  const auto basic = [](const char* value) {
    http::Request r = services::testing::NewRequest("GET", "/whoami");
    r.Header.Set("Authorization", value);
    return r;
  };

  // Her ways in from before: a sign-in's device token and session, and a key.
  auto first = run(loginRequest(R"({"username":"ann","password":"right"})"), "127.0.0.1:1");
  ASSERT_EQ(first->Code(), 200) << first->Body();
  std::string device, session;
  for (const std::string& c : first->Header().Values("Set-Cookie")) {
    // Keeps the name and value without the attributes, which is the form a Cookie header takes.
    const std::string pair = c.substr(0, c.find(';'));
    if (pair.starts_with("halyard-device=")) device = pair;
    if (pair.starts_with("dockhand=")) session = pair;
  }
  ASSERT_FALSE(device.empty());
  ASSERT_FALSE(session.empty());
  store::APIKeyRecord key;
  key.Name = "scripts";
  key.UserId = store::GetUserByName(*store_, "ann").value().Id;
  key.UserRole = "viewer";
  ASSERT_TRUE(store::CreateKey(*store_, key));

  const auto spentFrom = std::chrono::system_clock::now();
  // Spends the budget straight in the database, as another server would. The gate itself has seen
  // no failure, so a pause can come from the stored count alone.
  for (int i = 0; i < AccountGateLimits{}.accountFailures; ++i) {
    ASSERT_TRUE(store::TakePasswordCheck(*store_, "ann", AccountGateLimits{}.accountFailures, Duration(1h)));
  }
  // The pattern covers successful and failed logins alike, so an unchanged count shows that
  // neither a right nor a wrong password was checked.
  const auto logins = [&] { return Count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'user_login%'"); };
  const int64_t loginsBefore = logins();
  const auto spentTo = std::chrono::system_clock::now();

  http::Request sessionRequest = services::testing::NewRequest("GET", "/whoami");
  sessionRequest.Header.Set("Cookie", session);
  http::Request keyRequest = services::testing::NewRequest("GET", "/whoami");
  keyRequest.Header.Set("Authorization", "Key " + key.Key);
  const auto withDevice = [&](http::Request r) {
    r.Header.Set("Cookie", device);
    return r;
  };
  const struct {
    std::string name;
    http::Request request;
    bool paused;
  } cases[] = {
      {"login, right password", loginRequest(R"({"username":"ann","password":"right"})"), true},
      {"login, wrong password", loginRequest(R"({"username":"ANN","password":"wrong"})"), true},
      {"Basic, right password", basic("Basic YW5uOnJpZ2h0"), true},  // ann:right
      {"Basic, wrong password", basic("Basic YW5uOndyb25n"), true},  // ann:wrong
      {"login with her device token", withDevice(loginRequest(R"({"username":"ann","password":"right"})")), false},
      {"Basic with her device token", withDevice(basic("Basic YW5uOnJpZ2h0")), false},
      {"her session", sessionRequest, false},
      {"her API key", keyRequest, false},
  };
  std::set<std::string> pauses;
  int address = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto w = run(c.request, "127.0.0." + std::to_string(++address) + ":1");
    if (!c.paused) {
      EXPECT_EQ(w->Code(), 200) << w->Body();
      continue;
    }
    EXPECT_EQ(w->Code(), 401) << w->Body();
    EXPECT_GE(w->Hold() - began, 2s) << "held as a failure is";
    // Equal bodies fall together in the set, so a size of 1 at the end means that the four paused
    // answers match to the letter.
    pauses.insert(w->Body());
  }
  ASSERT_EQ(pauses.size(), 1u) << "right and wrong passwords are told the same";
  std::smatch m;
  const std::string body = *pauses.begin();
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"("code":30,.*"Sign-ins with a password are paused for this )"
                                                    R"(account until (\d\d):(\d\d) UTC after too many failed )"
                                                    R"(attempts. Sign in from a device you have signed in from )"
                                                    R"(before, or ask your administrator for help.")")))
      << body;
  // The minute after her first check of the spent budget leaves the hour.
  const auto minuteOfDay = [](std::chrono::system_clock::time_point t) {
    // Rounds up to the full minute as the reply does: a budget first used at 10:14:20 is back at
    // 11:14:20 and is announced as 11:15.
    const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::minutes>(t + 1h));
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    return utc.tm_hour * 60 + utc.tm_min;
  };
  const int told = std::stoi(m[1]) * 60 + std::stoi(m[2]);
  // The window opens somewhere between the two times, and a minute may turn in that span. With
  // 10:14:59 before and 10:15:01 after, the reply may say 11:15 or 11:16, so both are accepted.
  EXPECT_TRUE(told == minuteOfDay(spentFrom) || told == minuteOfDay(spentTo)) << told;
  // Two cases with her device token had their password checked, but just one of them leaves an
  // entry of this kind, so the count rises by one and not by two.
  EXPECT_EQ(logins(), loginsBefore + 1) << "only her device token's sign-in was checked";
}

// A lock ends every device token made before it: after the unlock the old
// token no longer passes, while one made since does.
TEST_P(LoginOverHTTPTest, ALockEndsTheDeviceTokensMadeBeforeIt) {
  DeviceTokens tokens(std::string(64, 'h'), session::LoginCookieOptions(90 * 24h, false, "Lax"),
                      StoredAccountState(store_));
  // Makes a new token at each call, bound to the account's state at that moment, which is why it
  // can be used both before the lock and after the unlock.
  const auto cookie = [&] {
    util::Header h;
    const std::string set = tokens.Issue("ann").value();
    h.Set("Cookie", set.substr(0, set.find(';')));
    return h;
  };
  const util::Header before = cookie();
  ASSERT_TRUE(tokens.Find(before, "ann"));
  const int64_t ann = store::GetUserByName(*store_, "ann").value().Id;
  ASSERT_TRUE(store::ChangeUserLock(*store_, ann, true));
  EXPECT_FALSE(tokens.Find(before, "ann")) << "locked";
  EXPECT_EQ(tokens.Issue("ann").value(), "");
  ASSERT_TRUE(store::ChangeUserLock(*store_, ann, false));
  // The password hash is the same as before the lock, but the state also holds the count of locks,
  // which is now one higher. With the hash alone, the old token would pass again after the unlock.
  EXPECT_FALSE(tokens.Find(before, "ann")) << "made before the lock";
  EXPECT_TRUE(tokens.Find(cookie(), "ann")) << "made after the unlock";
}

// Tests written with TEST_P run only once their suite is instantiated, so without this line none
// of the fixture's tests would run.
HALYARD_INSTANTIATE_SQLITE_ONLY(LoginOverHTTPTest);

// The chain passes over the cookie step for a request its hint refuses:
// one with no cookie line, outside the login, logout and challenge paths.
TEST(CookieFilterHint, RefusesOnlyRequestsWithoutCookiesOrSessionPaths) {
  struct Case {
    std::string target, cookie;
    bool applies;
  };
  // The last case has the login path in its query alone and still applies, because the hint
  // searches the whole target. It may say yes too often, which costs a run of the filter; a wrong
  // no would skip a login or logout.
  const std::vector<Case> cases = {
      {"/__api__/v1/tasks/x", "", false},
      {"/content/42/", "", false},
      {"/__api__/v1/tasks/x", "other=1", true},
      {"/__login__", "", true},
      {"/content/42/__logout__", "", true},
      {"/__captcha__/image", "", true},
      {"/x?next=/__login__", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r = services::testing::NewRequest("GET", c.target);
    if (!c.cookie.empty()) r.Header.Set("Cookie", c.cookie);
    EXPECT_EQ(CookieFilterApplies(r, services::RequestEnv{}), c.applies);
  }
}

}  // namespace
}  // namespace halyard::auth::httpauth
