/*
 * Both routes end in the same DTO but reach the record by different paths. The by-key endpoint
 * loads it from the store in Setup, decides there what this caller may not see, applies the viewer
 * rule in Authorize and blanks the hidden fields in Handle. The own-record endpoint resolves the
 * caller in CheckUser and reads the record by the caller's id in Handle. Request state lives in
 * members, so the factories build a new endpoint at each call and share just the store.
 */
#include "api/users/v1/lookup.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/users/v1/user_dto.h"
#include "caches/identity.h"
#include "config/configuration.h"
#include "store/users.h"
#include "util/blocking.h"

namespace halyard::api::users::v1 {

namespace authroles = auth::authroles;

namespace {

class getEndpoint final : public router::invoker::Invoker {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    HY_TRY_ASSIGN(user_, store::GetUserByGuid(*store_, key_.Guid));
    // self() compares the caller with the loaded record, so this test must follow both Setup calls
    // and the store read. A publisher reading a viewer loses the provider key, and the address too
    // if configured; reading their own record they lose neither.
    if (!caller_.Role.Equal(authroles::AuthRoleAdministrator) && !self()) {
      auto cfg = config::Config();
      hideEmail_ = cfg && cfg->Server.HideEmailAddresses;
      hideProviderKey_ = true;
    }
    return {};
  }

  Status Authorize() override {
    auto cfg = config::Config();
    // With no configuration loaded the rule is off. An unknown key has already failed in Setup, so
    // a viewer gets "not found" for it, not this refusal.
    if (caller_.Role.Equal(authroles::AuthRoleViewer) && cfg && cfg->Authorization.ViewersCanOnlySeeThemselves &&
        !self()) {
      return std::unexpected(NewApiUserError(22));
    }
    return {};
  }

  ApiResult Handle() override {
    if (hideEmail_) user_.Email.clear();
    if (hideProviderKey_) user_.ProviderKey = store::ProviderKey("");
    ApiResult r;
    r.Json = NewUserDTO(user_).AsValue();
    return r;
  }

 private:
  bool self() const { return caller_.User->Id == user_.Id; }

  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid key_;
  store::UserRecord user_;
  bool hideEmail_ = false;
  bool hideProviderKey_ = false;
};

class currentUserEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit currentUserEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  ApiResult Handle() override {
    ApiResult r;
    // The cookie and key checks read the caller through the same cache, so
    // on the I/O thread this is a hit and the request never leaves it.
    auto user = caches::GetUserRecord(*store_, caller_.User->Id);
    if (!user) {
      // ErrWouldBlock goes out unchanged so that the request can be run again where blocking is
      // allowed. As error 9, a mere cache miss would become a failed answer.
      r.Err = errors::Is(user.error(), util::ErrWouldBlock) ? user.error() : NewApiUserError(9);
      return r;
    }
    r.Json = NewUserDTO(*user).AsValue();
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUserAllowUnconfirmed caller_;
};

}  // namespace

router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<getEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewCurrentUserFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<currentUserEndpoint>(store);
  };
}

}  // namespace halyard::api::users::v1
