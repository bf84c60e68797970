#include "api/apps/v0/principals.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "api/sharing/notifier.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/app_roles.h"
#include "store/groups.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;

enum class addPrincipalAction { add, change };

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

class addGroupPrincipalEndpoint final : public router::invoker::Invoker {
 public:
  addGroupPrincipalEndpoint(std::shared_ptr<const AppsApi> api, std::shared_ptr<sharing::ContentSharingNotifier> csn)
      : api_(std::move(api)), csn_(std::move(csn)) {}

  Status Setup(const Context& ctx) override {
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    HY_TRY(correlation_.Setup(ctx));
    return Ok();
  }

  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    HY_TRY_ASSIGN(appRole_, api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), u.User, u.Role,
                                                          auth::AuthPrivilege::ChangeAppPermissions, AppRole::Editor,
                                                          22));
    return postAuthSetupGroup();
  }

  ApiResult Handle() override {
    const store::PrincipalRecordId principal = group_.PrincipalId;
    if (action_ == addPrincipalAction::add) {
      auto row = store::UpsertPermission(*api_->store, app_.Id, principal, principal_.Role);
      if (!row) return failed(row.error());
    } else if (Status s = store::UpdateAppPrincipal(*api_->store, app_.Id, principal, principal_.Role); !s) {
      return failed(s.error());
    }
    const store::UserRecord& caller = creds_.DemandsUser.User;
    std::shared_ptr<zqlog::Logger> logger = correlation_.CorrelationIDLogger->WithFields(
        {{"content_id", app_.Id},
         {"content_guid", app_.Guid.String()},
         {"approver_id", caller.Id},
         {"group_id", group_.Id.Underlying()},
         {"group_name", group_.Name},
         {"role_given", principal_.Role}});
    // The grant is stored: its audit entry must not depend on the mail.
    auditing::AuditByUser(*api_->store, caller, store::AuditAction::AssignGroupAppRole,
                          {{"subject", &group_}, {"object", &app_}}, group_.Name, principal_.Role, app_.Guid.String(),
                          app_.AuditIdentifier());
    if (Status s = csn_->ApproveAndNotifyForGroup(logger, {caller.Id, group_, app_}); !s) return failed(s.error());
    if (principal_.SendEmail) {
      if (Status s = csn_->NotifyDirectShareGroup(logger, {caller, group_, app_}); !s) {
        logger->Warnf("Failed to send share notification email: %s", s.error());
      }
    }
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  Status postAuthSetupGroup() {
    const auth::authroles::AuthRole& role = creds_.DemandsUser.Role;
    HY_TRY_ASSIGN(principal_, NewPrincipalFromCtx(creds_.ctx, role, appRole_));
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*api_->store, principal_.SelectedPrincipal.Guid));
    if (!store::GetAppPrincipalRole(*api_->store, app_.Id, group_.PrincipalId)) {
      action_ = addPrincipalAction::add;
      return Ok();
    }
    // NewPrincipalFromCtx already refused a role above the caller's own.
    action_ = addPrincipalAction::change;
    return Ok();
  }

  std::shared_ptr<const AppsApi> api_;
  std::shared_ptr<sharing::ContentSharingNotifier> csn_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  AppRole appRole_ = AppRole::None;
  store::AppRecord app_;
  store::GroupRecord group_;
  apitypes::AppPrincipal principal_;
  addPrincipalAction action_ = addPrincipalAction::add;
};

}  // namespace

router::invoker::InvokerFactory NewAddGroupPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                            std::shared_ptr<sharing::ContentSharingNotifier> csn) {
  return [=] { return std::make_unique<addGroupPrincipalEndpoint>(api, csn); };
}

}  // namespace halyard::api::apps::v0
