/*
 * Stores, changes or removes the role that a user or a group holds on an item. Each handler hands
 * its findings on in fields: Setup identifies the caller and resolves the item, Authorize checks
 * the caller's right and settles which principal is meant, and Handle writes. The steps must
 * therefore run in that order, and a refusal before Handle leaves the grants as they were. Adding
 * has a shared base with one subclass per kind of principal, while removal is a single class
 * switched by a flag. The audit entry follows the write, and for additions the notices come last.
 */
#include "api/apps/v0/principals.h"

#include <optional>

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

// Set by selectPrincipal from whether the principal already has a row on the item, and read by
// storeGrant to pick the store call.
enum class addPrincipalAction { add, change };

// Handle returns an ApiResult and not a Status, so it can't pass errors up with HY_TRY and wraps
// them here instead.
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

// What adding a user and adding a group share: the item, the caller's
// right to change its permissions, the principal the body names and the
// stored grant. Each kind picks its record and sends its own notices.
class addPrincipalEndpoint : public router::invoker::Invoker {
 public:
  addPrincipalEndpoint(std::shared_ptr<const AppsApi> api, std::shared_ptr<sharing::ContentSharingNotifier> csn)
      : api_(std::move(api)), csn_(std::move(csn)) {}

  // The caller is identified before the item is looked up, so an anonymous request gets the
  // credentials error (24) even when the item in the path doesn't exist.
  Status Setup(const Context& ctx) override {
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    HY_TRY(correlation_.Setup(ctx));
    return Ok();
  }

  // The order decides which error wins: first the right to change permissions, then the body, then
  // the named principal. A viewer of the item who sends a broken body gets 22, not the error for
  // the body.
  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    HY_TRY_ASSIGN(appRole_, api_->pc->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), u.User, u.Role,
                                                          auth::AuthPrivilege::ChangeAppPermissions, AppRole::Editor,
                                                          22));
    // The body is read here and not in Setup because the caller's role on the item caps the role
    // it may name. An editor asking for owner stops here with API error 23, before the user or
    // group is looked up.
    HY_TRY_ASSIGN(principal_, NewPrincipalFromCtx(creds_.ctx, u.Role, appRole_));
    return selectPrincipal();
  }

 protected:
  // Reads the named record and decides between adding and changing.
  [[nodiscard]] virtual Status selectPrincipal() = 0;

  // Stores the grant for principal; the failure to answer, if any.
  std::optional<ApiResult> storeGrant(store::PrincipalRecordId principal) {
    // action_ was settled in Authorize, so this must not run before selectPrincipal has succeeded.
    if (action_ == addPrincipalAction::add) {
      auto row = store::UpsertPermission(*api_->store, app_.Id, principal, principal_.Role);
      if (!row) return failed(row.error());
    } else if (Status s = store::UpdateAppPrincipal(*api_->store, app_.Id, principal, principal_.Role); !s) {
      return failed(s.error());
    }
    // An empty optional means the grant is stored; otherwise Handle returns the contained result
    // as its answer and skips audit and notices.
    return std::nullopt;
  }

  // Takes the fields by value and adds the ones both kinds share; insert_or_assign lets these four
  // win over entries of the same name passed in by the subclass. It reads what Setup and Authorize
  // filled in, so it is of use only in Handle.
  std::shared_ptr<zqlog::Logger> logger(zqlog::Fields fields) const {
    const store::UserRecord& caller = creds_.DemandsUser.User;
    fields.insert_or_assign("content_id", app_.Id);
    fields.insert_or_assign("content_guid", app_.Guid.String());
    fields.insert_or_assign("approver_id", caller.Id);
    fields.insert_or_assign("role_given", principal_.Role);
    return correlation_.CorrelationIDLogger->WithFields(fields);
  }

  std::shared_ptr<const AppsApi> api_;
  std::shared_ptr<sharing::ContentSharingNotifier> csn_;
  AppDemandsCredentials creds_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  // The caller's role on the item, not the role being given; that one is principal_.Role.
  AppRole appRole_ = AppRole::None;
  store::AppRecord app_;
  apitypes::AppPrincipal principal_;
  addPrincipalAction action_ = addPrincipalAction::add;
};

// Approval here covers the open requests of the group's members, so its success doesn't tell
// whether everyone has been notified. The share mail is therefore sent whenever it was asked for,
// unlike for a single user.
class addGroupPrincipalEndpoint final : public addPrincipalEndpoint {
 public:
  using addPrincipalEndpoint::addPrincipalEndpoint;

  ApiResult Handle() override {
    if (auto failure = storeGrant(group_.PrincipalId)) return *failure;
    const store::UserRecord& caller = creds_.DemandsUser.User;
    auto log = logger({{"group_id", group_.Id.Underlying()}, {"group_name", group_.Name}});
    // The grant is stored: its audit entry must not depend on the mail.
    auditing::AuditByUser(*api_->store, caller, store::AuditAction::AssignGroupAppRole,
                          {{"subject", &group_}, {"object", &app_}}, group_.Name, principal_.Role, app_.Guid.String(),
                          app_.AuditIdentifier());
    // A failure here ends the request with an error although the grant stays stored; sending the
    // same request again then finds the row and takes the change path.
    if (Status s = csn_->ApproveAndNotifyForGroup(log, {caller.Id, group_, app_}); !s) return failed(s.error());
    if (principal_.SendEmail) {
      // The role is already in force and audited, so a share mail that can't be sent is logged and
      // the request still succeeds.
      if (Status s = csn_->NotifyDirectShareGroup(log, {caller, group_, app_}); !s) {
        log->Warnf("Failed to send share notification email: %s", s.error());
      }
    }
    return emptyOK();
  }

 private:
  // Turns the GUID from the body into a group record, whose PrincipalId is the key under which
  // grants are stored. An unknown GUID ends the request here, before anything is written.
  Status selectPrincipal() override {
    HY_TRY_ASSIGN(group_, store::GetGroupRecordByGuid(*api_->store, principal_.SelectedPrincipal.Guid));
    // NewPrincipalFromCtx already refused a role above the caller's own.
    action_ = store::GetAppPrincipalRole(*api_->store, app_.Id, group_.PrincipalId) ? addPrincipalAction::change
                                                                                    : addPrincipalAction::add;
    return Ok();
  }

  store::GroupRecord group_;
};

class addUserPrincipalEndpoint final : public addPrincipalEndpoint {
 public:
  using addPrincipalEndpoint::addPrincipalEndpoint;

  ApiResult Handle() override {
    if (auto failure = storeGrant(user_.PrincipalId)) return *failure;
    const store::UserRecord& caller = creds_.DemandsUser.User;
    auto log = logger({{"requester_id", user_.Id}});
    // The grant is stored: its audit entry must not depend on the mail.
    auditing::AuditByUser(*api_->store, caller, store::AuditAction::AssignUserAppRole,
                          {{"subject", &user_}, {"object", &app_}}, user_.AuditDisplayName(), principal_.Role,
                          app_.Guid.String(), app_.AuditIdentifier());
    // Three outcomes are told apart: success means an open request was approved, API error 4 means
    // there was none to approve, and another error fails the request.
    Status approved = csn_->ApproveAndNotify(log, {caller.Id, user_, app_});
    if (!approved && !IsApiErrorCode(approved.error(), 4)) return failed(approved.error());
    // An approved user has already been notified by the approval, so the share mail goes only to a
    // user without an open request.
    if (!approved && principal_.SendEmail) {
      if (Status s = csn_->NotifyDirectShareUser(log, {caller, user_, app_}); !s) {
        log->Warnf("Failed to send share notification email: %s", s.error());
      }
    }
    return emptyOK();
  }

 private:
  // The checks run from the user's own limits to the state of the item: first whether their role
  // allows the grant, then whether a row exists, and last whether they own the item.
  Status selectPrincipal() override {
    HY_TRY_ASSIGN(user_, store::GetUserByGuid(*api_->store, principal_.SelectedPrincipal.Guid));
    HY_TRY_ASSIGN(auth::authroles::AuthRole userRole, auth::authroles::AuthRoleFromString(user_.UserRole));
    // Compares two different roles: the user's role on the server and the role to be given on the
    // item. A server viewer asked to become editor is refused even if the caller owns the item.
    if (userRole.Equal(auth::authroles::AuthRoleViewer) && principal_.Role != "viewer") {
      return Unexpected(NewApiUserError(33));
    }
    if (store::GetAppPrincipalRole(*api_->store, app_.Id, user_.PrincipalId)) {
      // NewPrincipalFromCtx already refused a role above the caller's own.
      action_ = addPrincipalAction::change;
      return Ok();
    }
    // Ownership is held in the item's own PrincipalId and not read from a permission row, so it
    // needs this separate comparison before a row is added.
    if (user_.PrincipalId == app_.PrincipalId) return Unexpected(NewApiUserError(34));
    action_ = addPrincipalAction::add;
    return Ok();
  }

  store::UserRecord user_;
};

// A user's or a group's row taken off an item; the removed role may not be
// stronger than the caller's own (API error 20).
class removePrincipalEndpoint final : public router::invoker::Invoker {
 public:
  // The flag says how the key in the path is read, as a group's or a user's GUID, and which audit
  // action is written.
  removePrincipalEndpoint(std::shared_ptr<const AppsApi> api, bool group) : api_(std::move(api)), group_(group) {}

  Status Setup(const Context& ctx) override {
    creds_.Api = api_.get();
    HY_TRY(creds_.Setup(ctx));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY_ASSIGN(app_, ResolveToApp(*api_->store, target_));
    HY_TRY(key_.Setup(ctx));
    // A user is loaded this early because Authorize needs the record to see whether callers remove
    // themselves. An unknown user is thus reported before the caller's rights are checked, while a
    // group is looked up after them.
    if (!group_) {
      HY_TRY_ASSIGN(user_, store::GetUserByGuid(*api_->store, key_.Guid));
    }
    return Ok();
  }

  Status Authorize() override {
    const apicontext::DemandsUser& u = creds_.DemandsUser;
    // The flag is tested first, since user_ is not filled in for a group and its id would mean
    // nothing.
    const bool self = !group_ && user_.Id == u.User->Id;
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
    // A smaller enum value is a stronger role. An editor removing an owner-role user is refused
    // because owner ranks below editor in number; equal values pass, so an editor may remove
    // another editor.
    if (static_cast<int>(removed_) < static_cast<int>(callerRole)) return Unexpected(NewApiUserError(20));
    return Ok();
  }

  ApiResult Handle() override {
    if (Status s = store::RemovePermission(*api_->store, app_.Id, principal_); !s) return failed(s.error());
    // The item is read again so that the audit entry describes it as it is after the removal. If
    // this read fails the request reports an error, but the row is already gone.
    auto app = store::GetAppRecord(*api_->store, app_.Id);
    if (!app) return failed(app.error());
    const store::UserRecord& caller = creds_.DemandsUser.User;
    // The row no longer exists at this point, so the role for the audit entry comes from the value
    // Authorize kept.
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
  // Copied from whichever record matches the flag, so that looking up and removing the row need
  // not tell users from groups.
  store::PrincipalRecordId principal_;
  AppRole removed_ = AppRole::None;
};

}  // namespace

router::invoker::InvokerFactory NewAddUserPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                           std::shared_ptr<sharing::ContentSharingNotifier> csn) {
  // The lambda copies both shared pointers, which keeps them alive as long as the factory, and
  // builds a new endpoint on each call, so the fields filled for one request don't reach another.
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
