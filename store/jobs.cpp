/*
 * Builds and runs the SQL for job rows and job secrets on SQLite and PostgreSQL. Most listings
 * pass their text and bound values to selectJobs, while updates and deletes of a single row hand
 * their result to expectChanged, which turns "no row matched" into an API error. A job moves from
 * status 0 (active) over 1 (finished, finalization pending) to 2 (finalized); 3 marks a skipped
 * run. Several statements spell these numbers out, so they must stay in step with JobStatus. Ages
 * are compared inside the SQL, with the database's own now.
 */
#include "store/jobs.h"

#include <chrono>
#include <string>

#include "api/api_error.h"
#include "store/errors.h"
#include "store/id_list.h"
#include "store/internal/db_clock.h"
#include "store/job_metrics.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::store {

namespace {

constexpr int kJobKeyLength = 16;

// Cut to microseconds, the finest step a PostgreSQL timestamp keeps, so a stored time reads back
// equal to the one in memory.
TimePoint now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The whole seconds of d, the fraction dropped.
int64_t wholeSeconds(Duration d) { return d.ns / 1'000'000'000; }

Result<std::vector<JobRecord>> selectJobs(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<JobRecord> jobs;
  HY_TRY(db.SelectIn(jobs, query, std::move(args)));
  return jobs;
}

// A statement that failed keeps its own error; code is used only when it ran and matched nothing.
// Both databases count a matched row even if the new values equal the old ones, so writing the
// same data twice is no error.
Status expectChanged(Result<ExecResult> r, int32_t code) {
  if (!r) return Unexpected(r.error());
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(code));
  return Ok();
}

// The whole name must match a column of JobRecord. ListJobs relies on this before it puts the name
// into SQL text.
bool isJobColumn(std::string_view field) { return FindColumn<JobRecord>(field) != nullptr; }

}  // namespace

Status JobTag::Scan(const SqlValue& v) {
  // The tag column may hold NULL, for example in a row inserted without a tag, and such a row must
  // not make a whole listing fail.
  if (v.IsNull()) {
    Text = "unknown";
    return Ok();
  }
  return ScanValue(Text, v);
}

AuditActionObject JobRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "job";
  o.ObjectDesc = Sprintf("Key: %s, Tag: %s", Key.String(), Tag.Text);
  return o;
}

zqlog::Fields JobRecord::AuditLogFields() const {
  // HostName is read without looking at Valid, so a job without a host is logged with an empty
  // job_host.
  zqlog::Fields f{{"job_id", Value(Id)}, {"job_key", Value(Key.String())}, {"job_host", Value(HostName.String)}};
  // A job gets either job_remote_id or job_pid, never both; with a remote id the pid is left out
  // even if it is set.
  if (RemoteId.Valid) {
    f.emplace("job_remote_id", Value(RemoteId.String));
  } else {
    f.emplace("job_pid", Value(Pid));
  }
  return f;
}

Status CreateJobRecord(StatementRunner& db, JobRecord& job) {
  if (job.Key.empty()) job.Key = storetypes::JobKey(util::RandomString(kJobKeyLength));
  // A skipped run keeps its start time unset on purpose: ListOldJobs and ListTooManyJobs then fall
  // back to its scheduled time.
  if (!job.StartTime.Valid && job.Status != JobStatus::JobStatusSkipped) job.StartTime = NullTime{now(), true};
  // An unset heartbeat is the database's now, the clock orphan checks use.
  if (job.LastHeartbeatTime.Time == TimePoint{}) job.LastHeartbeatTime = NullTime{};
  // An unset heartbeat is bound as NULL, and COALESCE replaces it with the database's now. A zero
  // time that still counted as valid would be stored as it is, which is why it is cleared first.
  // Only the driver's now expression is formatted into the text; the job's values are bound by
  // name.
  std::string statement = Sprintf(
      "INSERT INTO jobs (key, app_id, variant_id, bundle_id, ppid, pid, tag, start_time, end_time, "
      "last_heartbeat_time, exit_code, status, hostname, cluster, image, run_as, queued_time, queue_name, "
      "scheduled_time, error, skip_reason) VALUES (:key, :app_id, :variant_id, :bundle_id, :ppid, :pid, :tag, "
      ":start_time, :end_time, COALESCE(:last_heartbeat_time, %s), :exit_code, :status, :hostname, :cluster, "
      ":image, :run_as, :queued_time, :queue_name, :scheduled_time, :error, :skip_reason)",
      internal::DbNow(db.DriverName()));
  return InsertReturning(db, statement, job);
}

Status CreateJobSecret(StatementRunner& db, JobSecretRecord& secret) {
  // Set before the insert, so the record carries the stamp even when the insert fails.
  secret.Created = now();
  auto r = db.NamedExec(
      "INSERT INTO job_secrets (app_id, job_key, secret, created_time) VALUES (:app_id, :job_key, :secret, "
      ":created_time)",
      secret);
  if (!r) {
    // Only the repeated item and key pair is translated, so callers can tell it from a database
    // failure with errors::Is.
    if (isUniqueConstraintError(r.error())) return Unexpected(ErrorUniqueConstraint);
    return Unexpected(r.error());
  }
  return Ok();
}

Status DeleteJob(Store& db, int64_t jobId) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    // The metrics go first, and a job without metrics passes this step. If the job's delete then
    // fails or matches no row, the error returned from the lambda rolls this step back too.
    HY_TRY(DeleteMetricsForJob(tx, jobId));
    return expectChanged(tx.Exec(tx.Rebind("DELETE FROM jobs WHERE id = ?"), jobId), 17);
  });
}

Status DeleteJobSecret(StatementRunner& db, int64_t appId, const storetypes::JobKey& key) {
  return expectChanged(db.Exec(db.Rebind("DELETE FROM job_secrets WHERE app_id = ? AND job_key = ?"), appId, key),
                       17);
}

Result<JobRecord> GetJob(StatementRunner& db, int64_t jobId) {
  JobRecord job;
  // There is no condition on the status, so a skipped run is found here although
  // GetJobByKeyAndAppId hides it.
  HY_TRY(NoRowsAs(db.Get(job, db.Rebind("SELECT * FROM jobs WHERE id = ?"), jobId), 4));
  return job;
}

Result<JobRecord> GetJobByKeyAndAppId(StatementRunner& db, int64_t appId, const storetypes::JobKey& key) {
  JobRecord job;
  HY_TRY(NoRowsAs(db.Get(job, db.Rebind("SELECT * FROM jobs WHERE key = ? AND app_id = ? AND status != ?"), key,
                         appId, JobStatus::JobStatusSkipped),
                  ErrorNotFound));
  return job;
}

Result<JobSecretRecord> GetJobSecret(StatementRunner& db, int64_t appId, const storetypes::JobKey& key) {
  JobSecretRecord secret;
  HY_TRY(NoRowsAs(db.Get(secret, db.Rebind("SELECT * FROM job_secrets WHERE app_id = ? AND job_key = ?"), appId, key),
                  ErrorNotFound));
  return secret;
}

// ROW_NUMBER ranks each variant's queued, non-skipped jobs from the newest start down, and the
// rank 1 rows are joined back to the full job. With starts at minutes 1 and 5 the second is
// chosen; with two at minute 3, the higher id. Rows come by variant id, not in the order of the
// list, and a variant without such a job has no row.
Result<std::vector<JobRecord>> GetLastScheduledJobsByVariantIds(StatementRunner& db,
                                                                const std::vector<storetypes::VariantId>& variants) {
  if (variants.empty()) return std::vector<JobRecord>{};
  // The condition and the argument must be built for the same driver. The list travels as a single
  // argument, so its length does not run into the limit on parameters; the skipped status follows
  // it, in the order of the placeholders.
  const std::string driver = db.DriverName();
  HY_TRY_ASSIGN(SqlValue skipped, ToSql(JobStatus::JobStatusSkipped));
  std::vector<JobRecord> jobs;
  // NULLS LAST: both databases then agree on a job that never started.
  HY_TRY(db.SelectArgs(jobs,
                       db.Rebind("SELECT j.* FROM jobs j JOIN (SELECT id, variant_id, ROW_NUMBER() OVER (PARTITION BY "
                                 "variant_id ORDER BY start_time DESC NULLS LAST, id DESC) AS rn FROM jobs WHERE " +
                                 IdListCondition(driver, "variant_id") +
                                 " AND queued_time IS NOT NULL AND status != ?) latest ON j.variant_id = "
                                 "latest.variant_id AND j.id = latest.id WHERE latest.rn = 1 AND j.queued_time IS "
                                 "NOT NULL ORDER BY j.variant_id"),
                       {IdListArg(driver, variants), std::move(skipped)}));
  return jobs;
}

Result<std::vector<JobRecord>> ListAllJobsByVariantIdAndHostname(StatementRunner& db, int64_t appId,
                                                                 storetypes::VariantId variant,
                                                                 std::string_view hostname) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(appId, variant, std::string(hostname)));
  return selectJobs(db, "SELECT * FROM jobs WHERE app_id = ? AND variant_id = ? AND hostname = ? ORDER BY id ASC",
                    std::move(args));
}

// The inner query picks each item's highest id first, and only that job is tested for failure. If
// job 7 failed and job 9 succeeded, nothing is listed; testing inside the inner query would bring
// job 7 back.
Result<std::vector<JobRecord>> ListCurrentFailedJobs(StatementRunner& db) {
  return selectJobs(db,
                    "SELECT j.* FROM jobs j JOIN (SELECT app_id, MAX(id) AS id FROM jobs WHERE status != 3 GROUP BY "
                    "app_id) latest ON j.id = latest.id WHERE j.status != 0 AND j.exit_code IS NOT NULL AND "
                    "j.exit_code != 0 ORDER BY j.start_time DESC NULLS LAST",
                    {});
}

Result<std::vector<JobRecord>> ListJobs(StatementRunner& db, const filter::EntityFilters& filters) {
  std::string conditions = "1=1 AND status != 3";
  std::vector<SqlValue> args;
  for (const auto& f : filters) {
    // The field becomes SQL text: only the job's own columns pass.
    if (!isJobColumn(f.Field)) return Unexpected(api::NewApiUserError(11));
    // Dropping an empty filter would widen the listing to every job.
    if (f.Elements.empty()) return Unexpected(api::NewApiUserError(32));
    // The checked name goes into the text and the value is bound, in the same order as the
    // conditions. Only the first value counts: app_id with 1 and 2 lists item 1 alone.
    conditions += " AND " + f.Field + " = ?";
    args.push_back(filter::ElementValue(f.Elements.front()));
  }
  return selectJobs(db, "SELECT * FROM jobs WHERE " + conditions + " ORDER BY start_time DESC NULLS LAST", std::move(args));
}

// Status 1 is left out here and in the three variants below: such a job has ended and only waits
// for its finalization.
Result<std::vector<JobRecord>> ListNonFinalizedJobs(StatementRunner& db) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(JobStatus::JobStatusActive));
  return selectJobs(db, "SELECT * FROM jobs WHERE status = ? ORDER BY start_time ASC NULLS LAST", std::move(args));
}

Result<std::vector<JobRecord>> ListNonFinalizedJobsByAppId(StatementRunner& db, int64_t appId) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(appId, JobStatus::JobStatusActive));
  return selectJobs(db, "SELECT * FROM jobs WHERE app_id = ? AND status = ?", std::move(args));
}

Result<std::vector<JobRecord>> ListNonFinalizedJobsByAppIdAndHostname(StatementRunner& db, int64_t appId,
                                                                      std::string_view hostname) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(appId, std::string(hostname), JobStatus::JobStatusActive));
  return selectJobs(db, "SELECT * FROM jobs WHERE app_id = ? AND hostname = ? AND status = ? ORDER BY id ASC",
                    std::move(args));
}

Result<std::vector<JobRecord>> ListNonFinalizedJobsByHostname(StatementRunner& db, std::string_view hostname) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(std::string(hostname), JobStatus::JobStatusActive));
  return selectJobs(db, "SELECT * FROM jobs WHERE hostname = ? AND status = ?", std::move(args));
}

// The fraction of age is dropped: 5430.9 seconds become 5430, so a job 5431 seconds old is listed
// and one of 5429 is not. A job with neither a start nor a scheduled time compares as NULL and is
// not listed.
Result<std::vector<JobRecord>> ListOldJobs(StatementRunner& db, Duration age) {
  static constexpr QuerySelector kOld{
      "SELECT * FROM jobs WHERE status >= 2 and COALESCE(start_time, scheduled_time) < datetime('now','-%d "
      "seconds')",
      "SELECT * FROM jobs WHERE status >= 2 and COALESCE(start_time, scheduled_time) < NOW() - INTERVAL '%d "
      "seconds'"};
  return selectJobs(db, Sprintf(kOld.Select(db.DriverName()), wholeSeconds(age)), {});
}

Result<std::vector<JobRecord>> ListOrphanedJobs(StatementRunner& db, Duration heartbeatAge) {
  // The first text is for SQLite, the second for PostgreSQL. The age is a number formatted into
  // the text, so there are no arguments to bind.
  static constexpr QuerySelector kOrphaned{
      "SELECT * FROM jobs WHERE status < 2 and last_heartbeat_time < datetime('now','-%d seconds')",
      "SELECT * FROM jobs WHERE status < 2 and last_heartbeat_time < NOW() - INTERVAL '%d seconds'"};
  return selectJobs(db, Sprintf(kOrphaned.Select(db.DriverName()), wholeSeconds(heartbeatAge)), {});
}

// The first query finds the items that reach the limit, then one query per item skips its newest
// limit jobs. With five jobs and a limit of 3 the two oldest are returned; with exactly three, the
// offset uses up all of them.
Result<std::vector<JobRecord>> ListTooManyJobs(StatementRunner& db, int64_t limit) {
  std::vector<int64_t> apps;
  HY_TRY(db.Select(apps,
                   db.Rebind("SELECT app_id FROM (SELECT app_id FROM jobs WHERE status >= 2 GROUP BY app_id HAVING "
                             "count(id) >= ?) AS many_jobs"),
                   limit));
  std::vector<JobRecord> all;
  for (int64_t app : apps) {
    // The id breaks ties, so the same jobs go on every run.
    HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(app, limit));
    // SQLite accepts OFFSET only after a LIMIT. What lies beyond the 100000 can show up in a later
    // call once these rows are deleted.
    HY_TRY_ASSIGN(auto jobs, selectJobs(db,
                                        "SELECT * FROM jobs WHERE app_id = ? AND status >= 2 ORDER BY "
                                        "COALESCE(start_time, scheduled_time) DESC NULLS LAST, id DESC LIMIT 100000 OFFSET ?",
                                        std::move(args)));
    all.insert(all.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
  }
  return all;
}

Result<bool> MarkJobOrphaned(StatementRunner& db, int64_t jobId, std::string_view error) {
  // The mark restarts the heartbeat's clock: a marked row is queued again
  // only when its finalization has not come within another heartbeat age,
  // not by the next sweep while its first item still waits.
  HY_TRY_ASSIGN(ExecResult r,
                db.Exec(db.Rebind(Sprintf("UPDATE jobs SET status = 1, exit_code = 257, error = ?, last_heartbeat_time = %s "
                                          "WHERE id = ? AND status = 0",
                                          internal::DbNow(db.DriverName()))),
                        std::string(error), jobId));
  // False does not tell a missing job from one that has left status 0; neither is an error here.
  return r.RowsAffected > 0;
}

// Accepts a job straight from status 0 as well as a pending one. A second call finds status 2 and
// returns false, so only one caller sees true.
Result<bool> MarkJobFinalized(StatementRunner& db, int64_t jobId) {
  HY_TRY_ASSIGN(ExecResult r, db.Exec(db.Rebind("UPDATE jobs SET status = 2 WHERE id = ? AND status < 2"), jobId));
  return r.RowsAffected > 0;
}

// The status is not checked, so the heartbeat of an ended job is renewed as well.
Status UpdateJobHeartbeat(StatementRunner& db, int64_t jobId) {
  return expectChanged(
      db.Exec(db.Rebind(Sprintf("UPDATE jobs SET last_heartbeat_time = %s WHERE id = ?", internal::DbNow(db.DriverName()))),
              jobId),
      18);
}

// All eight columns are taken from the record, whether or not they changed. A caller that wants to
// change one field has to load the job first, or the other seven get whatever the record holds.
Status UpdateJobRecord(StatementRunner& db, const JobRecord& job) {
  return expectChanged(db.NamedExec("UPDATE jobs SET ppid = :ppid, pid = :pid, start_time = :start_time, end_time = "
                                    ":end_time, exit_code = :exit_code, remote_id = :remote_id, status = :status, "
                                    "error = :error WHERE id = :id",
                                    job),
                       18);
}

}  // namespace halyard::store
