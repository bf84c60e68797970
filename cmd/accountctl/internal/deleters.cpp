/*
 * Strips one user or one group out of a store, then removes its own row. The free functions
 * deleteUser and deleteGroup fix the order and drive a deleter through its interface; the simple
 * deleters work on a record copied in beforehand with setUserRecord or setGroupRecord. A typical
 * step lists candidate rows, removes those that belong to the record and, for some kinds, writes
 * an audit entry and raises a counter. The report methods read those counters, so they belong
 * after the steps. A failing step returns at once and leaves the earlier removals to the caller's
 * transaction.
 */
#include "cmd/accountctl/internal/deleters.h"

#include <map>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/authroles/app_role.h"
#include "cmd/accountctl/internal/membership.h"
#include "cmd/accountctl/logging.h"
#include "store/apikeys.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/client_tokens.h"
#include "store/cookies.h"
#include "store/groups.h"
#include "store/subscriptions.h"
#include "store/temp_passwords.h"
#include "store/user_preferences.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl::internal {
namespace {

using auth::authroles::AppRole;
using store::AuditAction;

// True only for a failed status whose error carries code 17. Success and other failures both give
// false, so a caller that gets false must still pass the status through HY_TRY before treating the
// row as removed.
bool nothingToRemove(const Status& s) { return !s && api::IsApiErrorCode(s.error(), 17); }

// The lines of a permission removal, user or group.
struct permissionTexts {
  // Both texts are formats with three %s, filled in this order: role, content name, content guid.
  // A new text must keep that order.
  const char* start;
  const char* finish;
};

// Removes the principal's permission on every content item, auditing each
// removal through audit; a removal answered with nothing to remove counts
// without a closing line or entry. Returns how many were counted.
template <class Audit>
Result<int64_t> removePermissions(store::Store& db, store::PrincipalRecordId principal, const permissionTexts& texts,
                                  Audit audit) {
  // One loop serves both deleters because permissions hang on a principal, which a user and a
  // group both have. With a role on two of five apps and both removals succeeding, audit is called
  // twice and the result is 2.
  int64_t counted = 0;
  HY_TRY_ASSIGN(std::vector<store::AppRecord> apps, store::GetAllAppRecords(db));
  for (const store::AppRecord& app : apps) {
    // The role is read before the removal because the log lines and the audit entry name it, and
    // afterwards the permission is gone.
    Result<AppRole> role = store::GetAppPrincipalRole(db, app.Id, principal);
    // A lookup that fails with code 4 passes over the app uncounted; any other failure reaches the
    // HY_TRY below and ends the whole deletion.
    if (!role && api::IsApiErrorCode(role.error(), 4)) continue;
    HY_TRY(role);
    const std::string name = auth::authroles::AppRoleAsString(*role);
    verbosef(texts.start, name, app.Name, app.Guid.String());
    Status removed = store::RemovePermission(db, app.Id, principal);
    // Success passes through HY_TRY to the audit call, another failure returns from there, and the
    // code 17 answer goes straight to the count.
    if (!nothingToRemove(removed)) {
      HY_TRY(removed);
      verbosef(texts.finish, name, app.Name, app.Guid.String());
      audit(app, name);
    }
    counted++;
  }
  return counted;
}

}  // namespace

// The user's own row goes last, since the earlier steps clear rows that name the user by id or
// principal. If deleteCookies fails, for example, the four steps before it have already changed db
// while the user still exists, so the caller has to roll back to keep none of it.
Status deleteUser(store::Store& db, userDeleter& d) {
  HY_TRY(d.deleteAppPermissions(db));
  HY_TRY(d.deleteVariantSubscriptions(db));
  HY_TRY(d.deleteGroupMemberships(db));
  HY_TRY(d.deleteAPIKeys(db));
  HY_TRY(d.deleteCookies(db));
  HY_TRY(d.deleteTokens(db));
  HY_TRY(d.deleteUserPreferences(db));
  return d.deleteUser(db);
}

// Members must go while the group still exists: their removal names the group by its guid, and the
// last step deletes the group under that same guid.
Status deleteGroup(store::Store& db, groupDeleter& d) {
  HY_TRY(d.deleteAppPermissions(db));
  HY_TRY(d.deleteGroupMemberships(db));
  return d.deleteGroup(db);
}

// Neither kind of token is audited or counted. A user without valid tokens skips the loop, but the
// sweep of expired ones still runs.
Status deleteAllResetPasswordTokens(store::Store& db, int64_t userId) {
  verbosef("Fetching reset password tokens from the database to stage removal of them.");
  HY_TRY_ASSIGN(std::vector<std::string> hashes, store::ListValidResetPasswordTokens(db, userId));
  // The table has no id column: a token is named by its place in the list.
  int64_t n = 0;
  for (const std::string& hash : hashes) {
    // Raised before it is printed, so the first token shows as 1.
    n++;
    verbosef("Start staging removal of the token %d.", n);
    HY_TRY(store::DeleteResetPasswordToken(db, userId, hash));
    verbosef("Finished staging removal of the token %d.", n);
  }
  verbosef("Finished staging removal of the reset password tokens.");
  verbosef("Start staging removal of the expired reset password tokens.");
  HY_TRY(store::DeleteExpiredResetPasswordTokens(db));
  verbosef("Finished staging removal of the expired reset password tokens.");
  return Ok();
}

// These rows have an id, so the log names them by it; the hash is passed only to the delete call,
// which needs it to find the row.
Status deleteAllTempPasswords(store::Store& db, int64_t userId) {
  verbosef("Fetching valid temp passwords from the user to stage removal of them.");
  HY_TRY_ASSIGN(std::vector<store::TempPasswordRow> rows, store::ListValidTempPasswordRows(db, userId));
  for (const store::TempPasswordRow& row : rows) {
    verbosef("Start staging removal of the temp password %d.", row.Id);
    HY_TRY(store::DeleteTempPassword(db, userId, row.Hash));
    verbosef("Finished staging removal of the temp password %d.", row.Id);
  }
  HY_TRY(store::DeleteExpiredTempPasswords(db));
  verbosef("Finished staging removal of the temp passwords.");
  return Ok();
}

// removePermissions does the looping and the lambda adds only the user's form of the audit entry.
// Capturing by reference is enough, as the lambda is called only while removePermissions runs.
Status simpleUserDeleter::deleteAppPermissions(store::Store& db) {
  verbosef("Start staging removal of the app permissions.");
  HY_TRY_ASSIGN(int64_t n, removePermissions(db, userRecord_.PrincipalId,
                                             {"Start staging removal of the user permission '%s' from app '%s' (%s).",
                                              "Finished staging removal of the user permission '%s' from app '%s' "
                                              "(%s)."},
                                             [&](const store::AppRecord& app, const std::string& role) {
                                               // The user is the subject here and the content the
                                               // object. In a group membership entry the user is
                                               // the object instead.
                                               auditing::AuditBySystem(
                                                   db, kUserManager, AuditAction::RemoveUserAppRole,
                                                   {{"subject", &userRecord_}, {"object", &app}},
                                                   userRecord_.AuditDisplayName(), role, app.Guid.String(),
                                                   app.AuditIdentifier());
                                             }));
  // Reached only when the whole loop succeeded: a failure on the third app leaves the counter as
  // it was. The counters only grow, and setUserRecord does not reset them, so each user needs a
  // new deleter.
  AppPermissionsDeleted += n;
  verbosef("Finished staging removal of the app permissions.");
  return Ok();
}

// Tries every variant in the store and lets the answer to the removal tell whether the user was
// subscribed. Variants without a subscription cost one call each and leave no entry.
Status simpleUserDeleter::deleteVariantSubscriptions(store::Store& db) {
  verbosef("Fetching variants from the database to stage removal of the user subscriptions.");
  HY_TRY_ASSIGN(std::vector<store::Variant> variants, store::ListAllVariants(db));
  // Remembers each app's guid by app id, so three subscribed variants of one app need a single
  // GetAppRecord call.
  std::map<int64_t, std::string> appGuids;
  for (const store::Variant& variant : variants) {
    verbosef("Start staging removal of subscriptions from variant '%s'.", variant.Name);
    Status removed = store::DeleteSubscriptionByPrincipal(db, userRecord_.PrincipalId, variant.AppId, variant.Id);
    // Unlike in removePermissions, this answer is not counted: the user simply had no subscription
    // to this variant.
    if (nothingToRemove(removed)) continue;
    HY_TRY(removed);
    // The guid serves the log line alone, so the lookup is left out unless logDeletions has set
    // verbose_. The audit entry below is written either way.
    if (verbose_) {
      if (!appGuids.contains(variant.AppId)) {
        HY_TRY_ASSIGN(store::AppRecord app, store::GetAppRecord(db, variant.AppId));
        appGuids[variant.AppId] = app.Guid.String();
      }
      verbosef("User has email subscriptions to content (%s) variant '%s' (%s).", appGuids[variant.AppId],
               variant.Name, variant.Key.String());
      verbosef("Finished staging removal of subscriptions from variant '%s'.", variant.Name);
    }
    auditing::AuditBySystem(db, kUserManager, AuditAction::UnsubscribeAppVariant,
                            {{"subject", &userRecord_}, {"object", &variant}}, userRecord_.AuditDisplayName(),
                            variant.AppId, variant.Id.Int64());
    VariantSubscriptionsDeleted++;
  }
  verbosef("Finished staging removal of variants subscriptions.");
  return Ok();
}

// Works through all groups, not just the user's own. With five groups and the user in three, two
// removals answer nothing to remove and are passed over, which gives three audit entries and adds
// 3 to GroupMembershipsDeleted.
Status simpleUserDeleter::deleteGroupMemberships(store::Store& db) {
  verbosef("Fetching groups from the database to stage removal of the user from it.");
  HY_TRY_ASSIGN(std::vector<store::GroupRecord> groups, store::ListAllGroups(db));
  for (const store::GroupRecord& group : groups) {
    const std::string guid = group.Guid.String();
    verbosef("Start staging removal of the user from the group '%s' (%s).", group.Name, guid);
    Status removed = store::RemoveGroupMemberByGuid(db, group.Guid, userRecord_.Id);
    if (nothingToRemove(removed)) continue;
    HY_TRY(removed);
    verbosef("Finished staging removal of the user from the group '%s' (%s).", group.Name, guid);
    // Same action, subject and argument order as in simpleGroupDeleter::deleteGroupMemberships, so
    // a lost membership reads alike in the log whichever side is deleted.
    auditing::AuditBySystem(db, kUserManager, AuditAction::RemoveGroupMember,
                            {{"subject", &group}, {"object", &userRecord_}}, userRecord_.AuditDisplayName(),
                            group.Name);
    GroupMembershipsDeleted++;
  }
  verbosef("Finished staging removal of the user from the groups.");
  return Ok();
}

Status simpleUserDeleter::deleteAPIKeys(store::Store& db) {
  verbosef("Fetching user API keys to stage removal of them.");
  // Ephemeral keys go first, in one call without entry or count, so the loop below does not meet
  // them. A user with one ordinary and one ephemeral key ends with APIKeysDeleted at 1.
  HY_TRY(store::RemoveEphemeralKeysByUser(db, userRecord_.Id));
  HY_TRY_ASSIGN(std::vector<store::APIKeyRecord> keys, store::ListKeysByOwner(db, userRecord_.Id));
  for (const store::APIKeyRecord& key : keys) {
    verbosef("Start staging removal of the API key '%s' ", key.Name);
    Status removed = store::RemoveKey(db, key.Id);
    if (nothingToRemove(removed)) continue;
    HY_TRY(removed);
    verbosef("Finished staging removal of the user API Key '%s'.", key.Name);
    // key is the copy from the list, so its name, id and role can still be written after the row
    // is gone.
    auditing::AuditBySystem(db, kUserManager, AuditAction::RemoveApiKey, {{"object", &key}}, key.Name,
                            key.Id.Int64(), static_cast<int64_t>(key.UserId), key.UserRole);
    APIKeysDeleted++;
  }
  verbosef("Finished staging removal of the user API keys.");
  return Ok();
}

Status simpleUserDeleter::deleteCookies(store::Store& db) {
  verbosef("Fetching user cookies from the database to stage removal of them.");
  HY_TRY_ASSIGN(std::vector<store::CookieRecord> cookies, store::ListCookieRecords(db));
  for (const store::CookieRecord& cookie : cookies) {
    // The listing takes no user id, so this check alone keeps the other users signed in. Cookies
    // are neither audited nor counted.
    if (cookie.UserId != userRecord_.Id) continue;
    // The key signs the user in: only the row's id is shown.
    verbosef("Start staging removal of the cookie (id: %d).", cookie.Id);
    HY_TRY(store::DeleteCookieRecordByKey(db, cookie.CookieKey));
    verbosef("Finished staging removal of the cookie (id: %d).", cookie.Id);
  }
  verbosef("Finished staging removal of the user cookies.");
  return Ok();
}

Status simpleUserDeleter::deleteTokens(store::Store& db) {
  verbosef("Fetching user tokens from the database to stage removal of them.");
  HY_TRY_ASSIGN(std::vector<store::TokenRecord> tokens, store::ListTokens(db));
  for (const store::TokenRecord& token : tokens) {
    // As with cookies, the list is not limited to one user; without this check the deletion would
    // remove everybody's tokens.
    if (token.UserId != userRecord_.Id) continue;
    verbosef("Start staging removal of the token '%d'.", token.Id);
    HY_TRY(store::RemoveToken(db, token.Id));
    verbosef("Finished staging removal of the token '%d'.", token.Id);
  }
  verbosef("Finished staging removal of the user tokens.");
  return Ok();
}

// A single call with no audit entry and no counter, so neither the log of actions nor reportCount
// mentions preferences.
Status simpleUserDeleter::deleteUserPreferences(store::Store& db) {
  verbosef("Start staging removal of the user preferences.");
  HY_TRY(store::DeleteUserPreferences(db, userRecord_.Id));
  verbosef("Finished staging removal of the user preferences.");
  return Ok();
}

// The last step of the free deleteUser. Reset tokens and temporary passwords have no step of their
// own in the interface, so they are cleared here, ahead of the user row they refer to.
Status simpleUserDeleter::deleteUser(store::Store& db) {
  verbosef("Start staging removal of the user.");
  HY_TRY(deleteAllResetPasswordTokens(db, userRecord_.Id));
  HY_TRY(deleteAllTempPasswords(db, userRecord_.Id));
  HY_TRY(store::RemoveUserById(db, userRecord_.Id));
  // The entry is built from the copied record, which outlives the deleted row.
  auditing::AuditBySystem(db, kUserManager, AuditAction::RemoveUser, {{"object", &userRecord_}},
                          userRecord_.Username);
  verbosef("Finished staging removal of the user.");
  return Ok();
}

// Call it after setUserRecord, whose name it prints, and before the steps, which read verbose_.
// The heading goes to the standard logger directly and so appears even when verbosef is silent.
void simpleUserDeleter::logDeletions() {
  verbose_ = true;
  util::stdlog::Printf("-- Start staging removal of the user '%s' ---", userRecord_.Username);
}

// Reports what the steps counted and does not query the store. Called before them, it prints the
// "none" text on all four lines, whatever the user really has.
void simpleUserDeleter::reportCount() {
  const std::string& name = userRecord_.Username;
  // some takes the count and then the name, none takes the name only; the two Printf calls below
  // rely on this. A count of 3 for 'leaver' gives "3 group memberships will be deleted along with
  // the user 'leaver'".
  struct Line {
    int64_t count;
    const char* some;
    const char* none;
  } lines[] = {
      {GroupMembershipsDeleted, "%d group memberships will be deleted along with the user '%s'",
       "The user '%s' is not a member of any groups"},
      {AppPermissionsDeleted, "%d content permissions will be deleted along with the user '%s'",
       "The user '%s' has no permission to content"},
      {VariantSubscriptionsDeleted, "%d email subscriptions to content will be deleted along with the user '%s'",
       "The user '%s' has no email subscriptions to content"},
      {APIKeysDeleted, "%d API keys will be deleted along with the user '%s'", "The user '%s' has no API keys"},
  };
  for (const Line& line : lines) {
    if (line.count > 0) {
      util::stdlog::Printf(line.some, line.count, name);
    } else {
      util::stdlog::Printf(line.none, name);
    }
  }
  util::stdlog::Println("See the audit logs for a detailed list of the deleted items once the process is complete");
}

// Prints without checking anything, so it belongs after the commit.
void simpleUserDeleter::reportComplete() {
  util::stdlog::Printf("The user '%s' has been deleted", userRecord_.Username);
}

// Takes a finished line, not a format: callers run Sprintf first, so a percent sign in a group
// name is printed as it stands. A failed write to output_ is dropped and does not stop the
// deletion.
void simpleGroupDeleter::printf(const std::string& line) {
  if (!output_) {
    util::stdlog::Println(line);
    return;
  }
  (void)output_->Write(line + "\n");
}

Status simpleGroupDeleter::deleteAppPermissions(store::Store& db) {
  verbosef("Fetching apps from the database to stage removal of group permissions.");
  HY_TRY_ASSIGN(int64_t n, removePermissions(db, groupRecord_.PrincipalId,
                                             {"Start staging removal group permission '%s' from content '%s' ('%s').",
                                              "Finished staging removal of '%s' permission on content '%s' (%s)."},
                                             [&](const store::AppRecord& app, const std::string& role) {
                                               // The group is the subject here, named by its plain
                                               // Name, where the user's entry uses
                                               // AuditDisplayName.
                                               auditing::AuditBySystem(
                                                   db, kUserManager, AuditAction::RemoveGroupAppRole,
                                                   {{"subject", &groupRecord_}, {"object", &app}},
                                                   groupRecord_.Name, role, app.Guid.String(),
                                                   app.AuditIdentifier());
                                             }));
  appPermissionsDeleted += n;
  verbosef("Finished staging removal of group permissions.");
  return Ok();
}

// Reads the members from the record given to setGroupRecord, not from the store, so that record
// has to be loaded with its members and be up to date. With Users unset the loop is skipped and
// groupMembershipsDeleted stays 0.
Status simpleGroupDeleter::deleteGroupMemberships(store::Store& db) {
  verbosef("Start staging removal of members from the group.");
  if (groupRecord_.Users) {
    for (const store::UserRecord& user : *groupRecord_.Users) {
      const std::string name = user.AuditDisplayName();
      const std::string guid = user.Guid.String();
      verbosef("Start staging removal of the group member '%s' (%s)", name, guid);
      Status removed = store::RemoveGroupMemberByGuid(db, groupRecord_.Guid, user.Id);
      // The listed user is no longer a member: no entry, no count, and the loop goes on.
      if (nothingToRemove(removed)) continue;
      HY_TRY(removed);
      verbosef("Finished staging removal of the group member '%s' (%s)", name, guid);
      auditing::AuditBySystem(db, kUserManager, AuditAction::RemoveGroupMember,
                              {{"subject", &groupRecord_}, {"object", &user}}, name, groupRecord_.Name);
      groupMembershipsDeleted++;
    }
  }
  verbosef("Finished staging removal of members from the group.");
  return Ok();
}

Status simpleGroupDeleter::deleteGroup(store::Store& db) {
  // Goes through printf, so it shows without verbose logging. The two earlier steps use only
  // verbosef, which makes this the first line in output_ although it comes from the last step.
  printf(Sprintf("-- Starting to remove group '%s' from Halyard ---", groupRecord_.Name));
  verbosef("Start staging removal of the group from the database.");
  HY_TRY(store::RemoveGroupByGuid(db, groupRecord_.Guid));
  auditing::AuditBySystem(db, kUserManager, AuditAction::RemoveGroup, {{"object", &groupRecord_}},
                          groupRecord_.Name);
  verbosef("Finished staging removal of the group from the database.");
  return Ok();
}

// Like the user's report, this depends on the steps having run. With two members and one
// permission removed from 'team0', it prints "2 group memberships ..." and then "1 content
// permissions ...".
void simpleGroupDeleter::reportCount() {
  const std::string& name = groupRecord_.Name;
  printf(groupMembershipsDeleted > 0
             ? Sprintf("%d group memberships will be deleted along with the group '%s'", groupMembershipsDeleted, name)
             : Sprintf("The group '%s' has no members", name));
  printf(appPermissionsDeleted > 0
             ? Sprintf("%d content permissions will be deleted along with the group '%s'", appPermissionsDeleted, name)
             : Sprintf("The group '%s' has no permission to content", name));
  printf("See the audit logs for a detailed list of the deleted items once the process is complete");
}

void simpleGroupDeleter::reportComplete() { printf(Sprintf("The group '%s' has been deleted", groupRecord_.Name)); }

}  // namespace halyard::accountctl::internal
