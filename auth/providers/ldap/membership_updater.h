// The directory provider's background membership updater: one scanner per
// process walks every user, marks the due ones scheduled in ldap_members and
// enqueues one refresh per user (item type 3); any process's queue worker
// then runs UpdateMemberships. The database rows are the only coordination.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "auth/providers/ldap/membership_refresh.h"
#include "store/ldap_membership.h"
#include "util/context.h"

namespace halyard::auth::providers::ldap {

// 10 new users per scan up to 27 users, growing with the user count to 500
// from 73,554 users on (half away from zero).
int64_t determineNewUsersBatchSize(int64_t usersCount);

enum class newUsersBatchStatus {
  BatchStatusScheduling = 0,
  BatchStatusComplete,
  BatchStatusWaiting,
  BatchStatusSkipping
};

struct newUsersBatchControl {
  int64_t totalCount = 0;
  int64_t scheduledCount = 0;
  int64_t batchSize = 0;
  bool batchProcessed = false;
  util::TimePoint startTime{};
};

// What one scan counts.
struct scanCounters {
  int64_t totalUsersCount = 0;
  int64_t scheduledUsersCount = 0;
  int64_t updatedUsersCount = 0;
  util::TimePoint earliestUpdateTime{};
  newUsersBatchControl newUsers;
  std::map<std::string, int64_t> perNodeUpdateTiming;  // nanoseconds
};

class MembershipUpdater final : public authcontext::MembershipUpdater {
 public:
  MembershipUpdater(RefreshSettings refresh, std::shared_ptr<zqlog::DebugLogger> scannerDebugLogger);

  // Scans, enqueues into producer, pauses scanInterval; returns once stop
  // is done (the pause ends with it, a scan after its current page).
  void ScanForMembershipUpdates(const Context& stop, authcontext::QueueProducer& producer) override;
  // One user's refresh; see the free UpdateMemberships.
  [[nodiscard]] Status UpdateMemberships(int64_t userId) override;

  // One scan, then one item per marked user.
  void scanAndEnqueue(const Context& stop, authcontext::QueueProducer& producer);
  // One scan: the users marked scheduled, to be enqueued in this order.
  std::vector<int64_t> scanForPendingUpdates(const Context& stop);
  // Whether the row's user is to be enqueued; the row is changed in a
  // transaction of its own.
  bool handleMember(const store::LDAPMemberRecordWithOwner& row, scanCounters& counters);

  // The pause between scans and the rows per listing page; tests shorten
  // them, and set the clock the scan compares rows with.
  Duration scanInterval{std::chrono::seconds(60)};
  int64_t scanPageSize = 1000;
  std::function<util::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  // Whether a scheduled row past its deadline still has its queue item;
  // a failed lookup counts as scheduled.
  std::function<bool(const store::LDAPMemberRecord&)> isMemberScheduled;

  // Written by the scanner alone.
  util::TimePoint newUsersNextBatchTime{};
  bool newUsersProcessed = false;
  Duration updateTiming{};

 private:
  bool getExpiredMemberScheduledState(scanCounters& c, const store::LDAPMemberRecord& row);
  void recalculateNodeTimingPerUpdatedUser(scanCounters& c, const store::LDAPMemberRecord& row);
  bool newMemberFitsInBatch(scanCounters& c);
  newUsersBatchStatus getNewUsersBatchStatus(scanCounters& c);
  void determineNewUsersBatchTime(scanCounters& c);
  void warnOnSlowUpdates(int64_t usersCount);
  bool warnOnSlowNewUsersUpdates(Duration delay, int64_t batches);
  // Logs text when each x times outlasts the interval; whether it did.
  bool warnWhenLongerThanInterval(const char* text, Duration each, int64_t times);
  void finishScan(scanCounters& c);
  bool reportSummariesAndNewUsersDone(const scanCounters& c);
  [[nodiscard]] Status handleExpiringMember(store::Store& tx, const store::LDAPMemberRecord& listed, bool& enqueue);

  RefreshSettings refresh_;
  std::shared_ptr<zqlog::DebugLogger> scannerDebugLogger_;
};

}  // namespace halyard::auth::providers::ldap
