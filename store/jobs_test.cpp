/*
 * Checks the job and secret operations against stores holding rows the tests insert themselves,
 * reading the rows back to see what was written. Statuses, times and owners are chosen so that
 * each condition in a query has a row that passes and one that fails by that condition. Times
 * judged by the database's clock are set with SetDbTime and measured with DbSecondsUntil, while
 * fixed times count from kT0. BrokenStore and OpenFaultyDB stand in where a test must show that no
 * statement ran or that a failure rolls back.
 */
#include "store/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include "store/errors.h"
#include "store/job_metrics.h"
#include "store/testing/job_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Keeps the order of the listing, so ElementsAre on the result also checks the ORDER BY.
std::vector<int64_t> Ids(const std::vector<JobRecord>& jobs) {
  std::vector<int64_t> ids;
  for (const auto& j : jobs) ids.push_back(j.Id);
  return ids;
}

// A whole second, so it comes back from the database without rounding.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000));

class JobsTest : public testing::JobStoreTest {};

TEST_P(JobsTest, CreateFillsKeyStartAndHeartbeatAndReadsTheRowBack) {
  JobRecord job;
  job.AppId = 7;
  job.Tag = JobTag{"build_report"};
  job.Cluster = NullString{"local", true};
  ASSERT_TRUE(CreateJobRecord(*store_, job));
  EXPECT_GT(job.Id, 0);
  ASSERT_EQ(job.Key.String().size(), 16u);
  // The cast matters: std::isalpha is undefined for a negative char.
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(job.Key.String()[0])));
  EXPECT_TRUE(std::all_of(job.Key.String().begin(), job.Key.String().end(),
                          [](unsigned char c) { return std::isalnum(c); }));
  EXPECT_TRUE(job.StartTime.Valid);
  ASSERT_TRUE(job.LastHeartbeatTime.Valid);
  // Measured by the database's clock, which set the value; five seconds allow for a slow run.
  EXPECT_NEAR(DbSecondsUntil("jobs", "last_heartbeat_time", job.Id), 0, 5);
  EXPECT_EQ(ValueOf(GetJob(*store_, job.Id)).Key, job.Key);

  // A skipped run keeps no start time but gets a heartbeat; a zero
  // heartbeat counts as unset; a given key and start stay.
  JobRecord skipped;
  skipped.AppId = 7;
  skipped.Key = storetypes::JobKey("given-key");
  skipped.Status = JobStatus::JobStatusSkipped;
  // Valid but zero: passed on as it is, it would make the job look orphaned at once.
  skipped.LastHeartbeatTime = NullTime{TimePoint{}, true};
  skipped.SkipReason = NullString{"duplicate_queue_item", true};
  ASSERT_TRUE(CreateJobRecord(*store_, skipped));
  EXPECT_EQ(skipped.Key.String(), "given-key");
  EXPECT_FALSE(skipped.StartTime.Valid);
  EXPECT_TRUE(skipped.LastHeartbeatTime.Valid);
  EXPECT_NE(skipped.LastHeartbeatTime.Time, TimePoint{});

  JobRecord started;
  started.AppId = 7;
  started.StartTime = NullTime{kT0, true};
  started.LastHeartbeatTime = NullTime{kT0, true};
  ASSERT_TRUE(CreateJobRecord(*store_, started));
  EXPECT_EQ(started.StartTime.Time, kT0);
  // A heartbeat from the caller must reach the row instead of being replaced by the database's
  // now.
  EXPECT_EQ(started.LastHeartbeatTime.Time, kT0);

  // A duplicate key fails and leaves the record without an id.
  JobRecord again;
  again.AppId = 7;
  again.Key = storetypes::JobKey("given-key");
  EXPECT_FALSE(CreateJobRecord(*store_, again));
  EXPECT_EQ(again.Id, 0);
  // The start time is filled before the insert, so it stays after the failure, while the id only
  // comes with a stored row.
  EXPECT_TRUE(again.StartTime.Valid);
}

TEST_P(JobsTest, NullTagReadsAsUnknown) {
  // Plain SQL, because CreateJobRecord writes the tag's text and so could not leave the column
  // NULL.
  ASSERT_TRUE(store_->Exec("INSERT INTO jobs (key, app_id) VALUES ('k', 1)"));
  auto jobs = ValueOf(ListJobs(*store_, {}));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Tag.Text, "unknown");
}

TEST_P(JobsTest, UpdateWritesItsEightColumnsOnly) {
  JobRecord job;
  job.AppId = 3;
  job.Tag = JobTag{"run_app"};
  job.HostName = NullString{"node-a", true};
  job.RunAs = NullString{"halyard-run", true};
  job.QueueName = NullString{"default", true};
  ASSERT_TRUE(CreateJobRecord(*store_, job));

  // Starts from the stored job, so the id is right, and then changes both the columns the update
  // writes and some that it must leave alone.
  JobRecord changed = job;
  changed.PPid = NullInt64{41, true};
  changed.Pid = 42;
  changed.StartTime = NullTime{kT0, true};
  changed.EndTime = NullTime{kT0 + std::chrono::minutes(1), true};
  changed.ExitCode = NullInt64{1, true};
  // CreateJobRecord does not insert the remote id, so this update is what brings it into the row.
  changed.RemoteId = NullString{"remote-9", true};
  changed.Status = JobStatus::JobStatusFinished;
  changed.Error = NullString{"job orphaned by server restart", true};
  // Not written by the update.
  changed.AppId = 99;
  changed.Key = storetypes::JobKey("other");
  changed.Tag = JobTag{"other"};
  changed.HostName = NullString{"node-b", true};
  changed.RunAs = NullString{};
  changed.SkipReason = NullString{"x", true};
  ASSERT_TRUE(UpdateJobRecord(*store_, changed));

  JobRecord back = ValueOf(GetJob(*store_, job.Id));
  EXPECT_EQ(back.PPid, changed.PPid);
  EXPECT_EQ(back.Pid, 42);
  EXPECT_TRUE(back.StartTime.Equal(changed.StartTime));
  EXPECT_TRUE(back.EndTime.Equal(changed.EndTime));
  EXPECT_EQ(back.ExitCode, changed.ExitCode);
  EXPECT_EQ(back.RemoteId, changed.RemoteId);
  EXPECT_EQ(back.Status, JobStatus::JobStatusFinished);
  EXPECT_EQ(back.Error, changed.Error);
  // From here on the stored row must show the values it was created with, although the record
  // passed to the update held others.
  EXPECT_EQ(back.AppId, 3);
  EXPECT_EQ(back.Key, job.Key);
  EXPECT_EQ(back.Tag.Text, "run_app");
  EXPECT_EQ(back.HostName.String, "node-a");
  EXPECT_EQ(back.RunAs.String, "halyard-run");
  EXPECT_EQ(back.QueueName.String, "default");
  EXPECT_FALSE(back.SkipReason.Valid);

  // An id no row has, so the update runs without an error but matches nothing, which is reported
  // as code 18.
  changed.Id = job.Id + 1000;
  EXPECT_EQ(ApiCode(UpdateJobRecord(*store_, changed)), 18);
  EXPECT_EQ(ApiCode(UpdateJobHeartbeat(*store_, job.Id + 1000)), 18);
}

// The finalizer's two steps change a row only from the states they expect,
// so a runner's exit code and end time written in between stay.
TEST_P(JobsTest, OrphanAndFinalizeMarksAreConditional) {
  // The starting status, what MarkJobOrphaned returns, the status it leaves, and what
  // MarkJobFinalized returns when called right after it.
  struct Case {
    JobStatus from;
    bool orphaned;
    JobStatus afterOrphan;
    bool finalized;
  };
  const Case cases[] = {
      {JobStatus::JobStatusActive, true, JobStatus::JobStatusFinished, true},
      {JobStatus::JobStatusFinished, false, JobStatus::JobStatusFinished, true},
      {JobStatus::JobStatusFinalized, false, JobStatus::JobStatusFinalized, false},
      {JobStatus::JobStatusSkipped, false, JobStatus::JobStatusSkipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    JobRecord job = MakeJob(1, c.from);
    // Gives every row a runner's ending of its own, exit code 3 and the text "runner", so that an
    // overwritten value shows.
    job.ExitCode = NullInt64{3, true};
    job.EndTime = NullTime{kT0, true};
    job.Error = NullString{"runner", true};
    job.Status = c.from;
    ASSERT_TRUE(UpdateJobRecord(*store_, job));
    EXPECT_EQ(ValueOf(MarkJobOrphaned(*store_, job.Id, "job orphaned by server restart")), c.orphaned);
    JobRecord back = ValueOf(GetJob(*store_, job.Id));
    EXPECT_EQ(back.Status, c.afterOrphan);
    // Only the row that was still active takes 257; the other three keep the runner's 3.
    EXPECT_EQ(back.ExitCode.Int64, c.orphaned ? 257 : 3);
    EXPECT_EQ(back.Error.String, c.orphaned ? "job orphaned by server restart" : "runner");
    // Works on the row as the first mark left it, so the active job goes from 0 to 1 and then to 2
    // within one pass.
    EXPECT_EQ(ValueOf(MarkJobFinalized(*store_, job.Id)), c.finalized);
    back = ValueOf(GetJob(*store_, job.Id));
    EXPECT_EQ(back.Status, c.finalized ? JobStatus::JobStatusFinalized : c.from);
    EXPECT_EQ(back.ExitCode.Int64, c.orphaned ? 257 : 3);
    // Neither mark touches the end time, not even on the row that was orphaned.
    EXPECT_TRUE(back.EndTime.Equal(job.EndTime));
  }
  // A missing job gives false from both marks, where UpdateJobHeartbeat and UpdateJobRecord give
  // error 18.
  EXPECT_FALSE(ValueOf(MarkJobFinalized(*store_, 99999)));
  EXPECT_FALSE(ValueOf(MarkJobOrphaned(*store_, 99999, "x")));
}

TEST_P(JobsTest, HeartbeatComesFromTheDatabaseClock) {
  JobRecord job = MakeJob(1, JobStatus::JobStatusActive);
  // Set two hours back first; an update that did nothing would then show as about -7200 instead of
  // 0.
  SetDbTime("jobs", "last_heartbeat_time", job.Id, -7200);
  ASSERT_TRUE(UpdateJobHeartbeat(*store_, job.Id));
  EXPECT_NEAR(DbSecondsUntil("jobs", "last_heartbeat_time", job.Id), 0, 5);
}

TEST_P(JobsTest, StatusListingsSelectActiveJobsOnly) {
  int64_t a = 1, b = 2;
  // Two items, two hosts and all four statuses, so each listing has to drop a row for the item,
  // the host or the status.
  JobRecord aActive = MakeJob(a, JobStatus::JobStatusActive, "node-a");
  JobRecord aFinished = MakeJob(a, JobStatus::JobStatusFinished, "node-a");
  JobRecord aOther = MakeJob(a, JobStatus::JobStatusActive, "node-b");
  JobRecord bActive = MakeJob(b, JobStatus::JobStatusActive, "node-a");
  JobRecord bFinalized = MakeJob(b, JobStatus::JobStatusFinalized, "node-a");
  JobRecord bSkipped = MakeJob(b, JobStatus::JobStatusSkipped, "node-a");

  EXPECT_THAT(Ids(ValueOf(ListNonFinalizedJobs(*store_))),
              UnorderedElementsAre(aActive.Id, aOther.Id, bActive.Id));
  EXPECT_THAT(Ids(ValueOf(ListNonFinalizedJobsByAppId(*store_, a))), UnorderedElementsAre(aActive.Id, aOther.Id));
  EXPECT_THAT(Ids(ValueOf(ListNonFinalizedJobsByAppIdAndHostname(*store_, a, "node-a"))), ElementsAre(aActive.Id));
  EXPECT_THAT(Ids(ValueOf(ListNonFinalizedJobsByHostname(*store_, "node-a"))),
              UnorderedElementsAre(aActive.Id, bActive.Id));
  // The rows have variant 0. This listing ignores the status, so the finalized and the skipped job
  // come along, in the order of their ids.
  EXPECT_THAT(Ids(ValueOf(ListAllJobsByVariantIdAndHostname(*store_, b, storetypes::VariantId(0), "node-a"))),
              ElementsAre(bActive.Id, bFinalized.Id, bSkipped.Id));

  // A skipped run is found by id, never by its key.
  EXPECT_EQ(ValueOf(GetJob(*store_, bSkipped.Id)).Status, JobStatus::JobStatusSkipped);
  auto byKey = GetJobByKeyAndAppId(*store_, b, bSkipped.Key);
  ASSERT_FALSE(byKey);
  EXPECT_TRUE(errors::Is(byKey.error(), ErrorNotFound));
  EXPECT_EQ(ValueOf(GetJobByKeyAndAppId(*store_, a, aFinished.Key)).Id, aFinished.Id);
  // The key exists but belongs to item 1; the lookup needs both to match.
  EXPECT_TRUE(errors::Is(GetJobByKeyAndAppId(*store_, b, aFinished.Key).error(), ErrorNotFound));
  EXPECT_EQ(ApiCode(GetJob(*store_, 999)), 4);

  for (JobStatus s : {JobStatus::JobStatusActive, JobStatus::JobStatusFinished, JobStatus::JobStatusFinalized,
                      JobStatus::JobStatusSkipped}) {
    JobRecord j;
    j.Status = s;
    // Finalized() is true for every status other than active, so it also holds for a finished job
    // whose finalization is still to come.
    EXPECT_EQ(j.Finalized(), s != JobStatus::JobStatusActive) << static_cast<int>(s);
  }
}

// Each row sits one second on either side of its cut-off by the database's
// own clock.
TEST_P(JobsTest, TimeListingsCutOffByTheDatabaseClock) {
  JobRecord stale = MakeJob(1, JobStatus::JobStatusActive);
  JobRecord fresh = MakeJob(1, JobStatus::JobStatusActive);
  JobRecord finishedStale = MakeJob(1, JobStatus::JobStatusFinished);
  JobRecord noHeartbeat = MakeJob(1, JobStatus::JobStatusActive);
  // The age below is 3600.9 seconds and is cut to 3600, which puts this row one second past the
  // limit and the next one a second short of it. Rounded up to 3601, the limit would fall right on
  // this row.
  SetDbTime("jobs", "last_heartbeat_time", stale.Id, -3601);
  SetDbTime("jobs", "last_heartbeat_time", fresh.Id, -3599);
  SetDbTime("jobs", "last_heartbeat_time", finishedStale.Id, -7200);
  JobRecord finalizedStale = MakeJob(1, JobStatus::JobStatusFinalized);
  // Old enough by its heartbeat, so only its status can keep it out of the orphan listing.
  SetDbTime("jobs", "last_heartbeat_time", finalizedStale.Id, -7200);
  // Needs plain SQL, because CreateJobRecord fills a missing heartbeat. NULL compared with a time
  // is not true, so the job is not listed.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE jobs SET last_heartbeat_time = NULL WHERE id = ?"), noHeartbeat.Id));
  // A pending row whose finalization failed is listed again.
  EXPECT_THAT(Ids(ValueOf(ListOrphanedJobs(*store_, std::chrono::milliseconds(3'600'900)))),
              UnorderedElementsAre(stale.Id, finishedStale.Id));

  // 1h30m30.9s is 5430 whole seconds.
  Duration age = std::chrono::hours(1) + std::chrono::minutes(30) + std::chrono::milliseconds(30'900);
  JobRecord old = MakeJob(2, JobStatus::JobStatusFinalized);
  JobRecord young = MakeJob(2, JobStatus::JobStatusFinalized);
  JobRecord oldSkipped = MakeJob(2, JobStatus::JobStatusSkipped);
  JobRecord oldFinished = MakeJob(2, JobStatus::JobStatusFinished);
  SetDbTime("jobs", "start_time", old.Id, -5431);
  SetDbTime("jobs", "start_time", young.Id, -5429);
  // A skipped run has no start time; its age is taken from the scheduled time instead.
  SetDbTime("jobs", "scheduled_time", oldSkipped.Id, -5431);
  // Older than the limit, but status 1 still waits for its finalization, so ListOldJobs must leave
  // it out.
  SetDbTime("jobs", "start_time", oldFinished.Id, -9000);
  EXPECT_THAT(Ids(ValueOf(ListOldJobs(*store_, age))), UnorderedElementsAre(old.Id, oldSkipped.Id));
}

TEST_P(JobsTest, TooManyJobsListsThoseBeyondTheNewestLimit) {
  // Inserts a job that starts the given number of minutes after kT0 and returns its id.
  auto at = [&](int64_t app, JobStatus status, int minutes) {
    JobRecord j;
    j.AppId = app;
    j.Status = status;
    j.StartTime = NullTime{kT0 + std::chrono::minutes(minutes), true};
    EXPECT_TRUE(CreateJobRecord(*store_, j));
    return j.Id;
  };
  // Exactly as many jobs as the limit of 3: the item is found by the count, but nothing lies
  // beyond its newest three.
  for (int i = 0; i < 3; i++) at(1, JobStatus::JobStatusFinalized, i);
  // Item 2 gets five jobs at minutes 0 to 4. The limit of 3 keeps minutes 2, 3 and 4, which leaves
  // this job and the skipped one after it.
  int64_t oldest = at(2, JobStatus::JobStatusFinalized, 0);
  int64_t second = at(2, JobStatus::JobStatusSkipped, 1);
  for (int i = 2; i < 5; i++) at(2, JobStatus::JobStatusFinalized, i);
  // These two start before all the others, yet they are neither counted nor listed, since only
  // finalized and skipped jobs are.
  at(2, JobStatus::JobStatusActive, -10);
  at(2, JobStatus::JobStatusFinished, -10);
  EXPECT_THAT(Ids(ValueOf(ListTooManyJobs(*store_, 3))), ElementsAre(second, oldest));
  // Item 2 has seven rows but only five that count, so a limit of 6 is not reached.
  EXPECT_TRUE(ValueOf(ListTooManyJobs(*store_, 6)).empty());
}

TEST_P(JobsTest, LatestScheduledJobPerVariant) {
  auto job = [&](int64_t variant, JobStatus status, bool queued, int minutes) {
    JobRecord j;
    j.AppId = 1;
    j.VariantId = storetypes::VariantId(variant);
    j.Status = status;
    if (queued) j.QueuedTime = NullTime{kT0, true};
    j.StartTime = NullTime{kT0 + std::chrono::minutes(minutes), true};
    EXPECT_TRUE(CreateJobRecord(*store_, j));
    return j.Id;
  };
  job(10, JobStatus::JobStatusFinalized, true, 1);
  int64_t latest10 = job(10, JobStatus::JobStatusFinalized, true, 5);
  job(10, JobStatus::JobStatusFinalized, false, 9);  // not from the queue
  job(10, JobStatus::JobStatusSkipped, true, 9);
  job(20, JobStatus::JobStatusFinalized, true, 3);
  // Starts at the same minute as the job before it, so the higher id decides. An active job may be
  // the latest as well.
  int64_t tie20 = job(20, JobStatus::JobStatusActive, true, 3);
  // Variant 30 has nothing but a skipped run and so gives no row at all.
  job(30, JobStatus::JobStatusSkipped, true, 3);
  // Would qualify, but variant 40 is not in the list asked for.
  job(40, JobStatus::JobStatusFinalized, true, 3);

  auto found = ValueOf(GetLastScheduledJobsByVariantIds(
      *store_, {storetypes::VariantId(10), storetypes::VariantId(20), storetypes::VariantId(30)}));
  EXPECT_THAT(Ids(found), ElementsAre(latest10, tie20));
  std::vector<storetypes::VariantId> many;
  // 70000 ids, more than the 65535 parameters PostgreSQL takes in one statement. Variant 10
  // replaces the last one, so a list cut short would lose the only match.
  for (int64_t v = 100; v < 70100; v++) many.emplace_back(v);
  many.back() = storetypes::VariantId(10);
  EXPECT_THAT(Ids(ValueOf(GetLastScheduledJobsByVariantIds(*store_, many))), ElementsAre(latest10))
      << "past the bounds on parameters";

  // The store fails any statement, so an empty success shows that the empty list returned early.
  auto none = GetLastScheduledJobsByVariantIds(*BrokenStore(), {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST_P(JobsTest, CurrentFailedJobsLookAtEachItemsNewestJob) {
  auto job = [&](int64_t app, JobStatus status, std::optional<int64_t> exit, int minutes) {
    JobRecord j;
    j.AppId = app;
    j.Status = status;
    if (exit) j.ExitCode = NullInt64{*exit, true};
    j.StartTime = NullTime{kT0 + std::chrono::minutes(minutes), true};
    EXPECT_TRUE(CreateJobRecord(*store_, j));
    return j.Id;
  };
  int64_t failed1 = job(1, JobStatus::JobStatusFinalized, 2, 1);
  job(1, JobStatus::JobStatusSkipped, std::nullopt, 2);  // skipped runs do not hide it
  // Failed first, but the newer job below succeeded, so item 2 is not listed.
  job(2, JobStatus::JobStatusFinalized, 1, 1);
  job(2, JobStatus::JobStatusFinalized, 0, 2);  // succeeded since
  job(3, JobStatus::JobStatusActive, 1, 1);     // still active
  // Ended without an exit code, which does not count as a failure.
  job(4, JobStatus::JobStatusFinished, std::nullopt, 1);
  // A job that is only finished counts too. It started at minute 5 and item 1's failure at minute
  // 1, so it comes first in the listing.
  int64_t failed5 = job(5, JobStatus::JobStatusFinished, 137, 5);
  EXPECT_THAT(Ids(ValueOf(ListCurrentFailedJobs(*store_))), ElementsAre(failed5, failed1));
}

TEST_P(JobsTest, ListJobsFiltersOnJobColumnsOnly) {
  auto job = [&](int64_t app, JobStatus status, int minutes) {
    JobRecord j;
    j.AppId = app;
    j.Status = status;
    j.StartTime = NullTime{kT0 + std::chrono::minutes(minutes), true};
    EXPECT_TRUE(CreateJobRecord(*store_, j));
    return j.Id;
  };
  int64_t first = job(1, JobStatus::JobStatusFinalized, 1);
  int64_t second = job(1, JobStatus::JobStatusActive, 2);
  job(1, JobStatus::JobStatusSkipped, 3);
  int64_t other = job(2, JobStatus::JobStatusActive, 3);

  // The filter carries two values but only the first is used, so item 2's job is missing; the
  // skipped job of item 1 is missing because of its status.
  EXPECT_THAT(Ids(ValueOf(ListJobs(*store_, {filter::NewAllowFilter("app_id", {int64_t{1}, int64_t{2}})}))),
              ElementsAre(second, first));
  EXPECT_THAT(Ids(ValueOf(ListJobs(*store_, {})) ), ElementsAre(other, second, first));

  // Field names that are no job column must give code 11 before they reach the SQL, including text
  // that would widen the condition. A real column without a value gives 32.
  struct Case {
    std::string field;
    std::vector<filter::Element> values;
    int code;
  } cases[] = {
      {"app_id = 1 OR 1=1 --", {int64_t{1}}, 11},
      {"apps.id", {int64_t{1}}, 11},
      {"", {int64_t{1}}, 11},
      {"app_id", {}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = ListJobs(*store_, {filter::NewAllowFilter(c.field, c.values)});
    EXPECT_EQ(ApiCode(r), c.code);
  }
  // All four rows, the skipped one included, are still there after the rejected filters.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 4);
}

TEST_P(JobsTest, DeleteTakesTheMetricsAlongOrNothing) {
  JobRecord job = MakeJob(1, JobStatus::JobStatusFinalized);
  JobRecord kept = MakeJob(1, JobStatus::JobStatusFinalized);
  for (int64_t id : {job.Id, kept.Id}) ASSERT_TRUE(CreateJobMetrics(*store_, {id, 0.5, 1024, kT0}));

  ASSERT_TRUE(DeleteJob(*store_, job.Id));
  EXPECT_EQ(ApiCode(GetJob(*store_, job.Id)), 4);
  EXPECT_TRUE(errors::Is(GetMetricsForJob(*store_, job.Id).error(), ErrNoRows));
  // The job and its metrics are already gone. Missing metrics raise no error, so the call gets as
  // far as the job's own delete and its code 17.
  EXPECT_EQ(ApiCode(DeleteJob(*store_, job.Id)), 17);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_metrics"), 1);

  // The job row's delete fails after the metrics delete: both stay.
  Error injected = errors::New("disk I/O error");
  // Only a statement with this text fails. A delete from job_metrics does not contain it, so the
  // first step succeeds and has something to roll back.
  auto db = testing::OpenFaultyDB(options_, Provider(), [=](std::string_view q) -> std::optional<Error> {
    if (q.find("DELETE FROM jobs") != std::string_view::npos) return injected;
    return std::nullopt;
  });
  auto faulty = CreateHalyardDbConn(NewBaseConn(db), options_);
  Status failed = DeleteJob(*faulty, kept.Id);
  // The database's error comes through unchanged; code 17 is kept for a delete that ran and found
  // no row.
  EXPECT_TRUE(errors::Is(failed.error(), injected));
  // Read through store_, not through the faulty connection, so this sees what is really stored.
  EXPECT_EQ(ValueOf(GetJob(*store_, kept.Id)).Id, kept.Id);
  EXPECT_EQ(ValueOf(GetMetricsForJob(*store_, kept.Id)).Mem, 1024);

  // DeleteJob opens a transaction of its own and therefore refuses a store that is already inside
  // one.
  auto tx = ValueOf(store_->BeginTransaction());
  Status nested = DeleteJob(*tx, kept.Id);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported.");
  Status done = Ok();
  // The refused call leaves the outer transaction open, so it is ended here by hand.
  tx->CompleteTransaction(&done);
}

TEST_P(JobsTest, SecretsAreStoredAsGivenOncePerItemAndKey) {
  // A real content item is needed, because the end of the test deletes an item and expects its
  // secret to go with it.
  int64_t app = MakeApp("secretive");
  storetypes::JobKey key("job-1");
  // Quotes, a percent sign, an underscore and a backslash: characters that would be changed or
  // break the statement if the secret were pasted into SQL instead of bound.
  JobSecretRecord secret{app, key, storetypes::JobSecret("v1:c2VhbGVk'%_\\\""), {}};
  ASSERT_TRUE(CreateJobSecret(*store_, secret));
  EXPECT_NE(secret.Created, TimePoint{});
  JobSecretRecord back = ValueOf(GetJobSecret(*store_, app, key));
  EXPECT_EQ(back.Secret, secret.Secret);
  // Equal to the last digit, since the stamp is cut to microseconds before it is stored.
  EXPECT_EQ(back.Created, secret.Created);

  JobSecretRecord again{app, key, storetypes::JobSecret("other"), {}};
  Status dup = CreateJobSecret(*store_, again);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));
  // The refused insert must not have replaced the first secret.
  EXPECT_EQ(ValueOf(GetJobSecret(*store_, app, key)).Secret, secret.Secret);
  // Another item may use the same key.
  int64_t other = MakeApp("other");
  // The assignment yields the record itself, which CreateJobSecret needs because it writes the
  // creation time into its argument.
  ASSERT_TRUE(CreateJobSecret(*store_, again = {other, key, storetypes::JobSecret("x"), {}}));

  ASSERT_TRUE(DeleteJobSecret(*store_, app, key));
  EXPECT_EQ(ApiCode(DeleteJobSecret(*store_, app, key)), 17);
  EXPECT_TRUE(errors::Is(GetJobSecret(*store_, app, key).error(), ErrorNotFound));

  // The secret goes with its content item.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM apps WHERE id = ?"), other));
  // The first secret was deleted directly and the second went with its item, so the table is
  // empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_secrets"), 0);
}

TEST_P(JobsTest, AuditFormNamesTheJob) {
  JobRecord local;
  local.Id = 5;
  local.Key = storetypes::JobKey("abc");
  local.Tag = JobTag{"run_app"};
  local.Pid = 77;
  AuditActionObject o = local.AsAuditObject();
  EXPECT_EQ(o.ObjectId, 5);
  EXPECT_EQ(o.ObjectType, "job");
  EXPECT_EQ(o.ObjectDesc, "Key: abc, Tag: run_app");
  auto f = local.AuditLogFields();
  // No host was set, and the field is still present, as an empty string.
  EXPECT_EQ(f.at("job_host").String(), "");
  EXPECT_EQ(f.at("job_pid").AsInt(), 77);
  EXPECT_EQ(f.count("job_remote_id"), 0u);

  // The copy still holds pid 77, so the missing job_pid below comes from the remote id taking its
  // place.
  JobRecord remote = local;
  remote.RemoteId = NullString{"r-1", true};
  remote.HostName = NullString{"node-a", true};
  f = remote.AuditLogFields();
  EXPECT_EQ(f.at("job_remote_id").String(), "r-1");
  EXPECT_EQ(f.at("job_host").String(), "node-a");
  EXPECT_EQ(f.count("job_pid"), 0u);
}

// The TEST_P bodies above run only through this instantiation, once for each back end it names.
HALYARD_INSTANTIATE_BACKENDS(JobsTest);

}  // namespace
}  // namespace halyard::store
