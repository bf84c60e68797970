// The SMTP sender: one session per mail (connect, greet, STARTTLS as set,
// AUTH when a user is set, envelope, data, QUIT) to the server of the SMTP
// settings section, with a time limit on the dial and on every read and write.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/record_gen.h"
#include "mailsender/sender.h"

namespace halyard::store {
class Store;
}
namespace halyard::auth::oauth2 {
class OAuthClientCreator;
}

namespace halyard::mailsender {

// The settings of a sender without its secrets; Password and
// OAuthAccessToken are filled only in a mail's own copy.
struct mailConfig {
  std::string Host;
  int Port = 0;
  bool SSL = false;           // implicit TLS from the first byte
  std::string StartTLS;       // "", "always" or "never"
  bool InsecureSkipVerify = false;  // always false
  std::string Username;
  std::string Password;
  std::string OAuthIntegration;
  std::string OAuthAccessToken;

  // The record with its field names, as logged ("{Host:mail Port:25 ...}");
  // the secrets are always printed empty.
  std::string String() const;
};

// "detect" becomes the empty StartTLS value.
mailConfig configToMailConfigWithoutPassword(const config::SMTPConfig& settings);

// How long a session may wait: the dial (implicit TLS handshake included)
// and each read and write.
struct smtpLimits {
  std::chrono::milliseconds dial{60000};
  std::chrono::milliseconds io{60000};
};

class smtpMailSender final : public MailSender, public std::enable_shared_from_this<smtpMailSender> {
 public:
  smtpMailSender(std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
                 std::shared_ptr<zqlog::Logger> logger, mailConfig settings,
                 std::optional<config::EncryptedString> password,
                 std::shared_ptr<const mailMessageSendHelper> helper, smtpLimits limits);

  bool IsConfigured() const override { return true; }
  Status Send(const Context& ctx, const Message& message) const override;
  void SendAsync(const Context& ctx, std::shared_ptr<const Message> message,
                 std::function<void(const Error&)> callback) const override;

  // The delivery of one parsed message; stop ends it early (the queue's
  // drain).
  [[nodiscard]] Status send(const ParsedMessage& parsed, const Context& stop = Context::Background()) const;

 private:
  [[nodiscard]] Status sendMessage(const mailConfig& cfg, const ParsedMessage& parsed, const Context& stop) const;
  // A token of the integration's own, asked of its token endpoint for each
  // mail, so it is never one that has expired.
  [[nodiscard]] Result<std::string> getOAuthAccessToken() const;

  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator_;
  std::shared_ptr<zqlog::Logger> logger_;
  mailConfig mailSettings_;
  std::optional<config::EncryptedString> password_;
  std::shared_ptr<const mailMessageSendHelper> helper_;
  smtpLimits limits_;
};

// The password sender over a copy of the SMTP settings.
std::shared_ptr<smtpMailSender> newLoginAuthSMTPMailSender(std::shared_ptr<zqlog::Logger> logger,
                                                           std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                           const config::SMTPConfig& settings,
                                                           smtpLimits limits = {});
// The XOAUTH2 sender: each mail authenticates with a token of the OAuth
// integration that SMTP.OAuthIntegration names (by name or GUID).
std::shared_ptr<smtpMailSender> newXOAuthSMTPMailSender(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger,
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
    const config::SMTPConfig& settings, smtpLimits limits = {});

}  // namespace halyard::mailsender
