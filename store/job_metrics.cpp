/*
 * Runs the SQL behind the job_metrics and job_killorders tables. The metrics functions issue at
 * most one statement on the runner they are given, whereas cancelling, expiring and popping kill
 * orders each wrap their work in a new transaction on a Store. Those three name the requested
 * state in the WHERE clause of their updates, so an order that has already left it is not moved a
 * second time.
 */
#include "store/job_metrics.h"

#include <chrono>

#include "store/errors.h"
#include "store/internal/db_clock.h"
#include "store/null_types.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::store {

// The GUID and the times go in through a bare %s because their MarshalJSON text already carries
// its quotes.
std::string JobKillOrderRecord::MarshalJSON() const {
  auto time = [](TimePoint t) { return NullTime{t, true}.MarshalJSON(); };
  return Sprintf("{\"id\":%d,\"guid\":%s,\"job_id\":%d,\"state\":%s,\"hostname\":%s,\"created_time\":%s,"
                 "\"updated_time\":%s}",
                 Id, Guid.MarshalJSON(), JobId, util::JSONQuote(State.String()), util::JSONQuote(Hostname),
                 time(CreatedTime), time(UpdatedTime));
}

Status CreateJobMetrics(StatementRunner& db, const JobMetricsRecord& metrics) {
  HY_TRY(db.NamedExec("INSERT INTO job_metrics (job_id, cpu, mem, timestamp) VALUES (:job_id, :cpu, :mem, :timestamp)",
                      metrics));
  return Ok();
}

Status DeleteMetricsForJob(StatementRunner& db, int64_t jobId) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM job_metrics WHERE job_id = ?"), jobId));
  return Ok();
}

Result<std::vector<JobMetricsRecord>> GetJobMetrics(StatementRunner& db) {
  std::vector<JobMetricsRecord> all;
  HY_TRY(db.Select(all, "SELECT * FROM job_metrics"));
  return all;
}

Result<JobMetricsRecord> GetMetricsForJob(StatementRunner& db, int64_t jobId) {
  JobMetricsRecord m;
  HY_TRY(db.Get(m, db.Rebind("SELECT * FROM job_metrics WHERE job_id = ?"), jobId));
  return m;
}

// Ids without a row are simply missing from the result, and no ORDER BY fixes its order, so match
// on JobId, not on position.
Result<std::vector<JobMetricsRecord>> GetMetricsForJobs(StatementRunner& db, const std::vector<int64_t>& jobIds) {
  std::vector<JobMetricsRecord> found;
  if (jobIds.empty()) return found;
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(jobIds));
  HY_TRY(db.SelectIn(found, "SELECT * FROM job_metrics WHERE job_id IN (?)", std::move(args)));
  return found;
}

Status UpdateMetricsForJob(StatementRunner& db, const JobMetricsRecord& metrics) {
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE job_metrics SET cpu = :cpu, mem = :mem, timestamp = :timestamp WHERE "
                                     "job_id = :job_id",
                                     metrics));
  // SQLite and PostgreSQL count matched rows even when the new values equal the old, so zero means
  // that the job has no row.
  if (r.RowsAffected == 0) return Unexpected(ErrJobMetricsUpdateNothing);
  return Ok();
}

Status CancelNodeJobKillOrders(Store& db, std::string_view hostname) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.Exec(tx.Rebind("UPDATE job_killorders SET state = ? WHERE hostname = ? AND state = ?"),
                   JobKillOrderCancelled, std::string(hostname), JobKillOrderRequested));
    return Ok();
  });
}

// The state is stored as the caller set it; JobKillOrderBatchPop finds the order only if that is
// JobKillOrderRequested.
Status CreateJobKillOrder(StatementRunner& db, JobKillOrderRecord& order) {
  return InsertReturning(db, "INSERT INTO job_killorders (job_id, state, hostname) VALUES (:job_id, :state, :hostname)",
                         order);
}

Status ExpireJobKillOrders(Store& db, Duration life) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    const std::string driver = tx.DriverName();
    // Bound values follow the text: new state, old state, then the negated life as the offset for
    // DbNowPlus. With a life of 15 minutes the cutoff is now minus 15, so an order 10 minutes old
    // stays; with 5 minutes it expires.
    std::string statement =
        Sprintf("UPDATE job_killorders SET state = ?, updated_time = %s WHERE state = ? AND created_time < %s",
                internal::DbNow(driver), internal::DbNowPlus(driver));
    HY_TRY(tx.Exec(tx.Rebind(statement), JobKillOrderExpired, JobKillOrderRequested,
                   internal::DbOffset(driver, Duration(-life.ns))));
    return Ok();
  });
}

Result<std::vector<JobKillOrderRecord>> JobKillOrderBatchPop(Store& db, std::string_view hostname, int batchSize) {
  if (batchSize < 1) return Unexpected(ErrKillOrdersInvalidBatchSize);
  std::vector<JobKillOrderRecord> orders;
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.Select(orders,
                     tx.Rebind("SELECT * FROM job_killorders WHERE hostname = ? AND state = ? ORDER BY id LIMIT ?"),
                     std::string(hostname), JobKillOrderRequested, batchSize));
    // One time for the whole batch, from this process's clock and not the database's.
    auto at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (const auto& order : orders) {
      // Only a requested order moves: one cancelled meanwhile fails the batch.
      HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("UPDATE job_killorders SET state = ?, updated_time = ? WHERE id = ? "
                                              "AND state = ?"),
                                    JobKillOrderExecuted, at, order.Id, JobKillOrderRequested));
      // The error also undoes the orders already marked earlier in this loop.
      if (r.RowsAffected == 0) {
        return Unexpected(Errorf("Failed to update job kill order as executed, row w/id: %d", order.Id));
      }
    }
    return Ok();
  }));
  // The rows were read before the update, so the state is set by hand, and only once the
  // transaction has succeeded.
  for (auto& order : orders) order.State = JobKillOrderExecuted;
  return orders;
}

}  // namespace halyard::store
