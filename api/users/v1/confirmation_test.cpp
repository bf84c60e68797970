#include "api/users/v1/confirmation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/api_error.h"
#include "api/users/v1/mail_testing.h"
#include "config/configuration.h"
#include "mailsender/factory.h"
#include "zqlog/debug_logger.h"
#include "store/testing/identity_test_fixture.h"
#include "store/temp_passwords.h"
#include "util/password_hash.h"
#include "zqlog/capturing_logger.h"

namespace halyard::api::users::v1 {
namespace {

using store::testing::ApiCode;
using store::testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ConfirmationTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->Server.Address = "https://halyard.example.com/rsc/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    cfg_->Password.BcryptCost = 4;
    Publish();
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  void Publish() { config::SetConfig(cfg_); }
  std::shared_ptr<Sender> Confirmation() {
    return NewDefaultConfirmationSender(logger_, branding::NewService(), msf_);
  }
  std::string Header(size_t i, const std::string& name) {
    auto it = msf_->sender->sent.at(i).header.find(name);
    return it == msf_->sender->sent.at(i).header.end() || it->second.empty() ? "" : it->second.front();
  }

  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<factory> msf_ = std::make_shared<factory>();
};

TEST_P(ConfirmationTest, LinksJoinTheBasePathAndSortAndEncodeTheirQuery) {
  EXPECT_EQ(ValueOf(makeConfirmURL(Context(), "ann lee&co", "abc")),
            "https://halyard.example.com/rsc/__login__?user=ann+lee%26co&utoken=abc");
  EXPECT_EQ(ValueOf(makePasswordSetURL(Context(), "ann", "abc")),
            "https://halyard.example.com/rsc/__login__?passwordreset=1&user=ann&utoken=abc");
  cfg_->Server.Address = "";
  Publish();
  auto missing = makeConfirmURL(Context(), "ann", "abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ApiCode(missing.error()), 103);
}

TEST_P(ConfirmationTest, EachLinkStoresItsOwnHashAndTheAddressFailureComesAfterStoring) {
  store::UserRecord ann = MakeUser("ann");
  std::string a = ValueOf(MakeConfirmationURL(Context(), *store_, ann.Id, "ann", false));
  std::string b = ValueOf(MakeConfirmationURL(Context(), *store_, ann.Id, "ann", true));
  EXPECT_THAT(a, MatchesRegex(".*__login__\\?user=ann&utoken=[0-9a-f]{32}"));
  EXPECT_THAT(b, HasSubstr("passwordreset=1&user=ann&utoken="));
  std::string tokenA = a.substr(a.size() - 32), tokenB = b.substr(b.size() - 32);
  EXPECT_NE(tokenA, tokenB);
  std::vector<std::string> hashes = ValueOf(store::ListValidTempPasswords(*store_, ann.Id));
  ASSERT_EQ(hashes.size(), 2u);
  for (const std::string& token : {tokenA, tokenB}) {
    int matches = 0;
    for (const std::string& h : hashes) matches += util::CompareHashAndPassword(h, token).value_or(false) ? 1 : 0;
    EXPECT_EQ(matches, 1) << token;
  }
  cfg_->Server.Address = "";
  Publish();
  auto failed = MakeConfirmationURL(Context(), *store_, ann.Id, "ann", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ApiCode(failed.error()), 103);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 3);
}

TEST_P(ConfirmationTest, ConfirmationMailHasItsSubjectBodyAndTrigger) {
  ASSERT_TRUE(Confirmation()->Send(Context(), "ann", {"Ann Lee", "ann@example.com"}, "https://x/__login__?user=ann"));
  ASSERT_EQ(msf_->sender->sent.size(), 1u);
  // The default subject prefix comes first.
  EXPECT_EQ(Header(0, "Subject"), "[Orvane Halyard] Your new Orvane Halyard account");
  EXPECT_EQ(Header(0, "To"), "\"Ann Lee\" <ann@example.com>");
  EXPECT_THAT(Header(0, "From"), HasSubstr("<halyard@example.com>"));
  EXPECT_THAT(msf_->sender->triggers, ElementsAre("user.confirmation"));
  EXPECT_THAT(msf_->sender->sent[0].body,
              HasSubstr("A new account has been created for you on Orvane Halyard!"));
  EXPECT_THAT(msf_->sender->sent[0].body, HasSubstr("Your new username is \"ann\"."));
}

TEST_P(ConfirmationTest, TheAccountMailsReadLineByLine) {
  struct Case {
    std::shared_ptr<Sender> sender;
    std::string subject, trigger;
    std::vector<std::string> lines;
  } cases[] = {
      {Confirmation(),
       "[Orvane Halyard] Your new Orvane Halyard account",
       "user.confirmation",
       {"", "A new account has been created for you on Orvane Halyard!", "", "Your new username is \"ann\".", "",
        "Please visit the following link to confirm your account:", "https://x/__login__"}},
      {NewDefaultResetSender(logger_, branding::NewService(), msf_),
       "[Orvane Halyard] Password Reset",
       "password.reset",
       {"", "We received a request to reset your password on Orvane Halyard.", "",
        "Please use this link to create a new password:", "https://x/__login__", "",
        "If you did not make this request, you may safely ignore this message."}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].trigger);
    ASSERT_TRUE(cases[i].sender->Send(Context(), "ann", {"Ann Lee", "ann@example.com"}, "https://x/__login__"));
    ASSERT_EQ(msf_->sender->sent.size(), i + 1);
    EXPECT_EQ(Header(i, "Subject"), cases[i].subject);
    EXPECT_EQ(msf_->sender->triggers[i], cases[i].trigger);
    // The composed form ends its lines with CR LF and adds no final one.
    std::vector<std::string> lines;
    const std::string& body = msf_->sender->sent[i].body;
    for (size_t start = 0;;) {
      size_t end = body.find("\r\n", start);
      lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    EXPECT_EQ(lines, cases[i].lines);
  }
}

TEST_P(ConfirmationTest, AQueuedResetMailOnlyLogsItsFailure) {
  auto reset = NewDefaultResetSender(logger_, branding::NewService(), msf_);
  reset->SendAsync("ann", {"", "ann@example.com"}, "link");
  ASSERT_EQ(msf_->sender->sent.size(), 1u);
  EXPECT_THAT(msf_->sender->triggers, ElementsAre("password.reset"));
  msf_->sender->fail = true;
  reset->SendAsync("ann", {"", "ann@example.com"}, "link");
  cfg_->Server.SenderEmail = "";
  Publish();
  reset->SendAsync("bob", {"", "bob@example.com"}, "link");
  EXPECT_THAT(logger_->Messages(),
              ElementsAre("Error sending reset email to ann@example.com for user ann: connection refused",
                          "Failure resetting password for 'ann': Unable to send email. Please contact your "
                          "administrator.",
                          "Unable to send email: Server.SenderEmail is not configured",
                          "Failure resetting password for 'bob': This system has not been configured to send email "
                          "(missing sender). Please contact your administrator."));
}

TEST_P(ConfirmationTest, ChangeNoticeHasItsSubjectAndTrigger) {
  auto change = NewEmailAddressChangeSender(logger_, branding::NewService(), msf_);
  ASSERT_TRUE(change->Send(Context(), "ann", {"", "new@example.com"}, "new@example.com"));
  EXPECT_EQ(Header(0, "Subject"), "[Orvane Halyard] Changes to your Orvane Halyard account");
  EXPECT_EQ(Header(0, "To"), "new@example.com");
  EXPECT_THAT(msf_->sender->triggers, ElementsAre("email.change"));
  EXPECT_THAT(msf_->sender->sent[0].body, HasSubstr("is associated with a new email address."));
}

TEST_P(ConfirmationTest, HeaderInjectionInANameIsRefusedAndNonASCIIIsEncoded) {
  ASSERT_TRUE(Confirmation()->Send(Context(), "zoe", {"Zoë", "zoe@example.com"}, "link"));
  EXPECT_THAT(Header(0, "To"), HasSubstr("=?"));
  // A line break in a display name stays inside the one To value.
  ASSERT_TRUE(Confirmation()->Send(Context(), "eve", {"Eve\r\nBcc: all@example.com", "eve@example.com"}, "link"));
  ASSERT_EQ(msf_->sender->sent.size(), 2u);
  EXPECT_EQ(Header(1, "Bcc"), "");
  EXPECT_THAT(msf_->sender->sent[1].header.at("To"), ElementsAre(MatchesRegex("[^\r\n]*<eve@example.com>")));
  // A line break in the address itself is refused when composing.
  auto injected = Confirmation()->Send(Context(), "eve", {"", "eve@example.com\r\nBcc: all@example.com"}, "link");
  ASSERT_FALSE(injected);
  EXPECT_EQ(ApiCode(injected.error()), 89);
  EXPECT_EQ(msf_->sender->sent.size(), 2u);
}

TEST_P(ConfirmationTest, MissingSenderAndFailedSendAreErrors43And89WithTheirLogs) {
  cfg_->Server.SenderEmail = "";
  Publish();
  auto noSender = Confirmation()->Send(Context(), "ann", {"", "ann@example.com"}, "link");
  ASSERT_FALSE(noSender);
  EXPECT_EQ(ApiCode(noSender.error()), 43);
  cfg_->Server.SenderEmail = "halyard@example.com";
  Publish();
  msf_->sender->fail = true;
  auto failed = Confirmation()->Send(Context(), "ann", {"", "ann@example.com"}, "link");
  ASSERT_FALSE(failed);
  EXPECT_EQ(ApiCode(failed.error()), 89);
  EXPECT_THAT(logger_->Messages(),
              ElementsAre("Unable to send email: Server.SenderEmail is not configured",
                          "Error sending account confirmation email to ann@example.com for user ann: connection "
                          "refused"));
  EXPECT_TRUE(msf_->sender->sent.empty());
}


TEST_P(ConfirmationTest, ARealSMTPServerReceivesTheMailWhoseLinkTokenProvesTheStoredHash) {
  mailServer server;
  cfg_->Server.EmailProvider = config::EmailProviderType("SMTP");
  cfg_->SMTP.Host = "127.0.0.1";
  cfg_->SMTP.Port = config::PortNumber(server.port());
  ASSERT_TRUE(cfg_->SMTP.StartTLS.UnmarshalText("never"));
  Publish();
  auto debug = std::make_shared<zqlog::DebugLogger>(logger_, 17);
  auto msf = mailsender::NewMailSenderFactory(store_, nullptr, logger_, debug);
  auto sender = NewDefaultConfirmationSender(logger_, branding::NewService(), msf);
  ASSERT_TRUE(sender->IsConfigured());

  store::UserRecord ann = MakeUser("ann");
  std::string link = ValueOf(MakeConfirmationURL(Context(), *store_, ann.Id, "ann", false));
  Status sent = sender->Send(Context(), "ann", {"Ann Lee", "ann@example.com"}, link);
  ASSERT_TRUE(sent) << sent.error().Message();
  std::vector<std::string> mails = waitForMails(server);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails[0];
  EXPECT_THAT(mail, HasSubstr("Subject: [Orvane Halyard] Your new Orvane Halyard account"));
  EXPECT_THAT(mail, HasSubstr("To: \"Ann Lee\" <ann@example.com>"));
  EXPECT_THAT(mail, HasSubstr("A new account has been created for you on Orvane Halyard!"));
  std::string body = unquotePrintable(mail);
  EXPECT_THAT(body, HasSubstr("Please visit the following link to confirm your account:\n" + link));
  std::string token = link.substr(link.size() - 32);
  std::vector<std::string> hashes = ValueOf(store::ListValidTempPasswords(*store_, ann.Id));
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_TRUE(util::CompareHashAndPassword(hashes[0], token).value_or(false));
}

HALYARD_INSTANTIATE_BACKENDS(ConfirmationTest);

}  // namespace
}  // namespace halyard::api::users::v1
