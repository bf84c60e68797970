/*
 * Serves an HTML page that previews one bundle of one app, addressed by the app's GUID and the
 * bundle's number. CanHandle parses the path and loads both records, Authorize checks the user
 * against the app, and HandleRequest fills the template. The records pass between these steps in
 * app_ and bundle_, so CanHandle must have returned true on the same instance first. The factory
 * therefore builds a new service per call, while the parsed template is shared.
 */
#include "services/preview/preview.h"

#include <re2/re2.h>

#include <charconv>

#include "caches/content.h"
#include "config/scheduler.h"
#include "locations/server_address.h"
#include "project/template.h"
#include "store/bundles.h"

namespace halyard::services::preview {
namespace {

class previewService final : public Service {
 public:
  previewService(std::shared_ptr<const config::Configuration> cfg, std::shared_ptr<store::Store> cstore,
                 std::shared_ptr<worker::appspec::Factory> appSpecs,
                 std::shared_ptr<common::AppSpecAuthorizer> authorizer, std::shared_ptr<const project::Template> tmpl)
      : cfg_(std::move(cfg)),
        cstore_(std::move(cstore)),
        appSpecs_(std::move(appSpecs)),
        authorizer_(std::move(authorizer)),
        template_(std::move(tmpl)) {}

  // Returns false for a malformed path and also when a lookup yields nothing, so the later steps
  // can rely on both records being present.
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    // Static, so the expression is compiled once and not for every request offered.
    static const re2::RE2 pattern(
        "^/preview/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})/([0-9]+)/?$");
    std::string guidText, idText;
    if (!re2::RE2::FullMatch(r.URL.Path, pattern, &guidText, &idText)) return false;
    auto guid = store::GUIDFromString(guidText);
    if (!guid || guid->IsNil()) return false;
    auto app = caches::GetAppByGuid(*cstore_, *guid);
    if (!app) return false;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The pattern admits digits of any length, so the range check is here: 9223372036854775808 is
    // one above the int64_t maximum, sets ec and is refused.
    if (ec != std::errc() || end != idText.data() + idText.size()) return false;
    auto bundle = store::GetBundle(*cstore_, store::storetypes::BundleId(id));
    // The bundle number is looked up on its own, so ownership must be checked: a bundle of app B
    // under app A's GUID is refused, or it would be shown under A's authorization.
    if (!bundle || bundle->AppId != app->Id) return false;
    // Stored only after all checks pass; the comparison above still needs app, which is moved from
    // here.
    app_ = std::move(*app);
    bundle_ = std::move(*bundle);
    return true;
  }

  Status Authorize(http::Request&, RequestEnv& env) override {
    const config::SchedulerConfig defaults = config::GetSchedulerDefaults(*cfg_, app_.AppMode);
    const store::UserRecord* user = env.User();
    // An anonymous visitor has a null user and gets id 0 in the spec; the authorizer still
    // receives the null pointer and decides.
    HY_TRY_ASSIGN(worker::AppSpec spec, appSpecs_->NewAppSpecForUser(app_, user ? user->Id : 0, defaults));
    return authorizer_->Authorize(user, spec, true);
  }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    HY_TRY_ASSIGN(auto address,
                  locations::NewServerAddressFromRequest(locations::IncomingRequest{r.Target, r.Host, r.TLS, r.Header}));
    PreviewInfo info;
    info.ContentGuid = app_.Guid.String();
    info.BundleId = bundle_.Id.Int64();
    // The title falls back from a non-empty Title to Name and then to a fixed text, so the page
    // always has one.
    if (app_.Title.Valid && !app_.Title.String.empty()) {
      info.Title = app_.Title.String;
    } else if (!app_.Name.empty()) {
      info.Title = app_.Name;
    } else {
      info.Title = "Untitled Content";
    }
    info.DashboardPath = cfg_->Server.DashboardPath;
    info.FullDashboardURL = address.AddPath(cfg_->Server.DashboardPath);
    // True when the previewed bundle is the one the app currently points to: with BundleId 7,
    // previewing 7 gives true and 6 gives false. An app with no bundle set gives false for every
    // preview.
    info.Active = app_.BundleId.Valid && app_.BundleId.Int64 == bundle_.Id.Int64();
    template_->Render(w, 200,
                      Value(ValueMap{{"ContentGuid", info.ContentGuid},
                                     {"BundleId", info.BundleId},
                                     {"Title", info.Title},
                                     {"DashboardPath", info.DashboardPath},
                                     {"FullDashboardURL", info.FullDashboardURL},
                                     {"Active", info.Active}}));
    return {};
  }

 private:
  std::shared_ptr<const config::Configuration> cfg_;
  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<worker::appspec::Factory> appSpecs_;
  std::shared_ptr<common::AppSpecAuthorizer> authorizer_;
  std::shared_ptr<const project::Template> template_;
  store::AppRecord app_;
  store::BundleRecord bundle_;
};

}  // namespace

Result<ServiceFactory> NewServiceFactory(std::shared_ptr<const config::Configuration> cfg,
                                         std::shared_ptr<store::Store> cstore,
                                         std::shared_ptr<worker::appspec::Factory> appSpecs,
                                         std::shared_ptr<common::AppSpecAuthorizer> authorizer) {
  // Loaded once here, so a template that fails to load surfaces when the factory is created and
  // not on a request.
  HY_TRY_ASSIGN(project::Template t, project::LoadHTMLTemplate("templates/preview.html"));
  auto tmpl = std::make_shared<const project::Template>(std::move(t));
  // Captures by value, so the factory's copies of the shared pointers keep the dependencies alive
  // for as long as it exists.
  return ServiceFactory([=]() -> std::shared_ptr<Service> {
    return std::make_shared<previewService>(cfg, cstore, appSpecs, authorizer, tmpl);
  });
}

}  // namespace halyard::services::preview
