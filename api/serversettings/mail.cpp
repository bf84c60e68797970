#include "api/serversettings/mail.h"

#include <algorithm>
#include <cctype>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "auth/authroles/auth_role.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "mailsender/message.h"
#include "otel/api/attribute.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::serversettings {

namespace {

Status administratorOnly(const apicontext::DemandsUser& caller) {
  if (caller.Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class mailSettingsEndpoint final : public router::invoker::Invoker {
 public:
  Status Setup(const Context& ctx) override { return caller_.Setup(ctx); }
  Status Authorize() override { return administratorOnly(caller_); }

  ApiResult Handle() override {
    auto cfg = config::Config();
    const config::SMTPConfig& smtp = cfg->SMTP;
    // The print delivery is internal: the dashboard knows it as none.
    std::string type = lower(cfg->Server.EmailProvider.String());
    if (type == "print") type = "none";
    std::string startTLS = smtp.StartTLS.String();
    if (startTLS == "detect") startTLS.clear();
    nlohmann::ordered_json j;
    j["type"] = type;
    j["host"] = smtp.Host;
    j["port"] = smtp.Port.Get();
    j["ssl"] = smtp.SSL;
    j["start_tls"] = startTLS;
    j["auth"] = !smtp.User.empty();
    j["user"] = smtp.User;
    const keysmith::crypt::Decrypter* decrypter = cfg->Crypter().get();
    j["has_password"] = !smtp.Password.TryDecrypt(*cfg->Logger(), decrypter).empty();
    if (!smtp.OAuthIntegration.empty()) j["oauth_integration"] = smtp.OAuthIntegration;
    ApiResult r;
    r.Json = RawJSONValue(util::MarshalJSON(j));
    return r;
  }

 private:
  apicontext::DemandsUser caller_;
};

class testMailEndpoint final : public router::invoker::Invoker {
 public:
  testMailEndpoint(std::shared_ptr<const branding::Service> brandingService,
                   std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : branding_(std::move(brandingService)), msf_(std::move(msf)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    return correlation_.Setup(ctx);
  }
  Status Authorize() override { return administratorOnly(caller_); }

  ApiResult Handle() override {
    ApiResult r;
    zqlog::Logger& log = *correlation_.CorrelationIDLogger;
    const branding::MailAddress from = branding_->SenderEmailAddress();
    if (from.Address.empty()) {
      log.Errorf("Unable to send email: Server.SenderEmail is not configured");
      r.Err = NewApiUserErrorWithCustomMessage(43, "Unable to test send email: Server.SenderEmail is not configured");
      return r;
    }
    if (caller_.User->Email.empty()) {
      log.Errorf("Unable to send test email: User %d does not have an email address", caller_.User->Id);
      r.Err = NewApiUserError(44);
      return r;
    }
    auto msg = mailsender::NewMessage();
    msg->SetAddressHeader("From", from.Address, from.Name);
    msg->SetHeader("To", {caller_.User->Email});
    msg->SetHeader("Subject", {branding_->EmailSubject("Test Email")});
    msg->SetBody("text/plain", "\nThis is a test of Orvane Halyard's email sending configuration.");
    // Not the request's context: delivery goes on if the client leaves.
    const Context sendCtx =
        mailsender::WithEmailAttributes(Context::Background(), {otel::api::StringAttr("email.trigger", "test.email")});
    if (Status s = msf_->Create()->Send(sendCtx, *msg); !s) {
      log.Errorf("Unable to send email: %s", s.error());
      r.Err = NewApiUserErrorWithCustomMessage(89, s.error().Message());
      return r;
    }
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsCorrelationID correlation_;
};

}  // namespace

router::invoker::InvokerFactory NewMailSettingsFactory() {
  return []() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<mailSettingsEndpoint>(); };
}

router::invoker::InvokerFactory NewTestMailFactory(std::shared_ptr<const branding::Service> brandingService,
                                                   std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return [brandingService, msf]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<testMailEndpoint>(brandingService, msf);
  };
}

}  // namespace halyard::api::serversettings
