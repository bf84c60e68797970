/*
 * Drives the endpoint over HTTP against a real store and a capturing mail sender, and the throttle
 * directly from many threads. A test creates its people, adjusts cfg_, calls ServeMail and then
 * Ask; the answer's status and code, together with the messages held by mail_, show what happened.
 * Time is moved through the store's identity clock.
 */
#include "api/privileges/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/identity_config.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::api::privileges {
namespace {

using ::testing::ElementsAre;

struct answer {
  int status = 0;
  // Stays 0 when the body is not a JSON object with a "code", as with the empty body of a success.
  int code = 0;
  std::string body;
};

class PrivilegeRequestTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // The defaults let a request succeed once an administrator has an address; tests blank single
    // settings to reach a given failure.
    cfg_->Authorization.ViewersCanRequestPrivileges = true;
    cfg_->Server.SenderEmail = "halyard@example.com";
    cfg_->Server.Address = "https://halyard.example.com/";
  }
  void TearDown() override {
    // The clock is set through a free function and would outlive the fixture, so a frozen time
    // must not leak into the next test.
    store::SetIdentityClockForTesting(nullptr);
    EndpointTest::TearDown();
  }
  // With mail: the capturing sender; without: the configured none sender.
  void ServeMail(bool withMail = true) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    if (withMail) services->msf = mail_;
    EndpointTest::Serve(*services);
  }
  answer Ask(const store::UserRecord& caller, const std::string& privilege) {
    auto r = server_->Do("POST", "/__api__/privileges/request", nlohmann::json{{"privilege", privilege}}.dump(),
                         {"X-Test-User: " + std::to_string(caller.Id)});
    answer a{r.status, 0, r.body};
    // With exceptions turned off, a body that is not JSON gives a discarded value, which
    // is_object() rejects.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("code")) a.code = j["code"].get<int>();
    return a;
  }
  store::UserRecord Person(const std::string& name, const std::string& role, const std::string& email) {
    store::UserRecord u = Confirmed(name, role);
    u.FirstName = "First";
    u.LastName = "Last";
    u.Email = email;
    EXPECT_TRUE(store::UpdateUserRecord(*store_, u));
    return u;
  }
  // One capturing factory for the whole test: it survives repeated ServeMail calls, so sent adds
  // up across services.
  std::shared_ptr<users::v1::factory> mail_ = std::make_shared<users::v1::factory>();
};

TEST_P(PrivilegeRequestTest, TheAdministratorsAndConfiguredAddressesGetOneMail) {
  Person("ann", "administrator", "ann@example.com");
  // An administrator without an address, who must be left out of "To" without spoiling the
  // request.
  Person("abe", "administrator", "");
  store::UserRecord vic = Person("vic", "viewer", "vic@example.com");
  cfg_->Notifications["permission_requests"].Emails = {"ops@example.com"};
  // Addresses under another notification key must not receive this mail.
  cfg_->Notifications["other"].Emails = {"nobody@example.com"};
  ServeMail();
  answer a = Ask(vic, "publisher");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  const mailsender::ParsedMessage& m = mail_->sender->sent[0];
  EXPECT_THAT(m.header.at("To"), ElementsAre("ann@example.com", "ops@example.com"));
  EXPECT_THAT(m.header.at("Subject"), ElementsAre("[Orvane Halyard] Permissions Upgrade Request"));
  EXPECT_THAT(mail_->sender->triggers, ElementsAre("privilege.request"));
  // The body travels as quoted-printable with CRLF line ends, so the "\n" of the source text is
  // compared as "\r\n" after decoding.
  EXPECT_EQ(users::v1::unquotePrintable(m.body),
            "First Last (vic) has requested an account upgrade from \"viewer\" to \"publisher\" on your Orvane "
            "Halyard server.\r\n\tYou can manage this user's permissions using the following link: "
            "https://halyard.example.com/halyard/#/people/users/" +
                vic.Guid.String());
}

TEST_P(PrivilegeRequestTest, FailuresComeInOrderAndCountFromTheThrottle) {
  store::UserRecord ann = Person("ann", "administrator", "");
  store::UserRecord vic = Person("vic", "viewer", "vic@example.com");
  store::UserRecord pat = Person("pat", "publisher", "pat@example.com");
  const store::TimePoint start = store::IdentityNow();
  store::SetIdentityClockForTesting([start] { return start; });
  ServeMail();
  struct Case {
    const store::UserRecord* caller;
    std::string privilege;
    // Counted from start, not from the previous case. Vic's turn is taken at 0 h, so 23 h is
    // refused with 94 and 24 h passes again. That last row also shows that a refused attempt does
    // not renew the entry, which would be one hour old otherwise. Pat passes at 23 h because each
    // user has an entry of their own, and the two rows with 25 leave vic's turn unspent.
    std::chrono::hours later;
    int status, code;
  } cases[] = {
      {&vic, "owner", std::chrono::hours(0), 400, 25},
      {&vic, "", std::chrono::hours(0), 400, 25},
      // No administrator has an address: the request still counts.
      {&vic, "publisher", std::chrono::hours(0), 400, 124},
      {&vic, "publisher", std::chrono::hours(23), 400, 94},
      {&pat, "administrator", std::chrono::hours(23), 400, 124},
      {&vic, "administrator", std::chrono::hours(24), 400, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller->Username + " " + c.privilege + " " + std::to_string(c.later.count()));
    store::SetIdentityClockForTesting([t = start + c.later] { return t; });
    answer a = Ask(*c.caller, c.privilege);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
  }

  // Each service below starts with an empty throttle, as after a restart.
  store::UserRecord sue = Person("sue", "viewer", "sue@example.com");
  ann.Email = "ann@example.com";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, ann));
  cfg_->Server.SenderEmail = "";
  ServeMail();
  // The capturing sender counts as configured, so the check gets as far as the empty From address.
  EXPECT_EQ(Ask(sue, "publisher").code, 43);
  cfg_->Server.SenderEmail = "halyard@example.com";
  ServeMail(false);
  EXPECT_EQ(Ask(pat, "administrator").code, 89);
  // Here the sender is configured but Send fails, the second way to reach 89.
  mail_->sender->fail = true;
  ServeMail();
  EXPECT_EQ(Ask(vic, "publisher").code, 89);
  // Covers every request so far, since all capturing services used the same sender.
  EXPECT_TRUE(mail_->sender->sent.empty());

  // Off, the endpoint is shut for administrators too.
  cfg_->Authorization.ViewersCanRequestPrivileges = false;
  ServeMail();
  answer off = Ask(ann, "administrator");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "");
}

TEST_P(PrivilegeRequestTest, OfTwoRequestsAtOnceOneIsThrottled) {
  Person("ann", "administrator", "ann@example.com");
  store::UserRecord vic = Person("vic", "viewer", "vic@example.com");
  ServeMail();
  auto first = std::async(std::launch::async, [&] { return Ask(vic, "publisher"); });
  auto second = std::async(std::launch::async, [&] { return Ask(vic, "publisher"); });
  answer a = first.get(), b = second.get();
  // Either thread may win, so only sums are fixed: 200 + 400 for the statuses, and 0 + 94 for the
  // codes.
  EXPECT_EQ(a.status + b.status, 200 + 400) << a.body << b.body;
  EXPECT_EQ(a.code + b.code, 94);
  EXPECT_EQ(mail_->sender->sent.size(), 1u);
}

TEST(ThrottlingStateTest, ConcurrentRequestsOfOneUserPassOnce) {
  ThrottlingState throttle(std::chrono::hours(24));
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 16; i++) {
    // Each task gets its own thread, and all use key 7. Capturing throttle by reference holds
    // because every future is collected before it goes out of scope.
    results.push_back(std::async(std::launch::async, [&] { return throttle.Enforce(7).has_value(); }));
  }
  int passed = 0;
  for (auto& r : results) passed += r.get() ? 1 : 0;
  EXPECT_EQ(passed, 1);
  // Another user is not held back by the entry of user 7.
  EXPECT_TRUE(throttle.Enforce(8));
}

// Repeats the TEST_P cases for the store backends; the plain ThrottlingStateTest needs no store
// and stays outside.
HALYARD_INSTANTIATE_BACKENDS(PrivilegeRequestTest);

}  // namespace
}  // namespace halyard::api::privileges
