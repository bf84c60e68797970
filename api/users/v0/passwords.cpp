#include "api/users/v0/passwords.h"

#include <chrono>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/users/v1/confirmation.h"
#include "api/users/v1/password_rule.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "caches/identity.h"
#include "config/configuration.h"
#include "store/identity_config.h"
#include "store/temp_passwords.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/key_throttle.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"
#include "util/random.h"

namespace halyard::api::users::v0 {

namespace authroles = auth::authroles;

namespace {

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult emptyReply() {
  ApiResult r;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Without mail the link is the answer to the caller.
v1::LinkRecipient recipient(bool mailConfigured) {
  return mailConfigured ? v1::LinkRecipient::Mail : v1::LinkRecipient::Caller;
}

// The link itself, when no mail can carry it.
ApiResult userLink(const std::string& url) {
  ApiResult r;
  r.Json = RawJSONValue("{\"url\":" + util::JSONQuote(url) + "}");
  return r;
}

struct changePasswordRequest {
  std::string Password;
  std::string NewPassword;
  std::string Token;

  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    return apicontext::DecodeStringMembers(
        json, {{&Password, "password"}, {&NewPassword, "new_password"}, {&Token, "utoken"}});
  }
};

class changePasswordEndpoint final : public router::invoker::Invoker {
 public:
  explicit changePasswordEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY_ASSIGN(cleanUser_, caches::GetUserRecord(*store_, caller_.User->Id));
    HY_TRY(apicontext::JsonContent(ctx, input_));
    if ((input_.Password.empty() && input_.Token.empty()) || input_.NewPassword.empty()) {
      return std::unexpected(NewApiUserError(12));
    }
    // Refused here, before Authorize spends a reset token on it.
    if (input_.NewPassword.size() > util::kMaxPasswordBytes) return std::unexpected(NewPasswordTooLongError());
    auto cfg = config::Config();
    const int minimumScore = cfg ? static_cast<int>(cfg->Password.MinimumScore) : 0;
    if (!v1::IsPasswordAcceptable(input_.NewPassword, cleanUser_, minimumScore)) {
      return std::unexpected(NewApiUserError(6));
    }
    return {};
  }

  Status Authorize() override {
    if (!input_.Password.empty()) {
      HY_TRY_ASSIGN(bool same, util::CompareHashAndPassword(cleanUser_.PasswordHash, input_.Password));
      if (!same) return std::unexpected(NewApiUserError(96));
      return {};
    }
    HY_TRY_ASSIGN(std::vector<std::string> hashes, store::ListValidResetPasswordTokens(*store_, cleanUser_.Id));
    for (const std::string& hash : hashes) {
      HY_TRY_ASSIGN(bool match, util::CompareHashAndPassword(hash, input_.Token));
      if (!match) continue;
      return useToken(hash);
    }
    return std::unexpected(NewApiUserError(101));
  }

  ApiResult Handle() override {
    auto cfg = config::Config();
    auto hash = util::GenerateFromPassword(input_.NewPassword, cfg ? static_cast<int>(cfg->Password.BcryptCost) : 10);
    if (!hash) return failure(hash.error());
    cleanUser_.Password.clear();
    cleanUser_.PasswordHash = *hash;
    cleanUser_.UpdatedTime = store::IdentityNow();
    if (Status s = store::UpdateUserRecord(*store_, cleanUser_); !s) return failure(s.error());
    auditing::AuditByUser(*store_, cleanUser_, store::AuditAction::SetPassword, {{"object", &cleanUser_}},
                          cleanUser_.Username);
    return emptyReply();
  }

 private:
  // The token and its temporary password go together. Of two changes with
  // one token only the one that deleted it passes; the other gets 101.
  Status useToken(const std::string& hash) {
    return store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      HY_TRY_ASSIGN(bool deleted, store::DeleteResetPasswordToken(tx, cleanUser_.Id, hash));
      if (!deleted) return std::unexpected(NewApiUserError(101));
      HY_TRY(store::DeleteTempPassword(tx, cleanUser_.Id, hash));
      return {};
    });
  }

  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  store::UserRecord cleanUser_;
  changePasswordRequest input_;
};

// An anonymous reset takes this long at least, whether the user exists or not.
constexpr std::chrono::milliseconds kAnonymousResetFloor{500};
constexpr int64_t kAnonymousResetSpreadMs = 1000;
// One reset mail per account in this long: anyone may ask for one, and
// would otherwise have the server mail an account without end.
constexpr std::chrono::minutes kResetMailInterval{1};

class resetPasswordEndpoint final : public router::invoker::Invoker {
 public:
  resetPasswordEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                        std::shared_ptr<const mailsender::MailSenderFactory> msf,
                        std::shared_ptr<util::KeyThrottle> resetMails)
      : branding_(std::move(brandingService)),
        store_(std::move(store)),
        msf_(std::move(msf)),
        resetMails_(std::move(resetMails)) {}

  Status Setup(const Context& ctx) override {
    startTime_ = std::chrono::steady_clock::now();
    ctx_ = ctx;
    HY_TRY(username_.Setup(ctx));
    HY_TRY(correlation_.Setup(ctx));
    resetSender_ = v1::NewDefaultResetSender(correlation_.CorrelationIDLogger, branding_, msf_);
    caller_.Setup(ctx);
    configured_ = resetSender_->IsConfigured();
    if (!configured_ && !caller_.User) return std::unexpected(NewApiUserError(4));
    auto found = store::GetUserByNameIgnoreCase(*store_, username_.Key);
    if (found) {
      userToReset_ = std::move(*found);
    } else if (caller_.User) {
      return std::unexpected(found.error());
    } else {
      correlation_.CorrelationIDLogger->Errorf("Failure resetting password for '%s': %s", username_.Key, found.error());
    }
    return {};
  }

  Status Authorize() override {
    if (configured_ || (caller_.User && caller_.Role.Equal(authroles::AuthRoleAdministrator))) return {};
    return std::unexpected(NewApiUserError(22));
  }

  ApiResult Handle() override {
    // A request that would mail the account again too soon is answered as
    // one that mails it, and makes no link.
    const bool mails = configured_ && userToReset_.Id != 0 && (caller_.User || !userToReset_.Email.empty());
    if (mails && !resetMails_->Take(userToReset_.Id, store::IdentityNow())) {
      correlation_.CorrelationIDLogger->Warnf("Not sending a reset email for user %s: one was sent less than %s ago",
                                              userToReset_.Username, DurationString(kResetMailInterval));
      ApiResult r = emptyReply();
      if (!caller_.User) r.HoldUntil = anonymousHold();
      return r;
    }
    std::string link;
    if (userToReset_.Id != 0) {
      auto made = v1::MakeResetURL(ctx_, *store_, userToReset_.Id, userToReset_.Username, recipient(configured_));
      if (!made) {
        // A failure only a known user meets keeps the anonymous wait too.
        ApiResult r = failure(made.error());
        if (configured_ && !caller_.User) r.HoldUntil = anonymousHold();
        return r;
      }
      link = std::move(*made);
    }
    if (!configured_) return userLink(link);
    const branding::MailAddress to{userToReset_.DisplayName(), userToReset_.Email};
    if (caller_.User) {
      if (Status s = resetSender_->Send(ctx_, userToReset_.Username, to, link); !s) return failure(s.error());
      return emptyReply();
    }
    if (!link.empty() && !userToReset_.Email.empty()) resetSender_->SendAsync(userToReset_.Username, to, link);
    ApiResult r = emptyReply();
    r.HoldUntil = anonymousHold();
    return r;
  }

 private:
  std::chrono::steady_clock::time_point anonymousHold() const {
    return startTime_ + kAnonymousResetFloor + std::chrono::milliseconds(util::RandInt(0, kAnonymousResetSpreadMs));
  }

  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  std::shared_ptr<util::KeyThrottle> resetMails_;
  std::chrono::steady_clock::time_point startTime_;
  Context ctx_;
  apicontext::DemandsUsername username_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::ContainsUser caller_;
  std::shared_ptr<v1::AsyncSender> resetSender_;
  bool configured_ = false;
  store::UserRecord userToReset_;
};

class resendEndpoint final : public router::invoker::Invoker {
 public:
  resendEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                 std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : branding_(std::move(brandingService)), store_(std::move(store)), msf_(std::move(msf)) {}

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    HY_TRY(correlation_.Setup(ctx));
    HY_TRY(caller_.Setup(ctx));
    confirmationSender_ = v1::NewDefaultConfirmationSender(correlation_.CorrelationIDLogger, branding_, msf_);
    configured_ = confirmationSender_->IsConfigured();
    if (!configured_ && !caller_.User->Confirmed) return std::unexpected(errors::New("user not confirmed"));
    HY_TRY(key_.Setup(ctx));
    HY_TRY_ASSIGN(target_, store::GetUserByGuid(*store_, key_.Guid));
    return {};
  }

  Status Authorize() override {
    if (caller_.User->Id == target_.Id || caller_.Role.Equal(authroles::AuthRoleAdministrator)) return {};
    return std::unexpected(NewApiUserError(22));
  }

  ApiResult Handle() override {
    if (target_.Confirmed) return failure(NewApiUserError(42));
    auto link = v1::MakeConfirmationURL(ctx_, *store_, target_.Id, target_.Username, target_.PasswordHash.empty(),
                                        recipient(configured_));
    if (!link) return failure(link.error());
    if (!configured_) return userLink(*link);
    const branding::MailAddress to{target_.DisplayName(), target_.Email};
    if (Status s = confirmationSender_->Send(ctx_, target_.Username, to, *link); !s) return failure(s.error());
    return emptyReply();
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  Context ctx_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUserAllowUnconfirmed caller_;
  apicontext::DemandsGuid key_;
  std::shared_ptr<v1::Sender> confirmationSender_;
  bool configured_ = false;
  store::UserRecord target_;
};

}  // namespace

router::invoker::InvokerFactory NewChangePasswordFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<changePasswordEndpoint>(store);
  };
}

router::invoker::InvokerFactory NewResetPasswordFactory(std::shared_ptr<const branding::Service> brandingService,
                                                        std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  // One count for the route's life, shared by its requests.
  auto resetMails = std::make_shared<util::KeyThrottle>(kResetMailInterval);
  return [brandingService, store, msf, resetMails]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<resetPasswordEndpoint>(brandingService, store, msf, resetMails);
  };
}

router::invoker::InvokerFactory NewResendFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return [brandingService, store, msf]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<resendEndpoint>(brandingService, store, msf);
  };
}

}  // namespace halyard::api::users::v0
