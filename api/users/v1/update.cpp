/*
 * Serves the request that edits one user, from loading the record to the mail that follows a
 * changed address. Setup presets the input with the stored values and reads the body over them, so
 * later steps find a change by comparing input_ with target_. Authorize then refuses changes the
 * caller may not make, and Handle validates, stores, audits and mails. The steps share these
 * members and must run in that order, since the later ones rely on what Setup loaded.
 */
#include "api/users/v1/update.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/users/v1/confirmation.h"
#include "api/users/v1/permissions.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "users/usernames/usernames.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::api::users::v1 {

using auth::authroles::AuthRole;
namespace authroles = auth::authroles;

namespace {

// Compares the exact spelling, so "publisher" passes and "Publisher" does not.
bool listedRole(const std::string& role) {
  return role == authroles::AuthRoleViewer.String() || role == authroles::AuthRolePublisher.String() ||
         role == authroles::AuthRoleAdministrator.String();
}

// Holds the state of a single request; the factory at the end of the file builds a new one each
// time it is called.
class updateEndpoint final : public router::invoker::Invoker {
 public:
  updateEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                 std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : branding_(std::move(brandingService)),
        store_(std::move(store)),
        provider_(std::move(provider)),
        msf_(std::move(msf)) {}

  // The order matters: the mail senders take the logger that correlation_ sets up, the lookup
  // needs the Guid from key_, and the permissions need both the caller and the target. The first
  // step that fails ends the request.
  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    HY_TRY(correlation_.Setup(ctx));
    confirmation_ = NewDefaultConfirmationSender(correlation_.CorrelationIDLogger, branding_, msf_);
    change_ = NewEmailAddressChangeSender(correlation_.CorrelationIDLogger, branding_, msf_);
    HY_TRY_ASSIGN(target_, store::GetUserByGuid(*store_, key_.Guid));
    HY_TRY_ASSIGN(Permissions policy, NewPermissions(branding_, *store_, *provider_, caller_.User, target_));
    permissions_ = policy.GetUserPermissions();
    // Must come before the body is read. A member the body leaves out then equals the stored value
    // and counts as unchanged in Authorize and handle.
    input_ = newUpdateInputDTO(target_);
    return apicontext::JsonContent(ctx, input_);
  }

  // The first refusal is the answer: the two flags, then first name, last name, address and
  // username, then the role. A body that changes both a read-only first name and a read-only
  // username reports the first name.
  Status Authorize() override {
    // Confirmation goes by the mailed or handed-out link, locks by their own
    // endpoint: a body that would change either is refused, not ignored.
    if ((input_.Confirmed && *input_.Confirmed != target_.Confirmed) ||
        (input_.Locked && *input_.Locked != target_.Locked)) {
      return std::unexpected(NewApiUserError(46));
    }
    auto cfg = config::Config();
    if (!cfg) return std::unexpected(errors::New("no configuration"));
    const bool override = caller_.Role.Equal(authroles::AuthRoleAdministrator) &&
                          cfg->Authorization.APIEditableProviderFields;
    // A provider with an external user search keeps its profile fields closed even to an
    // overriding administrator; the override then reaches just the role.
    const bool providerFieldsOpen = override && !provider_->Attributes().User.ExternalUserSearch;
    // Holds references into input_, target_ and permissions_, so nothing is copied. The array's
    // order is the order in which refusals are reported.
    struct field {
      const std::string& input;
      const std::string& stored;
      const userPermissionsAttr& permission;
    } fields[] = {{input_.FirstName, target_.FirstName, permissions_.FirstName},
                  {input_.LastName, target_.LastName, permissions_.LastName},
                  {input_.Email, target_.Email, permissions_.Email},
                  {input_.Username, target_.Username, permissions_.Username}};
    for (const field& f : fields) {
      // An unchanged value passes even when the field is read-only, so a client may send back the
      // whole record it was given.
      if (f.input == f.stored || f.permission.Writable || providerFieldsOpen) continue;
      return std::unexpected(NewApiUserErrorWithCustomMessage(21, f.permission.HelperMessage));
    }

    const userPermissionsRole& role = permissions_.UserRole;
    if (input_.UserRole == target_.UserRole || override) return {};
    if (!role.Writable) return std::unexpected(NewApiUserErrorWithCustomMessage(21, role.HelperMessage));
    // Refuses a role that is listed as unavailable. A name missing from the list falls through, so
    // an administrator who sends "Publisher" gets the unrecognized role answer from handle and not
    // a permission error.
    for (const roleAttr& r : role.Roles) {
      if (r.Role != input_.UserRole || r.Available) continue;
      return std::unexpected(NewApiUserErrorWithCustomMessage(
          21, role.HelperMessage.empty() ? "You don't have permission to give the user this role." : role.HelperMessage));
    }
    return {};
  }

  // Turns the outcome of handle into the reply: either Err or Json is set, not both.
  ApiResult Handle() override {
    ApiResult r;
    auto saved = handle();
    if (!saved) {
      r.Err = saved.error();
      return r;
    }
    r.Json = RawJSONValue(marshalUpdateOutput(*saved));
    return r;
  }

 private:
  // The username and role checks come before the write, so input they refuse changes nothing. Once
  // UpdateUserRecord has succeeded the change stays, even if a later step returns an error.
  Result<store::UserRecord> handle() {
    // Nothing to save: no new update time, no audit entry, no mail.
    if (input_.Email == target_.Email && input_.Username == target_.Username &&
        input_.FirstName == target_.FirstName && input_.LastName == target_.LastName &&
        input_.UserRole == target_.UserRole) {
      // Returning the loaded record makes the reply show the old update time.
      return target_;
    }
    // Validated just when it changes, so a stored name that breaks today's rules does not block an
    // edit of another field.
    if (input_.Username != target_.Username) {
      HY_TRY_ASSIGN(const ::halyard::users::usernames::UsernameValidator* validator, provider_->UsernameValidator());
      store::StoreUsernames checker(*store_);
      HY_TRY(::halyard::users::usernames::ValidateUsername(checker, *validator, input_.Username,
                                                           provider_->Attributes().Profile.UniqueUsernames));
    }
    if (input_.UserRole != target_.UserRole && !input_.UserRole.empty() && !listedRole(input_.UserRole)) {
      return std::unexpected(NewApiUserErrorWithCustomMessage(25, "Unrecognized auth role."));
    }
    // A separate copy, because the audit entry and the mail below still need the old values in
    // target_.
    store::UserRecord saved = newUserRecordFromUpdateInputDTO(target_, input_);
    HY_TRY(store::UpdateUserRecord(*store_, saved));
    auditing::AuditChangeObjectByUser(*store_, caller_.User, store::AuditAction::EditUser, target_, saved,
                                      saved.AuditDisplayName());

    if (confirmation_->IsConfigured() && input_.Email != target_.Email) {
      if (!target_.Confirmed) {
        HY_TRY_ASSIGN(std::string link, MakeConfirmationURL(ctx_, *store_, saved.Id, saved.Username, false));
        // Unlike the notice below, a link that cannot be sent is returned as an error, though the
        // new address is already stored.
        HY_TRY(confirmation_->Send(ctx_, saved.Username, {saved.DisplayName(), saved.Email}, link));
      } else if (!target_.Email.empty()) {
        // The new address is already saved: a lost notice must not undo it.
        Status sent = change_->Send(ctx_, input_.Username, {target_.DisplayName(), target_.Email}, input_.Email);
        if (!sent) {
          correlation_.CorrelationIDLogger->Errorf("Failed to notify previous email address '%s' for %s: %s",
                                                   target_.Email, target_.Username, sent.error());
        }
      }
    }
    return saved;
  }

  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;

  Context ctx_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid key_;
  apicontext::DemandsCorrelationID correlation_;
  std::shared_ptr<Sender> confirmation_;
  std::shared_ptr<Sender> change_;
  // The record as it was before the update; handle compares against it and must not write to it.
  store::UserRecord target_;
  UserPermissions permissions_;
  UpdateInputDTO input_;
};

}  // namespace

Status UpdateInputDTO::UnmarshalJSON(std::string_view json) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(errors::New("json: the body is not an object"));
  UpdateInputDTO in = *this;
  std::pair<const char*, std::string*> members[] = {{"email", &in.Email},
                                                    {"username", &in.Username},
                                                    {"first_name", &in.FirstName},
                                                    {"last_name", &in.LastName},
                                                    {"user_role", &in.UserRole}};
  for (auto [key, dest] : members) {
    auto it = parsed->find(key);
    // An explicit null counts as left out; clearing a field takes an empty string.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Errorf("json: %s must be a string", key));
    *dest = it->get<std::string>();
  }
  // These stay unset unless the body names them, which lets Authorize tell "not sent" from false.
  std::pair<const char*, std::optional<bool>*> flags[] = {{"confirmed", &in.Confirmed}, {"locked", &in.Locked}};
  for (auto [key, dest] : flags) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(Errorf("json: %s must be a boolean", key));
    *dest = it->get<bool>();
  }
  *this = std::move(in);
  return {};
}

UpdateInputDTO newUpdateInputDTO(const store::UserRecord& user) {
  return {user.Email, user.Username, user.FirstName, user.LastName, user.UserRole, std::nullopt, std::nullopt};
}

store::UserRecord newUserRecordFromUpdateInputDTO(const store::UserRecord& target, const UpdateInputDTO& in) {
  store::UserRecord u = target;
  u.Email = in.Email;
  u.Username = in.Username;
  u.FirstName = in.FirstName;
  u.LastName = in.LastName;
  u.UserRole = in.UserRole;
  return u;
}

std::string marshalUpdateOutput(const store::UserRecord& saved) {
  // The ordered type keeps the members as listed here; plain nlohmann::json would sort them by
  // name.
  nlohmann::ordered_json j = {{"email", saved.Email},
                              {"username", saved.Username},
                              {"first_name", saved.FirstName},
                              {"last_name", saved.LastName},
                              {"user_role", saved.UserRole},
                              {"updated_time", util::FormatTime(saved.UpdatedTime, util::kRFC3339, true)}};
  return util::MarshalJSON(j);
}

router::invoker::InvokerFactory NewUpdateFactory(std::shared_ptr<const branding::Service> brandingService,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                 std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  // Captures the shared pointers by value, so the services live at least as long as the factory.
  return [=]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<updateEndpoint>(brandingService, store, provider, msf);
  };
}

}  // namespace halyard::api::users::v1
