/*
 * Checks the host records on each back end through their public functions. Two helpers go round
 * those functions: one counts rows by plain SQL, the other rewrites a host's last_seen so that a
 * test can age it without waiting. Tests register hosts, change their state and then read it back
 * through ListHosts, ListActiveHosts or IsActiveHost.
 */
#include "store/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/errors.h"
#include "store/internal/db_clock.h"
#include "store/signing_keys.h"
#include "store/testing/db_clock_offset.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using std::chrono::seconds;

// Hosts write and judge last_seen by the database's clock, which here runs
// ahead of this process's.
class HostsTest : public testing::ShiftedClockTest {
 protected:
  int64_t KeyId(const std::string& fingerprint) {
    // The check is an EXPECT because a fatal assertion can't be used in a function that returns a
    // value; after a failure the id is 0.
    auto k = RegisterEncryptionKeyByFingerprint(*store_, fingerprint);
    EXPECT_TRUE(k) << k.error().Message();
    return k ? k->Id : 0;
  }
  int64_t Rows() {
    // Starts at -1, so that a failed query can't pass for an empty table where a test expects 0
    // rows.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM halyard_hosts"));
    return n;
  }
  // A heartbeat ago before the database's now.
  void SeenAgo(const std::string& host, seconds ago) {
    const std::string driver = store_->DriverName();
    // The offset is bound first because its placeholder, in SET, comes before the one for the host
    // name. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(store_->Exec(
        store_->Rebind(Sprintf("UPDATE halyard_hosts SET last_seen = %s WHERE hostname = ?", internal::DbNowPlus(driver))),
        internal::DbOffset(driver, -ago), host));
  }
};

TEST_P(HostsTest, RegistrationAddsTheRowOnceAndReplacesVersionAndKeys) {
  int64_t current = KeyId("fp-current"), previous = KeyId("fp-previous");
  ASSERT_TRUE(RegisterHalyardHost(*store_, "alpha", "2026.01.0", {current, true}, {previous, true}));
  // The second call passes no previous key: the stored one must turn to NULL rather than survive
  // from the first call.
  ASSERT_TRUE(RegisterHalyardHost(*store_, "alpha", "2026.02.0", {current, true}, {}));
  auto hosts = ListHosts(*store_);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 1u);
  const HostRecord& h = hosts->front();
  EXPECT_EQ(h.Hostname, "alpha");
  EXPECT_EQ(h.Version, "2026.02.0");
  EXPECT_TRUE(h.Active);
  EXPECT_EQ(h.KeyId, (NullInt64{current, true}));
  EXPECT_FALSE(h.PreviousKeyId.Valid);
  // The expected stamp is this process's time plus the shift, with 5 seconds of slack for the run;
  // a stamp taken from the process's own clock would be off by the whole shift.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() + kDatabaseAhead - h.LastSeenTime), seconds(5));
}

TEST_P(HostsTest, ConcurrentRegistrationsOfANewNameLeaveOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Six threads register the same 15 names in the same order, so 90 calls compete for 15 rows.
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; i++) {
        if (!RegisterHalyardHost(*store_, "host-" + std::to_string(i), "v" + std::to_string(t), {}, {})) failures++;
      }
    });
  }
  // The threads hold references to locals of this test, so they are joined before anything is
  // judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Rows(), 15);
  // The host name is what makes a row unique.
  auto dup = store_->Exec(store_->Rebind("INSERT INTO halyard_hosts (hostname, last_seen) VALUES (?, ?)"),
                          std::string("host-0"), std::chrono::system_clock::now());
  // This INSERT has no ON CONFLICT clause, so the table's own constraint has to reject it.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isUniqueConstraintError(dup.error())) << dup.error().Message();
}

TEST_P(HostsTest, UnregisteredHostIsListedButNeverActive) {
  ASSERT_TRUE(RegisterHalyardHost(*store_, "alpha", "v", {}, {}));
  ASSERT_TRUE(RegisterHalyardHost(*store_, "beta", "v", {}, {}));
  ASSERT_TRUE(UnregisterHalyardHost(*store_, "alpha"));
  // Even a window of a year must not bring the host back: the active flag excludes it, not its
  // age.
  for (Duration window : {Duration(seconds(60)), Duration(std::chrono::hours(24 * 365))}) {
    EXPECT_FALSE(testing::ValueOf(IsActiveHost(*store_, "alpha", window)));
  }
  auto active = ListActiveHosts(*store_, seconds(60));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().Hostname, "beta");
  EXPECT_EQ(testing::ValueOf(ListHosts(*store_)).size(), 2u);

  // A heartbeat alone makes the host active again, without a new registration.
  ASSERT_TRUE(RecordHostHeartbeat(*store_, "alpha"));
  EXPECT_TRUE(testing::ValueOf(IsActiveHost(*store_, "alpha", seconds(60))));
}

TEST_P(HostsTest, ActiveWithinTheWindowOnly) {
  ASSERT_TRUE(RegisterHalyardHost(*store_, "fresh", "v", {}, {}));
  ASSERT_TRUE(RegisterHalyardHost(*store_, "stale", "v", {}, {}));
  // The two ages lie one second either side of the 60-second window.
  SeenAgo("fresh", seconds(59));
  SeenAgo("stale", seconds(61));
  EXPECT_TRUE(testing::ValueOf(IsActiveHost(*store_, "fresh", seconds(60))));
  EXPECT_FALSE(testing::ValueOf(IsActiveHost(*store_, "stale", seconds(60))));
  // A name without a row gives false, not an error.
  EXPECT_FALSE(testing::ValueOf(IsActiveHost(*store_, "unknown", seconds(60))));
  auto active = ListActiveHosts(*store_, seconds(60));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().Hostname, "fresh");
}

TEST_P(HostsTest, HeartbeatOrUnregisterOfAnUnknownHostChangesNothing) {
  EXPECT_TRUE(RecordHostHeartbeat(*store_, "ghost"));
  EXPECT_TRUE(UnregisterHalyardHost(*store_, "ghost"));
  EXPECT_EQ(Rows(), 0);
}

HALYARD_INSTANTIATE_BACKENDS(HostsTest);

}  // namespace
}  // namespace halyard::store
