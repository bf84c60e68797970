/*
 * Walks the groups, content items, variants and API keys in the store, rewrites the owner of those
 * the source user holds, and prints what was moved. setUserRecords has to run first, because the
 * later steps match rows against the source and take the target's role and ids from the records it
 * keeps. The content step calls the variant step for each item it does not skip, and the steps add
 * to running counters that reportCount prints afterwards. An error ends a step at once and is
 * returned, which leaves the rollback to the caller that holds the transaction.
 */
#include "cmd/accountctl/internal/ownership.h"

#include <span>
#include <string>
#include <vector>

#include "auditing/audit.h"
#include "auth/authroles/auth_role.h"
#include "cmd/accountctl/logging.h"
#include "config/configuration.h"
#include "store/apikeys.h"
#include "store/apps.h"
#include "store/groups.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "util/stdlog.h"
#include "worker/terminator.h"

namespace halyard::accountctl::internal {
namespace {

using store::AuditAction;

// Sets the owner column of one row that the source still owns; a row that
// changed since it was read fails the step, so that a server writing to
// the database meanwhile keeps its changes and the whole transfer rolls
// back.
template <class... A>
Status writeOwner(store::Store& tx, std::string_view statement, std::string_view kind, const std::string& name,
                  const A&... args) {
  HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind(statement), args...));
  // The statements passed in match on the row id and the old owner, so zero affected rows means
  // that the row is gone or has another owner by now.
  if (r.RowsAffected == 0) {
    return Unexpected(errors::New(Sprintf("%s '%s' changed while the transfer was staged", kind, name)));
  }
  return Ok();
}

// False when no configuration is loaded, so a publisher target is then refused groups.
bool publishersCanOwnGroups() {
  auto cfg = config::Config();
  return cfg && cfg->Authorization.PublishersCanOwnGroups;
}

// False when no configuration is loaded, so a viewer target is then refused variants.
bool viewerOnDemandReports() {
  auto cfg = config::Config();
  return cfg && cfg->Applications.ViewerOnDemandReports;
}

// The key's role as ranked: viewer unless it names one of the two others.
std::string rankedKeyRole(const std::string& role) {
  return role == "publisher" || role == "administrator" ? role : "viewer";
}

}  // namespace

// Keeps copies of both records and hands the same pair to the membership transferrer, so that
// ownership and per-item permissions move between the same two users.
void simpleOwnershipTransferrer::setUserRecords(const store::UserRecord& source, const store::UserRecord& target) {
  sourceUserRecord_ = source;
  targetUserRecord_ = target;
  members_.setUserRecords(source, target);
}

// Reads all groups rather than just the source's, because membership work also concerns groups
// that somebody else owns.
Status simpleOwnershipTransferrer::transferGroups(store::Store& tx, bool memberships) {
  verbosef("Fetching groups from the database to stage the transfer.");
  HY_TRY_ASSIGN(std::vector<store::GroupRecord> groups, store::ListAllGroups(tx));
  for (const store::GroupRecord& group : groups) {
    if (group.OwnerId == sourceUserRecord_.Id) {
      // Counting and going on, instead of failing at the first hit, lets the log name each owned
      // group before the error after the loop.
      if (detectOnly_) {
        groupsTransferred++;
        verbosef("User owns group '%s' (%s)", group.Name, group.Guid.String());
        continue;
      }
      verbosef("Source user owns group '%s' (%s)", group.Name, group.Guid.String());
      // The role is checked only once an owned group turns up, so a viewer target is no obstacle
      // when the source owns no groups.
      if (targetUserRecord_.UserRole == "viewer") {
        return Unexpected(errors::New(
            Sprintf("The target user '%s' is a viewer and cannot own groups.", targetUserRecord_.Username)));
      }
      // Publishers depend on the configuration, while the viewer refusal above does not. An
      // administrator passes both checks.
      if (targetUserRecord_.UserRole == "publisher" && !publishersCanOwnGroups()) {
        return Unexpected(errors::New(
            Sprintf("The target user '%s' is a publisher and cannot own groups.", targetUserRecord_.Username)));
      }
      verbosef("Start staging the transfer of the group '%s' owner to user '%s'.", group.Name,
               targetUserRecord_.Username);
      // The changed copy serves the audit entry, which takes the record before and after. The
      // database write itself sends just the owner id.
      store::GroupRecord after = group;
      after.OwnerId = targetUserRecord_.Id;
      HY_TRY(writeOwner(tx, "UPDATE groups SET owner_id = ? WHERE id = ? AND owner_id = ?", "Group", group.Name,
                        targetUserRecord_.Id, group.Id.Int64(), sourceUserRecord_.Id));
      verbosef("Finished staging the transfer of the group '%s' owner to user '%s'.", group.Name,
               targetUserRecord_.Username);
      // Audited only after the write went through, and in the same transaction, so a rollback
      // drops the entry together with the change.
      auditing::AuditChangeObjectBySystem(tx, kUserManager, AuditAction::EditGroup, group, after, group.Name);
      groupsTransferred++;
    }
    // Stands outside the ownership check, so it also runs for groups the source does not own.
    if (memberships) HY_TRY(members_.transferGroupMemberships(tx, group));
  }
  if (detectOnly_ && groupsTransferred > 0) return Unexpected(errors::New("User still owns groups"));
  verbosef("Finished staging the transfer of the groups.");
  return Ok();
}

// Moves each content item the source owns, then looks at the variants of the item. Items of other
// owners are visited too, since the source can own a variant on somebody else's content.
Status simpleOwnershipTransferrer::transferContent(const std::shared_ptr<store::Store>& tx, bool permissions) {
  verbosef("Fetching content from the database to stage the transfer.");
  HY_TRY_ASSIGN(std::vector<store::AppRecord> apps, store::GetAllAppRecords(*tx));
  for (store::AppRecord& app : apps) {
    // Content is owned through the principal id, whereas groups, variants and keys are matched by
    // the user id. The two ids must not be mixed up here or in the statement below.
    if (app.PrincipalId == sourceUserRecord_.PrincipalId) {
      // The continue also passes over this item's variants and permissions. The step ends in an
      // error in any case, as the counter is now above zero.
      if (detectOnly_) {
        contentTransferred++;
        verbosef("User owns content '%s' (%s)", app.Name, app.Guid.String());
        continue;
      }
      verbosef("Source user owns content '%s' (%s)", app.Name, app.Guid.String());
      // No setting lifts this refusal, unlike the one for variants. Publishers and administrators
      // pass.
      if (targetUserRecord_.UserRole == "viewer") {
        return Unexpected(errors::New(Sprintf("The viewer '%s' cannot own content.", targetUserRecord_.Username)));
      }
      verbosef("Start\u00a0staging\u00a0the\u00a0transfer of\u00a0the\u00a0content\u00a0'%s'\u00a0(%s).", app.Name,
               app.Guid.String());
      HY_TRY(writeOwner(*tx, "UPDATE apps SET principal_id = ? WHERE id = ? AND principal_id = ?", "Content",
                        app.Name, targetUserRecord_.PrincipalId, app.Id, sourceUserRecord_.PrincipalId));
      // Updates the record in memory as well, because the audit entry and the permission transfer
      // below receive app and should see the new owner.
      app.PrincipalId = targetUserRecord_.PrincipalId;
      // The tool runs no workers; the kill orders are for the server. Only
      // a failed job listing comes back, and it does not stop the transfer.
      auto terminator = worker::NewAppJobsTerminator(lgr_, tx, nullptr);
      if (Status st = terminator->TerminateJobs(app.Id); !st) {
        lgr_->Errorf("Error listing the jobs of content '%s': %s", app.Name, st.error().Message());
      }
      auditing::AuditBySystem(*tx, kUserManager, AuditAction::TransferContent,
                              {{"subject", &targetUserRecord_}, {"object", &app}}, app.Guid.String(),
                              app.AuditIdentifier(), sourceUserRecord_.AuditDisplayName(),
                              targetUserRecord_.AuditDisplayName());
      verbosef("Finished\u00a0staging\u00a0the\u00a0transfer of\u00a0the\u00a0content\u00a0'%s'\u00a0(%s).", app.Name,
               app.Guid.String());
      contentTransferred++;
    }
    // Runs after the ownership change, so for a moved item the membership transferrer is given a
    // record that already names the target as owner.
    if (permissions) HY_TRY(members_.transferUserAppPermissions(*tx, app));
    HY_TRY(transferVariantsForApp(*tx, app.Id, permissions, app.Guid));
  }
  if (detectOnly_ && contentTransferred > 0) return Unexpected(errors::New("User still owns content"));
  verbosef("Finished staging the transfer of the user contents.");
  return Ok();
}

// Handles the variants of one content item. The counter is a running total over all items, so in
// detect-only mode the first item with an owned variant makes this fail, and transferContent
// passes the error on without looking at later items.
Status simpleOwnershipTransferrer::transferVariantsForApp(store::Store& tx, int64_t appId, bool permissions,
                                                          const store::GUID& appGuid) {
  verbosef("Fetching app variants from the database to stage the transfer.");
  HY_TRY_ASSIGN(std::vector<store::Variant> variants, store::ListAppVariants(tx, appId));
  for (const store::Variant& variant : variants) {
    if (variant.OwnerId == sourceUserRecord_.Id) {
      if (detectOnly_) {
        variantsTransferred++;
        verbosef("User owns content variant '%s' (%s)", variant.Name, variant.Key.String());
        continue;
      }
      verbosef("Source user owns content variant '%s' (%s)", variant.Name, variant.Key.String());
      // A viewer target may take variants when the configuration lets viewers have on-demand
      // reports. With the setting off, the first owned variant stops the transfer.
      if (targetUserRecord_.UserRole == "viewer" && !viewerOnDemandReports()) {
        return Unexpected(errors::New(Sprintf("The viewer '%s' cannot own variants.", targetUserRecord_.Username)));
      }
      verbosef("Start staging the transfer of the variant from '%s' (%s) owner to user '%s'.", variant.Name,
               variant.Key.String(), targetUserRecord_.Username);
      store::Variant after = variant;
      after.OwnerId = targetUserRecord_.Id;
      HY_TRY(writeOwner(tx, "UPDATE variants SET owner_id = ? WHERE id = ? AND owner_id = ?", "Variant", variant.Name,
                        targetUserRecord_.Id, variant.Id.Int64(), sourceUserRecord_.Id));
      verbosef("Finished staging the transfer of the variant from '%s' (%s) owner to user '%s'.", variant.Name,
               variant.Key.String(), targetUserRecord_.Username);
      auditing::AuditChangeObjectBySystem(tx, kUserManager, AuditAction::EditVariant, variant, after,
                                          variant.Id.Int64(), variant.Name, variant.AppId);
      variantsTransferred++;
    }
    // Subscriptions are handled for each variant that gets here, whoever owns it, since a user can
    // subscribe to a variant without owning it.
    if (permissions) HY_TRY(members_.transferVariantSubscriptions(tx, variant, appGuid));
  }
  if (detectOnly_ && variantsTransferred > 0) return Unexpected(errors::New("User still owns content variants"));
  verbosef("Finished staging transfer of the app variants.");
  return Ok();
}

// The listing is already limited to the source's keys, so no owner check is needed in the loop.
// Roles are lowered where needed rather than refused, so a viewer target can take keys too.
Status simpleOwnershipTransferrer::transferAPIKeys(store::Store& tx) {
  HY_TRY_ASSIGN(std::vector<store::APIKeyRecord> keys, store::ListKeysByOwner(tx, sourceUserRecord_.Id));
  for (const store::APIKeyRecord& key : keys) {
    verbosef("Source user owns API Key '%s' (%s)", key.Name, key.UserRole);
    // The new role is the lowest of source, target and key, so a key never gives the target more
    // than its own role. With an administrator source and a publisher target, an administrator key
    // becomes publisher and a viewer key stays viewer.
    const std::vector<std::string> roles{sourceUserRecord_.UserRole, targetUserRecord_.UserRole, key.UserRole};
    HY_TRY_ASSIGN(auth::authroles::AuthRole role, auth::authroles::MinimumAuthRole(roles));
    // Used just to decide whether the demotion is logged. The write below happens either way.
    const std::string old = rankedKeyRole(key.UserRole);
    if (role.LessThan(auth::authroles::AuthRole(old))) {
      verbosef("Demoting key %s from %s to %s", key.Name, old, role.String());
    }
    store::APIKeyRecord after = key;
    after.UserId = targetUserRecord_.Id;
    after.UserRole = role.String();
    // Owner and role change in one statement, so the key is at no point tied to the target with
    // its old, possibly higher role.
    HY_TRY(writeOwner(tx, "UPDATE api_keys SET user_id = ?, user_role = ? WHERE id = ? AND user_id = ?", "API key",
                      key.Name, targetUserRecord_.Id, role.String(), key.Id.Int64(), sourceUserRecord_.Id));
    auditing::AuditChangeObjectBySystem(tx, kUserManager, AuditAction::EditApiKey, key, after, key.Name,
                                        key.Id.Int64());
    keysTransferred++;
  }
  return Ok();
}

void simpleOwnershipTransferrer::logTransfers() {
  if (detectOnly_) {
    util::stdlog::Println("Detection of items still owned by the user");
  } else {
    util::stdlog::Printf("-- Starting transfer from source user '%s' to target user '%s' --",
                         sourceUserRecord_.Username, targetUserRecord_.Username);
  }
  members_.logTransfers();
}

// The two unnamed flags are ignored. The counts come from the steps that ran before, so this has
// to be called after them to show anything but zeros.
void simpleOwnershipTransferrer::reportCount(bool apiKeys, bool, bool) {
  const std::string& from = sourceUserRecord_.Username;
  const std::string& to = targetUserRecord_.Username;
  struct Line {
    int64_t count;
    const char* some;
    const char* none;
  } lines[] = {
      {groupsTransferred, "%d group ownerships will be transferred from the user '%s' to the user '%s'",
       "The source user '%s' does not own any groups"},
      {contentTransferred, "%d content ownerships will be transferred from the user '%s' to the user '%s'",
       "The source user '%s' does not own any content"},
      {variantsTransferred, "%d content variants ownerships will be transferred from the user '%s' to the user '%s'",
       "The source user '%s' does not own any content variants"},
      {keysTransferred, "%d API keys from the user '%s' will be transferred and will authenticate the user '%s'",
       "The source user '%s' does not own any API keys"},
  };
  // The API key entry must stay last in the table, because a length of 3 is what leaves it out
  // when keys were not requested. A new kind of item has to go before it, with both lengths
  // raised.
  for (const Line& line : std::span(lines, apiKeys ? 4 : 3)) {
    if (line.count > 0) {
      util::stdlog::Printf(line.some, line.count, from, to);
    } else {
      util::stdlog::Printf(line.none, from);
    }
  }
  if (!apiKeys) util::stdlog::Println("Transfer of API Keys has not been requested");
  members_.reportCount();
  util::stdlog::Println("See the audit logs for a detailed list of the transferred items once the process is completed");
}

// Prints success without looking at counters or errors, so the caller must reach it only after the
// steps have returned without one.
void simpleOwnershipTransferrer::reportComplete() {
  if (detectOnly_) {
    util::stdlog::Printf("The user '%s' no longer has any kind of ownership, proceed", sourceUserRecord_.Username);
    return;
  }
  util::stdlog::Printf("Owned items have been transferred from the source user '%s' to the target user '%s'",
                       sourceUserRecord_.Username, targetUserRecord_.Username);
  members_.reportComplete();
}

}  // namespace halyard::accountctl::internal
