// The overview of scheduled work for the job API: how many scheduled runs
// wait, run, succeeded, failed or were skipped, and the same outcomes per
// time bucket over a period. Only jobs with a queued or planned time count.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "store/executor.h"
#include "store/null_types.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store {

struct GetJobSummaryParams {
  // Inclusive ends of the period, on the start time (or the planned time
  // of a run that never started).
  NullTime From;
  NullTime To;
  std::vector<int64_t> AppIds;
  // Count only AppIds; with an empty list nothing counts.
  bool RestrictToAppIds = false;
  // Also report the running and waiting totals (0 otherwise).
  bool IncludeRunning = false;
};

struct JobSummaryTotals {
  int64_t Waiting = 0;
  int64_t Running = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  friend bool operator==(const JobSummaryTotals&, const JobSummaryTotals&) = default;
};

struct JobSummaryBucket {
  // The bucket's start, in UTC.
  TimePoint Timestamp{};
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  friend bool operator==(const JobSummaryBucket&, const JobSummaryBucket&) = default;
};

struct JobSummaryResult {
  JobSummaryTotals Totals;
  // One per bucket of the grid, in time order; at most 1000.
  std::vector<JobSummaryBucket> Buckets;
};

// Totals and buckets in at most four statements. The range is From and To,
// else the earliest and latest counted jobs, else the last 30 days; the
// bucket width follows its span. RestrictToAppIds with no ids gives zero
// totals and zero buckets without touching the database. A failing
// statement ends it with that error.
[[nodiscard]] Result<JobSummaryResult> GetJobSummary(StatementRunner& db, const GetJobSummaryParams& params);

// The earliest and latest start-or-planned time of the counted jobs (of
// appIds when restrict is set and the list is not empty); both unset when
// none counts.
[[nodiscard]] Result<std::pair<NullTime, NullTime>> GetJobTimeRange(StatementRunner& db,
                                                                    const std::vector<int64_t>& appIds,
                                                                    bool restrict);

}  // namespace halyard::store
