/*
 * Drives the password reset, password change and confirmation resend routes over HTTP and checks
 * status, API code, body, timing, mail and stored rows. A test creates its users, calls ServeMail
 * to choose between the capturing sender and the configured one, then sends requests through Post
 * with a header that names the caller. The running server reads the same configuration the fixture
 * holds, so a test can empty Server.Address between two requests and see the links change. The
 * store is also shared, which lets tests count rows in temp_passwords and audit_logs directly. The
 * tests are instantiated over the store backends at the end.
 */
#include "api/users/v0/passwords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/temp_passwords.h"
#include "store/users.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"
#include "zqlog/test_support.h"

namespace halyard::api::users::v0 {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One reply, already taken apart. The code stays 0 when the body is empty, is not a JSON object or
// has no "code" member, so a test can compare it without looking at the body first.
struct answer {
  int status = 0;
  int code = 0;
  std::string body;
  nlohmann::json json;
  std::chrono::milliseconds took{};
};

// Holds the capturing mail factory next to the inherited server, store and configuration. The
// factory lives as long as the test, so messages stay readable after the requests that caused
// them.
class PasswordsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    // 4 is the lowest cost bcrypt accepts, which keeps the many hashes made here cheap.
    cfg_->Password.BcryptCost = 4;
    // The length floor still holds at this score: "abcde" is refused with code 6 in the first
    // test.
    cfg_->Password.MinimumScore = 0;
  }
  // With mail: the capturing sender; without: the configured none sender.
  void ServeMail(bool withMail) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // Only the sender factory is replaced; without mail the services keep the one built from the
    // configuration, which may be SMTP if the test set that up before this call.
    if (withMail) services->msf = mail_;
    EndpointTest::Serve(*services);
  }
  answer Post(const std::string& path, const std::string& body, std::vector<std::string> headers) {
    // A steady clock cannot be set back or forward while the request runs, so the bounds on took
    // are reliable.
    auto start = std::chrono::steady_clock::now();
    auto r = server_->Do("POST", "/__api__" + path, body, headers);
    answer a;
    // The cast truncates: 499.9 ms counts as 499 and would fail a check for at least 500.
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    a.status = r.status;
    a.body = r.body;
    // With exceptions turned off, an empty or malformed body gives a discarded value instead of
    // throwing. That value is not an object, so the next line skips it.
    a.json = nlohmann::json::parse(r.body, nullptr, false);
    if (a.json.is_object() && a.json.contains("code")) a.code = a.json["code"].get<int>();
    return a;
  }
  static std::string As(const store::UserRecord& u) { return "X-Test-User: " + std::to_string(u.Id); }
  // A confirmed user with a password and an address.
  store::UserRecord WithPassword(const std::string& name, const std::string& role) {
    store::UserRecord u = Confirmed(name, role);
    u.Email = name + "@example.com";
    u.PasswordHash = util::GenerateFromPassword("old secret", 4).value();
    // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(store::UpdateUserRecord(*store_, u));
    return u;
  }
  // Reads the row again, because the caller's record is a copy from before the request. A missing
  // user or a failed comparison counts as false.
  bool Verifies(const store::UserRecord& u, const std::string& password) {
    auto stored = store::GetUserRecord(*store_, u.Id);
    return stored && util::CompareHashAndPassword(stored->PasswordHash, password).value_or(false);
  }
  // What signing in with a mailed link leaves: the temporary password and
  // a reset token of the same hash.
  void SignedInWithLink(const store::UserRecord& u, const std::string& token, std::chrono::seconds lifetime) {
    // A single hash goes into both rows, which is what pairs the token with its temporary
    // password. Only the token takes the given lifetime; the temporary password gets 168 hours, so
    // a negative lifetime makes an expired token beside a live password.
    std::string hash = util::GenerateFromPassword(token, 4).value();
    ASSERT_TRUE(store::AddTempPassword(*store_, u.Id, hash, std::chrono::hours(168)));
    ASSERT_TRUE(store::AddResetPasswordToken(*store_, u.Id, hash, lifetime));
  }
  std::shared_ptr<v1::factory> mail_ = std::make_shared<v1::factory>();
};

TEST_P(PasswordsTest, AChangeIsJudgedInOrderAndByTheOldPasswordFirst) {
  store::UserRecord pat = WithPassword("pat", "publisher");
  ServeMail(false);
  // The table pins which check wins when several could. Missing fields give 12; 73 bytes, one over
  // bcrypt's limit of 72, give 25; a wrong old password gives 96 even when a token is sent along.
  // A caller signed in by key gets 95 and an anonymous one 24. The last body lacks its closing
  // brace and gives 121.
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status, code;
  } cases[] = {
      {R"({"new_password":"a brand new one"})", {As(pat)}, 400, 12},
      {R"({"password":"old secret"})", {As(pat)}, 400, 12},
      {R"({"password":"old secret","new_password":"abcde"})", {As(pat)}, 400, 6},
      {R"({"password":"old secret","new_password":")" + std::string(73, 'p') + R"("})", {As(pat)}, 400, 25},
      {R"({"password":"wrong","new_password":"a brand new one"})", {As(pat)}, 403, 96},
      {R"({"password":"wrong","utoken":"tok","new_password":"a brand new one"})", {As(pat)}, 403, 96},
      {R"({"utoken":"no such token","new_password":"a brand new one"})", {As(pat)}, 403, 101},
      {R"({"password":"old secret","new_password":"a brand new one"})",
       {"X-Test-Key-User: " + std::to_string(pat.Id)},
       403,
       95},
      {R"({"password":"old secret","new_password":"a brand new one"})", {}, 401, 24},
      {R"({"password":"old secret","new_password":"a brand new one")", {As(pat)}, 400, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer a = Post("/me/password", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
  }
  // None of the ten refusals above touched the stored hash.
  EXPECT_TRUE(Verifies(pat, "old secret"));
  // Six bytes of three two-byte letters pass the length floor.
  answer changed = Post("/me/password", R"({"password":"old secret","new_password":"ééé"})", {As(pat)});
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "");
  EXPECT_TRUE(Verifies(pat, "ééé"));
  // Only the successful change is audited; the refused ones leave no entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'set_password'"), 1);
}

// The fresh token must survive a refused attempt, work once and then be unknown, while the stale
// one never works. A spent and an expired token get the same code, 101.
TEST_P(PasswordsTest, AResetTokenChangesThePasswordOnceAndNotAfterItExpired) {
  store::UserRecord pat = WithPassword("pat", "publisher");
  SignedInWithLink(pat, "fresh token", std::chrono::hours(2));
  // A lifetime of minus one second stores a token that has already expired.
  SignedInWithLink(pat, "stale token", std::chrono::seconds(-1));
  ServeMail(false);
  // A password bcrypt cannot take is refused before the token is spent.
  answer tooLong =
      Post("/me/password", R"({"utoken":"fresh token","new_password":")" + std::string(73, 'p') + R"("})", {As(pat)});
  EXPECT_EQ(tooLong.status, 400) << tooLong.body;
  EXPECT_EQ(tooLong.code, 25);
  const std::string body = R"({"utoken":"fresh token","new_password":"a brand new one"})";
  EXPECT_EQ(Post("/me/password", body, {As(pat)}).status, 200);
  EXPECT_TRUE(Verifies(pat, "a brand new one"));
  // The token and its temporary password are gone together.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 1);
  // The one temporary password still stored belongs to the stale token, so repeating the same body
  // finds nothing to match.
  EXPECT_EQ(Post("/me/password", body, {As(pat)}).code, 101);
  EXPECT_EQ(Post("/me/password", R"({"utoken":"stale token","new_password":"another one"})", {As(pat)}).code, 101);
}

TEST_P(PasswordsTest, AnAnonymousResetWaitsAndMailsOnlyAKnownAddress) {
  WithPassword("pat", "publisher");
  Confirmed("nomail", "viewer");
  ServeMail(true);
  // "PAT" shows that the name is matched without regard to case, "nobody" does not exist, and
  // "nomail" exists without an address. All three must look the same to the caller: 200, an empty
  // body and a delayed answer.
  for (const std::string name : {"PAT", "nobody", "nomail"}) {
    SCOPED_TRACE(name);
    answer a = Post("/users/" + name + "/password", "", {});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "");
    EXPECT_GE(a.took, std::chrono::milliseconds(500));
    // The upper bound leaves a second of slack over the longest wait of 1.5 s.
    EXPECT_LT(a.took, std::chrono::milliseconds(2500));
  }
  // Only "PAT" led to a mail. It is addressed with the stored spelling, "pat", as is the link in
  // its body.
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(mail_->sender->sent[0].header.at("To").front(), "\"pat\" <pat@example.com>");
  EXPECT_EQ(mail_->sender->sent[0].header.at("Subject").front(), "[Orvane Halyard] Password Reset");
  // The body is in quoted-printable form, where long lines are broken and "=" is escaped, so the
  // link can only be found after decoding.
  EXPECT_THAT(v1::unquotePrintable(mail_->sender->sent[0].body),
              HasSubstr("https://halyard.example.com/__login__?passwordreset=1&user=pat&utoken="));
  // A known user's link is made whether or not it can be mailed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 2);

  // A link that cannot be made fails, no sooner than the others answer.
  cfg_->Server.Address = "";
  // Pat was mailed moments ago, and a repeat within the minute would be answered 200 without
  // making a link. The routes are served anew first, and the request then gets as far as link
  // making, as the 103 shows.
  ServeMail(true);
  answer noAddress = Post("/users/pat/password", "", {});
  EXPECT_EQ(noAddress.code, 103);
  EXPECT_GE(noAddress.took, std::chrono::milliseconds(500));
}

// However often anyone asks, an account gets one reset mail a minute; the
// other requests are answered the same, mail nothing, make no link and are
// logged.
TEST_P(PasswordsTest, ResetsOfOneAccountWithinAMinuteMailItOnce) {
  // A real SMTP exchange with a local server, so that the configured sender and its asynchronous
  // path are used instead of the capturing one.
  v1::mailServer server;
  cfg_->Server.EmailProvider = config::EmailProviderType("SMTP");
  cfg_->SMTP.Host = "127.0.0.1";
  cfg_->SMTP.Port = config::PortNumber(server.port());
  ASSERT_TRUE(cfg_->SMTP.StartTLS.UnmarshalText("never"));
  store::UserRecord pat = WithPassword("pat", "publisher");
  zqlog::testing::DefaultLoggerCapture log;
  ServeMail(false);  // the configured sender: SMTP
  std::vector<std::future<answer>> asked;
  for (int i = 0; i < 100; i++) {
    // The async policy gives each request its own thread. The default policy may defer the call
    // until get(), which would run the requests one after another and miss any race between them.
    asked.push_back(std::async(std::launch::async, [this] { return Post("/users/pat/password", "", {}); }));
  }
  for (auto& a : asked) {
    const answer got = a.get();
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "");
    EXPECT_GE(got.took, std::chrono::milliseconds(500));
  }
  // Mail leaves after the request is answered, so the test has to wait for it to arrive.
  ASSERT_EQ(v1::waitForMails(server).size(), 1u);
  // A signed-in caller is held to the same minute.
  EXPECT_EQ(Post("/users/pat/password", "", {As(pat)}).status, 200);
  // Time for any later mail to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.mails().size(), 1u);
  // All 101 requests together made one link.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 1);
  EXPECT_THAT(log.Text(), HasSubstr("Not sending a reset email for user pat: one was sent less than 1m0s ago"));
}

// A signed-in caller gets neither the delay nor the uniform answer: an unknown name is reported
// with code 4, where an anonymous caller sees 200.
TEST_P(PasswordsTest, ASignedInResetAnswersAtOnceOrNamesTheMissingUser) {
  store::UserRecord pat = WithPassword("pat", "publisher");
  ServeMail(true);
  answer known = Post("/users/pat/password", "", {As(pat)});
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_LT(known.took, std::chrono::milliseconds(500));
  EXPECT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(Post("/users/nobody/password", "", {As(pat)}).code, 4);
}

TEST_P(PasswordsTest, WithoutMailOnlyAnAdministratorGetsTheLink) {
  store::UserRecord ann = WithPassword("ann", "administrator");
  store::UserRecord pat = WithPassword("pat", "publisher");
  ServeMail(false);
  answer link = Post("/users/pat/password", "", {As(ann)});
  ASSERT_EQ(link.status, 200) << link.body;
  // The token is 32 hex digits, from 16 random bytes.
  EXPECT_THAT(link.json["url"].get<std::string>(),
              MatchesRegex(R"(https://halyard\.example\.com/__login__\?passwordreset=1&user=pat&utoken=[0-9a-f]{32})"));
  // Pat is refused even for the own account, since the link would be shown in the answer and not
  // sent to the address on file.
  EXPECT_EQ(Post("/users/pat/password", "", {As(pat)}).code, 22);
  EXPECT_EQ(Post("/users/pat/password", "", {}).code, 4);
  // A link answered to the administrator, not mailed, is based on the
  // request's address while the server has none of its own.
  cfg_->Server.Address = "";
  // A second link for pat within the same minute is still answered, so the limit on mails does not
  // hold back links given to an administrator.
  answer unaddressed = Post("/users/pat/password", "", {As(ann)});
  ASSERT_EQ(unaddressed.status, 200) << unaddressed.body;
  EXPECT_THAT(unaddressed.json["url"].get<std::string>(),
              MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/__login__\?passwordreset=1&user=pat&utoken=[0-9a-f]{32})"));
}

// Covers both kinds of link: "fresh" has no password and gets one for setting it, "keyed" has one
// and only needs to confirm. Unlike the reset route, this one is called with the user's GUID.
TEST_P(PasswordsTest, TheConfirmationIsResentToTheUserOrAnAdministrator) {
  store::UserRecord ann = WithPassword("ann", "administrator");
  store::UserRecord pat = WithPassword("pat", "publisher");
  store::UserRecord fresh = MakeUser("fresh", "fresh", "viewer");
  store::UserRecord keyed = MakeUser("keyed", "keyed", "viewer");
  keyed.PasswordHash = util::GenerateFromPassword("a secret", 4).value();
  ASSERT_TRUE(store::UpdateUserRecord(*store_, keyed));
  ServeMail(false);
  auto resend = [&](const store::UserRecord& caller, const store::UserRecord& target) {
    return Post("/users/" + target.Guid.String() + "/confirm/resend", "", {As(caller)});
  };
  // Confirmed already: refused before a temporary password is made.
  EXPECT_EQ(resend(ann, pat).code, 42);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 0);
  // A publisher may not ask on behalf of another user.
  EXPECT_EQ(resend(pat, fresh).code, 22);
  answer set = resend(ann, fresh);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_THAT(set.json["url"].get<std::string>(), HasSubstr("?passwordreset=1&user=fresh&utoken="));
  answer confirm = resend(ann, keyed);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_THAT(confirm.json["url"].get<std::string>(), HasSubstr("__login__?user=keyed&utoken="));
  cfg_->Server.Address = "";
  answer unaddressed = resend(ann, keyed);
  ASSERT_EQ(unaddressed.status, 200) << unaddressed.body;
  EXPECT_THAT(unaddressed.json["url"].get<std::string>(),
              MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/__login__\?user=keyed&utoken=[0-9a-f]{32})"));
  // Without mail an unconfirmed user cannot ask for themself.
  answer self = resend(fresh, fresh);
  // The refusal carries no API code, only an empty body.
  EXPECT_EQ(self.status, 500);
  EXPECT_EQ(self.body, "");

  ServeMail(true);
  // A mailed link never takes the host a request named.
  EXPECT_EQ(resend(fresh, fresh).code, 103);
  cfg_->Server.Address = "https://halyard.example.com/";
  answer mailed = resend(fresh, fresh);
  EXPECT_EQ(mailed.status, 200) << mailed.body;
  EXPECT_EQ(mailed.body, "");
  // One message in all: the attempt that ended in 103 sent nothing.
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(mail_->sender->triggers[0], "user.confirmation");
}

HALYARD_INSTANTIATE_BACKENDS(PasswordsTest);

}  // namespace
}  // namespace halyard::api::users::v0
