/*
 * Shows or deletes one bundle named by its id in the path. Setup loads the bundle and the caller,
 * Authorize checks the caller against the item that owns the bundle, and Handle works on the
 * loaded record, so the three must run in that order. The two endpoints differ in the least role
 * they demand, the code they refuse with and what Handle does.
 */
#include "api/bundles/v0/bundles.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v0/record_json.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "bundles/bundle_service.h"
#include "caches/content.h"
#include "store/apps.h"
#include "store/bundles.h"

namespace halyard::api::bundles::v0 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

// Only the error is set; the response status is left at its default.
ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// The path's bundle and the caller, then the access check on its item; an
// unknown bundle is 4 before any check.
class bundleEndpoint : public router::invoker::Invoker {
 public:
  // The subclass chooses the least role and the refusal code: viewer and 19 for reading, editor
  // and 20 for deleting.
  bundleEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc, AppRole minRole,
                 ApiErrorCode refusal)
      : store_(std::move(s)), pc_(std::move(pc)), minRole_(minRole), refusal_(refusal) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(id_.Setup(ctx));
    HY_TRY(user_.Setup(ctx));
    HY_TRY_ASSIGN(bundle_, store::GetBundle(*store_, store::storetypes::BundleId(id_.Id)));
    return Ok();
  }
  Status Authorize() override {
    // The request names only a bundle, so the item to check comes from the stored record's AppId.
    // The role returned is used only to see whether the check passed.
    auto role = pc_->CheckAppPermissions(bundle_.AppId, store::storetypes::VariantId(0), user_.User, user_.Role,
                                         AuthPrivilege::ManageBundles, minRole_, refusal_);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  AppRole minRole_;
  ApiErrorCode refusal_;
  apicontext::DemandsTargetId id_;
  apicontext::DemandsUser user_;
  store::BundleRecord bundle_;
};

class getBundleEndpoint final : public bundleEndpoint {
 public:
  getBundleEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : bundleEndpoint(std::move(s), std::move(pc), AppRole::Viewer, 19) {}

  ApiResult Handle() override {
    // The leading :: is needed: within this namespace, bundles alone would mean
    // halyard::api::bundles.
    auto e = ::halyard::bundles::NewExtendedBundleFactory(store_)->NewExtendedBundle(bundle_);
    // This goes by the caller's account role, not their role on the item, so a viewer account gets
    // the scrubbed form even where it holds more on this item.
    if (!e) return failed(e.error());
    // Build details are for those who publish.
    if (user_.Role.String() == "viewer") *e = ::halyard::bundles::ScrubVersion(std::move(*e));
    ApiResult r;
    r.Json = RawJSONValue(apps::v0::ExtendedBundleJSON(*e));
    return r;
  }
};

class deleteBundlesEndpoint final : public bundleEndpoint {
 public:
  deleteBundlesEndpoint(std::shared_ptr<store::Store> s, std::shared_ptr<permissions::PermissionChecker> pc)
      : bundleEndpoint(std::move(s), std::move(pc), AppRole::Editor, 20) {}

  ApiResult Handle() override {
    auto app = caches::GetAppRecord(*store_, bundle_.AppId);
    if (!app) return failed(app.error());
    auto active = store::IsActiveBundle(*store_, app->Id, bundle_.Id);
    if (!active) return failed(active.error());
    // The active bundle cannot be deleted. This has to be settled before RemoveBundle, which is
    // not told whether the bundle is active.
    if (*active) return failed(NewApiUserError(75));
    if (Status s = ::halyard::bundles::NewBundleRemover(store_)->RemoveBundle(bundle_.Id); !s) return failed(s.error());
    // Written only once the removal has succeeded. The entry can still describe the bundle because
    // bundle_ was loaded in Setup.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveBundle,
                          {{"subject", &*app}, {"object", &bundle_}}, bundle_.Id.Int64(), app->Guid.String(),
                          app->AuditIdentifier());
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

}  // namespace

router::invoker::InvokerFactory NewGetBundleEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                            std::shared_ptr<permissions::PermissionChecker> pc) {
  // The pointers are captured by copy, so the factory shares ownership of both and can make any
  // number of endpoints.
  return [=] { return std::make_unique<getBundleEndpoint>(cstore, pc); };
}

router::invoker::InvokerFactory NewDeleteBundlesEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                                std::shared_ptr<permissions::PermissionChecker> pc) {
  return [=] { return std::make_unique<deleteBundlesEndpoint>(cstore, pc); };
}

}  // namespace halyard::api::bundles::v0
