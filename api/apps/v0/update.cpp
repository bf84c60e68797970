/*
 * Changes the settings of an existing item for one request. Setup reads the stored record into
 * prev_ and copies it to app_; Authorize checks access, decodes the body over app_ and compares
 * the two records field by field; Handle writes the difference, hands the stored result to the
 * process updater and answers with it. The order matters, since each stage relies on what the one
 * before left in the members. Refusals by these checks come before the first write, and the
 * transaction repeats the name and bundle checks that another request could have outdated.
 */
#include "api/apps/v0/update.h"

#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/v0/apps_api.h"
#include "api/apps/v0/record_json.h"
#include "api/apps/v1/name_lock.h"
#include "apps/paths.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "store/app_roles.h"
#include "store/apps.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;
using worker::apptypes::AppMode;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// Two nulls are equal whatever value they still carry, while null against a valid empty value
// counts as a difference. The overloads below follow the same rule.
bool differs(const store::NullGUID& a, const store::NullGUID& b) {
  return a.Valid != b.Valid || (a.Valid && a.GUID != b.GUID);
}
bool differs(const store::NullString& a, const store::NullString& b) {
  return a.Valid != b.Valid || (a.Valid && a.String != b.String);
}
bool differs(const store::NullBool& a, const store::NullBool& b) {
  return a.Valid != b.Valid || (a.Valid && a.Bool != b.Bool);
}

// The build results belong to the bundle, never to the request.
void copyBuildFields(const store::AppRecord& from, store::AppRecord& to) {
  to.BundleId = from.BundleId;
  to.BuildStatus = from.BuildStatus;
  to.ClusterName = from.ClusterName;
  to.EnvironmentGuid = from.EnvironmentGuid;
  to.ImageName = from.ImageName;
  to.IsContainer = from.IsContainer;
  to.RVersion = from.RVersion;
  to.PyVersion = from.PyVersion;
  to.ScrivelVersion = from.ScrivelVersion;
  to.REnvironmentManagement = from.REnvironmentManagement;
  to.PyEnvironmentManagement = from.PyEnvironmentManagement;
}

// BundleId is deliberately absent, unlike in copyBuildFields: a reset drops the build results, but
// the item keeps its active bundle.
void clearBuildFields(store::AppRecord& app) {
  app.BuildStatus = store::BuildStatus::BuildStatusEmpty;
  app.ClusterName = {};
  app.EnvironmentGuid = {};
  app.ImageName = {};
  app.IsContainer = {};
  app.RVersion = {};
  app.PyVersion = {};
  app.ScrivelVersion = {};
  app.REnvironmentManagement = {};
  app.PyEnvironmentManagement = {};
}

class updateAppEndpoint final : public router::invoker::Invoker {
 public:
  explicit updateAppEndpoint(std::shared_ptr<const v1::UpdateEndpointServices> s) : s_(*s), services_(std::move(s)) {}

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    HY_TRY(correlation_.Setup(ctx));
    // The user is demanded before the item is looked up, so an anonymous caller gets error 24
    // whether or not the item exists.
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(prev_, ResolveToApp(*s_.store, target_));
    // Starting from the stored record is what lets a field the body does not name keep its value.
    app_ = prev_;
    return Ok();
  }

  Status Authorize() override {
    // Access is decided from the id in prev_ and before the body is decoded, so a caller without
    // the editor role gets 21 even for a malformed body.
    HY_TRY_ASSIGN(appRole_, s_.permissions->CheckAppPermissions(prev_.Id, store::storetypes::VariantId(0), user_.User,
                                                                user_.Role, auth::AuthPrivilege::ChangeApps,
                                                                AppRole::Editor, 21));
    return postAuth();
  }

  ApiResult Handle() override {
    auto cfg = config::Config();
    if (!cfg) return failed(errors::New("no configuration"));
    if (Status s = updateDB(); !s) return failed(s.error());
    // Read again after the commit, so the answer and the process update see the row as stored,
    // including a bundle that a deployment activated in the meantime. Neither app_ nor prev_ would
    // show that bundle.
    auto full = store::GetFullAppRecord(*s_.store, app_.Id);
    if (!full) return failed(full.error());
    // Failures of this task are only logged, so the request still succeeds when the processes
    // cannot be updated.
    startProcessUpdate(full->Auth.App);
    auto url = ::halyard::apps::GetAppURL(full->Auth.App, address_.ServerAddress, *s_.store);
    if (!url) return failed(url.error());
    full->Auth.App.Url = url->URL;
    full->Auth.App.VanityUrl = url->HasVanity;
    if (cfg->Server.HideEmailAddresses && !IsAdministrator(user_.Role)) HideEmailAddresses(*full);
    ApiResult r;
    r.JsonText = FullAppRecordJSON(*full);
    return r;
  }

 private:
  // The checks after access, in their order; nothing is written here.
  Status postAuth() {
    // Handle needs the address for the item's URL. Demanding it here makes the request fail before
    // anything is written.
    if (!address_.Setup(ctx_)) return Unexpected(errors::New("No ServerAddress in context"));
    HY_TRY(apicontext::JsonContentWithCheck(
        ctx_, [&](std::string_view text) { return DecodeAppRecord(text, app_); }, nullptr));
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // Policy applies only when the type changes, so sending back the stored type passes even if it
    // is no longer permitted. Normalising comes first because the policy check and updateDB
    // compare the canonical word, such as "all" for "EVERYONE".
    if (app_.AccessType != prev_.AccessType) {
      HY_TRY_ASSIGN(app_.AccessType, helpers::NormalizeAccessType(app_.AccessType));
      HY_TRY(helpers::ValidatePermittedAccessType(cfg->Applications, app_.AccessType, user_.Role.String()));
    }
    // An empty run_as means null, so sending "" for an item that has none is no change and passes
    // the next check.
    if (app_.RunAs.Valid && app_.RunAs.String.empty()) app_.RunAs = {};
    // These fields are refused for administrators too. The check stands before
    // ImmutableFieldsChanged, so they answer 22 and not 53.
    if (differs(app_.RunAs, prev_.RunAs) || app_.RunAsCurrentUser != prev_.RunAsCurrentUser ||
        app_.Guid != prev_.Guid || app_.Id != prev_.Id) {
      return Unexpected(NewApiUserError(22));
    }
    if (!app_.LockedMessage.empty()) {
      HY_TRY_ASSIGN(app_.LockedMessage, helpers::EnforceValidLockedMessage(app_.LockedMessage));
    }
    // Clearing the account needs an administrator as well, but neither the configuration switch
    // nor the validation of a name.
    if (differs(app_.ServiceAccountName, prev_.ServiceAccountName)) {
      if (!IsAdministrator(user_.Role)) return Unexpected(NewApiUserError(22));
      if (app_.ServiceAccountName.Valid) {
        if (!cfg->Launcher.KubernetesContentServiceAccountSelection) return Unexpected(NewApiUserError(195));
        HY_TRY(ValidateK8sServiceAccount(app_.ServiceAccountName.String, s_.serviceAccounts.get()));
      }
    }
    if (differs(app_.DefaultEnvironmentGuid, prev_.DefaultEnvironmentGuid)) {
      HY_TRY(ValidateDefaultEnvironmentChoice(*s_.store, *cfg, user_, app_.DefaultEnvironmentGuid));
    }
    // Only the text is compared, so a change of Valid alone does not count as choosing another
    // image.
    if (app_.DefaultImageName.String != prev_.DefaultImageName.String) {
      HY_TRY(ValidateDefaultSelectionForRole(*cfg, user_.Role));
    }
    // The lookup uses the owner's principal, not the caller's, so an editor's rename collides with
    // the owner's items. Error code 4 is the good outcome, no such item; any other error refuses
    // the update.
    if (!app_.Name.empty() && app_.Name != prev_.Name) {
      auto taken = store::GetAppByPrincipalAndName(*s_.store, prev_.PrincipalId, app_.Name);
      if (taken) return Unexpected(NewApiUserError(26));
      if (!IsApiErrorCode(taken.error(), 4)) return Unexpected(taken.error());
    }
    HY_TRY(EnforceCommonCUAppFieldConstraints(app_));
    // Build fields sent by the client are put back before the immutable check, so a body with
    // another bundle_id is accepted and ignored. Clearing them has to wait until that check has
    // compared the stored values.
    copyBuildFields(prev_, app_);
    if (store::ImmutableFieldsChanged(prev_, app_)) return Unexpected(NewApiUserError(53));
    HY_TRY(EnforceProcessConstraints(app_, *cfg));
    const bool containerBuilt = prev_.IsContainer.Valid && prev_.IsContainer.Bool;
    // A new build target makes the old build stale, except for static, proxied and container-built
    // content. For example, image "img:1" on an item that had none sets the flag, but the same
    // body on a static item leaves it false.
    resetBuild_ = prev_.AppMode != AppMode::Static && prev_.AppMode != AppMode::Proxied && !containerBuilt &&
                  (differs(app_.DefaultEnvironmentGuid, prev_.DefaultEnvironmentGuid) ||
                   app_.DefaultImageName.String != prev_.DefaultImageName.String ||
                   differs(app_.DefaultREnvironmentManagement, prev_.DefaultREnvironmentManagement) ||
                   differs(app_.DefaultPyEnvironmentManagement, prev_.DefaultPyEnvironmentManagement));
    if (resetBuild_) clearBuildFields(app_);
    return Ok();
  }

  Status updateDB() {
    return store::InNewTransaction(*s_.store, [&](store::Store& tx) -> Status {
      std::vector<std::string_view> columns(std::begin(v1::kSettingsColumns), std::end(v1::kSettingsColumns));
      // The name check again, serialised with every create and update.
      if (!app_.Name.empty() && app_.Name != prev_.Name) {
        HY_TRY(v1::LockAndCheckNameFree(tx, prev_.PrincipalId, app_.Name));
      }
      // A deployment that activated another bundle meanwhile owns the
      // build columns now.
      HY_TRY_ASSIGN(store::AppRecord current, store::GetAppRecord(tx, prev_.Id));
      // If prev_ holds bundle 5 and the row now holds 6, the build columns stay out of the update,
      // so the values cleared in app_ never reach the row of the new build.
      if (resetBuild_ && current.BundleId == prev_.BundleId) {
        columns.insert(columns.end(), std::begin(v1::kBuildResultColumns), std::end(v1::kBuildResultColumns));
      }
      // Runs only on the step to "all", in the same transaction as the settings, so a failed
      // update keeps the associations.
      if (app_.AccessType != prev_.AccessType && app_.AccessType == "all") {
        HY_TRY(s_.associations->RemoveViewerAssociationsForApp(tx, user_.User, app_.Guid));
      }
      HY_TRY(store::UpdateAppSettings(tx, app_, columns));
      // Written through tx, so the audit entry is kept or rolled back together with the change.
      auditing::AuditChangeObjectByUser(tx, user_.User, store::AuditAction::EditApplication, prev_, app_,
                                        app_.Guid.String(), app_.AuditIdentifier());
      return Ok();
    });
  }

  void startProcessUpdate(const store::AppRecord& stored) const {
    if (!s_.updater || !s_.background) return;
    // The task captures copies and not this, because it may run after the endpoint is gone.
    s_.background([updater = s_.updater, logger = correlation_.CorrelationIDLogger, app = stored] {
      if (Status s = updater->Update(app); !s) {
        logger->Errorf("Unable to launch the application %s: %s", app.Guid.String(), s.error());
      }
    });
  }

  // Must stay declared before services_: members are initialised in declaration order, and s_ is
  // bound to *s before s is moved into services_, which keeps the object alive.
  const v1::UpdateEndpointServices& s_;
  std::shared_ptr<const v1::UpdateEndpointServices> services_;
  Context ctx_ = Context::Background();
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsServerAddress address_;
  store::AppRecord app_;
  // The record as Setup read it, not modified afterwards; the checks and the audit entry compare
  // against it.
  store::AppRecord prev_;
  AppRole appRole_ = AppRole::None;
  bool resetBuild_ = false;
};

}  // namespace

router::invoker::InvokerFactory NewUpdateAppFactory(v1::UpdateEndpointServices services) {
  auto shared = std::make_shared<const v1::UpdateEndpointServices>(std::move(services));
  // The services are shared, but each call builds a new endpoint, since the endpoint keeps the
  // state of one request in its members.
  return [shared] { return std::make_unique<updateAppEndpoint>(shared); };
}

}  // namespace halyard::api::apps::v0
