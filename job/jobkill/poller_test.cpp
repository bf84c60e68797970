#include "job/jobkill/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "job/jobkill/jobkill.h"
#include "store/jobs.h"
#include "store/testing/job_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::job::jobkill {
namespace {

using namespace std::chrono_literals;
using store::JobRecord;
using store::JobStatus;
using store::testing::ValueOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class recordingKiller final : public KillSignalHelper {
 public:
  Status Kill(const zqlog::DebugLogger&, const JobRecord& job) override {
    killed.push_back(job.Id);
    if (fail) return Unexpected(errors::New("no such process"));
    return Ok();
  }
  std::vector<int64_t> killed;
  bool fail = false;
};

class countingCleaner final : public finalize::JobCleaner {
 public:
  explicit countingCleaner(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Status CleanupJob(const JobRecord& job) override {
    cleaned.push_back(job.Id);
    return store::MarkJobFinalized(*store_, job.Id) ? Ok() : Unexpected(errors::New("mark failed"));
  }
  std::vector<int64_t> cleaned;

 private:
  std::shared_ptr<store::Store> store_;
};

class KillOrdersTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    dlog_ = std::make_shared<zqlog::DebugLogger>(logger_, 0);
    killer_ = std::make_shared<recordingKiller>();
    cleaner_ = std::make_shared<countingCleaner>(store_);
    app_ = MakeApp("a");
  }
  KillOrdersPoller Poller(std::shared_ptr<store::Store> store) {
    return KillOrdersPoller(logger_, dlog_, std::move(store), killer_, cleaner_, "node-a", kDefaultMaxBatchPop);
  }
  store::JobKillOrderRecord Order(const JobRecord& job) {
    store::JobKillOrderRecord o;
    o.JobId = job.Id;
    o.State = store::JobKillOrderRequested;
    o.Hostname = job.HostName.String;
    EXPECT_TRUE(store::CreateJobKillOrder(*store_, o));
    return o;
  }
  std::string State(const store::JobKillOrderRecord& o) {
    std::string s;
    EXPECT_TRUE(store_->Get(s, store_->Rebind("SELECT state FROM job_killorders WHERE id = ?"), o.Id));
    return s;
  }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<recordingKiller> killer_;
  std::shared_ptr<countingCleaner> cleaner_;
  int64_t app_ = 0;
};

TEST_P(KillOrdersTest, PollTakesTenLowestIdsAndKillsRunningJobsOnly) {
  std::vector<JobRecord> jobs;
  std::vector<store::JobKillOrderRecord> orders;
  for (int i = 0; i < 12; i++) {
    jobs.push_back(MakeJob(app_, JobStatus::JobStatusActive));
    orders.push_back(Order(jobs.back()));
  }
  KillOrdersPoller p = Poller(store_);
  p.OnePoll();
  std::vector<int64_t> first(10);
  for (int i = 0; i < 10; i++) first[i] = jobs[i].Id;
  EXPECT_THAT(killer_->killed, ElementsAreArray(first));
  EXPECT_THAT(cleaner_->cleaned, ElementsAreArray(first));
  EXPECT_EQ(State(orders[10]), "requested");
  p.OnePoll();
  EXPECT_EQ(killer_->killed.size(), 12u);
  for (const auto& o : orders) EXPECT_EQ(State(o), "executed");

  // Pending, finalized and foreign jobs.
  killer_->killed.clear();
  JobRecord pending = MakeJob(app_, JobStatus::JobStatusFinished);
  JobRecord finalized = MakeJob(app_, JobStatus::JobStatusFinalized);
  JobRecord foreign = MakeJob(app_, JobStatus::JobStatusActive, "node-b");
  auto o1 = Order(pending), o2 = Order(finalized), o3 = Order(foreign);
  p.OnePoll();
  EXPECT_THAT(killer_->killed, IsEmpty());
  EXPECT_EQ(State(o1), "executed");
  EXPECT_EQ(State(o2), "executed");
  EXPECT_EQ(State(o3), "requested");
}

// The order reads "executed" whatever the kill did, so a failed kill is
// said at error level with the order's GUID, and the job is left running.
TEST_P(KillOrdersTest, FailedKillIsAnErrorAndSkipsTheCleanUp) {
  JobRecord job = MakeJob(app_, JobStatus::JobStatusActive);
  auto order = Order(job);
  killer_->fail = true;
  Poller(store_).OnePoll();
  EXPECT_EQ(State(order), "executed");
  EXPECT_THAT(cleaner_->cleaned, IsEmpty());
  EXPECT_EQ(ValueOf(store::GetJob(*store_, job.Id)).Status, JobStatus::JobStatusActive);
  EXPECT_THAT(out_->Text(), HasSubstr("level=error"));
  EXPECT_THAT(out_->Text(), HasSubstr(Sprintf("Error executing kill order %s for job %s: no such process",
                                              order.Guid.String(), job.Key.String())));
}

// A failed start-up cancellation is tried again each tick; no order is
// popped before it succeeds, so orders of the earlier run are never carried
// out.
TEST_P(KillOrdersTest, CancellationIsRetriedBeforeAnyPop) {
  JobRecord old = MakeJob(app_, JobStatus::JobStatusActive);
  auto stale = Order(old);
  std::atomic<int> failures{2};
  auto db = store::testing::OpenFaultyDB(options_, Provider(), [&](std::string_view q) -> std::optional<Error> {
    if (q.find("job_killorders SET state") != std::string_view::npos && q.find("WHERE hostname") != std::string_view::npos &&
        failures > 0) {
      failures--;
      return errors::New("connection refused");
    }
    return std::nullopt;
  });
  auto flaky = store::CreateHalyardDbConn(store::NewBaseConn(db), options_);
  KillOrdersPoller p = Poller(flaky);
  ASSERT_FALSE(p.CancelNodePendingOrders());
  util::Channel<std::chrono::system_clock::time_point> ticks(3);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now()));
  ticks.Close();
  p.Poll(ticks);
  EXPECT_EQ(State(stale), "cancelled");
  EXPECT_THAT(killer_->killed, IsEmpty());
  EXPECT_THAT(out_->Text(), HasSubstr("Unable to cancel existing job kill orders for node node-a: connection refused"));

  auto fresh = Order(MakeJob(app_, JobStatus::JobStatusActive));
  p.OnePoll();
  EXPECT_EQ(State(fresh), "executed");
  EXPECT_EQ(killer_->killed.size(), 1u);
}

TEST_P(KillOrdersTest, SweeperExpiresOldRequestedOrders) {
  auto old = Order(MakeJob(app_, JobStatus::JobStatusActive, "node-gone"));
  auto young = Order(MakeJob(app_, JobStatus::JobStatusActive, "node-gone"));
  SetDbTime("job_killorders", "created_time", old.Id, -25 * 3600);
  KillOrdersSweeper s(dlog_, store_, Duration(24h));
  util::Channel<std::chrono::system_clock::time_point> ticks(1);
  ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now()));
  ticks.Close();
  s.Run(ticks);
  EXPECT_EQ(State(old), "expired");
  EXPECT_EQ(State(young), "requested");
}

HALYARD_INSTANTIATE_BACKENDS(KillOrdersTest);

}  // namespace
}  // namespace halyard::job::jobkill
