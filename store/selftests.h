// System-check runs and their results: a run is requested for one host,
// picked up and run by the server on that host, which stores one result
// per test (counting passes and failures on the run) and marks it done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// The state of a run: "requested", "running", "done" or "canceled".
using SelfTestRunState = std::string;
inline constexpr std::string_view SelfTestRunStateRequested = "requested";
inline constexpr std::string_view SelfTestRunStateRunning = "running";
inline constexpr std::string_view SelfTestRunStateDone = "done";
inline constexpr std::string_view SelfTestRunStateCanceled = "canceled";

// One row of selftests. Passed plus Failed is the number of its results.
struct SelfTestRunRecord {
  int64_t Id = 0;
  SelfTestRunState State;
  TimePoint StartTime{};
  std::string Hostname;
  int32_t Passed = 0;
  int32_t Failed = 0;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &SelfTestRunRecord::Id, "id", "id"),
                      util::Column("State", &SelfTestRunRecord::State, "state", "state"),
                      util::Column("StartTime", &SelfTestRunRecord::StartTime, "start_time", "start_time"),
                      util::Column("Hostname", &SelfTestRunRecord::Hostname, "hostname", "hostname"),
                      util::Column("Passed", &SelfTestRunRecord::Passed, "passed", "passed"),
                      util::Column("Failed", &SelfTestRunRecord::Failed, "failed", "failed")};
  }
};

// One row of selftest_results.
struct SelfTestResultRecord {
  int64_t Id = 0;
  int64_t RunId = 0;
  std::string TestName;
  std::string TestArgs;
  std::string GroupName;
  std::string GroupArgs;
  bool Passed = false;
  std::string Output;
  std::string Error;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &SelfTestResultRecord::Id, "id", "id"),
                      util::Column("RunId", &SelfTestResultRecord::RunId, "run_id", "run_id"),
                      util::Column("TestName", &SelfTestResultRecord::TestName, "test_name", "test_name"),
                      util::Column("TestArgs", &SelfTestResultRecord::TestArgs, "test_args", "test_args"),
                      util::Column("GroupName", &SelfTestResultRecord::GroupName, "group_name", "group_name"),
                      util::Column("GroupArgs", &SelfTestResultRecord::GroupArgs, "group_args", "group_args"),
                      util::Column("Passed", &SelfTestResultRecord::Passed, "passed", "passed"),
                      util::Column("Output", &SelfTestResultRecord::Output, "output", "output"),
                      util::Column("Error", &SelfTestResultRecord::Error, "error", "error")};
  }
};

// Stores the run; run receives its id and the database's start time.
[[nodiscard]] Status CreateSelfTestRun(StatementRunner& db, SelfTestRunRecord& run);
// API error 4 when the id has no run.
[[nodiscard]] Result<SelfTestRunRecord> GetSelfTestRun(StatementRunner& db, int64_t id);
[[nodiscard]] Result<std::vector<SelfTestRunRecord>> ListSelfTestRuns(StatementRunner& db);
// Writes state, host name and counts of run's row; API error 18 when it
// has none.
[[nodiscard]] Status UpdateSelfTestRun(StatementRunner& db, const SelfTestRunRecord& run);
// Removes the run's results, then the run; API error 17 when there is no
// run. The two deletes are separate statements.
[[nodiscard]] Status DeleteSelfTestRun(StatementRunner& db, int64_t id);
// Cancels every run of hostname that is not done.
[[nodiscard]] Status ClearIncompleteTestRuns(StatementRunner& db, std::string_view hostname);
// A requested run of hostname, if there is one.
[[nodiscard]] Result<std::optional<SelfTestRunRecord>> CheckForRequestedTestRun(StatementRunner& db,
                                                                                std::string_view hostname);
// Stores the result (it receives its id) and adds it to its run's counts in
// the database, so results stored from several tasks add up.
[[nodiscard]] Status CreateSelfTestResult(StatementRunner& db, SelfTestResultRecord& result);
// The run's results by ascending id.
[[nodiscard]] Result<std::vector<SelfTestResultRecord>> ListSelfTestResults(StatementRunner& db, int64_t runId);

}  // namespace halyard::store
