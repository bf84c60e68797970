/*
 * Checks GetJobSummary and GetJobTimeRange against stores holding job rows placed around one fixed
 * instant. Run inserts a scheduled job, Period builds the parameters, and the tests compare
 * totals, bucket grids and ranges with hand-counted values. The last test swaps in BrokenStore to
 * tell whether a statement was sent at all.
 */
#include "store/job_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/queue.h"
#include "store/testing/job_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ValueOf;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2027-01-15 08:00:00 UTC: a whole hour, not a whole day.
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

// An end left out stays an unset NullTime, so the summary has to derive that end from the jobs.
GetJobSummaryParams Period(std::optional<TimePoint> from, std::optional<TimePoint> to) {
  GetJobSummaryParams p;
  if (from) p.From = NullTime{*from, true};
  if (to) p.To = NullTime{*to, true};
  return p;
}

class JobSummaryTest : public testing::JobStoreTest {
 protected:
  // A scheduled run (queued unless planned is set) at t.
  int64_t Run(int64_t app, TimePoint t, JobStatus status, std::optional<int64_t> exit, bool planned = false) {
    JobRecord j;
    j.AppId = app;
    j.Status = status;
    if (exit) j.ExitCode = NullInt64{*exit, true};
    if (planned) {
      j.ScheduledTime = NullTime{t, true};
      // A planned run that was skipped has no start, so its planned time alone places it in a
      // period.
      if (status != JobStatus::JobStatusSkipped) j.StartTime = NullTime{t, true};
    } else {
      j.QueuedTime = NullTime{t, true};
      j.StartTime = NullTime{t, true};
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(CreateJobRecord(*store_, j));
    return j.Id;
  }
  // The member pointer picks which of the three counts is added up over the grid.
  static int64_t Sum(const std::vector<JobSummaryBucket>& buckets, int64_t JobSummaryBucket::*count) {
    int64_t n = 0;
    for (const auto& b : buckets) n += b.*count;
    return n;
  }
};

TEST_P(JobSummaryTest, OutcomeClassesAndTotals) {
  Run(1, kT0, JobStatus::JobStatusFinalized, 0);
  Run(1, kT0, JobStatus::JobStatusFinished, 0);
  Run(1, kT0, JobStatus::JobStatusFinalized, 2);
  Run(1, kT0, JobStatus::JobStatusActive, std::nullopt);
  Run(1, kT0, JobStatus::JobStatusFinished, std::nullopt);  // in no class
  Run(2, kT0, JobStatus::JobStatusSkipped, std::nullopt, true);
  Run(2, kT0, JobStatus::JobStatusSkipped, 0, true);  // skipped, never succeeded
  Run(2, kT0, JobStatus::JobStatusActive, 1, true);    // failed, not running
  // Not scheduled: not counted.
  MakeJob(1, JobStatus::JobStatusActive);
  JobRecord manual;
  manual.AppId = 1;
  manual.Status = JobStatus::JobStatusFinalized;
  manual.ExitCode = NullInt64{0, true};
  ASSERT_TRUE(CreateJobRecord(*store_, manual));
  // Waiting: free scheduled-render items only.
  ASSERT_TRUE(QueuePush(*store_, "default", 1, Bytes{"a"}, 1));
  ASSERT_TRUE(QueuePush(*store_, "default", 1, Bytes{"b"}, 1));
  ASSERT_TRUE(QueuePush(*store_, "git", 2, Bytes{"c"}, 1));
  // Popping claims one of the two "default" items. The other one is the Waiting = 1 expected
  // below; the "git" item does not count.
  ASSERT_TRUE(QueuePop(*store_, "default", 10));

  GetJobSummaryParams params = Period(kT0 - hours(1), kT0 + hours(1));
  JobSummaryResult plain = ValueOf(GetJobSummary(*store_, params));
  // Succeeded are the two runs with exit 0 that were not skipped, failed those with exit 2 and 1.
  // The skipped run with exit 0 stays under Skipped alone.
  EXPECT_EQ(plain.Totals, (JobSummaryTotals{.Waiting = 0, .Running = 0, .Succeeded = 2, .Failed = 2, .Skipped = 2}));
  EXPECT_EQ(Sum(plain.Buckets, &JobSummaryBucket::Succeeded), 2);
  EXPECT_EQ(Sum(plain.Buckets, &JobSummaryBucket::Failed), 2);
  EXPECT_EQ(Sum(plain.Buckets, &JobSummaryBucket::Skipped), 2);

  params.IncludeRunning = true;
  EXPECT_EQ(ValueOf(GetJobSummary(*store_, params)).Totals,
            (JobSummaryTotals{.Waiting = 1, .Running = 1, .Succeeded = 2, .Failed = 2, .Skipped = 2}));

  params.RestrictToAppIds = true;
  // Item 99 has no jobs and item 1 drops out, so Running goes from 1 to 0 and Failed from 2 to 1.
  // Waiting stays at 1 under the restriction.
  params.AppIds = {2, 99};
  EXPECT_EQ(ValueOf(GetJobSummary(*store_, params)).Totals,
            (JobSummaryTotals{.Waiting = 1, .Running = 0, .Succeeded = 0, .Failed = 1, .Skipped = 2}));

  // The period ends are inclusive.
  params = Period(kT0, kT0);
  EXPECT_EQ(ValueOf(GetJobSummary(*store_, params)).Totals.Succeeded, 2);
  // With To unset the range ends at the latest counted job, here kT0, which lies before From, so
  // nothing counts.
  params = Period(kT0 + seconds(1), std::nullopt);
  EXPECT_EQ(ValueOf(GetJobSummary(*store_, params)).Totals.Succeeded, 0);
}

// The bucket width by span and the grid it gives, the same on both back
// ends; from sits 7 minutes past a whole hour.
TEST_P(JobSummaryTest, BucketWidthAndGridFollowTheSpan) {
  // A span from the start time, the bucket width it must choose and the number of buckets. The
  // "exactly" cases pin the limits: 1h59m still gets 5 minutes, 2h already 30.
  struct Case {
    const char* name;
    Duration span;
    Duration width;
    size_t buckets;
  } cases[] = {
      {"10 minutes: first bucket before from", minutes(10), minutes(5), 3},
      {"1h59m", minutes(119), minutes(5), 25},
      {"exactly 2h", hours(2), minutes(30), 5},
      {"59 days", days(59), days(1), 60},
      {"exactly 60 days", days(60), days(7), 9},
      {"exactly 180 days", days(180), days(30), 7},
      {"a century is cut at 1000", days(36500), days(30), 1000},
      {"reversed", -hours(1), days(1), 0},
  };
  // 08:07 is no multiple of 5 or 30 minutes, so the first bucket starts earlier: 08:05 for the
  // 10-minute span, whose grid is 08:05, 08:10 and 08:15, and 08:00 for 2h.
  TimePoint from = kT0 + minutes(7);
  // At 08:06:59 this job lies inside the first bucket's time but before the period, so no sum may
  // include it.
  int64_t before = Run(1, from - seconds(1), JobStatus::JobStatusFinalized, 0);
  TimePoint at = from + seconds(30);
  Run(1, at, JobStatus::JobStatusFinalized, 0);
  Run(1, at, JobStatus::JobStatusFinalized, 1);
  Run(1, at, JobStatus::JobStatusSkipped, std::nullopt, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint to = from + std::chrono::duration_cast<TimePoint::duration>(c.span.chrono());
    auto r = ValueOf(GetJobSummary(*store_, Period(from, to)));
    ASSERT_EQ(r.Buckets.size(), c.buckets);
    // The reversed range has no buckets, and front() on an empty vector is undefined.
    if (c.buckets == 0) continue;
    EXPECT_LE(r.Buckets.front().Timestamp, from);
    EXPECT_GT(r.Buckets.front().Timestamp + c.width.chrono(), from);
    if (c.buckets > 1) {
      EXPECT_EQ(Duration(r.Buckets[1].Timestamp - r.Buckets[0].Timestamp), c.width);
    }
    EXPECT_EQ(Sum(r.Buckets, &JobSummaryBucket::Succeeded), 1);
    EXPECT_EQ(Sum(r.Buckets, &JobSummaryBucket::Failed), 1);
    EXPECT_EQ(Sum(r.Buckets, &JobSummaryBucket::Skipped), 1);
    // The sums show that each job is counted once; this shows that it landed in the first bucket.
    EXPECT_EQ(r.Buckets.front().Succeeded, 1);
  }
  // Had this insert failed, leaving the job out of the sums would prove nothing.
  EXPECT_GT(before, 0);
}

TEST_P(JobSummaryTest, RangeComesFromTheJobsOrTheLast30Days) {
  // No jobs and no period: 31 daily zero buckets from 30 days ago.
  auto empty = ValueOf(GetJobSummary(*store_, {}));
  ASSERT_EQ(empty.Buckets.size(), 31u);
  for (const auto& b : empty.Buckets) EXPECT_EQ(b, (JobSummaryBucket{b.Timestamp, 0, 0, 0}));
  TimePoint now = std::chrono::system_clock::now();
  // No remainder after whole days since the epoch means that the bucket starts at midnight UTC.
  EXPECT_EQ(empty.Buckets.front().Timestamp.time_since_epoch() % days(1), TimePoint::duration(0));
  EXPECT_LE(empty.Buckets.front().Timestamp, now - days(30));
  EXPECT_GT(empty.Buckets.front().Timestamp, now - days(31));

  int64_t firstApp = Run(1, kT0, JobStatus::JobStatusFinalized, 0);
  Run(2, kT0 + hours(3), JobStatus::JobStatusFinalized, 0, true);
  EXPECT_GT(firstApp, 0);
  auto range = ValueOf(GetJobTimeRange(*store_, {}, false));
  ASSERT_TRUE(range.first.Valid && range.second.Valid);
  EXPECT_EQ(range.first.Time, kT0);
  EXPECT_EQ(range.second.Time, kT0 + hours(3));
  auto onlyFirst = ValueOf(GetJobTimeRange(*store_, {1}, true));
  EXPECT_EQ(onlyFirst.second.Time, kT0);
  auto none = ValueOf(GetJobTimeRange(*store_, {99}, true));
  EXPECT_FALSE(none.first.Valid || none.second.Valid);

  // Three hours of jobs: 30-minute buckets from the first to the last.
  auto spanned = ValueOf(GetJobSummary(*store_, {}));
  // From 08:00 to 11:00 in steps of 30 minutes gives seven starts. The last job sits exactly on
  // the seventh, so the end needs a bucket of its own.
  ASSERT_EQ(spanned.Buckets.size(), 7u);
  EXPECT_EQ(spanned.Buckets.front().Timestamp, kT0);
  EXPECT_EQ(spanned.Buckets.front().Succeeded, 1);
  EXPECT_EQ(spanned.Buckets.back().Succeeded, 1);
}

TEST_P(JobSummaryTest, EmptyRestrictionCountsNothingWithoutAStatement) {
  Run(1, kT0, JobStatus::JobStatusFinalized, 0);
  GetJobSummaryParams params = Period(kT0 - hours(1), kT0 + hours(1));
  params.RestrictToAppIds = true;
  params.IncludeRunning = true;
  // AppIds is still empty here. BrokenStore fails whatever statement it gets, so success means
  // none was sent; the grid of 07:00 to 09:00 comes from the period alone.
  auto r = GetJobSummary(*BrokenStore(), params);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Totals, JobSummaryTotals{});
  ASSERT_EQ(r->Buckets.size(), 5u);
  EXPECT_EQ(Sum(r->Buckets, &JobSummaryBucket::Succeeded), 0);

  // The same store does fail an unrestricted call, which shows that the success above is no
  // accident of the fixture.
  auto failed = GetJobSummary(*BrokenStore(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no statement expected");
}

HALYARD_INSTANTIATE_BACKENDS(JobSummaryTest);

}  // namespace
}  // namespace halyard::store
