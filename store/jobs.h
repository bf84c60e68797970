// The operations on job rows and job secrets: the runners create and update
// jobs, the pinger renews heartbeats, the finalizer and the reaper list
// them, the job API reads them. Each is one statement except DeleteJob.
// Heartbeats and the staleness they are judged by use the database's clock,
// so hosts whose clocks differ agree on which jobs are orphaned.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/filter/entity_filter.h"
#include "store/job_record.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

// Fills the defaults in this order: an empty key becomes a random 16
// characters (a letter first), an unset start time now unless the job is
// skipped, an unset or zero heartbeat the database's now. Inserts the 21
// columns other than id and remote_id and reads the stored row back into
// job. A failed insert leaves the defaults filled but no id.
[[nodiscard]] Status CreateJobRecord(StatementRunner& db, JobRecord& job);
// Stamps secret.Created with now (UTC) and stores it. A second secret for
// the same content item and key: ErrorUniqueConstraint.
[[nodiscard]] Status CreateJobSecret(StatementRunner& db, JobSecretRecord& secret);
// Deletes the job and its metrics row in a transaction of its own: both or
// neither. No such job: API error 17.
[[nodiscard]] Status DeleteJob(Store& db, int64_t jobId);
// No such secret: API error 17.
[[nodiscard]] Status DeleteJobSecret(StatementRunner& db, int64_t appId, const storetypes::JobKey& key);
// No such job: API error 4.
[[nodiscard]] Result<JobRecord> GetJob(StatementRunner& db, int64_t jobId);
// The job of the content item with the key, skipped runs excepted:
// ErrorNotFound when there is none.
[[nodiscard]] Result<JobRecord> GetJobByKeyAndAppId(StatementRunner& db, int64_t appId,
                                                    const storetypes::JobKey& key);
// ErrorNotFound when there is none.
[[nodiscard]] Result<JobSecretRecord> GetJobSecret(StatementRunner& db, int64_t appId,
                                                   const storetypes::JobKey& key);
// Per variant, its latest job that came through the work queue and was not
// skipped (latest start, then highest id). No statement for an empty list.
[[nodiscard]] Result<std::vector<JobRecord>> GetLastScheduledJobsByVariantIds(
    StatementRunner& db, const std::vector<storetypes::VariantId>& variants);
// Jobs of every status of the variant on the host, by id.
[[nodiscard]] Result<std::vector<JobRecord>> ListAllJobsByVariantIdAndHostname(StatementRunner& db, int64_t appId,
                                                                               storetypes::VariantId variant,
                                                                               std::string_view hostname);
// Per content item, its newest non-skipped job when that one ended with a
// non-zero exit code and is no longer active; newest start first.
[[nodiscard]] Result<std::vector<JobRecord>> ListCurrentFailedJobs(StatementRunner& db);
// The non-skipped jobs matching every filter ("<field> = <first value>"),
// newest start first. A field outside the job's columns is API error 11, a
// filter without a value API error 32.
[[nodiscard]] Result<std::vector<JobRecord>> ListJobs(StatementRunner& db, const filter::EntityFilters& filters);
// The active jobs (status 0 only), by start time.
[[nodiscard]] Result<std::vector<JobRecord>> ListNonFinalizedJobs(StatementRunner& db);
[[nodiscard]] Result<std::vector<JobRecord>> ListNonFinalizedJobsByAppId(StatementRunner& db, int64_t appId);
// By id.
[[nodiscard]] Result<std::vector<JobRecord>> ListNonFinalizedJobsByAppIdAndHostname(StatementRunner& db,
                                                                                    int64_t appId,
                                                                                    std::string_view hostname);
[[nodiscard]] Result<std::vector<JobRecord>> ListNonFinalizedJobsByHostname(StatementRunner& db,
                                                                            std::string_view hostname);
// Finalized and skipped jobs whose start (or planned) time lies more than
// age, in whole seconds, before the database's now.
[[nodiscard]] Result<std::vector<JobRecord>> ListOldJobs(StatementRunner& db, Duration age);
// Active and finalization-pending jobs (status 0 or 1) whose heartbeat lies
// more than age, in whole seconds, before the database's now; a job without
// a heartbeat is never listed. Pending rows come back so that a failed
// finalization is queued again.
[[nodiscard]] Result<std::vector<JobRecord>> ListOrphanedJobs(StatementRunner& db, Duration heartbeatAge);
// For every content item with at least limit finalized or skipped jobs,
// those beyond its newest limit (at most 100000 per item).
[[nodiscard]] Result<std::vector<JobRecord>> ListTooManyJobs(StatementRunner& db, int64_t limit);
// Status 0 becomes 1 with exit code 257 and the error text; true when the
// row changed. Any other status is left alone (false), so a runner's own
// ending is never overwritten.
[[nodiscard]] Result<bool> MarkJobOrphaned(StatementRunner& db, int64_t jobId, std::string_view error);
// Status 0 or 1 becomes 2 and nothing else changes; true when the row
// changed. A row already at 2 or 3, or missing, gives false.
[[nodiscard]] Result<bool> MarkJobFinalized(StatementRunner& db, int64_t jobId);
// Sets the heartbeat to the database's now. No such job: API error 18.
[[nodiscard]] Status UpdateJobHeartbeat(StatementRunner& db, int64_t jobId);
// Writes ppid, pid, start and end time, exit code, remote id, status and
// error; every other column keeps its value. No such job: API error 18.
[[nodiscard]] Status UpdateJobRecord(StatementRunner& db, const JobRecord& job);

}  // namespace halyard::store
