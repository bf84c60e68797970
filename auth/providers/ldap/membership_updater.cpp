/*
 * Walks the user table at intervals, decides for each listed user whether a membership refresh is
 * due, and hands the chosen IDs to a queue producer. A scan reads the listing first, then gives
 * each row its own transaction, in which it is removed, skipped, left waiting or marked scheduled
 * by clearing NextUpdate; IDs are enqueued once the scan is over. Users without a row are admitted
 * in batches, spaced by the refresh time measured in the previous scan. Tallies last for one scan,
 * while the next batch time, the measured timing and the new-user mode carry over to the next.
 */
#include "auth/providers/ldap/membership_updater.h"

#include <cmath>

#include "api/api_error.h"
#include "auth/providers/ldap/auth_provider.h"
#include "store/errors.h"
#include "store/queue.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::auth::providers::ldap {
namespace {

constexpr int kMembershipItemType = 3;
// Must be the queue the producer feeds: the lookup peeks here, while Add is given only the item
// type.
constexpr const char* kMembershipQueue = "memberships";
const Duration kMinimumBatchDelay{std::chrono::seconds(60)};

std::string rfc3339(util::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

double seconds(Duration d) { return static_cast<double>(d.ns) / 1e9; }
// Fractions of a nanosecond are cut off, so a tiny positive value can become 0.
Duration fromSeconds(double s) { return Duration(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9))); }
util::TimePoint plus(util::TimePoint t, Duration d) {
  return t + std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(d.ns));
}

// Bound into the updater: looks for the user's item in the queue.
std::function<bool(const store::LDAPMemberRecord&)> queueChecker(std::shared_ptr<store::Store> db,
                                                                 std::shared_ptr<zqlog::Logger> scannerLogger) {
  return [db = std::move(db), scannerLogger = std::move(scannerLogger)](const store::LDAPMemberRecord& row) {
    // The key is the decimal user ID, the same text scanAndEnqueue passes as payload; a change to
    // one must be made to the other.
    Result<store::QueueItem> item = store::QueuePeek(*db, kMembershipQueue, store::Bytes{std::to_string(row.UserId)});
    if (item) return true;
    // Only code 4 is read as a missing item. Other errors answer true, so a failed lookup does not
    // cause a second refresh.
    if (api::IsApiErrorCode(item.error(), 4)) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: User %d memberships expired at %s and they are not scheduled for an update. This may be an "
          "indication of a database error while processing the membership update for this user. Please inspect the "
          "logs for errors marked as [membership update] to find the root cause.",
          row.UserId, rfc3339(row.Expiration.Time));
      return false;
    }
    scannerLogger->Errorf("Error inspecting membership status for user ID %d: %s", row.UserId, item.error().Message());
    return true;
  };
}

}  // namespace

// A logistic curve centred on 7700 users: there the power is 1, so 700 / 2 - 200 = 150. At 0 users
// the power is about 2.33, giving 210 - 200 = 10, and the upper limit is 700 - 200 = 500. Counts
// from 0 up thus give at least 10, which keeps the divisions by batch size away from zero.
int64_t determineNewUsersBatchSize(int64_t usersCount) {
  const double size = 700.0 / (1.0 + std::pow(1.00011, 7700.0 - static_cast<double>(usersCount)));
  return static_cast<int64_t>(std::round(size)) - 200;
}

// Members are initialised in declaration order, and isMemberScheduled is declared before refresh_.
// It therefore reads refresh.store and refresh.scannerLogger before refresh is moved from; moving
// the declaration below refresh_ would hand it emptied pointers.
MembershipUpdater::MembershipUpdater(RefreshSettings refresh, std::shared_ptr<zqlog::DebugLogger> scannerDebugLogger)
    : isMemberScheduled(queueChecker(refresh.store, refresh.scannerLogger)),
      refresh_(std::move(refresh)),
      scannerDebugLogger_(std::move(scannerDebugLogger)) {}

// The ldap:: qualifier selects the free function; the bare name would find this member first.
Status MembershipUpdater::UpdateMemberships(int64_t userId) { return ldap::UpdateMemberships(refresh_, userId); }

void MembershipUpdater::ScanForMembershipUpdates(const Context& stop, authcontext::QueueProducer& producer) {
  // Set to the present so that the first scan may admit a batch at once instead of waiting.
  newUsersNextBatchTime = now();
  do {
    scanAndEnqueue(stop, producer);
  } while (!stop.Wait(scanInterval));
}

void MembershipUpdater::scanAndEnqueue(const Context& stop, authcontext::QueueProducer& producer) {
  // The scan has completed every row's transaction before the first Add, so a worker that picks up
  // an item finds its row already marked.
  for (int64_t id : scanForPendingUpdates(stop)) {
    // Marked rows are enqueued even at shutdown: a row left scheduled
    // without its item waits for its deadline.
    if (Status st = producer.Add(kMembershipItemType, std::to_string(id)); !st) {
      refresh_.scannerLogger->Errorf("Error scheduling membership update for user ID %d: %s", id, st.error().Message());
    } else {
      scannerDebugLogger_->Debugf("User ID %d update successfully scheduled", id);
    }
  }
}

std::vector<int64_t> MembershipUpdater::scanForPendingUpdates(const Context& stop) {
  std::vector<int64_t> ids;
  Result<int64_t> count = store::CountUsers(*refresh_.store);
  // Returning here bypasses finishScan, so the timing and mode of the previous scan stay in force.
  if (!count) {
    refresh_.scannerLogger->Errorf("Error counting users: %s", count.error().Message());
    return ids;
  }
  scanCounters c;
  c.totalUsersCount = *count;
  c.newUsers.batchSize = determineNewUsersBatchSize(*count);
  c.newUsers.startTime = now();
  // Has to run before finishScan, which replaces updateTiming; the figure judged here is the
  // previous scan's.
  warnOnSlowUpdates(*count);
  // Every page is read before any row changes: a marked row moves to the
  // end of the listing's order, and offset pages read meanwhile would
  // skip as many users as the scan had marked.
  std::vector<store::LDAPMemberRecordWithOwner> rows;
  // Rounds up: 2001 users at 1000 per page need 3 pages, and 0 users need none.
  const int64_t pages = (*count + scanPageSize - 1) / scanPageSize;
  for (int64_t page = 0; page < pages; page++) {
    Result<std::vector<store::LDAPMemberRecordWithOwner>> listed =
        store::ListLDAPMemberRecordWithOwner(*refresh_.store, page, scanPageSize);
    if (!listed) {
      refresh_.scannerLogger->Errorf("Error listing users: %s", listed.error().Message());
      // A failed page costs only its own users this time; the next scan lists them again.
      continue;
    }
    rows.insert(rows.end(), listed->begin(), listed->end());
  }
  for (size_t i = 0; i < rows.size(); i++) {
    if (handleMember(rows[i], c)) ids.push_back(rows[i].Record.UserId);
    // A shutdown ends a long scan after the page at hand.
    if ((i + 1) % static_cast<size_t>(scanPageSize) == 0 && stop.Done()) break;
  }
  finishScan(c);
  return ids;
}

// The lambda settles the row's fate and its Status goes to CompleteTransaction, so each early
// return inside it still ends the transaction. Errors are logged and confined to this row, and the
// scan goes on with the next one.
bool MembershipUpdater::handleMember(const store::LDAPMemberRecordWithOwner& row, scanCounters& c) {
  Result<std::shared_ptr<store::Store>> tx = refresh_.store->BeginTransaction();
  if (!tx) {
    refresh_.scannerLogger->Errorf("Error beginning transaction: %s", tx.error().Message());
    return false;
  }
  const int64_t userId = row.Record.UserId;
  bool enqueue = false;
  Status result = [&]() -> Status {
    if (!row.HasOwner) {
      store::LDAPMemberRecord orphan = row.Record;
      if (Status st = store::DeleteOrphanLDAPMemberRecord(**tx, orphan); !st) {
        refresh_.scannerLogger->Errorf("Error removing membership status for user ID %d: %s", userId,
                                       st.error().Message());
        return st;
      }
      scannerDebugLogger_->Debugf("user ID %d was removed", userId);
      return Ok();
    }
    if (!row.HasDN) {
      scannerDebugLogger_->Debugf("User ID %d skipped, not an LDAP user", userId);
      return Ok();
    }
    if (row.HasEntry) {
      const store::NullTime& next = row.Record.NextUpdate;
      // A time equal to now counts as due. Only rows still waiting feed the timing averages.
      if (next.Valid && next.Time > now()) {
        recalculateNodeTimingPerUpdatedUser(c, row.Record);
        return Ok();
      }
      // A null NextUpdate means already scheduled. Such a row goes on to be enqueued again only
      // when its deadline has passed and its queue item is gone.
      if (!next.Valid && getExpiredMemberScheduledState(c, row.Record)) return Ok();
      return handleExpiringMember(**tx, row.Record, enqueue);
    }
    // Users beyond the batch get no row, so a later scan meets them as new again.
    if (!newMemberFitsInBatch(c)) return Ok();
    store::LDAPMemberRecord created;
    created.UserId = userId;
    // Another process's scan (or a login) may have made the row since the
    // listing was read: that one goes on, and a second insert would only
    // fail on the key.
    Status found = lockMember(**tx, created);
    if (found) return Ok();
    if (!api::IsApiErrorCode(found.error(), 4)) {
      refresh_.scannerLogger->Errorf("Error locking membership status for user ID %d: %s", userId,
                                     found.error().Message());
      return found;
    }
    HY_TRY(handleNewMember(*refresh_.scannerLogger, **tx, created, refresh_.membershipUpdateInterval));
    return handleExpiringMember(**tx, created, enqueue);
  }();
  (*tx)->CompleteTransaction(&result);
  // enqueue is set before the transaction completes, so it counts only if result still holds
  // afterwards; otherwise an item could be queued for a row that was never marked.
  return result && enqueue;
}

// Marks the user scheduled under the row lock and sets enqueue, or leaves both alone if the row is
// no longer due. A NextUpdate that was set when listed but is null now means another scan got
// there first. One that was null both times is a lost item, which is due again.
Status MembershipUpdater::handleExpiringMember(store::Store& tx, const store::LDAPMemberRecord& listed, bool& enqueue) {
  store::LDAPMemberRecord member;
  member.UserId = listed.UserId;
  if (Status st = lockMember(tx, member); !st) {
    refresh_.scannerLogger->Errorf("Error locking membership status for user ID %d: %s", listed.UserId,
                                   st.error().Message());
    return st;
  }
  // The locked re-read decides: another process's scan may have scheduled
  // the user, or a login refreshed it, since the listing was read.
  const bool stillDue = member.NextUpdate.Valid ? member.NextUpdate.Time <= now() : !listed.NextUpdate.Valid;
  if (!stillDue) return Ok();
  // Expiration is left as read: it is the deadline after which a scheduled row without an item is
  // picked up again.
  member.NextUpdate = store::NullTime{};
  if (Status st = store::UpdateLDAPMemberRecord(tx, member); !st) {
    refresh_.scannerLogger->Errorf("Error updating membership status for user ID %d: %s", listed.UserId,
                                   st.error().Message());
    return st;
  }
  enqueue = true;
  return Ok();
}

bool MembershipUpdater::getExpiredMemberScheduledState(scanCounters& c, const store::LDAPMemberRecord& row) {
  // Counted before the deadline check, so expired rows are part of the reported figure too.
  c.scheduledUsersCount++;
  if (row.Expiration.Time >= now()) return true;
  return isMemberScheduled(row);
}

void MembershipUpdater::recalculateNodeTimingPerUpdatedUser(scanCounters& c, const store::LDAPMemberRecord& row) {
  c.updatedUsersCount++;
  // The zero time point stands for no value yet; without that test nothing could ever be earlier
  // than it.
  if (c.earliestUpdateTime == util::TimePoint{} || c.earliestUpdateTime > row.NextUpdate.Time) {
    c.earliestUpdateTime = row.NextUpdate.Time;
  }
  const int64_t timing = row.LastTiming.Valid ? row.LastTiming.Int64 : 0;
  const std::string host = row.LastHostname.Valid ? row.LastHostname.String : "";
  if (timing == 0 || host.empty()) return;
  auto [it, inserted] = c.perNodeUpdateTiming.try_emplace(host, timing);
  // A running average that favours later rows: 100, 300 and 400 ms give 200 and then 300, where
  // the plain mean would be about 267.
  if (!inserted) it->second = (it->second + timing) / 2;
}

// Called once per new user. The first answer other than Scheduling sets batchProcessed, so
// Complete or Waiting is returned at most once per scan and the batch time moves no more than
// once.
newUsersBatchStatus MembershipUpdater::getNewUsersBatchStatus(scanCounters& c) {
  newUsersBatchControl& n = c.newUsers;
  n.totalCount++;
  if (n.batchProcessed) return newUsersBatchStatus::BatchStatusSkipping;
  if (newUsersNextBatchTime > now()) {
    n.batchProcessed = true;
    return newUsersBatchStatus::BatchStatusWaiting;
  }
  // Noticed only by the user after the last one admitted: with a batch of 10, exactly 10 new users
  // never reach Complete and the batch time stays put.
  if (n.scheduledCount == n.batchSize) {
    n.batchProcessed = true;
    return newUsersBatchStatus::BatchStatusComplete;
  }
  n.scheduledCount++;
  return newUsersBatchStatus::BatchStatusScheduling;
}

bool MembershipUpdater::newMemberFitsInBatch(scanCounters& c) {
  switch (getNewUsersBatchStatus(c)) {
    case newUsersBatchStatus::BatchStatusScheduling:
      return true;
    case newUsersBatchStatus::BatchStatusComplete:
      determineNewUsersBatchTime(c);
      scannerDebugLogger_->Debugf("%d New users to be handled now, next batch at %s", c.newUsers.batchSize,
                                  rfc3339(newUsersNextBatchTime));
      return false;
    case newUsersBatchStatus::BatchStatusWaiting:
      scannerDebugLogger_->Debugf("New users will be scheduled for update at %s", rfc3339(newUsersNextBatchTime));
      return false;
    case newUsersBatchStatus::BatchStatusSkipping:
      break;
  }
  return false;
}

// Spaces batches by the time one should take. With 100 users, batches of 12 and 3m per refresh,
// the delay is 36m and 9 batches need 5h24m. Against a 4h interval that is too slow, so each user
// gets 4h / 100 = 2m24s and the delay shrinks to 28m48s.
void MembershipUpdater::determineNewUsersBatchTime(scanCounters& c) {
  const int64_t batchSize = c.newUsers.batchSize;
  Duration delay =
      updateTiming.ns == 0 ? kMinimumBatchDelay : fromSeconds(static_cast<double>(batchSize) * seconds(updateTiming));
  const int64_t batches = c.totalUsersCount == 0 ? 1 : (c.totalUsersCount + batchSize - 1) / batchSize;
  if (warnOnSlowNewUsersUpdates(delay, batches)) {
    const double maxTiming = seconds(refresh_.membershipUpdateInterval) / static_cast<double>(c.totalUsersCount);
    delay = fromSeconds(static_cast<double>(batchSize) * maxTiming);
    if (delay.ns == 0) delay = kMinimumBatchDelay;
  }
  const util::TimePoint earliest = plus(c.newUsers.startTime, kMinimumBatchDelay);
  const util::TimePoint candidate = plus(newUsersNextBatchTime, delay);
  // Counting from the previous target keeps the rhythm steady. If that lands under 60s after the
  // scan began, it counts from there: a target 1s before the scan plus 60s falls short, so the
  // next batch comes at 120s.
  newUsersNextBatchTime = candidate < earliest ? plus(earliest, delay) : candidate;
}

void MembershipUpdater::warnOnSlowUpdates(int64_t usersCount) {
  if (!newUsersProcessed || updateTiming.ns == 0) return;
  warnWhenLongerThanInterval(
      "Warning: Currently, each user membership update is taking approximately %s to complete. Based on the current "
      "configuration, updating all users would take an estimate of %s to complete which is longer than the "
      "configured update interval of %s. Please see the 'Performance Considerations' section on the LDAP chapter of "
      "the Admin Guide or consider increasing 'LDAP.MembershipUpdateInterval'.",
      updateTiming, usersCount);
}

bool MembershipUpdater::warnOnSlowNewUsersUpdates(Duration delay, int64_t batches) {
  if (newUsersProcessed) return false;
  return warnWhenLongerThanInterval(
      "Warning: Currently, each new user membership update is taking approximately %s to complete. Based on the "
      "current configuration, assigning memberships to all users would take an estimate of %s to complete which is "
      "longer than the configured update interval of %s. Please see the 'Performance Considerations' section on the "
      "LDAP chapter of the Admin Guide or consider increasing 'LDAP.MembershipUpdateInterval'.",
      delay, batches);
}

bool MembershipUpdater::warnWhenLongerThanInterval(const char* text, Duration each, int64_t times) {
  const Duration estimate = fromSeconds(seconds(each) * static_cast<double>(times));
  // An estimate equal to the interval passes without a warning.
  if (refresh_.membershipUpdateInterval.ns >= estimate.ns) return false;
  // The first figure is the measured time per refresh in both warnings.
  zqlog::DefaultLogger()->Warnf(text, DurationString(updateTiming), DurationString(estimate),
                                DurationString(refresh_.membershipUpdateInterval));
  return true;
}

void MembershipUpdater::finishScan(scanCounters& c) {
  // Cleared first, so a scan that met no timings leaves 0 and the next batch falls back to the 60s
  // delay.
  updateTiming = Duration{};
  if (!c.perNodeUpdateTiming.empty()) {
    int64_t sum = 0;
    for (const auto& [node, timing] : c.perNodeUpdateTiming) {
      if (c.perNodeUpdateTiming.size() > 1) {
        scannerDebugLogger_->Debugf("The average update timing for each user in the node '%s' is currently %s", node,
                                    DurationString(Duration(std::chrono::nanoseconds(timing))));
      }
      sum += timing;
    }
    // Nodes weigh the same however many users they served: 200 ms and 400 ms give 300 ms.
    updateTiming = Duration(std::chrono::nanoseconds(sum / static_cast<int64_t>(c.perNodeUpdateTiming.size())));
    scannerDebugLogger_->Debugf("The average update timing for each user is currently %s",
                                DurationString(updateTiming));
  }
  const bool done = reportSummariesAndNewUsersDone(c);
  // The switch is one-way. It decides which slowness warning applies; new users are still admitted
  // in batches afterwards.
  if (newUsersProcessed) return;
  newUsersProcessed = done;
  if (done) refresh_.scannerLogger->Infof("No new users have been scheduled. Switching into regular operation.");
}

bool MembershipUpdater::reportSummariesAndNewUsersDone(const scanCounters& c) {
  const newUsersBatchControl& n = c.newUsers;
  // Can be negative: 9 new users against a batch of 10 give -1.
  const int64_t pending = n.totalCount > 0 ? n.totalCount - n.batchSize : 0;
  if (n.totalCount > 0) {
    if (pending < 0) {
      scannerDebugLogger_->Debugf("All new users have their first memberships update pending");
    } else {
      scannerDebugLogger_->Debugf("%d new users have their first memberships update pending", pending);
    }
  }
  if (c.updatedUsersCount > 0) {
    scannerDebugLogger_->Debugf("%d users have been already updated, next update at %s", c.updatedUsersCount,
                                rfc3339(c.earliestUpdateTime));
  }
  if (c.scheduledUsersCount > 0) {
    scannerDebugLogger_->Debugf("%d users have membership updates already scheduled and pending",
                                c.scheduledUsersCount);
  }
  // A scan that admitted anyone is not done even with nothing pending, so the switch comes in a
  // later scan at the earliest.
  return pending <= 0 && n.scheduledCount == 0;
}

std::shared_ptr<authcontext::MembershipUpdater> AuthProvider::GetMembershipUpdater() {
  // Callers must expect null when groups are not looked up automatically.
  if (!core_->GroupsAutoLookup) return nullptr;
  // Positional, so the order must follow the fields of RefreshSettings; the last one is the update
  // handler.
  RefreshSettings refresh{core_->Store,
                          core_->Clients,
                          core_->MembershipUpdateInterval,
                          core_->CommonGroupProvisioning,
                          core_->scannerLogger,
                          core_->updaterDebugLogger,
                          nullptr};
  return std::make_shared<MembershipUpdater>(std::move(refresh), core_->scannerDebugLogger);
}

}  // namespace halyard::auth::providers::ldap
