/*
 * Checks job samples and kill orders against a real store, once per backend, plus the JSON form of
 * an order, which needs no database. The parameterized cases create rows through the store
 * functions, shift their times with SetDbTime where age matters, and then read the tables back.
 * Most checks on kill orders compare the states of the whole table in id order, so a case has to
 * know each order it created.
 */
#include "store/job_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "store/errors.h"
#include "store/testing/job_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Whole seconds, as sample timestamps are, so a record read back can be compared for equality.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class JobMetricsTest : public testing::JobStoreTest {
 protected:
  // Stores a requested order and returns it with the id, GUID and times the database filled in. It
  // uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  JobKillOrderRecord Order(int64_t job, const std::string& host) {
    JobKillOrderRecord o;
    o.JobId = job;
    o.State = JobKillOrderRequested;
    o.Hostname = host;
    Status s = CreateJobKillOrder(*store_, o);
    EXPECT_TRUE(s) << s.error().Message();
    return o;
  }
  // Covers all hosts; ids grow with each insert, so position in the list is the order of creation.
  std::vector<std::string> States() {
    std::vector<std::string> states;
    EXPECT_TRUE(store_->Select(states, "SELECT state FROM job_killorders ORDER BY id"));
    return states;
  }
};

TEST_P(JobMetricsTest, OneRowPerJobUpdatedThenInserted) {
  JobRecord a = MakeJob(1, JobStatus::JobStatusActive), b = MakeJob(1, JobStatus::JobStatusActive);
  JobMetricsRecord first{a.Id, 0.25, 1 << 20, kT0};
  // No row exists yet, so the update must report that and not insert one.
  Status none = UpdateMetricsForJob(*store_, first);
  EXPECT_TRUE(errors::Is(none.error(), ErrJobMetricsUpdateNothing));
  EXPECT_EQ(none.error().Message(), "No metrics exist yet");
  ASSERT_TRUE(CreateJobMetrics(*store_, first));
  JobMetricsRecord later{a.Id, 1.5, 2 << 20, kT0 + std::chrono::seconds(5)};
  ASSERT_TRUE(UpdateMetricsForJob(*store_, later));
  EXPECT_EQ(ValueOf(GetMetricsForJob(*store_, a.Id)), later);
  EXPECT_FALSE(CreateJobMetrics(*store_, first));  // still one row per job

  ASSERT_TRUE(CreateJobMetrics(*store_, {b.Id, 0, 0, kT0}));
  EXPECT_EQ(ValueOf(GetJobMetrics(*store_)).size(), 2u);
  // 999 belongs to no job: the list form skips it silently, while the single form below reports
  // ErrNoRows.
  EXPECT_EQ(ValueOf(GetMetricsForJobs(*store_, {b.Id, 999})).size(), 1u);
  EXPECT_TRUE(errors::Is(GetMetricsForJob(*store_, 999).error(), ErrNoRows));

  auto empty = GetMetricsForJobs(*BrokenStore(), {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(DeleteMetricsForJob(*store_, a.Id));
  // The second delete matches nothing and must still succeed.
  ASSERT_TRUE(DeleteMetricsForJob(*store_, a.Id));
  EXPECT_EQ(ValueOf(GetJobMetrics(*store_)).size(), 1u);
}

TEST_P(JobMetricsTest, BatchPopTakesOwnHostsOrdersInIdOrder) {
  EXPECT_EQ(JobKillOrderBatchPop(*store_, "node-a", 0).error().Message(),
            "job_killorders: invalid batch size (must be >= 1)");
  // Orders for the two hosts alternate, so the ids of node-a have gaps and a pop that ignored the
  // hostname would return the wrong ones.
  std::vector<int64_t> mine;
  for (int i = 0; i < 12; i++) {
    mine.push_back(Order(100 + i, "node-a").Id);
    Order(200 + i, "node-b");
  }
  JobKillOrderRecord created = Order(300, "node-c");
  EXPECT_GT(created.Id, 0);
  EXPECT_FALSE(IsEmptyGuid(created.Guid));
  EXPECT_NE(created.CreatedTime, TimePoint{});
  EXPECT_EQ(created.UpdatedTime, created.CreatedTime);

  // Twelve orders in batches of 10 come out as 10, then 2, then none: mine[0] to mine[9] first,
  // mine[10] and mine[11] next.
  auto batch = ValueOf(JobKillOrderBatchPop(*store_, "node-a", 10));
  ASSERT_EQ(batch.size(), 10u);
  for (size_t i = 0; i < batch.size(); i++) {
    EXPECT_EQ(batch[i].Id, mine[i]);
    EXPECT_EQ(batch[i].State, JobKillOrderExecuted);
    EXPECT_EQ(batch[i].Hostname, "node-a");
  }
  auto rest = ValueOf(JobKillOrderBatchPop(*store_, "node-a", 10));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Id, mine[10]);
  EXPECT_TRUE(ValueOf(JobKillOrderBatchPop(*store_, "node-a", 10)).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders WHERE hostname = 'node-b' AND state = 'requested'"), 12);
}

TEST_P(JobMetricsTest, FailedBatchPopLeavesEveryOrderRequested) {
  for (int i = 0; i < 10; i++) Order(i, "node-a");
  // The callback captures by copy, so the counter sits behind a shared pointer to let the test
  // read it afterwards.
  auto updates = std::make_shared<std::atomic<int>>(0);
  Error injected = errors::New("disk I/O error");
  auto db = testing::OpenFaultyDB(options_, Provider(), [=](std::string_view q) -> std::optional<Error> {
    // Only updates of kill orders are counted, so the select passes and the fifth order's update
    // fails after four have been marked.
    if (q.find("UPDATE job_killorders") != std::string_view::npos && ++*updates == 5) return injected;
    return std::nullopt;
  });
  auto faulty = CreateHalyardDbConn(NewBaseConn(db), options_);
  auto popped = JobKillOrderBatchPop(*faulty, "node-a", 10);
  ASSERT_FALSE(popped);
  EXPECT_TRUE(errors::Is(popped.error(), injected));
  EXPECT_EQ(*updates, 5);
  // The four updates that went through must be gone as well; the next pop then gets all ten
  // orders.
  EXPECT_EQ(States(), std::vector<std::string>(10, "requested"));
  EXPECT_EQ(ValueOf(JobKillOrderBatchPop(*store_, "node-a", 10)).size(), 10u);
}

TEST_P(JobMetricsTest, ExpiryAndCancellationMoveRequestedOrdersOnly) {
  JobKillOrderRecord tenMinutes = Order(1, "node-a");
  JobKillOrderRecord fresh = Order(2, "node-a");
  JobKillOrderRecord executed = Order(3, "node-a");
  SetDbTime("job_killorders", "created_time", tenMinutes.Id, -600);
  SetDbTime("job_killorders", "created_time", executed.Id, -600);
  // Written directly so that this order is as old as the first and differs from it in state only.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE job_killorders SET state = 'executed' WHERE id = ?"), executed.Id));

  // The cutoff lies 15 minutes back and the oldest orders are 10 minutes old, so nothing moves.
  ASSERT_TRUE(ExpireJobKillOrders(*store_, std::chrono::minutes(15)));
  EXPECT_THAT(States(), ElementsAre("requested", "requested", "executed"));
  // Set back ten minutes so that a value near now, checked below, can only come from the expiry
  // itself.
  SetDbTime("job_killorders", "updated_time", tenMinutes.Id, -600);
  ASSERT_TRUE(ExpireJobKillOrders(*store_, std::chrono::minutes(5)));
  EXPECT_THAT(States(), ElementsAre("expired", "requested", "executed"));
  EXPECT_NEAR(DbSecondsUntil("job_killorders", "updated_time", tenMinutes.Id), 0, 5);

  JobKillOrderRecord other = Order(4, "node-b");
  // Set back a minute so that the check for about -60 shows that cancelling leaves updated_time
  // alone.
  SetDbTime("job_killorders", "updated_time", fresh.Id, -60);
  ASSERT_TRUE(CancelNodeJobKillOrders(*store_, "node-a"));
  EXPECT_THAT(States(), ElementsAre("expired", "cancelled", "executed", "requested"));
  EXPECT_NEAR(DbSecondsUntil("job_killorders", "updated_time", fresh.Id), -60, 5);
  EXPECT_EQ(other.State, JobKillOrderRequested);
  EXPECT_TRUE(ValueOf(JobKillOrderBatchPop(*store_, "node-a", 10)).empty());
}

TEST(JobKillOrderTest, JsonFormUsesTheFieldKeys) {
  JobKillOrderRecord o;
  o.Id = 3;
  o.Guid = ValueOf(GUIDFromString("6f1f9f2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"));
  o.JobId = 41;
  o.State = JobKillOrderExecuted;
  o.Hostname = "node-a";
  o.CreatedTime = kT0;
  o.UpdatedTime = kT0 + std::chrono::seconds(2);
  EXPECT_EQ(o.MarshalJSON(),
            R"({"id":3,"guid":"6f1f9f2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f","job_id":41,"state":"executed",)"
            R"("hostname":"node-a","created_time":"2027-01-15T08:00:00Z","updated_time":"2027-01-15T08:00:02Z"})");
}

// TEST_P cases run only once they are instantiated with parameters; the plain TEST above runs
// without this.
HALYARD_INSTANTIATE_BACKENDS(JobMetricsTest);

}  // namespace
}  // namespace halyard::store
