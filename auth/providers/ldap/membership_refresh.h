// One directory user's membership refresh and the stored record that
// schedules the next: the steps the login runs inside its own transaction,
// and the refresh of one user in a transaction of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/providers/groupmanagement/groupmanagement.h"
#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/remote_user_groups.h"
#include "config/accessors.h"
#include "store/ldap_membership.h"
#include "store/store.h"
#include "util/timefmt.h"

namespace halyard::auth::providers::ldap {

// The membership count meaning that the user no longer exists.
inline constexpr int UserNotFoundIndicator = -1;

// "[membership update] <message>: <cause>", wrapping cause.
Error newUpdaterError(const std::string& message, const Error& cause);

// Replaces member with the stored row of its user, locked until tx ends on
// PostgreSQL; API error 4 when there is none.
[[nodiscard]] Status lockMember(store::Store& tx, store::LDAPMemberRecord& member);
// Creates the row with Expiration = now + interval, NextUpdate null.
[[nodiscard]] Status handleNewMember(zqlog::Logger& scannerLogger, store::Store& tx, store::LDAPMemberRecord& member,
                                     Duration updateInterval);
// Expiration = now + interval; NextUpdate after 70% to 79.95% of it.
void calculateNextMembershipUpdate(store::LDAPMemberRecord& member, Duration interval, util::TimePoint now);
// The user's groups from every server handed to provisioner; removals are
// forbidden when a server failed and the answer may be incomplete.
[[nodiscard]] Result<int> doMembershipUpdate(zqlog::Logger& logger, const RemoteUserGroupsHelper& groupsHelper,
                                             groupmanagement::GroupProvisioner& provisioner,
                                             const store::UserRecord& user);
// doMembershipUpdate after the lookup: the found groups applied through
// provisioner, removals forbidden when the answer may be incomplete.
[[nodiscard]] Result<int> applyMembershipUpdate(zqlog::Logger& logger, UserGroups found, bool mirrors,
                                                groupmanagement::GroupProvisioner& provisioner,
                                                const store::UserRecord& user);
// Writes who refreshed and how long it took.
[[nodiscard]] Status finishMembershipUpdate(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                            store::LDAPMemberRecord& member, util::TimePoint start, int count);

// What one refresh reads, fixed when the updater is made.
struct RefreshSettings {
  std::shared_ptr<store::Store> store;
  std::vector<std::shared_ptr<Client>> clients;
  Duration membershipUpdateInterval{};
  // Read for nothing the refresh does: it never provisions, and matches
  // directory groups by unique id.
  config::CommonGroupProvisioning groupsProvisioning;
  std::shared_ptr<zqlog::Logger> scannerLogger;
  std::shared_ptr<zqlog::DebugLogger> updaterDebugLogger;
};
// One user's refresh in a transaction of its own, rolled back on any
// failure; nothing to do (no row, already refreshed, user gone) is no error.
// It never creates a group.
[[nodiscard]] Status UpdateMemberships(const RefreshSettings& s, int64_t userId);

}  // namespace halyard::auth::providers::ldap
