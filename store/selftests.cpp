/*
 * Keeps self-test runs and their results in two tables, with nothing held in memory between calls.
 * CheckForRequestedTestRun finds a host's waiting run without changing it, so moving it on to
 * another state is a separate UpdateSelfTestRun. CreateSelfTestResult then adds each result to the
 * counts on the run's row, which readers of the run get without counting results.
 */
#include "store/selftests.h"

#include "api/api_error.h"
#include "store/errors.h"
#include "store/store.h"

namespace halyard::store {

Status CreateSelfTestRun(StatementRunner& db, SelfTestRunRecord& run) {
  // The column list leaves out id and start_time, so a StartTime set by the caller is not stored.
  return InsertReturning(db,
                         "INSERT INTO selftests (state, hostname, passed, failed) "
                         "VALUES (:state, :hostname, :passed, :failed)",
                         run);
}

Result<SelfTestRunRecord> GetSelfTestRun(StatementRunner& db, int64_t id) {
  SelfTestRunRecord run;
  HY_TRY(NoRowsAs(db.Get(run, db.Rebind("SELECT * FROM selftests WHERE id = ?"), id), 4));
  return run;
}

Result<std::vector<SelfTestRunRecord>> ListSelfTestRuns(StatementRunner& db) {
  std::vector<SelfTestRunRecord> runs;
  // There is no ORDER BY, so callers cannot rely on the order of the runs.
  HY_TRY(db.Select(runs, "SELECT * FROM selftests"));
  return runs;
}

Status UpdateSelfTestRun(StatementRunner& db, const SelfTestRunRecord& run) {
  // The counts are written as absolute values, over whatever CreateSelfTestResult has added in the
  // meantime.
  HY_TRY_ASSIGN(auto r, db.NamedExec("UPDATE selftests SET state = :state, hostname = :hostname, passed = :passed, "
                                     "failed = :failed WHERE id = :id",
                                     run));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status DeleteSelfTestRun(StatementRunner& db, int64_t id) {
  // Error 17 is decided by the second delete alone, so by then this one has already run.
  HY_TRY(db.Exec(db.Rebind("DELETE FROM selftest_results WHERE run_id = ?"), id));
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("DELETE FROM selftests WHERE id = ?"), id));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

Status ClearIncompleteTestRuns(StatementRunner& db, std::string_view hostname) {
  // Canceled runs match too and are rewritten with the same state. A host without runs is no
  // error.
  HY_TRY(db.Exec(db.Rebind("UPDATE selftests SET state = ? WHERE hostname = ? AND state != ?"),
                 SelfTestRunStateCanceled, std::string(hostname), SelfTestRunStateDone));
  return Ok();
}

Result<std::optional<SelfTestRunRecord>> CheckForRequestedTestRun(StatementRunner& db, std::string_view hostname) {
  SelfTestRunRecord run;
  // With several requested runs the database picks which one is returned.
  Status s = db.Get(run, db.Rebind("SELECT * FROM selftests WHERE hostname = ? AND state = ? LIMIT 1"),
                    std::string(hostname), SelfTestRunStateRequested);
  if (!s) {
    // Finding nothing is the normal answer here, so it becomes an empty optional and other errors
    // stay errors.
    if (errors::Is(s.error(), ErrNoRows)) return std::optional<SelfTestRunRecord>();
    return Unexpected(s.error());
  }
  return std::optional<SelfTestRunRecord>(std::move(run));
}

Status CreateSelfTestResult(StatementRunner& db, SelfTestResultRecord& result) {
  HY_TRY(InsertReturning(db,
                         "INSERT INTO selftest_results "
                         "(run_id, test_name, test_args, group_name, group_args, passed, output, error) "
                         "VALUES (:run_id, :test_name, :test_args, :group_name, :group_args, :passed, :output, :error)",
                         result));
  // The addition happens inside the statement, not on values read earlier. A failed result binds 0
  // and 1, taking a run from 2 passed, 0 failed to 2 and 1.
  HY_TRY(db.Exec(db.Rebind("UPDATE selftests SET passed = passed + ?, failed = failed + ? WHERE id = ?"),
                 result.Passed ? 1 : 0, result.Passed ? 0 : 1, result.RunId));
  return Ok();
}

Result<std::vector<SelfTestResultRecord>> ListSelfTestResults(StatementRunner& db, int64_t runId) {
  std::vector<SelfTestResultRecord> results;
  HY_TRY(db.Select(results, db.Rebind("SELECT * FROM selftest_results WHERE run_id = ? ORDER BY id"), runId));
  return results;
}

}  // namespace halyard::store
