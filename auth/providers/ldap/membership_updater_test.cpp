/*
 * Runs the updater against a real store and checks it through the rows, the queue table and the
 * captured log text. The fixture fixes the clock at now_, so deadlines and batch times can be
 * compared to the second and time passes only when a test advances it. Most cases build users and
 * rows, run one scan through scanOnce with a producer that records its calls, then look at what
 * changed. The log capture must be reset between scans whose lines are compared.
 */
#include "auth/providers/ldap/membership_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "auth/providers/ldap/auth_provider.h"
#include "logger/debug/regions.h"
#include "store/errors.h"
#include "store/queue.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The pairs 27/28 and 73553/73554 sit on either side of a rounding step, at the low end and where
// the ceiling is reached. 7700 is the curve's midpoint: 700 / 2 - 200 = 150.
TEST(NewUsersBatchSizeTest, GrowsWithTheUserCountFrom10To500) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 10},      {27, 10},     {28, 11},     {1000, 27},   {2000, 44},   {5000, 98},     {7700, 150},
      {10000, 194}, {20000, 356}, {50000, 493}, {73553, 499}, {73554, 500}, {1000000, 500},
  };
  for (const auto& [users, want] : cases) {
    SCOPED_TRACE(users);
    EXPECT_EQ(determineNewUsersBatchSize(users), want);
  }
}

// The work queue's producer side over the real queue table: an item equal
// to a pending one is skipped without error.
class StoreProducer final : public authcontext::QueueProducer {
 public:
  explicit StoreProducer(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Status Add(int itemType, const std::string& payload) override {
    // Recorded before the push, so the list holds attempts, including duplicates that leave the
    // table as it was. Compare it with queued() to tell the two apart.
    added.push_back(payload);
    Status st = store::QueuePush(*db_, "memberships", itemType, store::Bytes{payload}, 100);
    if (!st && errors::Is(st.error(), store::ErrDuplicateQueueItem)) return Ok();
    return st;
  }
  std::vector<std::string> added;

 private:
  std::shared_ptr<store::Store> db_;
};

// Shared setup for the store-backed tests, which run once per database backend.
class MembershipUpdaterTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // The level and the debug region are both raised because many assertions read debug lines.
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
    // Whole seconds: both databases keep the instant exactly.
    now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  }
  void TearDown() override {
    // These settings belong to shared loggers rather than to the fixture, so they are put back for
    // later tests.
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
    IdentityTest::TearDown();
  }

  // Builds an updater with a 4h interval, the figure the slowness warnings are measured against.
  // Each call gives one with fresh batch and timing state, so several can stand for separate
  // processes on the same store.
  std::unique_ptr<MembershipUpdater> updater(std::shared_ptr<updateHandler> handler = nullptr) {
    RefreshSettings s{store_,
                      {},
                      Duration(4h),
                      {},
                      zqlog::DefaultLogger(),
                      zqlog::NewDebugLogger(logger::debug::LDAP),
                      std::move(handler)};
    auto u = std::make_unique<MembershipUpdater>(std::move(s), zqlog::NewDebugLogger(logger::debug::LDAP));
    // Reads now_ through the fixture at each call, so advancing now_ moves an existing updater's
    // clock too.
    u->now = [this] { return now_; };
    return u;
  }
  // n directory users; their ids in creation order.
  std::vector<int64_t> users(int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; i++) {
      store::UserRecord u;
      u.Username = "u" + std::to_string(i);
      u.ProviderKey = store::ProviderKey("uid=" + u.Username + ",ou=people,dc=example,dc=com");
      // The DN makes the scan treat the user as a directory user; without one it would be skipped.
      u.DN = store::NewNullString(u.ProviderKey.String(), true);
      u.UserRole = "viewer";
      Status made = store::CreateUserRecord(*store_, u);
      EXPECT_TRUE(made) << made.error().Message();
      ids.push_back(u.Id);
    }
    return ids;
  }
  void putRow(const store::LDAPMemberRecord& m) {
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      HY_TRY(store::CreateLDAPMemberRecord(tx, m));
      return store::UpdateLDAPMemberRecord(tx, m);
    }));
  }
  // Builds a row in a chosen state. Without next, NextUpdate stays null, which the scan reads as
  // scheduled. Without host or timing those fields stay null and the row adds nothing to the node
  // averages.
  static store::LDAPMemberRecord rowOf(int64_t id, std::optional<util::TimePoint> next, util::TimePoint expiration,
                                       const std::string& host = "", int64_t timing = 0) {
    store::LDAPMemberRecord m;
    m.UserId = id;
    if (next) m.NextUpdate = store::NewNullTime(*next, true);
    m.Expiration = store::NewNullTime(expiration, true);
    if (!host.empty()) m.LastHostname = store::NewNullString(host, true);
    if (timing != 0) m.LastTiming = store::NullInt64{timing, true};
    return m;
  }
  std::optional<store::LDAPMemberRecord> row(int64_t id) {
    std::optional<store::LDAPMemberRecord> out;
    EXPECT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      Result<store::LDAPMemberRecord> r = store::GetLDAPMemberRecord(tx, id);
      // A row that is not found still lets the transaction succeed, so absence comes back as
      // nullopt rather than as a test failure.
      if (r) out = *r;
      return Ok();
    }));
    return out;
  }
  int64_t queued() { return store::CountItemsInQueue(*store_, "memberships").value(); }
  // One pass of the loop, begun a second before the scan, as the loop
  // sets the first batch time just before it.
  void scanOnce(MembershipUpdater& u, StoreProducer& producer) {
    // Only an unset time is filled in, so later calls keep the batch time the updater worked out.
    // The one second matters for the expected value: -1s + 60s is less than 60s after the scan's
    // start, so the next batch lands at 120s.
    if (u.newUsersNextBatchTime == util::TimePoint{}) u.newUsersNextBatchTime = now_ - 1s;
    u.scanAndEnqueue(Context::Background(), producer);
  }
  bool logged(const std::string& line) const { return log_.Text().find(line) != std::string::npos; }
  static std::string rfc3339(util::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

  util::TimePoint now_;
  zqlog::testing::DefaultLoggerCapture log_;
};

// Covers more users than a batch, exactly a batch, and fewer. Each case scans twice at the same
// instant: the first scan admits users, and the second shows whether any were left over.
TEST_P(MembershipUpdaterTest, NewUsersGoInBatchesAndTheScannerSwitchesOnceNoneAreLeft) {
  struct Case {
    int users;
    size_t scheduled;
    std::string pendingLine;
    bool batchCompletes;
    bool switchesOnSecondScan;
  };
  // 2000 users give a batch of 44 and 2000 - 44 = 1956 pending. Ten fill their batch exactly, but
  // no eleventh user arrives to complete it. Nine leave 9 - 10 = -1, which selects the other
  // wording.
  const Case cases[] = {
      {2000, 44, "1956 new users have their first memberships update pending", true, false},
      {10, 10, "0 new users have their first memberships update pending", false, true},
      {9, 9, "All new users have their first memberships update pending", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.users);
    // Users, rows and queue items are all cleared so that no case sees the leftovers of the one
    // before.
    ASSERT_TRUE(store_->Exec("DELETE FROM users"));
    ASSERT_TRUE(store_->Exec("DELETE FROM ldap_members"));
    ASSERT_TRUE(store_->Exec("DELETE FROM queue"));
    std::vector<int64_t> ids = users(tc.users);
    log_.Reset();
    std::unique_ptr<MembershipUpdater> u = updater();
    StoreProducer producer(store_);
    scanOnce(*u, producer);

    ASSERT_EQ(producer.added.size(), tc.scheduled);
    EXPECT_EQ(queued(), static_cast<int64_t>(tc.scheduled));
    // The first users met are the ones scheduled, each with a deadline.
    std::vector<int64_t> first(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(tc.scheduled));
    // Both sides are sorted because only the set of users matters here, not the order they were
    // enqueued in.
    std::sort(first.begin(), first.end());
    std::vector<int64_t> got;
    for (const std::string& p : producer.added) got.push_back(std::stoll(p));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, first);
    std::optional<store::LDAPMemberRecord> m = row(ids[0]);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->NextUpdate.Valid);
    EXPECT_TRUE(m->Expiration.Valid);
    // Binding only for the 2000-user case, where the last user falls outside the batch and must
    // have no row.
    EXPECT_FALSE(row(ids.back()).has_value() && tc.batchCompletes);
    EXPECT_TRUE(logged(tc.pendingLine)) << log_.Text().substr(0, 2000);
    EXPECT_EQ(logged("44 New users to be handled now, next batch at " + rfc3339(now_ + 120s)), tc.batchCompletes);
    EXPECT_FALSE(logged("Switching into regular operation"));
    // Users were admitted in this scan, so the mode may not change yet, even with none pending.
    EXPECT_FALSE(u->newUsersProcessed);

    // A second scan at the same instant meets the batch time or no new user.
    log_.Reset();
    producer.added.clear();
    // Called without the producer, since only the selection is of interest. With 2000 users the
    // 1956 left over meet a batch time still ahead; in the small cases each user already has a
    // row, no new one is counted, and the switch follows.
    for (int64_t id : u->scanForPendingUpdates(Context::Background())) producer.added.push_back(std::to_string(id));
    EXPECT_TRUE(producer.added.empty());
    EXPECT_EQ(logged("New users will be scheduled for update at " + rfc3339(now_ + 120s)), tc.batchCompletes);
    EXPECT_EQ(u->newUsersProcessed, tc.switchesOnSecondScan);
    EXPECT_EQ(logged("No new users have been scheduled. Switching into regular operation."), tc.switchesOnSecondScan);
  }
}

// One user per row state in a single scan, so the expected totals also show that no state is
// counted under another.
TEST_P(MembershipUpdaterTest, EachRowStateGetsWhatTheStateTableSays) {
  std::vector<int64_t> ids = users(7);
  const int64_t due = ids[0], waitingA = ids[1], waitingB = ids[2], scheduled = ids[3], late = ids[4], lost = ids[5],
                waitingC = ids[6];
  // An ID past the last created user, so the row has no owner.
  const int64_t orphan = ids.back() + 1000;
  // Due at exactly now_, the edge at which a row stops waiting.
  putRow(rowOf(due, now_, now_ + 1h));
  putRow(rowOf(waitingA, now_ + 2h, now_ + 4h, "node-a", 100'000'000));
  putRow(rowOf(waitingB, now_ + 1h, now_ + 4h, "node-b", 400'000'000));
  putRow(rowOf(waitingC, now_ + 3h, now_ + 4h, "node-a", 300'000'000));
  putRow(rowOf(scheduled, std::nullopt, now_ + 1h));
  // late and lost have identical rows. Only the queue item pushed for late separates them, so the
  // differing outcome has to come from the queue lookup.
  putRow(rowOf(late, std::nullopt, now_ - 1h));
  putRow(rowOf(lost, std::nullopt, now_ - 1h));
  putRow(rowOf(orphan, now_ + 1h, now_ + 4h));
  ASSERT_TRUE(store::QueuePush(*store_, "memberships", 3, store::Bytes{std::to_string(late)}, 100));
  store::UserRecord locked = MakeUser("locked-key", "locked");
  locked.Locked = true;
  ASSERT_TRUE(store::UpdateUserRecord(*store_, locked));
  store::UserRecord local = MakeUser("local-key", "local");

  std::unique_ptr<MembershipUpdater> u = updater();
  u->newUsersProcessed = true;
  StoreProducer producer(store_);
  scanOnce(*u, producer);

  std::vector<std::string> added = producer.added;
  std::sort(added.begin(), added.end());
  // due because its time has come, lost because its deadline passed with no item in the queue.
  std::vector<std::string> want = {std::to_string(due), std::to_string(lost)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(added, want);
  EXPECT_FALSE(row(due)->NextUpdate.Valid);
  EXPECT_FALSE(row(lost)->NextUpdate.Valid);
  EXPECT_EQ(row(waitingA)->NextUpdate.Time, now_ + 2h);
  // One item was there for late, and the scan adds due and lost.
  EXPECT_EQ(queued(), 3);  // the late user's item is not doubled
  // The orphan's NextUpdate lies ahead, yet it is deleted before that is looked at, so it is
  // missing from the count of updated users below.
  EXPECT_FALSE(row(orphan).has_value());
  EXPECT_FALSE(row(locked.Id).has_value());
  EXPECT_FALSE(row(local.Id).has_value());

  const std::string id = std::to_string(lost);
  EXPECT_TRUE(logged("Warning: User " + id + " memberships expired at " + rfc3339(now_ - 1h) +
                     " and they are not scheduled for an update."));
  EXPECT_FALSE(logged("Warning: User " + std::to_string(late) + " memberships expired"));
  EXPECT_TRUE(logged("user ID " + std::to_string(orphan) + " was removed"));
  EXPECT_TRUE(logged("User ID " + std::to_string(local.Id) + " skipped, not an LDAP user"));
  // The three waiting users; waitingB has the earliest time, one hour ahead.
  EXPECT_TRUE(logged("3 users have been already updated, next update at " + rfc3339(now_ + 1h)));
  // scheduled, late and lost: the count is taken before the deadline is examined.
  EXPECT_TRUE(logged("3 users have membership updates already scheduled and pending"));
  // node-a: (100ms + 300ms) / 2; the mean of the nodes feeds the pacing.
  EXPECT_TRUE(logged("The average update timing for each user in the node 'node-a' is currently 200ms"));
  EXPECT_TRUE(logged("The average update timing for each user in the node 'node-b' is currently 400ms"));
  EXPECT_TRUE(logged("The average update timing for each user is currently 300ms"));
  // (200 ms + 400 ms) / 2, although node-a supplied two rows and node-b one.
  EXPECT_EQ(u->updateTiming, Duration(300ms));
  EXPECT_TRUE(logged("User ID " + std::to_string(due) + " update successfully scheduled"));
}

// The same 3m timing has to yield a different warning, and a different estimate, in each mode.
TEST_P(MembershipUpdaterTest, SlowRefreshesWarnInTheirMode) {
  users(100);
  struct Case {
    const char* name;
    bool regular;
    std::string warning;
  };
  // Regular operation estimates 100 x 3m = 5h. In new-user mode whole batches are counted: 100
  // users in batches of 12 make 9, and 9 x 36m = 5h24m.
  const Case cases[] = {
      {"regular operation", true,
       "Warning: Currently, each user membership update is taking approximately 3m0s to complete. Based on the "
       "current configuration, updating all users would take an estimate of 5h0m0s to complete which is longer than "
       "the configured update interval of 4h0m0s."},
      {"new users", false,
       "Warning: Currently, each new user membership update is taking approximately 3m0s to complete. Based on the "
       "current configuration, assigning memberships to all users would take an estimate of 5h24m0s to complete "
       "which is longer than the configured update interval of 4h0m0s."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // With their rows gone, the 100 users count as new again for the next case.
    ASSERT_TRUE(store_->Exec("DELETE FROM ldap_members"));
    log_.Reset();
    std::unique_ptr<MembershipUpdater> u = updater();
    u->newUsersProcessed = tc.regular;
    // Set by hand in place of an earlier scan's measurement; the scan uses it before finishScan
    // overwrites it.
    u->updateTiming = Duration(3min);
    // A batch time equal to now is not in the future, so the batch is admitted. Counting on from
    // it gives exactly the delay, without the extra minute seen elsewhere.
    u->newUsersNextBatchTime = now_;
    (void)u->scanForPendingUpdates(Context::Background());
    EXPECT_TRUE(logged(tc.warning)) << log_.Text().substr(0, 3000);
    EXPECT_FALSE(logged(tc.regular ? "each new user membership" : "each user membership update"));
    if (!tc.regular) {
      // Batches of 12 at 3m each would take 9 x 36m; spaced instead by
      // the interval over 100 users (2m24s each): 28m48s.
      EXPECT_TRUE(logged("12 New users to be handled now, next batch at " + rfc3339(now_ + 1728s)));
    }
  }
}

// Follows one user through a refresh that fails and loses its queue item: the row keeps its
// scheduled mark, and only its deadline brings the user back.
TEST_P(MembershipUpdaterTest, AFailedRefreshStaysScheduledUntilItsDeadlineThenIsEnqueuedAgain) {
  class Failing final : public defaultUpdateHandler {
    Result<int> updateUserMemberships(zqlog::Logger&, std::shared_ptr<const zqlog::DebugLogger>, store::Store&, int64_t,
                                      UserGroups, bool) override {
      return Unexpected(errors::New("directory gone"));
    }
  };
  const int64_t id = users(1)[0];
  putRow(rowOf(id, now_ - 1s, now_ + 1h));
  std::unique_ptr<MembershipUpdater> u = updater(std::make_shared<Failing>());
  u->newUsersProcessed = true;
  StoreProducer producer(store_);
  scanOnce(*u, producer);
  ASSERT_EQ(producer.added, std::vector<std::string>{std::to_string(id)});
  // The worker's refresh fails; the queue logs it and drops the item.
  Status st = u->UpdateMemberships(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "directory gone");
  // Stands in for the queue dropping the failed item, so the deadline is all that is left to
  // recover the user.
  ASSERT_TRUE(store_->Exec("DELETE FROM queue"));
  EXPECT_FALSE(row(id)->NextUpdate.Valid);

  struct Step {
    Duration advance;
    bool enqueued;
  };
  // The steps add up: after 30 minutes the one-hour deadline is still ahead, after 61 it has
  // passed and the missing item is noticed.
  for (const Step& step : {Step{Duration(30min), false}, Step{Duration(31min), true}}) {
    SCOPED_TRACE(step.enqueued);
    now_ += std::chrono::nanoseconds(step.advance.ns);
    producer.added.clear();
    log_.Reset();
    scanOnce(*u, producer);
    EXPECT_EQ(producer.added.size(), step.enqueued ? 1u : 0u);
    EXPECT_EQ(logged("memberships expired at " + rfc3339(row(id)->Expiration.Time)), step.enqueued);
    // True in both steps, as the row counts as scheduled before and after its deadline.
    EXPECT_EQ(logged("1 users have membership updates already scheduled and pending"), true);
  }
}

// Two updaters share a store, and the second acts on a listing taken before the first marked the
// user.
TEST_P(MembershipUpdaterTest, AUserAnotherScannerScheduledMeanwhileIsNotEnqueuedTwice) {
  struct Case {
    const char* name;
    bool hasRow;
  };
  for (const Case tc : {Case{"due", true}, Case{"new", false}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(store_->Exec("DELETE FROM users"));
    ASSERT_TRUE(store_->Exec("DELETE FROM ldap_members"));
    const int64_t id = users(1)[0];
    if (tc.hasRow) putRow(rowOf(id, now_ - 1s, now_ + 1h));
    std::unique_ptr<MembershipUpdater> first = updater();
    std::unique_ptr<MembershipUpdater> second = updater();
    // A batch time in the past lets both admit a new user; otherwise the second would refuse for
    // that reason and the race would go untested.
    first->newUsersNextBatchTime = second->newUsersNextBatchTime = now_ - 1s;
    // The second scanner read its page before the first marked the user.
    std::vector<store::LDAPMemberRecordWithOwner> stale = store::ListLDAPMemberRecordWithOwner(*store_, 0, 10).value();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(first->scanForPendingUpdates(Context::Background()), std::vector<int64_t>{id});
    log_.Reset();
    scanCounters counters;
    // With a batch size of 0 the new user would be turned away as over the limit before the row
    // lock is reached.
    counters.newUsers.batchSize = 10;
    // In the due case the locked row now has a null NextUpdate where the listing had a time, so it
    // is left alone. In the new case the lock finds a row that the listing lacked, and no insert
    // is tried.
    EXPECT_FALSE(second->handleMember(stale[0], counters));
    EXPECT_FALSE(row(id)->NextUpdate.Valid);
    EXPECT_FALSE(logged("level=error")) << log_.Text();
  }
}

TEST_P(MembershipUpdaterTest, TheScanLoopEndsWithItsStopSignalDuringThePause) {
  users(3);
  std::unique_ptr<MembershipUpdater> u = updater();
  StoreProducer producer(store_);
  auto [stop, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own stop; before C++20 a structured binding cannot be
  // captured directly.
  std::thread loop([&, stop = stop] { u->ScanForMembershipUpdates(stop, producer); });
  // Uses the real clock, since now_ stands still, and bounds the wait so that a scan that never
  // enqueues fails the count instead of hanging.
  const auto deadline = Clock::now() + 10s;
  while (queued() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queued(), 3);
  const auto asked = std::chrono::steady_clock::now();
  cancel();
  loop.join();
  // The pause is 60s by default, so joining within a second shows that the cancel cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

// The updater exists only where memberships are looked up in the directory.
TEST_P(MembershipUpdaterTest, ExistsOnlyWithGroupsLookedUpInTheDirectory) {
  struct Case {
    const char* name;
    bool autoLookup;
    bool serviceAccount;
    bool want;
  };
  // GetMembershipUpdater looks only at GroupsAutoLookup, so the last case relies on NewProvider to
  // turn the lookup off when no bind account is configured.
  const Case cases[] = {
      {"looked up, remote groups", true, true, true},
      {"not looked up", false, true, false},
      {"local groups (no service account)", true, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::LDAPConfig c;
    c.ServerAddress = "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
    c.UserSearchBaseDN = "ou=people,dc=example,dc=com";
    c.UserObjectClass = "inetOrgPerson";
    c.UsernameAttribute = "uid";
    c.GroupSearchBaseDN = "ou=groups,dc=example,dc=com";
    c.GroupObjectClass = "groupOfNames";
    c.GroupNameAttribute = "cn";
    c.GroupsAutoLookup = tc.autoLookup;
    c.UserGroupMembershipLookup = true;
    c.UserMemberAttribute = "memberOf";
    if (tc.serviceAccount) {
      c.BindDN = "cn=admin,dc=example,dc=com";
      c.BindPassword.SetValue("pw");
    }
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authorization.UserGroups = true;
    cfg->LDAP = {{"corp", c}};
    config::SetConfig(cfg);
    Result<NewProviderResult> made = NewProvider(store_, nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    AuthProvider provider(made->provider, nullptr, nullptr);
    EXPECT_EQ(provider.GetMembershipUpdater() != nullptr, tc.want);
  }
  // The configuration is global, so it is cleared for the tests that follow.
  config::SetConfig(nullptr);
}

// Without this the TEST_P cases would have no parameters to run with; the plain TEST above does
// not depend on it.
HALYARD_INSTANTIATE_BACKENDS(MembershipUpdaterTest);

}  // namespace
}  // namespace halyard::auth::providers::ldap
