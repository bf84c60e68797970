#include "mailsender/factory.h"

#include "config/configuration.h"
#include "mailsender/smtp_sender.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::mailsender {
namespace {

class mailSenderFactory final : public MailSenderFactory {
 public:
  mailSenderFactory(std::shared_ptr<store::Store> store,
                    std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
                    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger)
      : cstore_(std::move(store)),
        oauth2Creator_(std::move(oauth2Creator)),
        logger_(std::move(logger)),
        debugLogger_(std::move(debugLogger)) {}

  std::shared_ptr<const MailSender> Create() const override {
    auto cfg = config::Config();
    const std::string provider = cfg ? cfg->Server.EmailProvider.String() : "none";
    debugLogger_->Debugf("Mail sending configured with %s", provider);
    if (provider == "print") return NewPrintMailSender(logger_, debugLogger_);
    if (provider == "Sendmail") return newSendmailMailSender(NewDefaultMailMessageSendHelper(logger_, debugLogger_));
    if (provider == "SMTP") {
      const config::SMTPConfig settings = cfg->SMTP;
      if (!settings.OAuthIntegration.empty()) {
        return newXOAuthSMTPMailSender(logger_, debugLogger_, cstore_, oauth2Creator_, settings);
      }
      return newLoginAuthSMTPMailSender(logger_, debugLogger_, settings);
    }
    if (provider != "none") {
      logger_->Warnf("Warning: Unknown email provider type in the legacy mail sending config: %s", provider);
    }
    return NewNoneMailSender(logger_, debugLogger_);
  }

 private:
  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const zqlog::DebugLogger> debugLogger_;
};

}  // namespace

std::shared_ptr<const MailSenderFactory> NewMailSenderFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLogger) {
  return std::make_shared<mailSenderFactory>(std::move(store), std::move(oauth2Creator), std::move(logger),
                                             std::move(debugLogger));
}

}  // namespace halyard::mailsender
