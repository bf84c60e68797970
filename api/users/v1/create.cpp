#include "api/users/v1/create.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/paging.h"
#include "api/users/v1/confirmation.h"
#include "api/users/v1/password_rule.h"
#include "api/users/v1/user_dto.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "auth/providers/providerkey/providerkey.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "mailsender/internal/text.h"
#include "store/errors.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "users/usernames/usernames.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"
#include "util/text_helpers.h"

namespace halyard::api::users::v1 {

using auth::authroles::AuthRole;
namespace authproviders = auth::authcontext::authproviders;

namespace {

// Members absent or null keep their defaults; any other type is refused.
Status readMembers(const nlohmann::json& j, std::initializer_list<std::pair<const char*, std::string*>> strings,
                   std::initializer_list<std::pair<const char*, bool*>> flags) {
  for (auto [key, dest] : strings) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Errorf("json: %s must be a string", key));
    *dest = it->get<std::string>();
  }
  for (auto [key, dest] : flags) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(Errorf("json: %s must be a boolean", key));
    *dest = it->get<bool>();
  }
  return {};
}

Result<nlohmann::json> parseObject(std::string_view json) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(errors::New("json: the body is not an object"));
  return std::move(*parsed);
}

store::UserRecord newUserRecordFromTicketDTO(const TicketDTO& t) {
  store::UserRecord u;
  u.Username = t.Username;
  u.FirstName = t.FirstName;
  u.LastName = t.LastName;
  u.Email = t.Email;
  u.UserRole = t.UserRole;
  u.ProviderKey = store::ProviderKey(t.ProviderKey);
  if (t.DN) u.DN = store::NullString{*t.DN, true};
  return u;
}

class createEndpoint final : public router::invoker::Invoker {
 public:
  createEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                 std::shared_ptr<const mailsender::MailSenderFactory> msf, CreateMode mode)
      : branding_(std::move(brandingService)),
        store_(std::move(store)),
        provider_(std::move(provider)),
        msf_(std::move(msf)),
        pull_(mode) {}

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    if (!provider_->UsernameValidator()) {
      return std::unexpected(NewApiUserErrorWithCustomMessage(
          132, Sprintf("The authentication provider %s does not support users.", provider_->Name())));
    }
    passwordProvider_ = provider_->Name() == authproviders::Password;
    Status caller = caller_.Setup(ctx);
    selfRegistration_ = !caller.has_value();
    HY_TRY(correlation_.Setup(ctx));
    sender_ = NewDefaultConfirmationSender(correlation_.CorrelationIDLogger, branding_, msf_);

    auth::authcontext::ProviderAttributes attrs = provider_->Attributes();
    if (pull_) {
      if (selfRegistration_) return caller;
      if (!attrs.User.ExternalUserSearch) return std::unexpected(NewApiUserError(119));
      CreatePullInputDTO in;
      HY_TRY(apicontext::JsonContent(ctx, in));
      if (in.TempTicket.empty()) {
        return std::unexpected(NewApiUserErrorWithCustomMessage(12, "The request needs a temp_ticket."));
      }
      auto cfg = config::Config();
      if (!cfg || !cfg->Crypter()) return std::unexpected(errors::New("no server key to open tickets with"));
      TicketDTO ticket;
      HY_TRY(apitypes::SecureDeserialize(*cfg->Crypter(), in.TempTicket,
                                         [&](const apitypes::Decoder& d) { return d.Decode(ticket); }));
      user_ = newUserRecordFromTicketDTO(ticket);
    } else {
      if (selfRegistration_ && !passwordProvider_) return caller;
      if (attrs.User.ExternalUserSearch) return std::unexpected(NewApiUserError(120));
      HY_TRY(apicontext::JsonContent(ctx, push_));
      user_ = newUserRecordFromCreatePushInputDTO(push_);
    }

    auto cfg = config::Config();
    if (!cfg) return std::unexpected(errors::New("no configuration"));
    if (passwordProvider_) {
      if (user_.Confirmed && !cfg->Server.AllowConfirmedUsers) {
        return std::unexpected(NewApiUserErrorWithCustomMessage(25, "Creating confirmed users is disallowed"));
      }
      if (!user_.Confirmed) {
        user_.Email = std::string(util::TrimSpace(user_.Email));
        if (user_.Email.empty()) return std::unexpected(NewApiUserError(128));
        if (!isValidEmailFormat(user_.Email)) return std::unexpected(NewApiUserError(264));
      }
    } else {
      user_.Confirmed = true;
    }

    if (!attrs.User.ExternalUserSearch) HY_TRY(assignProviderKey(*cfg));

    HY_TRY_ASSIGN(noUsers_, store::NoUsers(*store_));
    return {};
  }

  Status Authorize() override {
    auto cfg = config::Config();
    if (!cfg) return std::unexpected(errors::New("no configuration"));
    if (!selfRegistration_) {
      if (!auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::AddUsers)) {
        return std::unexpected(NewApiUserError(22));
      }
    } else if (!selfRegistrationAllowed(*cfg, noUsers_)) {
      return std::unexpected(NewApiUserError(90));
    }
    AuthRole defaultRole = cfg->Authorization.DefaultUserRole.AuthRole();
    if (user_.UserRole.empty()) user_.UserRole = defaultRole.String();
    AuthRole requested(user_.UserRole);
    if (!requested.Equal(auth::authroles::AuthRoleViewer) && !requested.Equal(auth::authroles::AuthRolePublisher) &&
        !requested.Equal(auth::authroles::AuthRoleAdministrator)) {
      return std::unexpected(NewApiUserErrorWithCustomMessage(25, "Unrecognized auth role."));
    }
    if (selfRegistration_ || pull_) {
      if (!defaultRole.MoreThanOrEqual(requested)) return std::unexpected(NewApiUserError(23));
    } else if (caller_.Role.Equal(auth::authroles::AuthRoleViewer) || !caller_.Role.MoreThanOrEqual(requested)) {
      return std::unexpected(NewApiUserError(23));
    }
    return {};
  }

  ApiResult Handle() override {
    ApiResult r;
    if (Status s = handle(); !s) {
      r.Err = s.error();
      return r;
    }
    r.Json = NewUserDTO(user_).AsValue();
    return r;
  }

 private:
  bool selfRegistrationAllowed(const config::Configuration& cfg, bool noUsers) const {
    return passwordProvider_ && (cfg.Password.SelfRegistration || noUsers);
  }

  Status assignProviderKey(const config::Configuration& cfg) {
    std::string name = provider_->Name();
    std::optional<std::string> derived;
    if (name == authproviders::PAM) {
      derived = "_pam_u_" + user_.Username;
    } else if (name == authproviders::Proxy) {
      if (cfg.ProxyAuth.UniqueIdHeader.empty()) derived = "_proxied_u_" + user_.Username;
    } else if (name == authproviders::Password) {
      HY_TRY_ASSIGN(derived, auth::providers::providerkey::GenerateRandomProviderKey());
    }
    if (derived) {
      if (!user_.ProviderKey.empty()) return std::unexpected(NewApiUserError(46));
      user_.ProviderKey = store::ProviderKey(*derived);
      return {};
    }
    if (name == authproviders::Proxy) {
      if (!user_.ProviderKey.empty()) user_.ProviderKey = store::ProviderKey(util::Base64Encode(user_.ProviderKey.String()));
      return {};
    }
    if (user_.ProviderKey.empty()) return std::unexpected(NewApiUserError(12));
    return {};
  }

  Status handle() {
    auto cfg = config::Config();
    if (!cfg) return std::unexpected(errors::New("no configuration"));
    HY_TRY_ASSIGN(const ::halyard::users::usernames::UsernameValidator* validator, provider_->UsernameValidator());
    store::StoreUsernames checker(*store_);
    HY_TRY(::halyard::users::usernames::ValidateUsername(checker, *validator, user_.Username,
                                                         provider_->Attributes().Profile.UniqueUsernames));

    if (passwordProvider_) {
      if (push_.UserMustSetPassword) {
        if (!user_.Password.empty()) {
          return std::unexpected(NewApiUserErrorWithCustomMessage(
              25, "A password must not be present if the user will define a password"));
        }
        if (noUsers_) return std::unexpected(NewApiUserError(41));
      } else {
        if (user_.Password.size() > util::kMaxPasswordBytes) return std::unexpected(NewPasswordTooLongError());
        if (!IsPasswordAcceptable(user_.Password, user_, static_cast<int>(cfg->Password.MinimumScore))) {
          return std::unexpected(NewApiUserError(6));
        }
        HY_TRY_ASSIGN(user_.PasswordHash,
                      util::GenerateFromPassword(user_.Password, static_cast<int>(cfg->Password.BcryptCost)));
        user_.Password.clear();
      }
    }

    // Whether the server is empty is judged again while the table is locked:
    // of two first requests racing, only one becomes the administrator.
    Status stored = store::CreateUserRecordChecked(*store_, user_, [&](bool noUsers, store::UserRecord& u) -> Status {
      if (noUsers && passwordProvider_) {
        if (push_.UserMustSetPassword) return std::unexpected(NewApiUserError(41));
        u.UserRole = auth::authroles::AuthRoleAdministrator.String();
        u.Confirmed = true;
      }
      if (!noUsers && selfRegistration_ && !selfRegistrationAllowed(*cfg, false)) {
        return std::unexpected(NewApiUserError(90));
      }
      return {};
    });
    if (!stored) {
      if (errors::Is(stored.error(), store::DuplicateUserKey)) return std::unexpected(NewApiUserError(76));
      if (errors::Is(stored.error(), store::BlankUserKey)) return std::unexpected(NewApiUserError(129));
      return stored;
    }

    const store::UserRecord& actor = selfRegistration_ ? user_ : caller_.User;
    auditing::AuditByUser(*store_, actor, store::AuditAction::AddUser, {{"object", &user_}}, user_.AuditDisplayName());

    if (passwordProvider_ && !user_.Confirmed && sender_->IsConfigured()) {
      HY_TRY_ASSIGN(std::string link, MakeConfirmationURL(ctx_, *store_, user_.Id, user_.Username,
                                                          push_.UserMustSetPassword));
      HY_TRY(sender_->Send(ctx_, user_.Username, {user_.DisplayName(), user_.Email}, link));
    }
    return {};
  }

  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  bool pull_;

  Context ctx_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsCorrelationID correlation_;
  std::shared_ptr<Sender> sender_;
  bool selfRegistration_ = false;
  bool passwordProvider_ = false;
  bool noUsers_ = false;
  CreatePushInputDTO push_;
  store::UserRecord user_;
};

}  // namespace

Status CreatePushInputDTO::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json j, parseObject(json));
  CreatePushInputDTO in;
  std::string role;
  HY_TRY(readMembers(j,
                     {{"username", &in.Username},
                      {"first_name", &in.FirstName},
                      {"last_name", &in.LastName},
                      {"email", &in.Email},
                      {"user_role", &role},
                      {"password", &in.Password},
                      {"external_id", &in.ExternalID},
                      {"unique_id", &in.UniqueID}},
                     {{"user_must_set_password", &in.UserMustSetPassword}, {"__confirmed", &in.Confirmed}}));
  if (auto it = j.find("user_role"); it != j.end() && !it->is_null()) in.UserRole = role;
  *this = std::move(in);
  return {};
}

Status CreatePullInputDTO::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json j, parseObject(json));
  CreatePullInputDTO in;
  HY_TRY(readMembers(j, {{"temp_ticket", &in.TempTicket}}, {}));
  *this = std::move(in);
  return {};
}

store::UserRecord newUserRecordFromCreatePushInputDTO(const CreatePushInputDTO& in) {
  store::UserRecord u;
  u.Username = in.Username;
  u.FirstName = in.FirstName;
  u.LastName = in.LastName;
  u.Email = in.Email;
  u.UserRole = in.UserRole.value_or("");
  u.Password = in.Password;
  u.Confirmed = in.Confirmed;
  u.ProviderKey = store::ProviderKey(in.ExternalID.empty() ? in.UniqueID : in.ExternalID);
  return u;
}

bool isValidEmailFormat(std::string_view text) {
  auto list = mailsender::internal::ParseAddressList(std::string(text));
  return list && list->size() == 1;
}

router::invoker::InvokerFactory NewCreateFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf,
                                                 CreateMode mode) {
  return [=]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<createEndpoint>(brandingService, store, provider, msf, mode);
  };
}

}  // namespace halyard::api::users::v1
