/*
 * Starts a background render of one variant of a document item and answers with the key of its
 * task. Each step leaves in members what later steps read: CheckPath loads the item and its active
 * bundle, CheckInputValid picks a variant of that item and tests the caller's rights on it, and
 * Handle passes all of them to StartRender. The steps therefore depend on running in that order,
 * and the members hold the state of one request.
 */
#include "api/content_render/v1/render.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "caches/content.h"
#include "reports/execution.h"
#include "reports/ondemand/start.h"
#include "store/bundles.h"
#include "store/variants.h"
#include "util/json.h"

namespace halyard::api::content_render::v1 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

class renderEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  // runner_ is built from services_.runner after the argument was moved away. This works because
  // services_ is declared before runner_ and so is initialised first; keep the declarations in
  // that order.
  explicit renderEndpoint(RenderServices services)
      : services_(std::move(services)), runner_(reports::ondemand::NewReportRunner(services_.runner)) {}

  Status CheckEnvironment(const Context& ctx) override {
    // Handle receives no context, so the one it gives to StartRender is kept here.
    ctx_ = ctx;
    return correlation_.Setup(ctx);
  }

  Status CheckUser(const Context& ctx) override {
    // The reason Setup gives is dropped: every caller without a user gets 24.
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    return Ok();
  }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    auto app = caches::GetAppByGuid(*services_.store, guid_.GUID);
    if (!app) return Unexpected(NewApiUserError(4));
    app_ = std::move(*app);
    // The lock is tested before mode and bundle, so a locked item that is also no document answers
    // 223, not 39.
    if (app_.Locked) return Unexpected(NewApiUserError(223));
    if (!app_.AppMode.IsStaticReport()) return Unexpected(NewApiUserError(39));
    if (!app_.BundleId.Valid) return Unexpected(NewApiUserError(28));
    auto bundle = store::GetBundle(*services_.store, store::storetypes::BundleId(app_.BundleId.Int64));
    if (!bundle) return Unexpected(NewApiUserError(28));
    bundle_ = std::move(*bundle);
    return Ok();
  }

  Status CheckInputLoads(const Context& ctx) override {
    auto length = apicontext::RequestContentLength(ctx);
    // A declared length of 0 skips decoding, so variantKey_ stays empty and the default variant is
    // rendered. A request without a declared length still goes through the decoder.
    if (length && *length == 0) return Ok();
    static const std::set<std::string, std::less<>> known = {"variant_key"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return apicontext::DecodeStringMembers(text, {{&variantKey_, "variant_key"}}); },
        &known);
  }

  Status CheckInputValid() override {
    if (!variantKey_.empty()) {
      HY_TRY_ASSIGN(std::optional<store::Variant> found,
                    store::GetAppVariantByKey(*services_.store, store::storetypes::VariantKey(variantKey_)));
      // Another item's variant stays unknown here, whatever the caller may do there.
      if (!found || found->AppId != app_.Id) return Unexpected(NewApiUserError(4));
      variant_ = std::move(*found);
    } else {
      HY_TRY_ASSIGN(variant_, store::GetAppDefaultVariant(*services_.store, app_.Id));
    }
    // Role and privilege change together. Rendering normally takes an editor with RenderVariants;
    // an ad-hoc variant under the switch takes a viewer with ViewApps. The choice reads
    // variant_.Visibility, so the variant must be resolved first.
    AppRole role = AppRole::Editor;
    AuthPrivilege privilege = AuthPrivilege::RenderVariants;
    if (services_.viewerOnDemandReports && variant_.Visibility == store::VisibilityAdhoc) {
      role = AppRole::Viewer;
      privilege = AuthPrivilege::ViewApps;
    }
    auto granted =
        services_.pc->CheckAppPermissions(app_.Id, variant_.Id, user_.User, user_.Role, privilege, role, 22);
    if (!granted) return Unexpected(granted.error());
    return Ok();
  }

  ApiResult Handle() override {
    reports::ondemand::StartOptions options;
    // The correlation-ID logger carries the four identities, not the key or mode.
    options.logFields = reports::LogFields(app_, variant_, bundle_.Id);
    options.logFields.erase("variant_key");
    options.logFields.erase("mode");
    options.serviceLogger = correlation_.CorrelationIDLogger->WithFields(options.logFields);
    // These are plain pointers into this endpoint and its services, so the members must not be
    // moved or replaced during the call.
    const reports::ondemand::StartInputs in{&app_,       &variant_, &bundle_, &*user_.User, services_.store.get(),
                                            services_.taskManager.get(), runner_.get()};
    auto client = reports::ondemand::StartRender(ctx_, in, options);
    if (!client) return ErrorResult(client.error());
    ApiResult out;
    out.Response = 202;
    // The id is quoted as a JSON string, so an id abc gives {"task_id":"abc"}.
    out.JsonText = "{\"task_id\":" + util::JSONQuote(client->Id) + "}";
    return out;
  }

 private:
  RenderServices services_;
  std::shared_ptr<reports::ondemand::ReportRunner> runner_;
  Context ctx_ = Context::Background();
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  std::string variantKey_;
  store::AppRecord app_;
  store::Variant variant_;
  store::BundleRecord bundle_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewRenderFactory(RenderServices services) {
  return router::invoker::LayeredFactoryOf<renderEndpoint>(std::move(services));
}

}  // namespace halyard::api::content_render::v1
