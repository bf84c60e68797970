#include "cmd/accountctl/internal/membership.h"

#include <optional>
#include <string>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/authroles/app_role.h"
#include "cmd/accountctl/logging.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/groups.h"
#include "store/subscriptions.h"
#include "util/stdlog.h"

namespace halyard::accountctl::internal {
namespace {

using auth::authroles::AppRole;
using auth::authroles::AppRoleAsString;
using store::AuditAction;

bool hasCode(const Status& s, int code) { return !s && api::IsApiErrorCode(s.error(), code); }

// The principal's role on the item, none when it has no row.
Result<AppRole> roleOrNone(store::Store& tx, int64_t appId, store::PrincipalRecordId principal) {
  Result<AppRole> role = store::GetAppPrincipalRole(tx, appId, principal);
  if (!role && api::IsApiErrorCode(role.error(), 4)) return AppRole::None;
  return role;
}

}  // namespace

void simpleMembershipTransferrer::setUserRecords(const store::UserRecord& source, const store::UserRecord& target) {
  sourceUserRecord_ = source;
  targetUserRecord_ = target;
  groups = false;
}

void simpleMembershipTransferrer::setGroupRecords(const store::GroupRecord& source,
                                                  const store::GroupRecord& target) {
  sourceGroupRecord_ = source;
  targetGroupRecord_ = target;
  groups = true;
}

Result<bool> simpleMembershipTransferrer::stageTargetRole(store::Store& tx, const store::AppRecord& app,
                                                          store::PrincipalRecordId target, AppRole sourceRole,
                                                          AppRole targetRole, const char* creationKind,
                                                          const std::string& targetName) {
  const std::string role = AppRoleAsString(sourceRole);
  if (targetRole == AppRole::None) {
    verbosef(std::string("Start staging the creation of the ") + creationKind + " '%s' for the %s '%s'.", role,
             groups ? "group" : "user", targetName);
    HY_TRY(store::UpsertPermissionInTransaction(tx, app.Id, target, role));
    verbosef(std::string("Finished staging the creation of the ") + creationKind + " '%s' for the %s '%s'.", role,
             groups ? "group" : "user", targetName);
    return true;
  }
  if (targetRole == AppRole::Viewer) {
    verbosef("Start staging the update of the app principal for role '%s' in the app '%s'.", role, app.Name);
    HY_TRY(store::UpdateAppPrincipal(tx, app.Id, target, role));
    verbosef("Finished staging the update of the app principal for role '%s' in the app '%s'.", role, app.Name);
    return true;
  }
  return false;
}

Status simpleMembershipTransferrer::transferUserAppPermissions(store::Store& tx, const store::AppRecord& app) {
  if (groups) util::stdlog::Fatal("Attempted to transfer user permissions with groups");
  permissions = true;
  verbosef("Start staging the transfer of the user app permissions.");
  Result<AppRole> sourceRole = store::GetAppPrincipalRole(tx, app.Id, sourceUserRecord_.PrincipalId);
  if (!sourceRole && api::IsApiErrorCode(sourceRole.error(), 4)) return Ok();
  HY_TRY(sourceRole);
  const std::string role = AppRoleAsString(*sourceRole);
  verbosef("Source user has '%s' permissions on content '%s' (%s)", role, app.Name, app.Guid.String());
  HY_TRY_ASSIGN(AppRole targetRole, roleOrNone(tx, app.Id, targetUserRecord_.PrincipalId));
  if (targetUserRecord_.UserRole == "viewer" && *sourceRole != AppRole::Viewer) {
    permissionExceptions = true;
    util::stdlog::Printf("The target user '%s' is a viewer and cannot be made collaborator on the content '%s'.",
                         targetUserRecord_.Username, app.Name);
  } else {
    HY_TRY_ASSIGN(bool written, stageTargetRole(tx, app, targetUserRecord_.PrincipalId, *sourceRole, targetRole,
                                                "permission", targetUserRecord_.Username));
    if (written) {
      auditing::AuditBySystem(tx, kUserManager, AuditAction::AssignUserAppRole,
                              {{"subject", &targetUserRecord_}, {"object", &app}},
                              targetUserRecord_.AuditDisplayName(), role, app.Guid.String(), app.AuditIdentifier());
    }
    verbosef("Start staging removal of the app permission ('%s') from the user '%s'.", app.Name,
             sourceUserRecord_.Username);
    Status removed = store::RemovePermission(tx, app.Id, sourceUserRecord_.PrincipalId);
    if (!hasCode(removed, 17)) {
      HY_TRY(removed);
      verbosef("Finished staging removal of the app permission ('%s') from the user '%s'.", app.Name,
               sourceUserRecord_.Username);
      auditing::AuditBySystem(tx, kUserManager, AuditAction::RemoveUserAppRole,
                              {{"subject", &sourceUserRecord_}, {"object", &app}},
                              sourceUserRecord_.AuditDisplayName(), role, app.Guid.String(), app.AuditIdentifier());
    }
    appPermissionsTransferred++;
  }
  verbosef("Finished staging transfer of the user app permissions.");
  return Ok();
}

Status simpleMembershipTransferrer::transferVariantSubscriptions(store::Store& tx, const store::Variant& variant,
                                                                 const store::GUID& appGuid) {
  verbosef("Fetching user variant subscriptions from the database to stage the transfer.");
  if (groups) util::stdlog::Fatal("Attempted to transfer user subscriptions with groups");
  permissions = true;
  HY_TRY_ASSIGN(std::vector<store::SubscriptionRecord> rows,
                store::ListAppVariantSubscriptions(tx, variant.AppId, variant.Id));
  std::optional<store::SubscriptionRecord> source;
  std::optional<store::SubscriptionRecord> target;
  for (const store::SubscriptionRecord& row : rows) {
    if (row.PrincipalId == sourceUserRecord_.PrincipalId) source = row;
    if (row.PrincipalId == targetUserRecord_.PrincipalId) target = row;
  }
  const std::string guid = appGuid.String();
  const std::string& key = variant.Key.String();
  const int64_t variantId = variant.Id.Int64();
  if (source) {
    verbosef(source->Include ? "Source user is included in email subscriptions to content (%s) variant '%s' (%s)"
                             : "Source user is excluded from email subscriptions to content (%s) variant '%s' (%s)",
             guid, variant.Name, key);
    if (target && target->Include == source->Include) {
      verbosef("Start staging removal of the source subscription from content (%s) variant '%s' (%s).", guid,
               variant.Name, key);
      Status removed = store::DeleteSubscriptionById(tx, source->Id);
      if (!hasCode(removed, 17)) {
        HY_TRY(removed);
        verbosef("Finished staging removal of the source subscription from content (%s) variant '%s' (%s).", guid,
                 variant.Name, key);
        auditing::AuditBySystem(tx, kUserManager, AuditAction::UnsubscribeAppVariant,
                                {{"subject", &sourceUserRecord_}, {"object", &variant}},
                                sourceUserRecord_.AuditDisplayName(), variant.AppId, variantId);
      }
      variantSubscriptionsTransferred++;
    } else if (target) {
      subscriptionsExceptions = true;
      util::stdlog::Printf(
          target->Include
              ? "The target user '%s' is included in the email subscriptions to content (%s) variant '%s' and will "
                "not be excluded."
              : "The target user '%s' is excluded from the email subscriptions to content (%s) variant '%s' and will "
                "not be included.",
          targetUserRecord_.Username, guid, variant.Name);
    } else {
      verbosef("Start staging the update of the source subscription of the content (%s) variant '%s' (%s).", guid,
               variant.Name, key);
      store::SubscriptionRecord moved = *source;
      moved.PrincipalId = targetUserRecord_.PrincipalId;
      HY_TRY(store::UpdateSubscription(tx, moved));
      verbosef("Finished staging the update of the source subscription of the content (%s) variant '%s' (%s).", guid,
               variant.Name, key);
      auditing::AuditBySystem(tx, kUserManager, AuditAction::UnsubscribeAppVariant,
                              {{"subject", &sourceUserRecord_}, {"object", &variant}},
                              sourceUserRecord_.AuditDisplayName(), variant.AppId, variantId);
      auditing::AuditBySystem(tx, kUserManager, AuditAction::SubscribeAppVariant,
                              {{"subject", &targetUserRecord_}, {"object", &variant}},
                              targetUserRecord_.AuditDisplayName(), variant.AppId, variantId);
      variantSubscriptionsTransferred++;
    }
  }
  verbosef("Finished staging the transfer of the user subscriptions.");
  return Ok();
}

Status simpleMembershipTransferrer::transferGroupMemberships(store::Store& tx, const store::GroupRecord& group) {
  const std::string guid = group.Guid.String();
  verbosef("Start staging the transfer of the group membership. Group '%s' (%s).", group.Name, guid);
  if (groups) util::stdlog::Fatal("Attempted to transfer user groups memberships with groups");
  memberships = true;
  verbosef("Start staging removal of the source user from the group '%s' (%s).", group.Name, guid);
  Status removed = store::RemoveGroupMemberByGuid(tx, group.Guid, sourceUserRecord_.Id);
  if (hasCode(removed, 17)) {
    verbosef("The source user isn't a member of group '%s' (%s)", group.Name, guid);
    return Ok();
  }
  HY_TRY(removed);
  verbosef("Finished staging removal of the source user from the group '%s' (%s).", group.Name, guid);
  auditing::AuditBySystem(tx, kUserManager, AuditAction::RemoveGroupMember,
                          {{"subject", &group}, {"object", &sourceUserRecord_}},
                          sourceUserRecord_.AuditDisplayName(), group.Name);
  verbosef("Start staging to add the target user to the group '%s' (%s).", group.Name, guid);
  Status added = store::AddGroupMemberByGuid(tx, group.Guid, targetUserRecord_.Id);
  if (!hasCode(added, 16)) {
    HY_TRY(added);
    verbosef("Finished staging to add the target user to the group '%s' (%s).", group.Name, guid);
    auditing::AuditBySystem(tx, kUserManager, AuditAction::AddGroupMember,
                            {{"subject", &group}, {"object", &targetUserRecord_}},
                            targetUserRecord_.AuditDisplayName(), group.Name);
  }
  groupMembershipsTransferred++;
  verbosef("Finished staging the transfer of the group membership.");
  return Ok();
}

Status simpleMembershipTransferrer::transferGroupAppPermissions(store::Store& tx) {
  if (!groups) util::stdlog::Fatal("Attempted to transfer groups permissions with users");
  permissions = true;
  verbosef("Start staging the transfer of the group's apps permissions.");
  HY_TRY_ASSIGN(std::vector<store::AppRecord> apps, store::GetAllAppRecords(tx));
  for (const store::AppRecord& app : apps) {
    Result<AppRole> sourceRole = store::GetAppPrincipalRole(tx, app.Id, sourceGroupRecord_.PrincipalId);
    if (!sourceRole && api::IsApiErrorCode(sourceRole.error(), 4)) continue;
    HY_TRY(sourceRole);
    const std::string role = AppRoleAsString(*sourceRole);
    verbosef("Source group has '%s' permissions on content '%s' (%s)", role, app.Name, app.Guid.String());
    HY_TRY_ASSIGN(AppRole targetRole, roleOrNone(tx, app.Id, targetGroupRecord_.PrincipalId));
    HY_TRY_ASSIGN(bool written, stageTargetRole(tx, app, targetGroupRecord_.PrincipalId, *sourceRole, targetRole,
                                                "app permission", targetGroupRecord_.Name));
    if (written) {
      auditing::AuditBySystem(tx, kUserManager, AuditAction::AssignGroupAppRole,
                              {{"subject", &targetGroupRecord_}, {"object", &app}}, targetGroupRecord_.Name, role,
                              app.Guid.String(), app.AuditIdentifier());
    }
    verbosef("Start staging removal of the app permission ('%s') from the group '%s'.", app.Name,
             sourceGroupRecord_.Name);
    Status removed = store::RemovePermission(tx, app.Id, sourceGroupRecord_.PrincipalId);
    if (!hasCode(removed, 17)) {
      HY_TRY(removed);
      verbosef("Finished staging removal of the app permission ('%s') from the group '%s'.", app.Name,
               sourceGroupRecord_.Name);
      auditing::AuditBySystem(tx, kUserManager, AuditAction::RemoveGroupAppRole,
                              {{"subject", &sourceGroupRecord_}, {"object", &app}}, sourceGroupRecord_.Name, role,
                              app.Guid.String(), app.AuditIdentifier());
    }
    appPermissionsTransferred++;
  }
  verbosef("Finished staging transfer of the group's apps permissions.");
  return Ok();
}

Status simpleMembershipTransferrer::transferGroupMembers(store::Store& tx) {
  if (!groups) util::stdlog::Fatal("Attempted to transfer group members with users");
  memberships = true;
  verbosef("Start staging transfer of the group members.");
  static const std::vector<store::UserRecord> kNone;
  const std::vector<store::UserRecord>& members =
      sourceGroupRecord_.Users ? *sourceGroupRecord_.Users : kNone;
  for (const store::UserRecord& user : members) {
    const std::string name = user.AuditDisplayName();
    const std::string guid = user.Guid.String();
    verbosef("Start staging removal of the user '%s' (%s) from the source group.", name, guid);
    Status removed = store::RemoveGroupMemberByGuid(tx, sourceGroupRecord_.Guid, user.Id);
    if (hasCode(removed, 17)) {
      verbosef("The user '%s' (%s) cannot be staged for removal. The user isn't a member of the source group.", name,
               guid);
      continue;
    }
    HY_TRY(removed);
    verbosef("Finished staging removal of the user '%s' (%s) from the source group.", name, guid);
    auditing::AuditBySystem(tx, kUserManager, AuditAction::RemoveGroupMember,
                            {{"subject", &sourceGroupRecord_}, {"object", &user}}, name, sourceGroupRecord_.Name);
    verbosef("Start staging to add the user '%s' (%s) into the target group.", name, guid);
    Status added = store::AddGroupMemberByGuid(tx, targetGroupRecord_.Guid, user.Id);
    if (!hasCode(added, 16)) {
      HY_TRY(added);
      verbosef("Finished staging to add the user '%s' (%s) into the target group.", name, guid);
      auditing::AuditBySystem(tx, kUserManager, AuditAction::AddGroupMember,
                              {{"subject", &targetGroupRecord_}, {"object", &user}}, name, targetGroupRecord_.Name);
    }
    groupMembershipsTransferred++;
  }
  verbosef("Finished staging transfer of the group members.");
  return Ok();
}

void simpleMembershipTransferrer::logTransfers() {
  if (!groups) return;
  util::stdlog::Printf("-- Starting transfer from source group '%s' to target group '%s' --",
                       sourceGroupRecord_.Name, targetGroupRecord_.Name);
}

void simpleMembershipTransferrer::reportCount() {
  if (groups) {
    const std::string& from = sourceGroupRecord_.Name;
    const std::string& to = targetGroupRecord_.Name;
    if (!memberships) {
      util::stdlog::Println("Transfer of group members has not been requested");
    } else if (groupMembershipsTransferred > 0) {
      util::stdlog::Printf("%d group memberships will be transferred from group '%s' to group '%s'",
                           groupMembershipsTransferred, from, to);
    } else {
      util::stdlog::Printf("The source group '%s' does not have any members", from);
    }
    if (appPermissionsTransferred > 0) {
      util::stdlog::Printf("%d content permissions will be transferred from group '%s' to group '%s'",
                           appPermissionsTransferred, from, to);
    } else {
      util::stdlog::Printf("The source group '%s' has no permissions to content", from);
    }
    return;
  }
  const std::string& from = sourceUserRecord_.Username;
  const std::string& to = targetUserRecord_.Username;
  if (!memberships) {
    util::stdlog::Println("Transfer of group memberships has not been requested");
  } else if (groupMembershipsTransferred > 0) {
    util::stdlog::Printf("%d group memberships will be transferred from user '%s' to user '%s'",
                         groupMembershipsTransferred, from, to);
  } else {
    util::stdlog::Printf("The source user '%s' is not a member of any groups", from);
  }
  if (!permissions) {
    util::stdlog::Println("Transfer of permissions and email subscriptions to content has not been requested");
    return;
  }
  if (appPermissionsTransferred > 0) {
    util::stdlog::Printf("%d content permissions will be transferred from user '%s' to user '%s'",
                         appPermissionsTransferred, from, to);
  } else if (permissionExceptions) {
    util::stdlog::Printf("The source user '%s' has no permissions to content that could be transferred", from);
  } else {
    util::stdlog::Printf("The source user '%s' has no permissions to content", from);
  }
  if (permissionExceptions) {
    util::stdlog::Println("Warning: Any content permissions that could not be transferred were listed separately above");
  }
  if (variantSubscriptionsTransferred > 0) {
    util::stdlog::Printf("%d email subscriptions to content will be transferred from user '%s' to user '%s'",
                         variantSubscriptionsTransferred, from, to);
  } else if (subscriptionsExceptions) {
    util::stdlog::Printf("The source user '%s' has no email subscriptions to content that could be transferred", from);
  } else {
    util::stdlog::Printf("The source user '%s' has no email subscriptions to content", from);
  }
  if (subscriptionsExceptions) {
    util::stdlog::Println(
        "Warning: Any email subscriptions to content that could not be transferred were listed separately above");
  }
}

void simpleMembershipTransferrer::reportComplete() {
  if (groups) {
    if (memberships) {
      util::stdlog::Printf("Members have been transferred from the source group '%s' to the target group '%s'",
                           sourceGroupRecord_.Name, targetGroupRecord_.Name);
    }
    util::stdlog::Printf("Permissions have been transferred from the source group '%s' to the target group '%s'",
                         sourceGroupRecord_.Name, targetGroupRecord_.Name);
    return;
  }
  if (memberships) {
    util::stdlog::Printf("Memberships have been transferred from the source user '%s' to the target user '%s'",
                         sourceUserRecord_.Username, targetUserRecord_.Username);
  }
  if (permissions) {
    util::stdlog::Printf(
        "Content permissions and subscriptions have been transferred from the source user '%s' to the target user "
        "'%s'",
        sourceUserRecord_.Username, targetUserRecord_.Username);
  }
}

}  // namespace halyard::accountctl::internal
