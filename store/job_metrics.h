// Job metrics (the latest resource sample of each job, written by the
// session pinger) and kill orders (requests to stop a job, addressed to the
// node that runs it and taken by that node's poller in small batches).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/guid.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

struct JobMetricsRecord {
  int64_t JobId = 0;
  double CPU = 0;
  // Resident bytes.
  int64_t Mem = 0;
  // When the sample was measured (whole seconds).
  TimePoint Timestamp{};

  static constexpr auto Fields() {
    using R = JobMetricsRecord;
    return std::tuple{util::Column("JobId", &R::JobId, "job_id"), util::Column("CPU", &R::CPU, "cpu"),
                      util::Column("Mem", &R::Mem, "mem"), util::Column("Timestamp", &R::Timestamp, "timestamp")};
  }
  friend bool operator==(const JobMetricsRecord&, const JobMetricsRecord&) = default;
};

// "requested" (the only state an order leaves), "executed", "cancelled"
// (its host restarted first) or "expired".
using JobKillOrderState = storetypes::TypedText<struct JobKillOrderStateTag>;
inline const JobKillOrderState JobKillOrderRequested{"requested"};
inline const JobKillOrderState JobKillOrderExecuted{"executed"};
inline const JobKillOrderState JobKillOrderCancelled{"cancelled"};
inline const JobKillOrderState JobKillOrderExpired{"expired"};

struct JobKillOrderRecord {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  int64_t JobId = 0;
  JobKillOrderState State;
  std::string Hostname;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};

  static constexpr auto Fields() {
    using R = JobKillOrderRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("Guid", &R::Guid, "guid", "guid"),
                      util::Column("JobId", &R::JobId, "job_id", "job_id"),
                      util::Column("State", &R::State, "state", "state"),
                      util::Column("Hostname", &R::Hostname, "hostname", "hostname"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
                      util::Column("UpdatedTime", &R::UpdatedTime, "updated_time", "updated_time")};
  }
  // The order as JSON under its field keys, times in RFC 3339 (UTC).
  std::string MarshalJSON() const;
};

// Job metrics.
[[nodiscard]] Status CreateJobMetrics(StatementRunner& db, const JobMetricsRecord& metrics);
// Deleting no row is no error.
[[nodiscard]] Status DeleteMetricsForJob(StatementRunner& db, int64_t jobId);
[[nodiscard]] Result<std::vector<JobMetricsRecord>> GetJobMetrics(StatementRunner& db);
// ErrNoRows when the job has no sample yet.
[[nodiscard]] Result<JobMetricsRecord> GetMetricsForJob(StatementRunner& db, int64_t jobId);
// No statement for an empty list.
[[nodiscard]] Result<std::vector<JobMetricsRecord>> GetMetricsForJobs(StatementRunner& db,
                                                                      const std::vector<int64_t>& jobIds);
// ErrJobMetricsUpdateNothing when the job has no row yet: insert the first
// sample with CreateJobMetrics.
[[nodiscard]] Status UpdateMetricsForJob(StatementRunner& db, const JobMetricsRecord& metrics);

// Kill orders. Those that open a transaction of their own fail inside one
// (nested transactions).
//
// Cancels the host's requested orders (a restarted node's orders refer to
// jobs of its previous run); updated_time stays.
[[nodiscard]] Status CancelNodeJobKillOrders(Store& db, std::string_view hostname);
// Stores job id, state and host; id, GUID and both times come back from
// the database into order.
[[nodiscard]] Status CreateJobKillOrder(StatementRunner& db, JobKillOrderRecord& order);
// Expires the requested orders created more than life ago, by the
// database's clock (which also stamped their creation).
[[nodiscard]] Status ExpireJobKillOrders(Store& db, Duration life);
// Takes up to batchSize requested orders of the host, lowest ids first, and
// marks them executed: all of them or, on any failure, none.
// ErrKillOrdersInvalidBatchSize below 1. The orders come back with state
// "executed" and their other fields as read.
[[nodiscard]] Result<std::vector<JobKillOrderRecord>> JobKillOrderBatchPop(Store& db, std::string_view hostname,
                                                                           int batchSize);

}  // namespace halyard::store
