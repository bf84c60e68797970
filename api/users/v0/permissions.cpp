/*
 * Answers which fields of one user the caller may read and change. Setup resolves the caller, the
 * key and the target's row; Handle hands both users to the v1 policy and returns its result as
 * JSON. The rules themselves live in that policy.
 */
#include "api/users/v0/permissions.h"

#include "api/apicontext/apicontext.h"
#include "api/users/v1/permissions.h"
#include "store/users.h"

namespace halyard::api::users::v0 {

namespace {

class permissionsEndpoint final : public router::invoker::Invoker {
 public:
  permissionsEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                      std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : branding_(std::move(brandingService)), store_(std::move(store)), provider_(std::move(provider)) {}

  Status Setup(const Context& ctx) override {
    // The first failure ends Setup, so a problem with the caller is reported before a malformed
    // key, and that before an unknown user.
    HY_TRY(caller_.Setup(ctx));
    HY_TRY(key_.Setup(ctx));
    HY_TRY_ASSIGN(target_, store::GetUserByGuid(*store_, key_.Guid));
    return {};
  }
  // Refuses nobody: what the caller may not do is the content of the answer.
  Status Authorize() override { return {}; }

  ApiResult Handle() override {
    ApiResult r;
    auto policy = v1::NewPermissions(branding_, *store_, *provider_, caller_.User, target_);
    if (!policy) {
      r.Err = policy.error();
      return r;
    }
    r.Json = policy->GetUserPermissions().AsValue();
    return r;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsGuid key_;
  store::UserRecord target_;
};

}  // namespace

router::invoker::InvokerFactory NewPermissionsFactory(std::shared_ptr<const branding::Service> brandingService,
                                                      std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  // The endpoint keeps the caller and target of one request in its fields, so each call makes a
  // new one; only the services are shared.
  return [brandingService, store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<permissionsEndpoint>(brandingService, store, provider);
  };
}

}  // namespace halyard::api::users::v0
