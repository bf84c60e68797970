/*
 * Summarizes queued and scheduled jobs as overall totals and as a gapless series of time buckets.
 * GetJobSummary turns its parameters into one set of conditions, used for both the totals and the
 * bucket counts, then settles the period, asking GetJobTimeRange for an end the caller left open.
 * The database returns only periods that hold jobs, and fillMissingBuckets lays them over the full
 * grid. Placeholders are positional throughout, so each argument list must be joined in the order
 * in which its pieces appear in the statement.
 */
#include "store/job_summary.h"

#include <chrono>
#include <map>
#include <string>

#include "store/bind.h"
#include "store/job_record.h"
#include "util/fmt.h"
#include "util/time_buckets.h"

namespace halyard::store {

namespace {

// Limits the rows countBuckets reads; as they are sorted by ascending time, the earliest ones are
// kept.
constexpr int kMaxBuckets = 1000;

// The three outcome sums, bound to 3, 0, 3, 0, 3.
constexpr std::string_view kOutcomeSums =
    "SUM(CASE WHEN status != ? AND exit_code = ? THEN 1 ELSE 0 END) AS succeeded, "
    "SUM(CASE WHEN status != ? AND exit_code IS NOT NULL AND exit_code != ? THEN 1 ELSE 0 END) AS failed, "
    "SUM(CASE WHEN status = ? THEN 1 ELSE 0 END) AS skipped";

// One value per placeholder of kOutcomeSums, in the same order. A skipped job with exit code 0
// counts as skipped only, and a job that is not skipped and has no exit code counts in none of the
// three.
std::vector<SqlValue> outcomeArgs() {
  constexpr auto skipped = static_cast<int64_t>(JobStatus::JobStatusSkipped);
  return {SqlValue::Int(skipped), SqlValue::Int(0), SqlValue::Int(skipped), SqlValue::Int(0), SqlValue::Int(skipped)};
}

// SUM over no rows is NULL, hence the nullable fields. GetJobSummary reads Int64 without looking
// at Valid and relies on it being 0 in that case.
struct totalsRow {
  NullInt64 Running;
  NullInt64 Succeeded;
  NullInt64 Failed;
  NullInt64 Skipped;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Running", &totalsRow::Running, "running"),
                      util::Column("Succeeded", &totalsRow::Succeeded, "succeeded"),
                      util::Column("Failed", &totalsRow::Failed, "failed"),
                      util::Column("Skipped", &totalsRow::Skipped, "skipped")};
  }
};

// The bucket start arrives as Unix seconds here and as a time from PostgreSQL, so each backend has
// its own row type.
struct bucketRowSQLite {
  int64_t TimestampUnix = 0;
  NullInt64 Succeeded;
  NullInt64 Failed;
  NullInt64 Skipped;
  static constexpr auto Fields() {
    using R = bucketRowSQLite;
    return std::tuple{util::Column("TimestampUnix", &R::TimestampUnix, "timestamp_unix"),
                      util::Column("Succeeded", &R::Succeeded, "succeeded"),
                      util::Column("Failed", &R::Failed, "failed"), util::Column("Skipped", &R::Skipped, "skipped")};
  }
};

struct bucketRowPostgres {
  TimePoint Timestamp{};
  NullInt64 Succeeded;
  NullInt64 Failed;
  NullInt64 Skipped;
  static constexpr auto Fields() {
    using R = bucketRowPostgres;
    return std::tuple{util::Column("Timestamp", &R::Timestamp, "timestamp"),
                      util::Column("Succeeded", &R::Succeeded, "succeeded"),
                      util::Column("Failed", &R::Failed, "failed"), util::Column("Skipped", &R::Skipped, "skipped")};
  }
};

// MIN and MAX over times: SQLite gives the stored text (an expression has
// no declared type), PostgreSQL a time.
struct timeRangeRow {
  SqlValue MinTime;
  SqlValue MaxTime;
  static constexpr auto Fields() {
    return std::tuple{util::Column("MinTime", &timeRangeRow::MinTime, "min_time"),
                      util::Column("MaxTime", &timeRangeRow::MaxTime, "max_time")};
  }
};

// NULL, which MIN and MAX give when no job matches, becomes an unset time and not the epoch; a
// value that cannot be converted is an error.
Result<NullTime> timeOf(const SqlValue& v) {
  if (v.IsNull()) return NullTime{};
  HY_TRY_ASSIGN(TimePoint t, internal::ToTime(v));
  return NullTime{t, true};
}

struct conditions {
  std::string where;
  std::vector<SqlValue> args;
};

// The bounds include both ends and use the scheduled time for a job that never started. Once a
// bound is set, a job with neither time drops out, because a comparison with NULL is not true.
conditions summaryConditions(const GetJobSummaryParams& p) {
  conditions c;
  c.where = "WHERE (queued_time IS NOT NULL OR scheduled_time IS NOT NULL)";
  if (p.From.Valid) {
    c.where += " AND COALESCE(start_time, scheduled_time) >= ?";
    c.args.push_back(SqlValue::Time(p.From.Time));
  }
  if (p.To.Valid) {
    c.where += " AND COALESCE(start_time, scheduled_time) <= ?";
    c.args.push_back(SqlValue::Time(p.To.Time));
  }
  // The whole list is one argument for one placeholder, so the statement has to run through GetIn
  // or SelectIn. GetJobSummary answers an empty list before it gets here.
  if (p.RestrictToAppIds) {
    c.where += " AND app_id IN (?)";
    std::vector<SqlValue> ids;
    for (int64_t id : p.AppIds) ids.push_back(SqlValue::Int(id));
    c.args.push_back(SqlValue::List(std::move(ids)));
  }
  return c;
}

std::vector<SqlValue> concat(std::vector<SqlValue> a, const std::vector<SqlValue>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One bucket per grid start: the counted bucket of that second, or zeros.
std::vector<JobSummaryBucket> fillMissingBuckets(const std::vector<JobSummaryBucket>& counted, TimePoint from,
                                                 TimePoint to, Duration width) {
  // Holds pointers into counted, which must stay unchanged while the grid is walked.
  std::map<int64_t, const JobSummaryBucket*> bySecond;
  for (const auto& b : counted) bySecond.emplace(unixSeconds(b.Timestamp), &b);
  std::vector<JobSummaryBucket> out;
  for (TimePoint start : util::GenerateTimeBuckets(from, to, width)) {
    // Matches on the exact second, so the grid must start its buckets where countBuckets does, on
    // multiples of the width since the epoch. A counted bucket that matches no start is left out.
    auto it = bySecond.find(unixSeconds(start));
    JobSummaryBucket b = it == bySecond.end() ? JobSummaryBucket{} : *it->second;
    b.Timestamp = start;
    out.push_back(b);
  }
  return out;
}

TimePoint utcNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// 720 hours are 30 days, the period shown when neither the caller nor the stored jobs give a
// start.
constexpr std::chrono::hours kDefaultSpan{720};

Result<std::vector<JobSummaryBucket>> countBuckets(StatementRunner& db, const conditions& c, Duration width) {
  int64_t n = std::chrono::duration_cast<std::chrono::seconds>(width.chrono()).count();
  // Both forms round a time down to its bucket: with a width of 3600, second 7300 gives 7300 /
  // 3600 = 2, and 2 * 3600 = 7200. SQLite gets there by integer division, PostgreSQL needs floor
  // because its epoch has a fraction. The doubled percent sign leaves strftime its own %s after
  // Sprintf.
  static constexpr QuerySelector kBuckets{
      "SELECT (strftime('%%s', COALESCE(start_time, scheduled_time)) / %d) * %d as timestamp_unix, %s FROM jobs %s "
      "GROUP BY (strftime('%%s', COALESCE(start_time, scheduled_time)) / %d) ORDER BY timestamp_unix NULLS LAST LIMIT %d",
      "SELECT to_timestamp(floor(extract(epoch from COALESCE(start_time, scheduled_time)) / %d) * %d) as timestamp, "
      "%s FROM jobs %s GROUP BY floor(extract(epoch from COALESCE(start_time, scheduled_time)) / %d) ORDER BY "
      "timestamp NULLS LAST LIMIT %d"};
  std::string statement =
      Sprintf(kBuckets.Select(db.DriverName()), n, n, kOutcomeSums, c.where, n, kMaxBuckets);
  // The outcome sums stand before the WHERE clause in the text, so their values come first.
  std::vector<SqlValue> args = concat(outcomeArgs(), c.args);
  std::vector<JobSummaryBucket> counted;
  if (db.DriverName() == kSqliteDriverName) {
    std::vector<bucketRowSQLite> rows;
    HY_TRY(db.SelectIn(rows, statement, std::move(args)));
    for (const auto& r : rows) {
      counted.push_back({TimePoint(std::chrono::seconds(r.TimestampUnix)), r.Succeeded.Int64, r.Failed.Int64,
                         r.Skipped.Int64});
    }
  } else {
    std::vector<bucketRowPostgres> rows;
    HY_TRY(db.SelectIn(rows, statement, std::move(args)));
    for (const auto& r : rows) counted.push_back({r.Timestamp, r.Succeeded.Int64, r.Failed.Int64, r.Skipped.Int64});
  }
  return counted;
}

}  // namespace

Result<std::pair<NullTime, NullTime>> GetJobTimeRange(StatementRunner& db, const std::vector<int64_t>& appIds,
                                                      bool restrict) {
  // An aggregate without GROUP BY yields one row even when no job matches, so an empty table gives
  // two unset times and not ErrNoRows.
  std::string query =
      "SELECT MIN(COALESCE(start_time, scheduled_time)) as min_time, MAX(COALESCE(start_time, scheduled_time)) as "
      "max_time FROM jobs WHERE (queued_time IS NOT NULL OR scheduled_time IS NOT NULL)";
  std::vector<SqlValue> args;
  if (restrict && !appIds.empty()) {
    query += " AND app_id IN (?)";
    HY_TRY_ASSIGN(SqlValue ids, ToSql(appIds));
    args.push_back(std::move(ids));
  }
  timeRangeRow row;
  HY_TRY(db.GetIn(row, query, std::move(args)));
  HY_TRY_ASSIGN(NullTime min, timeOf(row.MinTime));
  HY_TRY_ASSIGN(NullTime max, timeOf(row.MaxTime));
  return std::pair{min, max};
}

Result<JobSummaryResult> GetJobSummary(StatementRunner& db, const GetJobSummaryParams& params) {
  // Taken once, so that both default ends of the period refer to the same instant.
  TimePoint now = utcNow();
  JobSummaryResult result;
  // Restricted to no apps, nothing can match: the totals keep their defaults, the buckets are all
  // zero, and the database is not asked.
  if (params.RestrictToAppIds && params.AppIds.empty()) {
    TimePoint from = params.From.Valid ? params.From.Time : now - kDefaultSpan;
    TimePoint to = params.To.Valid ? params.To.Time : now;
    result.Buckets = fillMissingBuckets({}, from, to, util::DetermineBucketInterval(from, to));
    return result;
  }

  conditions c = summaryConditions(params);
  totalsRow totals;
  HY_TRY(db.GetIn(totals,
                  "SELECT SUM(CASE WHEN status = ? AND exit_code IS NULL THEN 1 ELSE 0 END) AS running, " +
                      std::string(kOutcomeSums) + " FROM jobs " + c.where,
                  concat(concat({SqlValue::Int(static_cast<int64_t>(JobStatus::JobStatusActive))}, outcomeArgs()),
                         c.args)));
  result.Totals.Succeeded = totals.Succeeded.Int64;
  result.Totals.Failed = totals.Failed.Int64;
  result.Totals.Skipped = totals.Skipped.Int64;
  // The running sum is part of the query either way, but without this flag Running and Waiting
  // keep their defaults and the queue is not read.
  if (params.IncludeRunning) {
    result.Totals.Running = totals.Running.Int64;
    HY_TRY(db.Get(result.Totals.Waiting, db.Rebind("SELECT COUNT(*) FROM queue WHERE type = ? AND permit IS NULL"),
                  int64_t{1}));
  }

  TimePoint from{}, to{};
  if (params.From.Valid && params.To.Valid) {
    from = params.From.Time;
    to = params.To.Time;
  } else {
    HY_TRY_ASSIGN(auto range, GetJobTimeRange(db, params.AppIds, params.RestrictToAppIds));
    // Each end is chosen separately: the caller's bound, else the earliest or latest stored job,
    // else the default. With no bounds and no jobs the period runs from 30 days ago to now.
    from = params.From.Valid ? params.From.Time : range.first.Valid ? range.first.Time : now - kDefaultSpan;
    to = params.To.Valid ? params.To.Time : range.second.Valid ? range.second.Time : now;
  }
  // Counting and filling must use the same width, or the bucket starts would not line up and
  // counts would be lost.
  Duration width = util::DetermineBucketInterval(from, to);
  HY_TRY_ASSIGN(auto counted, countBuckets(db, c, width));
  result.Buckets = fillMissingBuckets(counted, from, to, width);
  return result;
}

}  // namespace halyard::store
