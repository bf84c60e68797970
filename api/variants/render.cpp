/*
 * Starts a background render of one variant and answers the client view of its task. Setup loads
 * the variant and picks the rights, Authorize applies them, and Handle checks the content before
 * it hands app, variant, bundle and user to StartRender. The answer means that the render was
 * started, not that it succeeded.
 */
#include "api/variants/render.h"

#include <utility>

#include "api/api_error.h"
#include "api/value_json.h"
#include "caches/content.h"
#include "reports/ondemand/start.h"
#include "store/bundles.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

class renderEndpoint final : public VariantEndpoint {
 public:
  renderEndpoint(VariantServices services, RenderServices renders)
      : VariantEndpoint(std::move(services)),
        renders_(std::move(renders)),
        runner_(reports::ondemand::NewReportRunner(renders_.runner)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(VariantEndpoint::Setup(ctx));
    ctx_ = ctx;
    // Reads variant_, so the base Setup has to come first. Only an ad-hoc variant under the
    // setting lowers the needed rights.
    if (renders_.viewerOnDemandReports && variant_.Visibility == store::VisibilityAdhoc) {
      neededRole_ = AppRole::Viewer;
      neededOverride_ = AuthPrivilege::ViewApps;
    }
    return Ok();
  }
  Status Authorize() override { return CheckRights(neededOverride_, neededRole_, 22); }

  ApiResult Handle() override {
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    // The order decides the error: locked content of the wrong mode answers 223, not 39.
    if (app->Locked) return Failed(NewApiUserError(223));
    if (!app->AppMode.IsStaticReport()) return Failed(NewApiUserError(39));
    if (!app->BundleId.Valid) return Failed(NewApiUserError(28));
    auto bundle = store::GetBundle(*services_.store, store::storetypes::BundleId(app->BundleId.Int64));
    // Any failure to load the bundle gets the same answer as having none.
    if (!bundle) return Failed(NewApiUserError(28));

    reports::ondemand::StartOptions options;
    options.logFields = reports::LogFields(*app, variant_, bundle->Id);
    options.serviceLogger = zqlog::DefaultLogger()->WithFields(options.logFields);
    // Only borrows its objects: app and bundle are locals, so these pointers hold no longer than
    // this call of Handle.
    const reports::ondemand::StartInputs in{&*app, &variant_, &*bundle, &*user_.User, services_.store.get(),
                                            renders_.taskManager.get(), runner_.get()};
    auto client = reports::ondemand::StartRender(ctx_, in, options);
    if (!client) return Failed(client.error());
    auto json = client->MarshalJSON();
    if (!json) return Failed(json.error());
    ApiResult out;
    out.Json = RawJSONValue(*json);
    return out;
  }

 private:
  // Must stay declared before runner_, which the constructor builds from renders_.runner; members
  // are initialised in the order of declaration.
  RenderServices renders_;
  std::shared_ptr<reports::ondemand::ReportRunner> runner_;
  Context ctx_ = Context::Background();
  AppRole neededRole_ = AppRole::Editor;
  AuthPrivilege neededOverride_ = AuthPrivilege::RenderVariants;
};

}  // namespace

router::invoker::InvokerFactory NewRenderFactory(VariantServices services, RenderServices renders) {
  // Each call makes a new endpoint and with it a new runner, while the captured services are
  // copied in.
  return [=] { return std::make_unique<renderEndpoint>(services, renders); };
}

}  // namespace halyard::api::variants
