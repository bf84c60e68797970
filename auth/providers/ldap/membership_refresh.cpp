/*
 * Refreshes one LDAP user's group memberships in the store and plans when the next refresh is due.
 * UpdateMemberships works in three phases: a short transaction checks that the user's row is due
 * and reads the user, the directory is asked with no transaction open, and a second transaction
 * checks the row again, moves its schedule, applies the groups and records host and timing. A null
 * NextUpdate marks a row as due, and both transactions test that through lockScheduledRow. A
 * missing row or user counts as nothing to do, while a failing step undoes the second transaction.
 */
#include "auth/providers/ldap/membership_refresh.h"

#include <chrono>

#include "api/api_error.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "store/errors.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::auth::providers::ldap {
namespace {

using Clock = std::chrono::system_clock;

// "Not found" can come as API error code 4, which lockMember gives for an absent row, or as the
// store's own ErrorNotFound. Testing for just one of them could turn a deleted user into a failed
// refresh.
bool notFound(const Error& err) { return api::IsApiErrorCode(err, 4) || errors::Is(err, store::ErrorNotFound); }

std::string rfc3339(util::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

// Steps 1 to 4 of the status check: the locked row while its refresh is
// scheduled; none when it is gone or already refreshed.
Result<std::optional<store::LDAPMemberRecord>> lockScheduledRow(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                                                int64_t userId) {
  // Only UserId matters going in: lockMember looks the row up by it and then overwrites the whole
  // record.
  store::LDAPMemberRecord row;
  row.UserId = userId;
  if (Status st = lockMember(tx, row); !st) {
    if (notFound(st.error())) {
      debugLogger.Debugf("User ID %d membership status is no longer available", userId);
      return std::optional<store::LDAPMemberRecord>();
    }
    return Unexpected(newUpdaterError(Sprintf("Error locking membership status for user ID %d", userId), st.error()));
  }
  // calculateNextMembershipUpdate is what fills NextUpdate, so a valid value means that someone
  // has rescheduled this user already and the groups need not be applied again.
  if (row.NextUpdate.Valid) {
    debugLogger.Debugf("User ID %d has already been updated by login attempt, skipping", userId);
    return std::optional<store::LDAPMemberRecord>();
  }
  return std::optional<store::LDAPMemberRecord>(row);
}

// The user of the row; none, after the debug line, when it is gone.
Result<std::optional<store::UserRecord>> readUser(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                                  int64_t userId) {
  Result<store::UserRecord> user = store::GetUserRecord(tx, userId);
  if (user) return std::optional<store::UserRecord>(std::move(*user));
  // The user can disappear between the two transactions of a refresh, so this is an empty result
  // rather than an error.
  if (notFound(user.error())) {
    debugLogger.Debugf("User ID %d is no longer available", userId);
    return std::optional<store::UserRecord>();
  }
  return Unexpected(newUpdaterError(Sprintf("Error obtaining user ID %d", userId), user.error()));
}

// The user whose row is scheduled, read in a short transaction of its own
// before the directory is asked; none when there is nothing to do.
Result<std::optional<store::UserRecord>> readScheduledUser(const RefreshSettings& s, int64_t userId) {
  // Filled from inside the lambda, and left empty when the row is gone, already refreshed or
  // without a user. The row lock ends with this transaction, so the answer is only a first look
  // that processUpdateStatus has to confirm.
  std::optional<store::UserRecord> out;
  Status st = store::InNewTransaction(*s.store, [&](store::Store& tx) -> Status {
    HY_TRY_ASSIGN(std::optional<store::LDAPMemberRecord> row, lockScheduledRow(*s.updaterDebugLogger, tx, userId));
    if (!row) return Ok();
    HY_TRY_ASSIGN(out, readUser(*s.updaterDebugLogger, tx, userId));
    return Ok();
  });
  if (!st) return Unexpected(st.error());
  return out;
}

}  // namespace

Error newUpdaterError(const std::string& message, const Error& cause) {
  return Errorf("[membership update] %s: %w", message, cause);
}

// The caller sets member.UserId first. On success every field is replaced, so changes to member
// belong after this call; on failure member keeps what it had.
Status lockMember(store::Store& tx, store::LDAPMemberRecord& member) {
  Result<store::LDAPMemberRecord> row = store::GetLDAPMemberRecord(tx, member.UserId);
  if (!row) return Unexpected(row.error());
  member = *row;
  return Ok();
}

Status handleNewMember(zqlog::Logger& scannerLogger, store::Store& tx, store::LDAPMemberRecord& member,
                       Duration updateInterval) {
  // Only Expiration is set here. NextUpdate is stored as the caller left it and must be null for
  // lockScheduledRow to treat the new row as due.
  member.Expiration =
      store::NewNullTime(Clock::now() + std::chrono::duration_cast<Clock::duration>(updateInterval.chrono()), true);
  if (Status st = store::CreateLDAPMemberRecord(tx, member); !st) {
    scannerLogger.Errorf("Error creating membership status for user ID %d: %s", member.UserId, st.error().Message());
    return st;
  }
  return Ok();
}

// Expiration is the full interval away and NextUpdate falls clearly before it, which leaves at
// least a fifth of the interval for the refresh to happen in time. The random part makes users
// refreshed at the same moment come due at different times.
void calculateNextMembershipUpdate(store::LDAPMemberRecord& member, Duration interval, util::TimePoint now) {
  const double x = static_cast<double>(interval.ns) / 1e9;
  const int r = static_cast<int>(util::RandInt(0, 200));
  // The base is 75% of the interval, shifted by up to 5% of it either way. For 4h, x is 14400: r =
  // 0 gives 10800 - 720 = 10080 seconds, r = 100 gives 10800, and r = 199 gives 11512.8, cut to
  // 11512. The cut to whole seconds means that an interval of one second yields 0, which is due at
  // once.
  const auto s = static_cast<int64_t>(0.75 * x + x * ((r - 100) / 100.0) * 0.05);
  member.Expiration = store::NewNullTime(now + std::chrono::duration_cast<Clock::duration>(interval.chrono()), true);
  member.NextUpdate = store::NewNullTime(now + std::chrono::seconds(s), true);
}

Result<int> applyMembershipUpdate(zqlog::Logger& logger, UserGroups found, bool mirrors,
                                  groupmanagement::GroupProvisioner& provisioner, const store::UserRecord& user) {
  if (found.errors.Nonempty()) {
    // A failed server is harmless only if the servers mirror each other and one of them answered.
    // Otherwise its groups may be absent from found, and removing the user from them would be
    // wrong. The ban has to be set before UpdateGroupMembership runs.
    if (!found.ok || !mirrors) {
      provisioner.DisallowUserGroupsRemoval();
      logger.WithFields({{"user_id", user.Id}, {"user_guid", user.Guid.String()}})
          ->Errorf(
              "Groups for user %s might not be up to date because at least one LDAP server configured is failing. "
              "User will be added to new groups if present but will not be removed from any as the search could be "
              "incomplete.",
              user.Username);
    }
    // Logged in both cases, so a broken mirror shows up even though another one answered for it.
    found.errors.LogAll();
  }
  groupmanagement::GroupNameOrUniqueIdSource source = provisioner.SetGroupsForProvisioning(found.groups);
  if (Status st = provisioner.UpdateGroupMembership(source); !st) return Unexpected(st.error());
  // Counts the groups the directory gave, not the memberships changed: a directory group with no
  // stored counterpart is counted too.
  return static_cast<int>(found.groups.size());
}

// Asks the directory and applies the answer in one go, so a transaction open in the caller stays
// open during the lookup. UpdateMemberships avoids that by doing the lookup itself and passing the
// result to applyMembershipUpdate.
Result<int> doMembershipUpdate(zqlog::Logger& logger, const RemoteUserGroupsHelper& groupsHelper,
                               groupmanagement::GroupProvisioner& provisioner, const store::UserRecord& user) {
  return applyMembershipUpdate(logger, groupsHelper.UserGroupsLookup(user), groupsHelper.ClientsAsMirrors(),
                               provisioner, user);
}

// member must be the record that processUpdateStatus returned: it carries the new Expiration and
// NextUpdate, and this second write of the row goes out with them.
Status finishMembershipUpdate(const zqlog::DebugLogger& debugLogger, store::Store& tx, store::LDAPMemberRecord& member,
                              util::TimePoint start, int count) {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  member.LastHostname = store::NewNullString(cfg->Server.NodeName, true);
  // Stored in nanoseconds. UpdateMemberships takes start before its first read, so the time spent
  // waiting for the directory is included.
  member.LastTiming =
      store::NullInt64{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(), true};
  if (Status st = store::UpdateLDAPMemberRecord(tx, member); !st) {
    return Unexpected(
        newUpdaterError(Sprintf("Error updating update timing for user ID %d", member.UserId), st.error()));
  }
  debugLogger.Debugf("User ID %d had %d memberships updated successfully, next update at %s", member.UserId, count,
                     rfc3339(member.NextUpdate.Time));
  return Ok();
}

Result<std::optional<store::LDAPMemberRecord>> defaultUpdateHandler::processUpdateStatus(
    const zqlog::DebugLogger& debugLogger, store::Store& tx, int64_t userId, Duration interval) {
  HY_TRY_ASSIGN(std::optional<store::LDAPMemberRecord> locked, lockScheduledRow(debugLogger, tx, userId));
  if (!locked) return locked;
  store::LDAPMemberRecord& row = *locked;
  const util::TimePoint now = Clock::now();
  // Must come before calculateNextMembershipUpdate, which overwrites Expiration. A late row is
  // only reported; its refresh goes on as usual.
  if (row.Expiration.Time < now) {
    zqlog::DefaultLogger()->Warnf(
        "Warning: User %d membership expired at %s. This may be indication of network/performance issues with LDAP "
        "or that Orvane Halyard needs to be configured to have a narrower view of the LDAP hierarchy or a longer "
        "LDAP.MembershipUpdateInterval is needed. Please see the 'Performance Considerations' section on the LDAP "
        "chapter of the Admin Guide.",
        userId, rfc3339(row.Expiration.Time));
  }
  // The schedule is written before the groups are applied, but in the same transaction. If a later
  // step fails, the rollback brings back the null NextUpdate and the row stays due.
  calculateNextMembershipUpdate(row, interval, now);
  if (Status st = store::UpdateLDAPMemberRecord(tx, row); !st) {
    return Unexpected(newUpdaterError(Sprintf("Error updating status for user ID %d", userId), st.error()));
  }
  return locked;
}

Result<int> defaultUpdateHandler::updateUserMemberships(zqlog::Logger& logger,
                                                        std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                        store::Store& tx, int64_t userId, UserGroups found,
                                                        bool mirrors) {
  // Read again because the first read belongs to an earlier transaction and the user may have been
  // deleted while the directory was asked.
  HY_TRY_ASSIGN(std::optional<store::UserRecord> user, readUser(*debugLogger, tx, userId));
  if (!user) return UserNotFoundIndicator;
  // The background refresh never creates a group. Directory groups always
  // carry their unique ids, so they are matched by them whatever
  // GroupsByUniqueId says (it must be off beside GroupsAutoProvision, and
  // the provisioner refuses complete groups without it).
  std::unique_ptr<groupmanagement::GroupProvisioner> provisioner =
      groupmanagement::NewGroupProvisioner(tx, *user, true, config::CommonGroupProvisioning{false, true}, debugLogger);
  Result<int> count = applyMembershipUpdate(logger, std::move(found), mirrors, *provisioner, *user);
  if (!count)
    return Unexpected(newUpdaterError(Sprintf("Error updating groups for user ID %d", userId), count.error()));
  return count;
}

Status defaultUpdateHandler::finishMembershipUpdate(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                                    store::LDAPMemberRecord& member, util::TimePoint start, int count) {
  // The ldap:: qualifier selects the free function. Without it the name would resolve to this
  // method, which would call itself without end.
  return ldap::finishMembershipUpdate(debugLogger, tx, member, start, count);
}

Status UpdateMemberships(const RefreshSettings& s, int64_t userId) {
  const util::TimePoint start = Clock::now();
  HY_TRY_ASSIGN(std::optional<store::UserRecord> user, readScheduledUser(s, userId));
  if (!user) return Ok();
  // Asked outside any transaction: on SQLite a transaction holds the one
  // write lock and on PostgreSQL the row lock, and a slow server would keep
  // both for up to its connection timeout.
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  std::shared_ptr<RemoteUserGroupsHelper> helper =
      NewRemoteUserGroupsHelper(s.scannerLogger, s.updaterDebugLogger, cfg->Authentication.WarningDelay.Get(),
                                cfg->Authentication.MirroredLDAPServers, s.clients);
  UserGroups found = helper->UserGroupsLookup(*user);
  const bool mirrors = helper->ClientsAsMirrors();

  // One instance serves all calls, which works because defaultUpdateHandler has no fields.
  static const std::shared_ptr<updateHandler> kDefault = std::make_shared<defaultUpdateHandler>();
  updateHandler& handler = s.handler ? *s.handler : *kDefault;
  Result<std::shared_ptr<store::Store>> tx = s.store->BeginTransaction();
  if (!tx) return Unexpected(newUpdaterError("Error beginning transaction", tx.error()));
  // The lambda gathers every outcome into one Status, so that each early return still reaches
  // CompleteTransaction below and no path leaves the transaction open.
  Status result = [&]() -> Status {
    // The locked re-read decides: a login may have refreshed the user
    // while the directory was asked.
    Result<std::optional<store::LDAPMemberRecord>> row =
        handler.processUpdateStatus(*s.updaterDebugLogger, **tx, userId, s.membershipUpdateInterval);
    // The default steps have already put the prefix on their errors, so wrapping them here would
    // repeat it.
    if (!row) return Unexpected(row.error());
    if (!*row) return Ok();
    Result<int> count =
        handler.updateUserMemberships(*s.scannerLogger, s.updaterDebugLogger, **tx, userId, std::move(found), mirrors);
    if (!count) return Unexpected(count.error());
    // Tested apart from zero, which is a valid count for a user without groups. Returning Ok keeps
    // the schedule already written to the row, but no host or timing is recorded.
    if (*count == UserNotFoundIndicator) return Ok();
    return handler.finishMembershipUpdate(*s.updaterDebugLogger, **tx, **row, start, *count);
  }();
  (*tx)->CompleteTransaction(&result);
  // Returned only after CompleteTransaction, which was handed the address of result, so the caller
  // sees whatever that call left in it.
  return result;
}

}  // namespace halyard::auth::providers::ldap
