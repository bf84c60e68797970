// JobRecord and JobSecretRecord: one row of jobs (every process the server
// starts for content, and scheduled runs it skipped) and one job's secret.
// The operations on them are in store/jobs.h.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/audit_object.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// Where a job stands. Statements compare the numbers: ">= 2" is finalized
// or skipped.
enum class JobStatus : int64_t {
  JobStatusActive = 0,
  JobStatusFinished = 1,
  JobStatusFinalized = 2,
  JobStatusSkipped = 3,
};

// The kind of a job ("build_report", ...), the job package's Tag. A NULL
// column reads as "unknown"; the text is stored as it stands.
struct JobTag {
  std::string Text;
  [[nodiscard]] Result<SqlValue> Value() const { return SqlValue::Text(Text); }
  [[nodiscard]] Status Scan(const SqlValue& v);
  friend bool operator==(const JobTag&, const JobTag&) = default;
};

struct JobRecord : public AuditObject {
  int64_t Id = 0;
  NullInt64 PPid;
  int64_t Pid = 0;
  storetypes::JobKey Key;
  NullString RemoteId;
  int64_t AppId = 0;
  storetypes::VariantId VariantId;
  storetypes::BundleId BundleId;
  NullTime StartTime;
  NullTime EndTime;
  NullTime LastHeartbeatTime;
  NullTime QueuedTime;
  NullTime ScheduledTime;
  JobTag Tag;
  NullInt64 ExitCode;
  NullString Error;
  JobStatus Status = JobStatus::JobStatusActive;
  NullString HostName;
  NullString Cluster;
  NullString Image;
  NullString RunAs;
  NullString QueueName;
  NullString SkipReason;

  static constexpr auto Fields() {
    using R = JobRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("PPid", &R::PPid, "ppid"),
                      util::Column("Pid", &R::Pid, "pid"),
                      util::Column("Key", &R::Key, "key"),
                      util::Column("RemoteId", &R::RemoteId, "remote_id"),
                      util::Column("AppId", &R::AppId, "app_id"),
                      util::Column("VariantId", &R::VariantId, "variant_id"),
                      util::Column("BundleId", &R::BundleId, "bundle_id"),
                      util::Column("StartTime", &R::StartTime, "start_time"),
                      util::Column("EndTime", &R::EndTime, "end_time"),
                      util::Column("LastHeartbeatTime", &R::LastHeartbeatTime, "last_heartbeat_time"),
                      util::Column("QueuedTime", &R::QueuedTime, "queued_time"),
                      util::Column("ScheduledTime", &R::ScheduledTime, "scheduled_time"),
                      util::Column("Tag", &R::Tag, "tag"),
                      util::Column("ExitCode", &R::ExitCode, "exit_code"),
                      util::Column("Error", &R::Error, "error"),
                      util::Column("Status", &R::Status, "status"),
                      util::Column("HostName", &R::HostName, "hostname"),
                      util::Column("Cluster", &R::Cluster, "cluster"),
                      util::Column("Image", &R::Image, "image"),
                      util::Column("RunAs", &R::RunAs, "run_as"),
                      util::Column("QueueName", &R::QueueName, "queue_name"),
                      util::Column("SkipReason", &R::SkipReason, "skip_reason")};
  }

  // Anything but active: finished, finalized and skipped alike.
  bool Finalized() const { return Status != JobStatus::JobStatusActive; }
  // Object type "job", described "Key: <key>, Tag: <tag>".
  AuditActionObject AsAuditObject() const override;
  // "job_id", "job_key", "job_host" (empty when unset), then
  // "job_remote_id" when the job runs remotely, else "job_pid".
  zqlog::Fields AuditLogFields() const override;
};

// One row of job_secrets: the secret in the form the caller gives it (the
// crypter's output; the store neither seals nor opens it).
struct JobSecretRecord {
  int64_t AppId = 0;
  storetypes::JobKey JobKey;
  storetypes::JobSecret Secret;
  TimePoint Created{};

  static constexpr auto Fields() {
    using R = JobSecretRecord;
    return std::tuple{util::Column("AppId", &R::AppId, "app_id"), util::Column("JobKey", &R::JobKey, "job_key"),
                      util::Column("Secret", &R::Secret, "secret").Secret(),
                      util::Column("Created", &R::Created, "created_time")};
  }
};

}  // namespace halyard::store
