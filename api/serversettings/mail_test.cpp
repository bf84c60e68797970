#include "api/serversettings/mail.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace halyard::api::serversettings {
namespace {

using json = nlohmann::ordered_json;

class MailTest : public router::testing::EndpointTest {
 protected:
  static std::vector<std::string> As(const store::UserRecord& u) { return {"X-Test-User: " + std::to_string(u.Id)}; }
  void WithEmail(const store::UserRecord& u, const std::string& email) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), email, u.Id));
  }
};

TEST_P(MailTest, SettingsShowTheDeliveryButNeverThePassword) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    std::string want;
  } cases[] = {
      {"print reads as none",
       [](config::Configuration& c) { ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("print")); },
       R"({"type":"none","host":"","port":25,"ssl":false,"start_tls":"","auth":false,"user":"","has_password":false})"},
      {"user without password",
       [](config::Configuration& c) {
         ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("SMTP"));
         c.SMTP.Host = "mail.example.com";
         c.SMTP.User = "postie";
         ASSERT_TRUE(c.SMTP.StartTLS.UnmarshalText("always"));
       },
       R"({"type":"smtp","host":"mail.example.com","port":25,"ssl":false,"start_tls":"always","auth":true,)"
       R"("user":"postie","has_password":false})"},
      {"password and integration",
       [](config::Configuration& c) {
         ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("Sendmail"));
         c.SMTP.Password.SetValue("s3cret-word");
         c.SMTP.OAuthIntegration = "mail-oauth";
         ASSERT_TRUE(c.SMTP.StartTLS.UnmarshalText("never"));
       },
       R"({"type":"sendmail","host":"","port":25,"ssl":false,"start_tls":"never","auth":false,"user":"",)"
       R"("has_password":true,"oauth_integration":"mail-oauth"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = config::NewDefaultConfiguration().value();
    c.set(*cfg_);
    Serve();
    auto r = server_->Do("GET", "/__api__/server_settings/mail", "", As(ada));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  }
}

TEST_P(MailTest, TheTestMailChecksTheSenderFirstThenTheCallersAddress) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  store::UserRecord pat = Confirmed("pat", "publisher");
  WithEmail(pat, "pat@example.com");
  ASSERT_TRUE(cfg_->Server.EmailProvider.UnmarshalText("print"));
  Serve();

  struct Case {
    std::string name;
    std::function<void()> before;
    store::UserRecord as;
    int status;
    std::string body;
  } cases[] = {
      {"no sender, no address", [] {}, ada, 400,
       R"({"code":43,"error":"Unable to test send email: Server.SenderEmail is not configured","payload":null})"},
      {"no address",
       [&] {
         cfg_->Server.SenderEmail = "halyard@example.com";
         Serve();
       },
       ada, 400, R"({"code":44,"error":"The current user does not have an email address.","payload":null})"},
      {"publisher", [] {}, pat, 403,
       R"({"code":22,"error":"You don't have permission to perform this operation.","payload":null})"},
      {"printed", [&] { WithEmail(ada, "ada@example.com"); }, ada, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = server_->Do("GET", "/__api__/server_settings/mail/test", "", As(c.as));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(server_->Do("GET", "/__api__/server_settings/mail", "", As(pat)).status, 403);
}

TEST_P(MailTest, AFailedDeliveryAnswersWithItsOwnText) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  WithEmail(ada, "ada@example.com");
  ASSERT_TRUE(cfg_->Server.EmailProvider.UnmarshalText("SMTP"));
  cfg_->Server.SenderEmail = "halyard@example.com";
  cfg_->SMTP.Host = "127.0.0.1";
  ASSERT_TRUE(cfg_->SMTP.Port.UnmarshalText(std::to_string(util::testing::FreeLoopbackPort())));
  Serve();
  auto r = server_->Do("GET", "/__api__/server_settings/mail/test", "", As(ada));
  EXPECT_EQ(r.status, 400);
  json j = json::parse(r.body);
  EXPECT_EQ(j["code"], 89);
  const std::string text = j["error"];
  EXPECT_NE(text, "Unable to send email. Please contact your administrator.");
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

HALYARD_INSTANTIATE_BACKENDS(MailTest);

}  // namespace
}  // namespace halyard::api::serversettings
