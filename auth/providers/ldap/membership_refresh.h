// One directory user's membership refresh and the stored record that
// schedules the next: the steps the login runs inside its own transaction,
// and the refresh of one user in a transaction of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The three steps of one refresh that run inside its transaction; the
// updater holds a defaultUpdateHandler, tests may wrap it.
class updateHandler {
 public:
  virtual ~updateHandler() = default;
  // Writes who refreshed and how long it took.
  [[nodiscard]] virtual Status finishMembershipUpdate(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                                      store::LDAPMemberRecord& member, util::TimePoint start,
                                                      int count) = 0;
  // The locked row, scheduled anew; none (no error) when the row is gone or
  // a login refreshed the user meanwhile.
  [[nodiscard]] virtual Result<std::optional<store::LDAPMemberRecord>> processUpdateStatus(
      const zqlog::DebugLogger& debugLogger, store::Store& tx, int64_t userId, Duration interval) = 0;
  // Applies the groups the directory gave (asked before tx began) to the
  // user; UserNotFoundIndicator when the user is gone.
  [[nodiscard]] virtual Result<int> updateUserMemberships(zqlog::Logger& logger,
                                                          std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                          store::Store& tx, int64_t userId, UserGroups found,
                                                          bool mirrors) = 0;
};

class defaultUpdateHandler : public updateHandler {
 public:
  [[nodiscard]] Status finishMembershipUpdate(const zqlog::DebugLogger& debugLogger, store::Store& tx,
                                              store::LDAPMemberRecord& member, util::TimePoint start,
                                              int count) override;
  [[nodiscard]] Result<std::optional<store::LDAPMemberRecord>> processUpdateStatus(
      const zqlog::DebugLogger& debugLogger, store::Store& tx, int64_t userId, Duration interval) override;
  [[nodiscard]] Result<int> updateUserMemberships(zqlog::Logger& logger,
                                                  std::shared_ptr<const zqlog::DebugLogger> debugLogger,
                                                  store::Store& tx, int64_t userId, UserGroups found,
                                                  bool mirrors) override;
};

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
  // A defaultUpdateHandler when null.
  std::shared_ptr<updateHandler> handler;
};
// One user's refresh; nothing to do (no row, already refreshed, user gone)
// is no error. The directory is asked before the refresh's transaction
// begins, so no store lock is held across directory traffic; a login that
// refreshed the user meanwhile makes it skip. Any failure rolls the
// transaction back, memberships included. It never creates a group.
[[nodiscard]] Status UpdateMemberships(const RefreshSettings& s, int64_t userId);

}  // namespace halyard::auth::providers::ldap
