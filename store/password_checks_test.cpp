/*
 * Drives the password budget through its public calls, on a store holding one user, "Ann". The
 * fixture replaces the identity clock with a time the tests set, so checks leave the window
 * without any waiting. The last test reopens the store and lets threads on two stores compete for
 * the places left.
 */
#include "store/password_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store/identity_config.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;

class PasswordChecksTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    // Whole seconds, because PausedUntil is computed from a time read back from the database and
    // compared for equality; a fraction could be lost in storage.
    start_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    now_ = start_;
    SetIdentityClockForTesting([this] { return now_.load(); });
    testing::InsertUser(*store_, "Ann");
  }
  void TearDown() override {
    // The clock captures this fixture, so it must be removed before the fixture is destroyed.
    SetIdentityClockForTesting(nullptr);
    BackendTest::TearDown();
  }
  int64_t Rows() {
    // Starts at -1 so that a failed read cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM password_checks"));
    return n;
  }

  std::shared_ptr<Store> store_;
  TimePoint start_;
  // Atomic because the clock may be read from several threads at once.
  std::atomic<TimePoint> now_;
};

// With a budget of three in ten minutes: checks under way count as failures
// do, a passed check gives its place back, and the pause ends when the check
// whose leaving frees a place leaves the window.
TEST_P(PasswordChecksTest, FailuresAndChecksUnderWaySpendTheBudgetUntilTheyLeaveTheWindow) {
  constexpr int kLimit = 3;
  const Duration window = 10min;
  std::vector<int64_t> places;
  enum Do { kTake, kReturnSecond, kPeek };
  // Steps build on each other. Places at 0, 60 and 120 s spend the budget, and the oldest leaves
  // at 0 + 600. Returning the one from 60 s makes room for 190 s, but the oldest is still 0, so
  // the pause again ends at 600. By 601 s that row is out; with 120, 190 and 601 counted, the next
  // pause ends at 120 + 600 = 720.
  const struct {
    const char* what;
    std::chrono::seconds at;
    Do action;
    std::string name;
    bool taken;
    std::chrono::seconds pausedUntil;  // from the start; 0 for none
  } steps[] = {
      {"first", 0s, kTake, "ann", true, 0s},
      {"another case of the name", 60s, kTake, "ANN", true, 0s},
      {"third", 120s, kTake, "Ann", true, 0s},
      {"spent", 180s, kTake, "ann", false, 600s},
      {"read only, spent", 180s, kPeek, "ann", false, 600s},
      {"the second passed", 180s, kReturnSecond, "", false, 0s},
      {"its place again", 190s, kTake, "ann", true, 0s},
      {"spent again", 200s, kTake, "ann", false, 600s},
      {"the first left the window", 601s, kPeek, "ann", false, 0s},
      {"a place once it left", 601s, kTake, "ann", true, 0s},
      {"spent until the third leaves", 602s, kTake, "ann", false, 720s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now_ = start_ + step.at;
    // places[1] is the check taken at 60 s, as ids are appended only for steps that took a place.
    if (step.action == kReturnSecond) {
      ASSERT_TRUE(ReturnPasswordCheck(*store_, places[1]));
      continue;
    }
    Result<PasswordCheckPlace> got = step.action == kTake ? TakePasswordCheck(*store_, step.name, kLimit, window)
                                                          : PeekPasswordChecks(*store_, step.name, kLimit, window);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Known);
    EXPECT_EQ(got->Id != 0, step.taken);
    if (got->Id != 0) places.push_back(got->Id);
    EXPECT_EQ(got->PausedUntil, step.pausedUntil == 0s ? TimePoint{} : start_ + step.pausedUntil);
  }
  // Left are the rows of 120, 190 and 601 s; the take at 601 s deleted the one from 0 s, which the
  // peek before it had only left uncounted.
  EXPECT_EQ(Rows(), kLimit) << "the checks past the window went";
  EXPECT_TRUE(ReturnPasswordCheck(*store_, places[1])) << "a place given back twice";
}

TEST_P(PasswordChecksTest, ANameNoUserHoldsWritesNothing) {
  for (int i = 0; i < 3; ++i) {
    auto got = TakePasswordCheck(*store_, "ghost-" + std::to_string(i), 1, Duration(1h));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->Known);
    EXPECT_EQ(got->Id, 0);
    EXPECT_FALSE(got->Paused());
  }
  EXPECT_EQ(Rows(), 0);
}

// The places taken before a restart count after it, and two servers taking
// places at once on one database take no more than the budget between them.
TEST_P(PasswordChecksTest, OneBudgetHoldsOverARestartAndTwoServers) {
  constexpr int kLimit = 10;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(TakePasswordCheck(*store_, "ann", kLimit, Duration(1h)));
  ASSERT_TRUE(store_->Close());
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  std::shared_ptr<Store> other = OpenStore();
  ASSERT_NE(other, nullptr);

  std::atomic<int> taken{0}, failed{0};
  std::vector<std::thread> servers;
  for (Store* server : {store_.get(), other.get(), store_.get(), other.get()}) {
    // server is captured by value: the loop variable ends with each iteration while the thread
    // runs on.
    servers.emplace_back([&, server] {
      for (int i = 0; i < 5; ++i) {
        auto got = TakePasswordCheck(*server, "ann", kLimit, Duration(1h));
        if (!got) {
          ADD_FAILURE() << got.error().Message();
          ++failed;
        } else if (got->Id != 0) {
          ++taken;
        }
      }
    });
  }
  // Joining first makes the counters and the row count final.
  for (std::thread& t : servers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Twenty attempts compete for the 10 - 4 = 6 places left. The clock stands still, so no place
  // comes free meanwhile.
  EXPECT_EQ(taken.load(), kLimit - 4);
  EXPECT_EQ(Rows(), kLimit);
}

HALYARD_INSTANTIATE_BACKENDS(PasswordChecksTest);

}  // namespace
}  // namespace halyard::store
