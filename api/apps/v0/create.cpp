#include "api/apps/v0/create.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/v0/record_json.h"
#include "api/apps/v0/apps_api.h"
#include "api/apps/v1/name_lock.h"
#include "api/apps/v1/run_as_checks.h"
#include "api/value_json.h"
#include "apps/paths.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "cruntime/permissions/permissions.h"
#include "launcher/job_info.h"
#include "store/app_roles.h"
#include "store/apps.h"

namespace halyard::api::apps::v0 {
namespace {

using worker::apptypes::AppMode;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

class createAppEndpoint final : public router::invoker::Invoker {
 public:
  createAppEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> accounts)
      : store_(std::move(cstore)), serviceAccountManager_(std::move(accounts)) {}

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    HY_TRY(correlation_.Setup(ctx));
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    app_.AccessType = "acl";
    HY_TRY(apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return DecodeAppRecord(text, app_); }, nullptr));
    if (app_.RunAs.Valid && app_.RunAs.String.empty()) app_.RunAs = {};
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    if (app_.RunAs.Valid && !cfg->Applications.RunAsEnabled) return Unexpected(NewApiUserError(253));
    return Ok();
  }

  Status Authorize() override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const bool admin = IsAdministrator(user_.Role);
    if (!auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::PublishApps)) return Unexpected(NewApiUserError(22));
    if (app_.RunAs.Valid || app_.RunAsCurrentUser) {
      if (!admin) return Unexpected(NewApiUserError(22));
      if (app_.AppMode.IsStaticContent() || app_.AppMode.IsProxiedContent()) {
        return Unexpected(NewApiUserError(55));
      }
      if (app_.RunAs.Valid) {
        HY_TRY(v1::validateRunAs(cfg->Applications.RunAs, app_.RunAs.String, cfg->Applications.SharedRunAsUnixGroup));
      }
    }
    if (app_.ServiceAccountName.Valid) {
      if (!cfg->Launcher.KubernetesContentServiceAccountSelection) return Unexpected(NewApiUserError(195));
      if (!admin) return Unexpected(NewApiUserError(22));
      HY_TRY(ValidateK8sServiceAccount(app_.ServiceAccountName.String, serviceAccountManager_.get()));
    }
    if (app_.DefaultEnvironmentGuid.Valid) {
      HY_TRY(ValidateDefaultEnvironmentChoice(*store_, *cfg, user_, app_.DefaultEnvironmentGuid));
    }
    if (app_.DefaultImageName.Valid) HY_TRY(ValidateDefaultSelectionForRole(*cfg, user_.Role));
    return Ok();
  }

  ApiResult Handle() override {
    apicontext::DemandsServerAddress address;
    if (!address.Setup(ctx_)) return failed(errors::New("No ServerAddress in context"));
    auto cfg = config::Config();
    if (!cfg) return failed(errors::New("no configuration"));
    if (store::ImmutableFieldsChanged(store::AppRecord{}, app_)) return failed(NewApiUserError(53));
    app_.PrincipalId = user_.User->PrincipalId;
    if (Status s = EnforceCommonCUAppFieldConstraints(app_); !s) return failed(s.error());
    auto access = helpers::NormalizeAccessType(app_.AccessType);
    if (!access) return failed(access.error());
    app_.AccessType = *access;
    if (Status s = helpers::ValidatePermittedAccessType(cfg->Applications, app_.AccessType, user_.Role.String()); !s) {
      return failed(s.error());
    }
    // Process settings are checked against the entry of an unset mode:
    // a new item has no bundle yet.
    store::AppRecord unset = app_;
    unset.AppMode = AppMode::Unknown;
    if (Status s = EnforceProcessConstraints(unset, *cfg); !s) return failed(s.error());
    // The name check and the insert run as one serialised step.
    Status created = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      if (!app_.Name.empty()) HY_TRY(v1::LockAndCheckNameFree(tx, app_.PrincipalId, app_.Name));
      return store::CreateAppRecord(tx, app_);
    });
    if (!created) return failed(created.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddApplication, {{"object", &app_}},
                          app_.Guid.String(), app_.AuditIdentifier());
    auto url = ::halyard::apps::GetAppURL(app_, address.ServerAddress, *store_);
    if (!url) return failed(url.error());
    app_.Url = url->URL;
    app_.VanityUrl = url->HasVanity;
    ApiResult r;
    r.Json = RawJSONValue(AppRecordJSON(app_));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<launcher::ServiceAccountManager> serviceAccountManager_;
  Context ctx_ = Context::Background();
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  store::AppRecord app_;
};

}  // namespace

router::invoker::InvokerFactory NewCreateEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> serviceAccountManager) {
  return [=] { return std::make_unique<createAppEndpoint>(cstore, serviceAccountManager); };
}

}  // namespace halyard::api::apps::v0
