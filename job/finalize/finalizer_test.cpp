/*
 * Drives the sweeps and the worker against a real store, store-backed queue and cleaner, with
 * fakes only for the stopper and the reports cleaner. The sweep test stops at the queued payloads;
 * the worker tests skip the queue and hand a payload straight to a new worker. What happened is
 * then read from job rows, key counts, the log text and the fakes' records.
 */
#include "job/finalize/finalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "queue/store_queue.h"
#include "store/jobs.h"
#include "store/queue.h"
#include "store/testing/job_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::job::finalize {
namespace {

using namespace std::chrono_literals;
using store::JobRecord;
using store::JobStatus;
using store::testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Notes the record's id before it decides whether to fail, so a refused stop is listed in stopped
// as well.
class fakeStopper final : public Stopper {
 public:
  Status Stop(const zqlog::DebugLogger&, const JobRecord& record) override {
    stopped.push_back(record.Id);
    if (fail) return Unexpected(errors::New("launcher unreachable"));
    return Ok();
  }
  std::vector<int64_t> stopped;
  bool fail = false;
};

// Keeps the directory of each report it is asked to clean and removes nothing, so the tests can
// compare exact paths.
class recordingReports final : public ReportsCleaner {
 public:
  Status CleanupAbandonedReport(const UnfinishedJob& job) override {
    dirs.push_back(job.jobDirectory);
    return Ok();
  }
  std::vector<std::string> dirs;
};

class FinalizeTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the queue and the cleaner below are built over its
    // store. The logger must likewise exist before the debug logger, and both before the queue.
    JobStoreTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    dlog_ = std::make_shared<zqlog::DebugLogger>(logger_, 0);
    queue_ = queue::NewStoreQueue(logger_, *dlog_, store_, Duration(20ms), Duration(60s));
    stopper_ = std::make_shared<fakeStopper>();
    reports_ = std::make_shared<recordingReports>();
    jobsDir_ = TempDir() + "/jobs";
    cleaner_ = NewJobCleaner(logger_, dlog_, store_, jobsDir_, reports_);
  }

  // Builds a factory and calls it at once, so each run gets a new worker over the fixture's shared
  // fakes and store.
  std::unique_ptr<queue::Worker> Worker() {
    return NewJobFinalizerWorkerFactory(logger_, dlog_, store_, stopper_, cleaner_)();
  }
  Status RunWorker(const std::string& payload) { return Worker()->Run({}, {payload}, {}); }

  // Returns void because ASSERT_TRUE needs that. A failed insert ends this helper, not the test
  // that called it.
  void AddKey(const std::string& jobKey) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO api_keys (name, key, created_time, last_used_time, job_key, "
                                            "type) VALUES ('k', 'x', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, "
                                            "'ephemeral')"),
                             jobKey));
  }
  int64_t Keys(const JobRecord& job) {
    return Count("SELECT COUNT(*) FROM api_keys WHERE job_key = '" + job.Key.String() + "'");
  }
  // Reads the ids waiting under the job-finalizer type without taking them off the queue for a
  // worker.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& i : ValueOf(store::ListQueueItems(*store_, "job-finalizer"))) out.push_back(i.Item.data);
    return out;
  }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<queue::StoreQueue> queue_;
  std::shared_ptr<fakeStopper> stopper_;
  std::shared_ptr<recordingReports> reports_;
  std::string jobsDir_;
  std::shared_ptr<JobCleaner> cleaner_;
};

// Covers both sweeps in one Run. The expected payloads name each job once, so an owned job queued
// again by the tick's sweep would fail the match, as would the young peer.
TEST_P(FinalizeTest, OwnedJobsAtStartAndOldHeartbeatsPerTickAreOrphanedAndQueued) {
  JobRecord mine1 = MakeJob(1, JobStatus::JobStatusActive, "node-a");
  JobRecord mine2 = MakeJob(1, JobStatus::JobStatusActive, "node-a");
  JobRecord peerOld = MakeJob(1, JobStatus::JobStatusActive, "node-b");
  JobRecord peerYoung = MakeJob(1, JobStatus::JobStatusActive, "node-b");
  JobRecord pendingOld = MakeJob(1, JobStatus::JobStatusFinished, "node-c");
  // The limit is 30 minutes, so 31 minutes is over it and 29 is under. The node-c row is already
  // finished but not finalized, and must still be queued.
  SetDbTime("jobs", "last_heartbeat_time", peerOld.Id, -31 * 60);
  SetDbTime("jobs", "last_heartbeat_time", peerYoung.Id, -29 * 60);
  SetDbTime("jobs", "last_heartbeat_time", pendingOld.Id, -31 * 60);

  HeartbeatFinalizer f(logger_, dlog_, "node-a", Duration(30min), store_, queue_);
  util::Channel<std::chrono::system_clock::time_point> ticks(1);
  // The tick is buffered and the channel closed before Run starts. Run therefore takes one tick,
  // finds the channel closed and returns without a second thread.
  ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now()));
  ticks.Close();
  f.Run(ticks);

  EXPECT_THAT(out_->Text(), HasSubstr("Finalizing jobs interrupted by Halyard shutdown on node named node-a ..."));
  EXPECT_THAT(Payloads(), UnorderedElementsAre(std::to_string(mine1.Id), std::to_string(mine2.Id),
                                               std::to_string(peerOld.Id), std::to_string(pendingOld.Id)));
  // The job that was already finished is left out here; this loop checks only rows that were
  // active before the sweep.
  for (const JobRecord& j : {mine1, mine2, peerOld}) {
    JobRecord back = ValueOf(store::GetJob(*store_, j.Id));
    EXPECT_EQ(back.Status, JobStatus::JobStatusFinished);
    EXPECT_EQ(back.ExitCode.Int64, 257);
    EXPECT_EQ(back.Error.String, "job orphaned by server restart");
  }
  EXPECT_EQ(ValueOf(store::GetJob(*store_, peerYoung.Id)).Status, JobStatus::JobStatusActive);
}

TEST_P(FinalizeTest, HostilePayloadsFailWithTheirText) {
  struct Case {
    std::string payload, want;
  };
  // The first four payloads fail in parsing. "-1" is a well-formed number and fails only at the
  // lookup, so its expected text ends where the store's own message begins.
  const Case cases[] = {
      {"", "Unable to parse queued job finalization work item: parsing \"\": invalid syntax"},
      {"abc", "Unable to parse queued job finalization work item: parsing \"abc\": invalid syntax"},
      {"12 ", "Unable to parse queued job finalization work item: parsing \"12 \": invalid syntax"},
      {"12345678901234567890",
       "Unable to parse queued job finalization work item: parsing \"12345678901234567890\": value out of range"},
      {"-1", "Unable to get job -1 for finalization: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Status st = RunWorker(c.payload);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want));
  }
  // Neither a parse failure nor a missing row may get as far as stopping a job.
  EXPECT_TRUE(stopper_->stopped.empty());
}

TEST_P(FinalizeTest, WorkerStopsRemoteJobsOnlyAndKeepsTheRunnersExitCode) {
  JobRecord native = MakeJob(1, JobStatus::JobStatusActive);
  JobRecord remote = MakeJob(1, JobStatus::JobStatusActive);
  remote.RemoteId = store::NullString{"launcher-7", true};
  ASSERT_TRUE(store::UpdateJobRecord(*store_, remote));
  // The runner wrote its ending after the sweep read the row.
  JobRecord ended = MakeJob(1, JobStatus::JobStatusActive);
  // ValueOf unwraps the result, so this also asserts that the mark reported true. The update below
  // then replaces the orphan's ending with the runner's.
  ASSERT_TRUE(ValueOf(store::MarkJobOrphaned(*store_, ended.Id, kOrphanedError)));
  ended.Status = JobStatus::JobStatusFinalized;
  ended.ExitCode = store::NullInt64{137, true};
  ended.Error = store::NullString{};
  ASSERT_TRUE(store::UpdateJobRecord(*store_, ended));
  for (const JobRecord& j : {native, remote, ended}) AddKey(j.Key.String());

  // All three must succeed, even the row that is finalized beforehand: its key still has to go.
  for (const JobRecord& j : {native, remote, ended}) {
    SCOPED_TRACE(j.Id);
    ASSERT_TRUE(RunWorker(std::to_string(j.Id)));
    EXPECT_EQ(Keys(j), 0);
    EXPECT_EQ(ValueOf(store::GetJob(*store_, j.Id)).Status, JobStatus::JobStatusFinalized);
  }
  // One entry proves two things: the remote job was stopped once, and neither job without a remote
  // id reached the stopper.
  EXPECT_THAT(stopper_->stopped, ElementsAre(remote.Id));
  JobRecord back = ValueOf(store::GetJob(*store_, ended.Id));
  // 137 and the absent error text show that cleanup did not bring back the orphan's 257 and
  // message.
  EXPECT_EQ(back.ExitCode.Int64, 137);
  EXPECT_FALSE(back.Error.Valid);

  // A remote job that does not stop keeps its key and its pending row.
  JobRecord stuck = MakeJob(1, JobStatus::JobStatusFinished);
  stuck.RemoteId = store::NullString{"launcher-8", true};
  ASSERT_TRUE(store::UpdateJobRecord(*store_, stuck));
  AddKey(stuck.Key.String());
  // From here each Stop fails. The worker must return before cleanup, which the unchanged status
  // and the remaining key show below.
  stopper_->fail = true;
  Status st = RunWorker(std::to_string(stuck.Id));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            Sprintf("error while stopping job 1-%s: launcher unreachable", stuck.Key.String()));
  EXPECT_EQ(ValueOf(store::GetJob(*store_, stuck.Id)).Status, JobStatus::JobStatusFinished);
  EXPECT_EQ(Keys(stuck), 1);
}

TEST_P(FinalizeTest, CleanerFinalizesEvenWhenKeysCannotBeRemoved) {
  JobRecord render = MakeJob(3, JobStatus::JobStatusFinished);
  render.Tag = store::JobTag{"build_report"};
  JobRecord gone = MakeJob(3, JobStatus::JobStatusFinished);
  gone.Tag = store::JobTag{"build_site"};
  // The path is the jobs directory, then the app id, then the job key. It is created for the first
  // job only.
  const std::string dir = jobsDir_ + "/3/" + render.Key.String();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(cleaner_->CleanupJob(render));
  ASSERT_TRUE(cleaner_->CleanupJob(gone));
  // Both cleanups succeed, but only the build_report job with an existing directory reaches the
  // reports cleaner.
  EXPECT_THAT(reports_->dirs, ElementsAre(dir));

  JobRecord job = MakeJob(3, JobStatus::JobStatusFinished);
  // Dropping the table makes the key removal fail. It comes last in the test because no later step
  // could use keys.
  ASSERT_TRUE(store_->Exec(IsPostgres() ? "DROP TABLE api_keys CASCADE" : "DROP TABLE api_keys"));
  Status st = cleaner_->CleanupJob(job);
  ASSERT_FALSE(st);
  EXPECT_THAT(out_->Text(), HasSubstr(Sprintf("Unable to remove ephemeral API keys for job 3-%s: ", job.Key.String())));
  // The call returned an error and the row is finalized all the same, so a lasting key failure
  // does not leave the job pending.
  EXPECT_EQ(ValueOf(store::GetJob(*store_, job.Id)).Status, JobStatus::JobStatusFinalized);
}

// The TEST_P cases above run only through this instantiation, which supplies the backend
// parameter.
HALYARD_INSTANTIATE_BACKENDS(FinalizeTest);

}  // namespace
}  // namespace halyard::job::finalize
