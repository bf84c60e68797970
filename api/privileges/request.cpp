/*
 * Turns a user's wish for another role into one mail to those who can grant it. The factory makes
 * an endpoint per call, yet all of them share one ThrottlingState, which lets the limit span
 * requests. Setup takes the caller and the configuration and stops when the feature is off. Handle
 * then checks the role name, spends the user's turn, gathers recipients and sends; it reads what
 * Setup stored, so Setup has to succeed first.
 */
#include "api/privileges/request.h"

#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "caches/identity.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "notifications/notifications.h"
#include "otel/api/attribute.h"
#include "store/identity_config.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::privileges {

namespace {

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

struct privilegeRequest {
  std::string Privilege;

  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    return apicontext::DecodeStringMembers(json, {{&Privilege, "privilege"}});
  }
};

// An exact, case-sensitive match: "viewer" passes, while "Viewer", "owner" and "" end in error 25.
bool isRole(const std::string& privilege) {
  return privilege == "viewer" || privilege == "publisher" || privilege == "administrator";
}

// "[a b c]", as the recipient list prints in the log.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

class requestEndpoint final : public router::invoker::Invoker {
 public:
  requestEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                  std::shared_ptr<const mailsender::MailSenderFactory> msf, std::shared_ptr<ThrottlingState> throttling)
      : branding_(std::move(brandingService)),
        store_(std::move(store)),
        msf_(std::move(msf)),
        throttling_(std::move(throttling)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(correlation_.Setup(ctx));
    // Keeping the pointer lets Handle read the notification settings from the same configuration
    // whose switch is checked here.
    cfg_ = config::Config();
    if (!cfg_ || !cfg_->Authorization.ViewersCanRequestPrivileges) {
      // A plain error, not an API error: the client sees status 500 with an empty body instead of
      // this text.
      return std::unexpected(errors::New("This feature is disabled."));
    }
    ctx_ = ctx;
    return {};
  }
  // Passes every role, administrators included; the switch in Setup is the gate.
  Status Authorize() override { return {}; }

  ApiResult Handle() override {
    privilegeRequest input;
    if (Status s = apicontext::JsonContent(ctx_, input); !s) return failure(s.error());
    if (!isRole(input.Privilege)) return failure(NewApiUserError(25));
    // Comes after the role check, so a misspelt role does not use up the user's turn. From here on
    // the turn is spent, even when a later step fails with, say, 124.
    if (Status s = throttling_->Enforce(caller_.User->Id); !s) return failure(s.error());

    auto requester = caches::GetUserRecord(*store_, caller_.User->Id);
    if (!requester) return failure(requester.error());
    auto admins = store::GetAdminUsers(*store_);
    if (!admins) return failure(admins.error());
    std::vector<std::string> recipients;
    for (const store::UserRecord& a : *admins) {
      // An administrator without an address is skipped; the mail still goes to the others.
      if (!a.Email.empty()) recipients.push_back(a.Email);
    }
    for (const store::UserRecord& u :
         notifications::UsersToBeNotified(*store_, cfg_->Notifications, "permission_requests")) {
      recipients.push_back(u.Email);
    }
    const std::shared_ptr<zqlog::Logger>& log = correlation_.CorrelationIDLogger;
    if (recipients.empty()) {
      log->Errorf(
          "Error sending privilege upgrade email for user %s (%s): None of the server administrators have an email "
          "address provided in the system",
          requester->Username, requester->Email);
      return failure(NewApiUserError(124));
    }
    auto address = locations::NewServerAddress();
    // The first address wins; the one taken from the request context only fills in when that is
    // missing or has no host. The link in the mail needs a host, hence 103 when both fail.
    if (!address || address->Host.empty()) address = apicontext::ServerAddress(ctx_);
    if (!address || address->Host.empty()) return failure(NewApiUserError(103));

    std::shared_ptr<const mailsender::MailSender> sender = msf_->Create();
    // Tested before the From address, so with neither set up the caller gets 89 rather than 43.
    if (!sender->IsConfigured()) return failure(NewApiUserError(89));
    branding::MailAddress from = branding_->SenderEmailAddress();
    if (from.Address.empty()) {
      log->Errorf("Unable to send email: Server.SenderEmail is not configured");
      return failure(NewApiUserError(43));
    }
    auto msg = mailsender::NewMessage();
    msg->SetAddressHeader("From", from.Address, from.Name);
    msg->SetHeader("To", recipients);
    msg->SetHeader("Subject", {branding_->EmailSubject("Permissions Upgrade Request")});
    // MessageWithSystemName fills in {systemDisplayName}, so the text is joined first and passed
    // through it whole. A viewer asking for publisher yields: from "viewer" to "publisher".
    msg->SetBody("text/plain",
                 branding_->MessageWithSystemName(
                     requester->AuditDisplayName() + " has requested an account upgrade from \"" + requester->UserRole +
                     "\" to \"" + input.Privilege +
                     "\" on your {systemDisplayName} server.\n\tYou can manage this user's permissions using the "
                     "following link: " +
                     address->Dashboard("/people/users/" + requester->Guid.String())));
    // Built on a background context instead of ctx_, so the send is not tied to the life of the
    // request's context.
    Context sendCtx = mailsender::WithEmailAttributes(Context::Background(),
                                                      {otel::api::StringAttr("email.trigger", "privilege.request")});
    if (Status s = sender->Send(sendCtx, *msg); !s) {
      log->Errorf("Error sending privilege upgrade email to %s for user %s (%s): %s", listText(recipients),
                  requester->Username, requester->Email, s.error());
      return failure(NewApiUserError(89));
    }
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  std::shared_ptr<ThrottlingState> throttling_;
  std::shared_ptr<const config::Configuration> cfg_;
  Context ctx_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsCorrelationID correlation_;
};

}  // namespace

Status ThrottlingState::Enforce(int64_t userId) {
  // The time comes from the store's identity clock, which tests replace to step past the lifetime
  // without waiting.
  if (!requests_.Take(userId, store::IdentityNow())) return std::unexpected(NewApiUserError(94));
  return {};
}

router::invoker::InvokerFactory NewRequestEndpointFactory(std::shared_ptr<const branding::Service> brandingService,
                                                          std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<const mailsender::MailSenderFactory> msf,
                                                          std::shared_ptr<ThrottlingState> throttling) {
  // The captured pointers are copied into each endpoint, so all of them consult the same throttle.
  // A state made inside the lambda would start empty for every request and never refuse one.
  return [brandingService, store, msf, throttling]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<requestEndpoint>(brandingService, store, msf, throttling);
  };
}

}  // namespace halyard::api::privileges
