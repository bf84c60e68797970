/*
 * Serves two requests on one user account: setting its lock and merging its preferences. In both,
 * Setup loads the caller, the target and the body into members, Authorize compares caller and
 * target, and Handle writes to the store. Setup has to succeed first, because the later steps read
 * what it filled in. The factories build a new endpoint at each call, so these members are not
 * shared between requests.
 */
#include "api/users/v1/lock.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/user_preferences.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v1 {

namespace {

ApiResult emptyReply(int status) {
  ApiResult r;
  r.Response = status;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Carries the error in Err and leaves the status at its default.
ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

class lockEndpoint final : public router::invoker::Invoker {
 public:
  explicit lockEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // The order decides which error a bad request gets: the body is parsed before the target is
  // looked up, and both come before the privilege check in Authorize.
  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    HY_TRY(apicontext::JsonContent(ctx, input_));
    HY_TRY_ASSIGN(target_, store::GetUserByGuid(*store_, key_.Guid));
    return {};
  }

  Status Authorize() override {
    if (!auth::RoleHasPrivilege(caller_.Role, auth::AuthPrivilege::LockUsers)) {
      return std::unexpected(NewApiUserError(49));
    }
    return {};
  }

  ApiResult Handle() override {
    // A missing or null value passes parsing and is refused here, after Authorize. A caller
    // without the privilege who sends {} therefore gets 49, not 121.
    if (!input_.Locked) {
      return failure(
          NewApiUserErrorWithCustomMessage(121, "invalid request JSON: parameter locked must be true or false"));
    }
    if (Status s = store::ChangeUserLock(*store_, target_.Id, *input_.Locked); !s) return failure(s.error());
    // Reached only after the change succeeded. target_ still holds the state read in Setup, so the
    // new lock value is passed separately.
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::UpdateLockUser, {{"object", &target_}},
                          target_.AuditDisplayName(), *input_.Locked);
    return emptyReply(200);
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid key_;
  LockInputDTO input_;
  store::UserRecord target_;
};

class updatePreferencesEndpoint final : public router::invoker::Invoker {
 public:
  explicit updatePreferencesEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Here the target is looked up before the body is parsed, the reverse of the lock request: an
  // unknown user is reported even if the JSON is malformed.
  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    HY_TRY_ASSIGN(target_, store::GetUserByGuid(*store_, key_.Guid));
    return apicontext::JsonContent(ctx, changes_);
  }

  Status Authorize() override {
    if (caller_.Role.Equal(auth::authroles::AuthRoleAdministrator) || caller_.User->Id == target_.Id) return {};
    return std::unexpected(NewApiUserErrorWithCustomMessage(9, "Only one's own preferences may be modified"));
  }

  ApiResult Handle() override {
    // The merged preferences are not sent back; the result is used for its error alone.
    auto merged = store::UpdateUserPreferences(*store_, target_.Id, changes_);
    if (!merged) return failure(merged.error());
    return emptyReply(204);
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid key_;
  store::UserRecord target_;
  store::UserPreferencesRecord changes_;
};

}  // namespace

// Builds a fresh value and assigns it at the end, so a failed parse leaves the object unchanged,
// and a body without "locked" clears an earlier value. {"locked":null} gives none, while
// {"locked":"yes"} is an error.
Status LockInputDTO::UnmarshalJSON(std::string_view json) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(errors::New("json: the body is not an object"));
  LockInputDTO in;
  auto it = parsed->find("locked");
  if (it != parsed->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(errors::New("json: locked must be a boolean"));
    in.Locked = it->get<bool>();
  }
  *this = in;
  return {};
}

// The closure holds a share of the store and passes one to each endpoint, which keeps the store
// alive for both.
router::invoker::InvokerFactory NewLockFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<lockEndpoint>(store); };
}

router::invoker::InvokerFactory NewUpdatePreferencesFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<updatePreferencesEndpoint>(store);
  };
}

}  // namespace halyard::api::users::v1
