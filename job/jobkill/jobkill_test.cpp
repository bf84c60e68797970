/*
 * Checks that a kill order is popped by the node recorded on the job and not by another, and that
 * a job without a host name leaves no order behind.
 */
#include "job/jobkill/jobkill.h"

#include <gtest/gtest.h>

#include "store/job_metrics.h"
#include "store/testing/job_test_fixture.h"
#include "zqlog/capturing_logger.h"

namespace halyard::job::jobkill {
namespace {

class JobKillTest : public store::testing::JobStoreTest {};

TEST_P(JobKillTest, OrderGoesToTheJobsOwnHost) {
  const int64_t app = MakeApp("a");
  store::JobRecord job = MakeJob(app, store::JobStatus::JobStatusActive, "node-b");
  ASSERT_TRUE(CreateSafeJobKillOrder(zqlog::DefaultLogger(), *store_, job));
  // The other node pops first: if orders were open to every node, this one would be taken here.
  auto mine = store::JobKillOrderBatchPop(*store_, "node-a", 10);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  auto theirs = store::JobKillOrderBatchPop(*store_, "node-b", 10);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].JobId, job.Id);
}

TEST_P(JobKillTest, JobWithoutHostNameGetsNoOrder) {
  const int64_t app = MakeApp("a");
  store::JobRecord job = MakeJob(app, store::JobStatus::JobStatusActive, "node-a");
  // A default NullString is not valid, which is how a missing host name reads.
  job.HostName = store::NullString{};
  Status st = CreateSafeJobKillOrder(zqlog::DefaultLogger(), *store_, job);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrMissingHostName));
  EXPECT_EQ(st.error().Message(), "job is missing hostname");
  // Counts the rows directly, since a pop looks for one node's orders and could miss one filed
  // without a host.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_killorders"), 0);
}

HALYARD_INSTANTIATE_BACKENDS(JobKillTest);

}  // namespace
}  // namespace halyard::job::jobkill
