#include "api/apps/v0/principals.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "api/sharing/notifier.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/app_roles.h"
#include "store/groups.h"
#include "store/users.h"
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

ApiResult emptyOK() {
  ApiResult r;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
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
    return emptyOK();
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

class addUserPrincipalEndpoint final : public router::invoker::Invoker {
 public:
  addUserPrincipalEndpoint(std::shared_ptr<const AppsApi> api, std::shared_ptr<sharing::ContentSharingNotifier> csn)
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
    return postAuthSetup();
  }

  ApiResult Handle() override {
    const store::PrincipalRecordId principal = user_.PrincipalId;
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
         {"requester_id", user_.Id},
         {"role_given", principal_.Role}});
    // The grant is stored: its audit entry must not depend on the mail.
    auditing::AuditByUser(*api_->store, caller, store::AuditAction::AssignUserAppRole,
                          {{"subject", &user_}, {"object", &app_}}, user_.AuditDisplayName(), principal_.Role,
                          app_.Guid.String(), app_.AuditIdentifier());
    Status approved = csn_->ApproveAndNotify(logger, {caller.Id, user_, app_});
    if (!approved && !IsApiErrorCode(approved.error(), 4)) return failed(approved.error());
    if (!approved && principal_.SendEmail) {
      if (Status s = csn_->NotifyDirectShareUser(logger, {caller, user_, app_}); !s) {
        logger->Warnf("Failed to send share notification email: %s", s.error());
      }
    }
    return emptyOK();
  }

 private:
  Status postAuthSetup() {
    const auth::authroles::AuthRole& role = creds_.DemandsUser.Role;
    HY_TRY_ASSIGN(principal_, NewPrincipalFromCtx(creds_.ctx, role, appRole_));
    HY_TRY_ASSIGN(user_, store::GetUserByGuid(*api_->store, principal_.SelectedPrincipal.Guid));
    HY_TRY_ASSIGN(auth::authroles::AuthRole userRole, auth::authroles::AuthRoleFromString(user_.UserRole));
    if (userRole.Equal(auth::authroles::AuthRoleViewer) && principal_.Role != "viewer") {
      return Unexpected(NewApiUserError(33));
    }
    if (store::GetAppPrincipalRole(*api_->store, app_.Id, user_.PrincipalId)) {
      // NewPrincipalFromCtx already refused a role above the caller's own.
      action_ = addPrincipalAction::change;
      return Ok();
    }
    if (user_.PrincipalId == app_.PrincipalId) return Unexpected(NewApiUserError(34));
    action_ = addPrincipalAction::add;
    return Ok();
  }

  std::shared_ptr<const AppsApi> api_;
  std::shared_ptr<sharing::ContentSharingNotifier> csn_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  AppRole appRole_ = AppRole::None;
  store::AppRecord app_;
  store::UserRecord user_;
  apitypes::AppPrincipal principal_;
  addPrincipalAction action_ = addPrincipalAction::add;
};

// A user's or a group's row taken off an item; the removed role may not be
// stronger than the caller's own (API error 20).
class removePrincipalEndpoint final : public router::invoker::Invoker {
 public:
  removePrincipalEndpoint(std::shared_ptr<const AppsApi> api, bool group) : api_(std::move(api)), group_(group) {}

  Status Setup(const Context& ctx) override {
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    HY_TRY(key_.Setup(ctx));
    if (!group_) {
      HY_TRY_ASSIGN(user_, store::GetUserByGuid(*api_->store, key_.Guid));
    }
    return Ok();
  }

  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    const bool self = !group_ && user_.Id == u.User.Id;
    HY_TRY_ASSIGN(AppRole callerRole,
                  api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), u.User, u.Role,
                                                auth::AuthPrivilege::ChangeAppPermissions,
                                                self ? AppRole::Viewer : AppRole::Editor, 20));
    if (group_) {
      HY_TRY_ASSIGN(groupRecord_, store::GetGroupRecordByGuid(*api_->store, key_.Guid));
      principal_ = groupRecord_.PrincipalId;
    } else {
      principal_ = user_.PrincipalId;
    }
    HY_TRY_ASSIGN(removed_, store::GetAppPrincipalRole(*api_->store, app_.Id, principal_));
    if (static_cast<int>(removed_) < static_cast<int>(callerRole)) return Unexpected(NewApiUserError(20));
    return Ok();
  }

  ApiResult Handle() override {
    if (Status s = store::RemovePermission(*api_->store, app_.Id, principal_); !s) return failed(s.error());
    auto app = store::GetAppRecord(*api_->store, app_.Id);
    if (!app) return failed(app.error());
    const store::UserRecord& caller = creds_.DemandsUser.User;
    const std::string role = auth::authroles::AppRoleAsString(removed_);
    if (group_) {
      auditing::AuditByUser(*api_->store, caller, store::AuditAction::RemoveGroupAppRole,
                            {{"subject", &groupRecord_}, {"object", &*app}}, groupRecord_.Name, role,
                            app->Guid.String(), app->AuditIdentifier());
    } else {
      auditing::AuditByUser(*api_->store, caller, store::AuditAction::RemoveUserAppRole,
                            {{"subject", &user_}, {"object", &*app}}, user_.AuditDisplayName(), role,
                            app->Guid.String(), app->AuditIdentifier());
    }
    return emptyOK();
  }

 private:
  std::shared_ptr<const AppsApi> api_;
  const bool group_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsGuid key_;
  store::AppRecord app_;
  store::UserRecord user_;
  store::GroupRecord groupRecord_;
  store::PrincipalRecordId principal_;
  AppRole removed_ = AppRole::None;
};

}  // namespace

router::invoker::InvokerFactory NewAddUserPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                           std::shared_ptr<sharing::ContentSharingNotifier> csn) {
  return [=] { return std::make_unique<addUserPrincipalEndpoint>(api, csn); };
}

router::invoker::InvokerFactory NewRemoveUserPrincipalFactory(std::shared_ptr<const AppsApi> api) {
  return [=] { return std::make_unique<removePrincipalEndpoint>(api, false); };
}

router::invoker::InvokerFactory NewRemoveGroupPrincipalFactory(std::shared_ptr<const AppsApi> api) {
  return [=] { return std::make_unique<removePrincipalEndpoint>(api, true); };
}

router::invoker::InvokerFactory NewAddGroupPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                            std::shared_ptr<sharing::ContentSharingNotifier> csn) {
  return [=] { return std::make_unique<addGroupPrincipalEndpoint>(api, csn); };
}

}  // namespace halyard::api::apps::v0
